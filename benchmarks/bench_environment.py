"""Speed of environment validation, measured in one process.

    python benchmarks/bench_environment.py

`validate_environment` over a generated root of 200 skills (180 declaring
requirements, 20 without a declaration), with an extractor that answers at
once (no model is asked), against a faithful pure-Python twin of discovery,
screening, checks and report collection written below. Every declaring skill
gets eight candidates: four programs (one on the search path, one absent, one
duplicate, one implausible name) and four variables (set, empty, unset,
implausible), of which five pass screening, so each call makes 900 checks.

Both sides read each SKILL.md through the package's own
`validate_skill_frontmatter` and look programs up with `shutil.which` and
variables in the same mapping, so those shares are measured on their own and
printed; "own work" is the median minus both shares.

Rounds are interleaved (package, twin, shares, then the reverse order, ...)
and medians are printed, with the ratio twin/package.
"""

import gc
import logging
import os
import re
import shutil
import statistics
import tempfile
import time
from dataclasses import dataclass
from enum import StrEnum
from pathlib import Path

from tarvo_connectors_tools.skills import environment as env
from tarvo_connectors_tools.skills.exceptions.exception import (InvalidSkillException,
                                                                 InvalidSkillFrontmatterException,
                                                                 SkillEnvironmentException, SkillException,
                                                                 SkillLLMException, SkillNotFoundException)
from tarvo_connectors_tools.skills.validation import validate_skill_frontmatter
from harness import interleaved

SKILLS = 200
SILENT_EVERY = 10
ROUNDS = 21

# ---------------------------------------------------------------- the Python twin


class EnvironmentAction(StrEnum):
    RAISE = "raise"
    NONE = "none"


class RequirementKind(StrEnum):
    PROGRAM = "program"
    ENV_VAR = "env_var"


@dataclass(frozen=True)
class ExtractedRequirement:
    kind: RequirementKind
    name: str
    evidence: str = ""


@dataclass(frozen=True)
class EnvironmentRequirement:
    kind: RequirementKind
    name: str
    satisfied: bool
    evidence: str
    detail: str


@dataclass(frozen=True)
class EnvironmentReport:
    skill_name: str
    directory: str
    compatibility: str | None
    requirements: tuple

    @property
    def unmet(self):
        return tuple(r for r in self.requirements if not r.satisfied)

    @property
    def ok(self):
        return not self.unmet


@dataclass(frozen=True)
class LocalEnvironmentProbe:
    env: dict | None = None

    def which(self, program):
        return shutil.which(program)

    def getenv(self, name):
        source = os.environ if self.env is None else self.env
        return source.get(name)


_SKILL_MD_FILENAME = "SKILL.md"
_PATTERNS = {
    RequirementKind.PROGRAM: re.compile(r"^[A-Za-z0-9][A-Za-z0-9._+-]*$"),
    RequirementKind.ENV_VAR: re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$"),
}
# The twin screens the package's own records: their kinds are the package's members.
_KINDS = {RequirementKind.PROGRAM: env.RequirementKind.PROGRAM, RequirementKind.ENV_VAR: env.RequirementKind.ENV_VAR}


def coerce_environment_action(action):
    if isinstance(action, EnvironmentAction):
        return action
    if isinstance(action, str):
        try:
            return EnvironmentAction(action.lower())
        except ValueError:
            pass
    raise InvalidSkillException(f"Invalid default_action: {action!r}; expected 'raise' or 'none'")


def discover_skill_dirs(root):
    if (root / _SKILL_MD_FILENAME).is_file():
        return [root]
    return sorted(
        (p for p in root.iterdir() if p.is_dir() and not p.name.startswith(".") and (p / _SKILL_MD_FILENAME).is_file()),
        key=lambda p: p.name,
    )


def load_skill_metadata(skill_dir):
    try:
        frontmatter = validate_skill_frontmatter(skill_dir / _SKILL_MD_FILENAME)
    except InvalidSkillFrontmatterException as exc:
        logging.getLogger().warning(f"Skill at {skill_dir} has invalid frontmatter; skipping environment validation: {exc}")
        return skill_dir.name, None
    except OSError as exc:
        raise InvalidSkillException(f"Failed to read SKILL.md in {skill_dir}: {exc}") from exc
    compatibility = frontmatter.get("compatibility")
    if not isinstance(compatibility, str) or not compatibility.strip():
        return frontmatter["name"].strip(), None
    return frontmatter["name"].strip(), compatibility.strip()


