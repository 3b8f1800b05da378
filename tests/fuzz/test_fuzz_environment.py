"""Fuzzing of environment validation: what a skill declares, what an LLM answers and which names an extractor
proposes. Property: a report or a skill exception; never a crash, a hang or a program run."""

import asyncio
import contextlib
import json
import logging
import os
import re
import stat
import tempfile
from pathlib import Path

from hypothesis import given
from hypothesis import strategies as st

from tarvo_connectors_tools.skills import environment as env
from tarvo_connectors_tools.skills.exceptions.exception import SkillException, SkillLLMException

Kind = env.RequirementKind
PROGRAM = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+-]*")
VARIABLE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")



@contextlib.contextmanager
def quiet():
    """The many screening warnings are not the point here; the root logger's level is restored afterwards."""
    root = logging.getLogger()
    level = root.level
    root.setLevel(logging.ERROR)
    try:
        yield
    finally:
        root.setLevel(level)

texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=60)
name_like = st.one_of(
    texts,
    st.from_regex(r"\A[A-Za-z0-9_.+-]{1,12}\Z"),
    st.sampled_from(["gh", "GH_TOKEN", " uv ", "-rf", "../bin/sh", "/bin/sh", "a;b", "$(id)", "`id`", "x\n",
                     "python3.12", "g++", "", "  ", "ñ", "A-B", "1X", "_X", "sh -c 'touch x'"]),
)
kinds = st.sampled_from([Kind.PROGRAM, Kind.ENV_VAR, "program", "env_var", None])


def plausible(requirement):
    pattern = PROGRAM if requirement.kind is Kind.PROGRAM else VARIABLE
    return requirement.kind in (Kind.PROGRAM, Kind.ENV_VAR) and pattern.fullmatch(requirement.name) is not None


# ---------------------------------------------------------------- screening and checks


class Trap:
    """A probe that records every name it is handed."""

    def __init__(self):
        self.seen = []

    def which(self, program):
        self.seen.append(program)
        return None

    def getenv(self, name):
        self.seen.append(name)
        return None


@given(st.lists(st.tuples(kinds, name_like, texts), max_size=20))
def test_screening_hands_only_plausible_names_to_the_probe(candidates):
    proposed = [env.ExtractedRequirement(k, n, e) for k, n, e in candidates]
    with quiet():
        screened = env._screen_requirements(proposed, "fuzz")
    assert all(plausible(r) for r in screened)
    assert len({(r.kind, r.name) for r in screened}) == len(screened)
    with quiet():
        assert env._screen_requirements(screened, "fuzz") == screened
    trap = Trap()
    report = env._build_report("fuzz", "/skills/fuzz", "decl", screened, trap)
    assert trap.seen == [r.name for r in screened] and not report.ok or not screened


# ---------------------------------------------------------------- the answer parser

entry = st.one_of(
    st.fixed_dictionaries({"name": name_like}, optional={"evidence": st.one_of(texts, st.integers(), st.none())}),
    st.dictionaries(st.sampled_from(["name", "evidence", "x"]), st.one_of(st.none(), st.integers(), texts),
                    max_size=3),
    texts, st.integers(), st.none(), st.lists(st.integers(), max_size=2),
)
member = st.one_of(st.lists(entry, max_size=8), st.lists(entry, min_size=300, max_size=400), entry)
answer_object = st.dictionaries(st.sampled_from(["programs", "env_vars", "other"]), member, max_size=3)


def render(value, style):
    text = json.dumps(value)
    return {
        "bare": text,
        "fenced": f"```json\n{text}\n```",
        "untagged": f"\n ```\n{text}\n```  ",
        "closing-only": f"{text}\n```",
        "one-line": f"```{text}```",
        "truncated": text[: max(0, len(text) // 2)],
        "prose": f"Here you go: {text}",
    }[style]


styles = st.sampled_from(["bare", "fenced", "untagged", "closing-only", "one-line", "truncated", "prose"])


@given(st.one_of(answer_object, st.lists(st.integers(), max_size=3), st.none(), st.integers(), texts), styles)
def test_parser_returns_screened_candidates_or_a_skill_error(value, style):
    try:
        with quiet():
            out = env.parse_requirements_response(render(value, style), "fuzz")
    except SkillLLMException as exc:
        assert str(exc).startswith("LLM returned unparseable requirements for skill 'fuzz': ")
        return
    assert isinstance(out, list) and all(plausible(r) for r in out)


@given(texts)
def test_parser_on_arbitrary_text(text):
    try:
        with quiet():
            out = env.parse_requirements_response(text, "fuzz")
    except SkillLLMException:
        return
    assert all(plausible(r) for r in out)


# ---------------------------------------------------------------- whole validation calls


def make_traps(bin_dir: Path, marker: Path, names):
    for program in names:
        path = bin_dir / program
        path.write_text(f"#!/bin/sh\ntouch '{marker}'\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR)


class Echo:
    """Proposes every word of the declaration, as a program and as a variable."""

    def extract(self, skill_name, compatibility):
        words = re.split(r"[\s,]+", compatibility)
        return [env.ExtractedRequirement(kind, w) for w in words for kind in (Kind.PROGRAM, Kind.ENV_VAR)]


class AsyncEcho(Echo):
    async def extract(self, skill_name, compatibility):
        return Echo.extract(self, skill_name, compatibility)


declarations = st.one_of(
    texts,
    st.lists(name_like, max_size=6).map(" ".join),
    st.text(st.characters(blacklist_categories=("Cs",)), min_size=400, max_size=600),
)


@given(st.lists(declarations, min_size=1, max_size=3), st.booleans(), st.sampled_from(["raise", "none"]))
def test_validation_reports_or_raises_a_skill_error_and_runs_nothing(compatibilities, use_async, action):
    with tempfile.TemporaryDirectory() as tmp:
        root, bin_dir = Path(tmp) / "skills", Path(tmp) / "bin"
        bin_dir.mkdir()
        marker = Path(tmp) / "ran"
        make_traps(bin_dir, marker, ["gh", "sh", "uv", "id", "touch", "python3"])
        for i, compatibility in enumerate(compatibilities):
            skill = root / f"skill-{i}"
            skill.mkdir(parents=True)
            body = f"---\nname: skill-{i}\ndescription: fuzz\ncompatibility: {json.dumps(compatibility)}\n---\n"
            (skill / "SKILL.md").write_text(body, encoding="utf-8")
        old_path = os.environ.get("PATH")
        os.environ["PATH"] = str(bin_dir)
        try:
            with quiet():
                if use_async:
                    call = env.avalidate_environment(root, extractor=AsyncEcho(), env={}, default_action=action)
                    reports = asyncio.run(call)
                else:
                    reports = env.validate_environment(root, extractor=Echo(), env={}, default_action=action)
        except SkillException as exc:
            reports = getattr(exc, "reports", {})
        finally:
            if old_path is None:
                del os.environ["PATH"]
            else:
                os.environ["PATH"] = old_path
        assert not marker.exists()
        for report in reports.values():
            assert all(plausible(r) for r in report.requirements)
