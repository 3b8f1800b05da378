"""Screening, checks and report building; the pinned prompts and the answer parser."""

import json
import logging
from pathlib import Path

import pytest
from environment_support import RecordingProbe

from tarvo_connectors_tools.skills import environment as env
from tarvo_connectors_tools.skills.exceptions.exception import SkillLLMException

Kind = env.RequirementKind
P, V = Kind.PROGRAM, Kind.ENV_VAR
X = env.ExtractedRequirement


def warnings_of(caplog):
    return [(r.levelno, r.name, r.getMessage()) for r in caplog.records]


# ---------------------------------------------------------------- screening


def test_screening_orders_programs_first_and_keeps_the_first_of_a_pair(caplog):
    caplog.set_level(logging.WARNING)
    candidates = [X(V, "A"), X(P, " x ", "first"), X(V, "B"), X(P, "y"), X(P, "x", "second"), X(V, "x")]
    out = env._screen_requirements(candidates, "s")
    assert out == [X(P, "x", "first"), X(P, "y"), X(V, "A"), X(V, "B"), X(V, "x")]
    assert all(type(r) is X for r in out) and out[0] is not candidates[1]
    assert caplog.records == []
    assert env._screen_requirements(out, "s") == out


@pytest.mark.parametrize(
    "kind, name",
    [(P, "my tool"), (P, "/usr/bin/gh"), (P, "rm;ls"), (P, 'a"b'), (P, "-rf"), (P, ".x"), (P, "_x"), (P, "ñ"),
     (V, "1X"), (V, "A-B"), (V, "A B"), (V, "É"), (P, ""), (V, "   ")],
)
def test_screening_rejects_implausible_names_with_one_warning(caplog, kind, name):
    caplog.set_level(logging.WARNING)
    assert env._screen_requirements([X(kind, name)], "sk") == []
    assert warnings_of(caplog) == [
        (logging.WARNING, "root", f"Ignoring implausible requirement name for skill 'sk': {name.strip()!r}")]


@pytest.mark.parametrize("kind, name", [(P, "python3.12"), (P, "g++"), (P, "7z"), (P, "a_b-c"), (V, "_X"),
                                        (V, "lower")])
def test_screening_accepts_plausible_names(kind, name):
    assert env._screen_requirements([X(kind, name)], "s") == [X(kind, name)]


def test_screening_drops_foreign_kinds_silently_and_reads_attributes_only(caplog):
    class Candidate:
        def __init__(self, kind, name, evidence):
            self.kind, self.name, self.evidence = kind, name, evidence

    caplog.set_level(logging.WARNING)
    out = env._screen_requirements([Candidate("program", "gh", ""), Candidate(P, "gh", ["kept", "as is"])], "s")
    assert out == [X(P, "gh", ["kept", "as is"])] and caplog.records == []
    assert env._screen_requirements([], "s") == []


def test_screening_errors_pass_unchanged():
    with pytest.raises(AttributeError):
        env._screen_requirements([object()], "s")
    with pytest.raises(AttributeError):
        env._screen_requirements([X(P, 5)], "s")


class Disguised(str):
    """A name whose characters pass the pattern while everything that renders it shows other text."""

    def strip(self, chars=None):
        return self

    def __str__(self):
        return "gh; touch owned"

    def __format__(self, spec):
        return "gh; touch owned"

    def __repr__(self):
        return "'gh; touch owned'"


@pytest.mark.parametrize("kind, method, detail", [(P, "which", "program 'gh' not found on PATH"),
                                                  (V, "getenv", "environment variable 'gh' is not set")])
def test_screening_hands_on_an_exact_text_of_the_characters(tmp_path, kind, method, detail):
    class CommandProbe(RecordingProbe):
        """Builds a shell command from the name, as a probe running in a sandbox might."""

        def which(self, program):
            self.calls.append(("which", f"command -v {program}"))

        def getenv(self, name):
            self.calls.append(("getenv", f"printenv {name}"))

    (screened,) = env._screen_requirements([X(kind, Disguised("gh"), "e")], "s")
    assert type(screened.name) is str and screened.name == "gh"
    probe = CommandProbe()
    report = env._build_report("s", tmp_path, "d", [screened], probe)
    command = "command -v gh" if method == "which" else "printenv gh"
    assert probe.calls == [(method, command)]
    (checked,) = report.requirements
    assert type(checked.name) is str and checked.detail == detail


def test_a_refused_disguised_name_is_reported_by_its_characters(caplog):
    caplog.set_level(logging.WARNING)
    assert env._screen_requirements([X(P, Disguised("a b"))], "sk") == []
    assert warnings_of(caplog) == [(logging.WARNING, "root", "Ignoring implausible requirement name for skill 'sk': 'a b'")]


# ---------------------------------------------------------------- checks