def screen_requirements(candidates, skill_name):
    result, seen = [], set()
    for kind in (RequirementKind.PROGRAM, RequirementKind.ENV_VAR):
        member = _KINDS[kind]
        for candidate in candidates:
            if candidate.kind is not member:
                continue
            name = candidate.name.strip()
            if not name or not _PATTERNS[kind].match(name):
                logging.getLogger().warning(f"Ignoring implausible requirement name for skill '{skill_name}': {name!r}")
                continue
            if (kind, name) in seen:
                continue
            seen.add((kind, name))
            result.append(ExtractedRequirement(kind=kind, name=name, evidence=candidate.evidence))
    return result


def extract_requirements(extractor, skill_name, compatibility):
    try:
        result = extractor.extract(skill_name, compatibility)
    except SkillException:
        raise
    except Exception as exc:
        raise SkillLLMException(f"Requirement extraction failed for skill '{skill_name}': {exc}") from exc
    return screen_requirements(list(result), skill_name)


def check_requirement(requirement, probe):
    name = requirement.name
    if requirement.kind is RequirementKind.PROGRAM:
        path = probe.which(name)
        satisfied = bool(path)
        detail = f"program '{name}' found at {path}" if satisfied else f"program '{name}' not found on PATH"
    else:
        value = probe.getenv(name)
        if value is None:
            satisfied, detail = False, f"environment variable '{name}' is not set"
        elif not value.strip():
            satisfied, detail = False, f"environment variable '{name}' is set but empty"
        else:
            satisfied, detail = True, f"environment variable '{name}' is set"
    return EnvironmentRequirement(kind=requirement.kind, name=name, satisfied=satisfied,
                                  evidence=requirement.evidence, detail=detail)


def build_report(skill_name, skill_dir, compatibility, extracted, probe):
    requirements = tuple(check_requirement(r, probe) for r in extracted)
    return EnvironmentReport(skill_name=skill_name, directory=str(skill_dir), compatibility=compatibility,
                             requirements=requirements)


def store_report(reports, report, skill_dir):
    if report.skill_name not in reports:
        reports[report.skill_name] = report
    elif skill_dir.name not in reports:
        reports[skill_dir.name] = report
    else:
        logging.getLogger().warning(
            f"Skill environment report skipped: duplicate name '{report.skill_name}' from {skill_dir}")


def format_unmet_message(failing):
    entries = "; ".join(f"{key}: {', '.join(r.detail for r in report.unmet)}" for key, report in failing.items())
    return f"Skill environment requirements not satisfied: {entries}"


def finalize(reports, skill_name, matched, root, action):
    if skill_name is not None and not matched:
        raise SkillNotFoundException(f"Skill '{skill_name}' not found under {root}")
    failing = {key: report for key, report in reports.items() if not report.ok}
    if action is EnvironmentAction.RAISE and failing:
        raise SkillEnvironmentException(format_unmet_message(failing), reports)
    return reports


def twin_validate_environment(dir_name, skill_name=None, *, extractor, env=None, default_action="raise"):
    action = coerce_environment_action(default_action)
    probe = LocalEnvironmentProbe(env=env)
    root = Path(dir_name).expanduser()
    if not root.is_dir():
        raise InvalidSkillException(f"Skill directory not found: {root}")
    root = root.resolve()
    reports, matched = {}, False
    for skill_dir in discover_skill_dirs(root):
        name, compatibility = load_skill_metadata(skill_dir)
        if skill_name is not None and skill_name not in (skill_dir.name, name):
            continue
        matched = True
        if compatibility is None:
            store_report(reports, build_report(name, skill_dir, None, (), probe), skill_dir)
            continue
        extracted = extract_requirements(extractor, name, compatibility)
        store_report(reports, build_report(name, skill_dir, compatibility, extracted, probe), skill_dir)
    return finalize(reports, skill_name, matched, root, action)