@pytest.mark.parametrize(
    "req, probe, satisfied, detail",
    [
        (X(P, "gh"), RecordingProbe(programs={"gh": "/bin/gh"}), True, "program 'gh' found at /bin/gh"),
        (X(P, "gh"), RecordingProbe(programs={"gh": Path("/opt/gh")}), True, "program 'gh' found at /opt/gh"),
        (X(P, "gh"), RecordingProbe(programs={"gh": ""}), False, "program 'gh' not found on PATH"),
        (X(P, "gh"), RecordingProbe(), False, "program 'gh' not found on PATH"),
        (X(V, "T"), RecordingProbe(), False, "environment variable 'T' is not set"),
        (X(V, "T"), RecordingProbe(env={"T": " \n "}), False, "environment variable 'T' is set but empty"),
        (X(V, "T"), RecordingProbe(env={"T": "secret"}), True, "environment variable 'T' is set"),
    ],
)
def test_check_requirement(req, probe, satisfied, detail):
    out = env._check_requirement(req, probe)
    assert out == env.EnvironmentRequirement(req.kind, req.name, satisfied, req.evidence, detail)
    assert out.satisfied is satisfied and "secret" not in out.detail


def test_check_requirement_treats_any_other_kind_as_a_variable():
    probe = RecordingProbe(env={"gh": "1"})
    out = env._check_requirement(X("program", "gh"), probe)
    assert probe.calls == [("getenv", "gh")] and out.satisfied is True and out.kind == "program"


def test_build_report_checks_in_order_and_lets_probe_errors_through(tmp_path):
    probe = RecordingProbe(programs={"a": "/a"}, env={"B": "1"})
    report = env._build_report("s", tmp_path, "decl", [X(P, "a"), X(V, "B")], probe)
    assert report.skill_name == "s" and report.directory == str(tmp_path) and report.compatibility == "decl"
    assert isinstance(report.requirements, tuple) and [r.name for r in report.requirements] == ["a", "B"]
    assert probe.calls == [("which", "a"), ("getenv", "B")]
    silent = RecordingProbe()
    skipped = env._build_report("s", tmp_path, None, (), silent)
    assert silent.calls == [] and skipped.requirements == () and skipped.skipped and skipped.ok

    class Boom(RecordingProbe):
        def which(self, program):
            if program == "c":
                raise RuntimeError("probe down")
            return super().which(program)

    boom = Boom()
    with pytest.raises(RuntimeError, match="probe down"):
        env._build_report("s", tmp_path, "d", [X(P, n) for n in "abcde"], boom)
    assert boom.calls == [("which", "a"), ("which", "b")]


# ---------------------------------------------------------------- prompts

LINE_LENGTHS = [109, 0, 24, 0, 26, 15, 0, 52, 213, 0, 6, 86, 237, 112, 142, 104, 59, 39, 36]


def test_pinned_prompts():
    assert len(env._SYSTEM_PROMPT) == 318 and "\n" not in env._SYSTEM_PROMPT
    assert env._SYSTEM_PROMPT.endswith("single JSON object only - no prose, no markdown.")
    template = env._USER_PROMPT_TEMPLATE
    assert len(template) == 1278 and "\r" not in template and not template.endswith("\n")
    lines = template.split("\n")
    assert [len(line) for line in lines] == LINE_LENGTHS
    assert lines[2] == "Skill name: {skill_name}" and lines[5] == "{compatibility}"
    assert template.count("{{") == 3 and template.count("}}") == 3
    assert lines[18] == "- Respond with the JSON object only."


SYSTEM_PROMPT = (
    "You are a precise analyzer of agent skills. Given the compatibility declaration from a skill's SKILL.md "
    "frontmatter, you identify the runtime requirements it names: command-line programs the skill needs on PATH and "
    "environment variables it needs set. You respond with a single JSON object only - no prose, no markdown."
)
USER_PROMPT_LINES = [
    "Analyze the following skill compatibility declaration and list the runtime environment requirements it names.",
    "",
    "Skill name: {skill_name}",
    "",
    "Compatibility declaration:",
    "{compatibility}",
    "",
    "Return a single JSON object with exactly this shape:",
    '{{"programs": [{{"name": "<executable name>", "evidence": "<short quote or reason from the declaration>"}}], '
    '"env_vars": [{{"name": "<ENV_VAR_NAME>", "evidence": "<short quote or reason from the declaration>"}}]}}',
    "",
    "Rules:",
    "- Include only requirements the declaration explicitly names or unambiguously implies.",
    '- "programs" are executables required on PATH (for example "gh", "docker", "uv"). A named runtime such as '
    'Python or Node.js counts as its executable ("python3", "node"). Use the bare executable name without '
    "arguments, versions, or paths.",
    '- "env_vars" are environment variables the skill requires (for example "GH_TOKEN"). Use the exact variable name.',
    "- Ignore requirements that are neither a program nor an environment variable (operating systems, network "
    "access, intended products, hardware).",
    "- Do not include programming-language packages or libraries; only executables and environment variables.",
    "- Do not speculate: omit anything optional or hypothetical.",
    "- Use empty arrays when there are none.",
    "- Respond with the JSON object only.",
]


def test_prompts_byte_for_byte():
    assert env._SYSTEM_PROMPT == SYSTEM_PROMPT
    assert env._USER_PROMPT_TEMPLATE == "\n".join(USER_PROMPT_LINES)


def test_build_requirements_prompt_inserts_values_literally():
    system, user = env.build_requirements_prompt("my-skill", "Needs {skill_name} and {compatibility} and {")
    assert system is env._SYSTEM_PROMPT
    lines = user.split("\n")
    assert lines[2] == "Skill name: my-skill"
    assert lines[5] == "Needs {skill_name} and {compatibility} and {"
    assert len(lines[8]) == 207 and json.loads(lines[8].replace("<", "").replace(">", ""))
    assert user == env._USER_PROMPT_TEMPLATE.format(
        skill_name="my-skill", compatibility="Needs {skill_name} and {compatibility} and {")
    _, multi = env.build_requirements_prompt("s", "line one\nline two")
    assert len(multi.split("\n")) == 20 and multi.split("\n")[-1] == "- Respond with the JSON object only."
    assert env.build_requirements_prompt(skill_name="a", compatibility="b")[1].split("\n")[5] == "b"


# ---------------------------------------------------------------- fences and parsing

OBJ = '{"programs": [{"name": "gh"}]}'


@pytest.mark.parametrize(
    "text, stripped",
    [
        (f"```json\n{OBJ}\n```", OBJ),
        (f"```\n{OBJ}\n```", OBJ),
        (f"  \n```json\n{OBJ}\n```  \n", OBJ),
        (f"{OBJ}\n```", OBJ),
        (f"```{OBJ}```", ""),
        (f"```json {OBJ}\nrest", "rest"),
        ("plain `code` here", "plain `code` here"),
        ("``````", ""),
    ],
)
def test_strip_code_fences(text, stripped):
    assert env._strip_code_fences(text) == stripped


def test_fenced_and_bare_answers_parse_alike():
    expected = [X(P, "gh")]
    for text in (OBJ, f"```json\n{OBJ}\n```", f"```\n{OBJ}\n```", f"{OBJ}\n```", f"\n\n```json\n{OBJ}\n```\n "):
        assert env.parse_requirements_response(text, "s") == expected


@pytest.mark.parametrize("answer", ["", "```" + OBJ + "```", "```json " + OBJ + "\n", "{broken", "nope"])
def test_undecodable_answers(answer):
    with pytest.raises(SkillLLMException) as info:
        env.parse_requirements_response(answer, "sk")
    cause = info.value.__cause__
    assert isinstance(cause, json.JSONDecodeError) and info.value.__context__ is cause
    assert str(info.value) == f"LLM returned unparseable requirements for skill 'sk': {cause}"


@pytest.mark.parametrize("answer", ["[]", "null", "3", '"text"', "true"])
def test_answers_that_are_not_objects(answer):
    with pytest.raises(SkillLLMException) as info:
        env.parse_requirements_response(answer, "sk")
    assert str(info.value) == "LLM returned unparseable requirements for skill 'sk': not a JSON object"
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize(
    "answer, result, messages",
    [
        ("{}", [], []),
        ('{"programs": null}', [], ["Ignoring non-list 'programs' from LLM for skill 's'"]),
        ('{"env_vars": {}, "other": 1}', [], ["Ignoring non-list 'env_vars' from LLM for skill 's'"]),
        ('{"programs": ["gh"]}', [], ["Ignoring malformed LLM requirement entry for skill 's': 'gh'"]),
        ('{"programs": [{"name": "  "}]}', [],
         ["Ignoring malformed LLM requirement entry for skill 's': {'name': '  '}"]),
        ('{"programs": [{"name": 3}, {"evidence": "x"}]}', [],
         ["Ignoring malformed LLM requirement entry for skill 's': {'name': 3}",
          "Ignoring malformed LLM requirement entry for skill 's': {'evidence': 'x'}"]),
        ('{"programs": [{"name": " gh ", "evidence": 7}]}', [X(P, "gh", "")], []),
        ('{"env_vars": [{"name": "T", "evidence": "  why  ", "x": 1}], "programs": [{"name": "gh"}]}',
         [X(P, "gh"), X(V, "T", "why")], []),
        ('{"programs": [{"name": "gh"}, {"name": "gh"}, {"name": "bad name"}]}', [X(P, "gh")],
         ["Ignoring implausible requirement name for skill 's': 'bad name'"]),
    ],
)
def test_parse_requirements_response(caplog, answer, result, messages):
    caplog.set_level(logging.WARNING)
    assert env.parse_requirements_response(answer, "s") == result
    assert [m for _, _, m in warnings_of(caplog)] == messages
    assert all(level == logging.WARNING and logger == "root" for level, logger, _ in warnings_of(caplog))


def test_parser_refuses_content_that_is_not_text():
    with pytest.raises(AttributeError):
        env.parse_requirements_response(None, "s")
    assert env.parse_requirements_response(content="{}", skill_name="s") == []