# ---------------------------------------------------------------- set-up

P, V = env.RequirementKind.PROGRAM, env.RequirementKind.ENV_VAR
CANDIDATES = [
    env.ExtractedRequirement(P, "present-tool", "uses present-tool"),
    env.ExtractedRequirement(P, "absent-tool", "uses absent-tool"),
    env.ExtractedRequirement(P, " present-tool ", "again"),
    env.ExtractedRequirement(P, "rm -rf /", "not a name"),
    env.ExtractedRequirement(V, "SET_TOKEN", "needs SET_TOKEN"),
    env.ExtractedRequirement(V, "EMPTY_VAR", ""),
    env.ExtractedRequirement(V, "UNSET_VAR", ""),
    env.ExtractedRequirement(V, "BAD-NAME", ""),
]
VARIABLES = {"SET_TOKEN": "value", "EMPTY_VAR": "   "}


class InstantExtractor:
    def extract(self, skill_name, compatibility):
        return CANDIDATES


def make_root(base):
    root = Path(base) / "skills"
    for i in range(SKILLS):
        folder = root / f"skill-{i:03d}"
        folder.mkdir(parents=True)
        compatibility = "" if i % SILENT_EVERY == 0 else "compatibility: Requires present-tool and SET_TOKEN.\n"
        (folder / "SKILL.md").write_text(
            f"---\nname: skill-{i:03d}\ndescription: A generated skill for the benchmark.\n{compatibility}---\n\n# Body\n")
    bins = [Path(base) / f"bin{k}" for k in range(3)]
    for b in bins:
        b.mkdir()
    tool = bins[2] / "present-tool"
    tool.write_text("#!/bin/sh\n")
    tool.chmod(0o755)
    return root, os.pathsep.join(map(str, bins))


def main():
    logging.basicConfig(level=logging.ERROR)  # the screening warnings are emitted, not shown
    with tempfile.TemporaryDirectory() as base:
        root, search_path = make_root(base)
        os.environ["PATH"] = search_path
        extractor = InstantExtractor()

        def package():
            return env.validate_environment(root, extractor=extractor, env=VARIABLES, default_action="none")

        def twin():
            return twin_validate_environment(root, extractor=extractor, env=VARIABLES, default_action="none")

        ours, theirs = package(), twin()
        assert list(ours) == list(theirs) and len(ours) == SKILLS
        assert [(r.name, r.satisfied, r.detail) for rep in ours.values() for r in rep.requirements] == [
            (r.name, r.satisfied, r.detail) for rep in theirs.values() for r in rep.requirements]

        skill_mds = [p / "SKILL.md" for p in sorted(root.iterdir())]
        declaring = SKILLS - len(range(0, SKILLS, SILENT_EVERY))

        def frontmatter():
            for path in skill_mds:
                validate_skill_frontmatter(path)

        def lookups():
            for _ in range(declaring):
                shutil.which("present-tool")
                shutil.which("absent-tool")
                for name in ("SET_TOKEN", "EMPTY_VAR", "UNSET_VAR"):
                    VARIABLES.get(name)

        # The shares run in the same interleaved rounds, so a busy machine weighs on all four alike.
        shares = interleaved({"package": package, "twin": twin, "frontmatter": frontmatter, "lookups": lookups}, ROUNDS)
        ours, theirs = shares["package"], shares["twin"]
        shared = shares["frontmatter"] + shares["lookups"]
        print(f"== validate_environment, {SKILLS} skills, {declaring * 5} checks (per call)")
        print(f"  package                  {ours * 1e3:8.2f} ms")
        print(f"  Python twin              {theirs * 1e3:8.2f} ms   twin/package {theirs / ours:5.2f}x")
        print(f"  frontmatter share        {shares['frontmatter'] * 1e3:8.2f} ms")
        print(f"  which/getenv share       {shares['lookups'] * 1e3:8.2f} ms")
        print(f"  own work: package        {(ours - shared) * 1e3:8.2f} ms")
        print(f"  own work: Python twin    {(theirs - shared) * 1e3:8.2f} ms   twin/package "
              f"{(theirs - shared) / (ours - shared):5.2f}x")


if __name__ == "__main__":
    main()
