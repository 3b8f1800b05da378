"""Records, enumerations, the action coercion, the name patterns, the interfaces and the local probe."""

import dataclasses
import os
import re

import pytest
from environment_support import make_programs, search_path  # noqa: F401

from tarvo_connectors_tools.skills import environment as env
from tarvo_connectors_tools.skills.exceptions.exception import InvalidSkillException

Kind = env.RequirementKind
Action = env.EnvironmentAction


def requirement(satisfied, name="x", kind=Kind.PROGRAM):
    return env.EnvironmentRequirement(kind, name, satisfied, "", f"detail {name}")


# ---------------------------------------------------------------- enumerations and coercion


def test_enumerations_are_string_enumerations():
    assert [m.value for m in Action] == ["raise", "none"]
    assert [m.value for m in Kind] == ["program", "env_var"]
    assert Action.RAISE == "raise" and Kind.ENV_VAR == "env_var"
    assert hash(Kind.ENV_VAR) == hash("env_var") and str(Action.RAISE) == "raise" and f"{Kind.PROGRAM}" == "program"
    with pytest.raises(ValueError):
        Kind("PROGRAM")


@pytest.mark.parametrize(
    "value, member",
    [("RAISE", Action.RAISE), ("None", Action.NONE), ("raise", Action.RAISE), (Action.NONE, Action.NONE)],
)
def test_coerce_environment_action_returns_the_member_itself(value, member):
    assert env.coerce_environment_action(value) is member


class Shouting(str):
    def lower(self):
        return "none"


def test_coerce_environment_action_uses_the_texts_own_lower_casing():
    assert env.coerce_environment_action(Shouting("whatever")) is Action.NONE


@pytest.mark.parametrize(
    "value, shown", [(" raise", "' raise'"), (None, "None"), (1, "1"), (b"raise", "b'raise'"), ("", "''")]
)
def test_coerce_environment_action_refuses_anything_else(value, shown):
    with pytest.raises(InvalidSkillException) as info:
        env.coerce_environment_action(value)
    assert str(info.value) == f"Invalid default_action: {shown}; expected 'raise' or 'none'"
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert info.value.args == (str(info.value),)


# ---------------------------------------------------------------- records


def test_record_fields_defaults_and_text_forms():
    assert [f.name for f in dataclasses.fields(env.ExtractedRequirement)] == ["kind", "name", "evidence"]
    assert [f.name for f in dataclasses.fields(env.EnvironmentRequirement)] == [
        "kind", "name", "satisfied", "evidence", "detail"]
    assert [f.name for f in dataclasses.fields(env.EnvironmentReport)] == [
        "skill_name", "directory", "compatibility", "requirements"]
    r = env.ExtractedRequirement(Kind.PROGRAM, "gh")
    assert r.evidence == ""
    assert repr(r) == "ExtractedRequirement(kind=<RequirementKind.PROGRAM: 'program'>, name='gh', evidence='')"
    assert str(r) == repr(r)
    report = env.EnvironmentReport(skill_name="s", directory="/d", compatibility=None, requirements=())
    assert repr(report) == "EnvironmentReport(skill_name='s', directory='/d', compatibility=None, requirements=())"
    with pytest.raises(TypeError):
        env.EnvironmentReport("s", "/d", None)  # compatibility has no default: requirements missing
    with pytest.raises(TypeError):
        env.ExtractedRequirement(Kind.PROGRAM, "gh", "", "extra")
    with pytest.raises(TypeError):
        env.ExtractedRequirement(kind=Kind.PROGRAM, name="gh", other=1)


def test_records_store_values_unchanged():
    r = env.ExtractedRequirement("program", 5, None)
    assert (r.kind, r.name, r.evidence) == ("program", 5, None) and type(r.kind) is str
    requirements = [requirement(True)]
    report = env.EnvironmentReport("s", "d", "c", requirements)
    assert report.requirements is requirements


def test_equality_hash_and_ordering():
    a = env.ExtractedRequirement(Kind.PROGRAM, "gh")
    b = env.ExtractedRequirement(Kind.PROGRAM, "gh", "")
    c = env.ExtractedRequirement(Kind.PROGRAM, "gh", "needs gh")
    assert a == b and hash(a) == hash(b) == hash((Kind.PROGRAM, "gh", ""))
    assert a != c
    with pytest.raises(TypeError):
        a < b  # noqa: B015

    class Sub(env.ExtractedRequirement):
        pass

    assert Sub(Kind.PROGRAM, "gh") != a
    unhashable = env.EnvironmentReport("s", "d", "c", [])
    with pytest.raises(TypeError):
        hash(unhashable)
    assert hash(env.EnvironmentReport("s", "d", "c", ())) == hash(("s", "d", "c", ()))


def test_records_are_frozen():
    report = env.EnvironmentReport("s", "d", "c", ())
    for attr in ["skill_name", "ok", "unmet", "new"]:
        with pytest.raises(dataclasses.FrozenInstanceError) as info:
            setattr(report, attr, 1)
        assert isinstance(info.value, AttributeError)
    with pytest.raises(AttributeError):
        del report.directory
    assert report.skill_name == "s"


def test_positional_pattern_matching_follows_field_order():
    match env.ExtractedRequirement(Kind.ENV_VAR, "TOKEN", "why"):
        case env.ExtractedRequirement(kind, name, evidence):
            assert (kind, name, evidence) == (Kind.ENV_VAR, "TOKEN", "why")


def test_report_derived_state():
    reqs = (requirement(True, "a"), requirement(False, "b"), requirement(True, "c"), requirement(0, "d"))
    report = env.EnvironmentReport("s", "d", "decl", reqs)
    assert report.unmet == (reqs[1], reqs[3]) and report.unmet == report.unmet
    assert report.unmet is not report.unmet
    assert report.ok is False and report.skipped is False
    assert env.EnvironmentReport("s", "d", None, ()).skipped is True
    empty = env.EnvironmentReport("s", "d", "", ())
    assert (empty.ok, empty.skipped, empty.unmet) == (True, False, ())
    truthy = env.EnvironmentReport("s", "d", "c", (requirement("yes"), requirement("")))
    assert [r.satisfied for r in truthy.unmet] == [""]


# ---------------------------------------------------------------- constants


def test_module_constants():
    assert env._SKILL_MD_FILENAME == "SKILL.md" and env._COMPATIBILITY_FIELD == "compatibility"
    assert isinstance(env._ENV_VAR_NAME_PATTERN, re.Pattern) and env._ENV_VAR_NAME_PATTERN.flags == re.UNICODE
    assert env._ENV_VAR_NAME_PATTERN.pattern == "^[A-Za-z_][A-Za-z0-9_]*$"
    assert env._PROGRAM_NAME_PATTERN.pattern == "^[A-Za-z0-9][A-Za-z0-9._+-]*$"
    names = [n for n in vars(env) if n in {"_SKILL_MD_FILENAME", "_COMPATIBILITY_FIELD", "_ENV_VAR_NAME_PATTERN",
                                             "_PROGRAM_NAME_PATTERN"}]
    assert names == ["_SKILL_MD_FILENAME", "_COMPATIBILITY_FIELD", "_ENV_VAR_NAME_PATTERN", "_PROGRAM_NAME_PATTERN"]


@pytest.mark.parametrize("name", ["python3.12", "g++", "a.b", "7zip", "clang-format", "x_y"])
def test_program_pattern_accepts(name):
    assert env._PROGRAM_NAME_PATTERN.match(name)


@pytest.mark.parametrize("name", ["-rf", ".hidden", "my tool", "/usr/bin/gh", "ñu", ""])
def test_program_pattern_refuses(name):
    assert not env._PROGRAM_NAME_PATTERN.match(name)


@pytest.mark.parametrize("name, ok", [("GH_TOKEN", True), ("lower_case", True), ("_X1", True), ("1X", False),
                                      ("A-B", False), ("A B", False), ("", False)])
def test_env_var_pattern(name, ok):
    assert bool(env._ENV_VAR_NAME_PATTERN.match(name)) is ok


# ---------------------------------------------------------------- interfaces


def test_runtime_checks_of_the_interfaces():
    class Plain:
        def extract(self, skill_name, compatibility):
            return []

    class NoneExtract:
        extract = None

    class WhichOnly:
        def which(self, program):
            return None

    assert isinstance(Plain(), env.RequirementExtractor) and isinstance(Plain(), env.AsyncRequirementExtractor)
    assert not isinstance(NoneExtract(), env.RequirementExtractor)
    assert not isinstance(NoneExtract(), env.AsyncRequirementExtractor)
    assert not isinstance(WhichOnly(), env.EnvironmentProbe)
    assert isinstance(env.LocalEnvironmentProbe(), env.EnvironmentProbe)
    assert issubclass(env.LocalEnvironmentProbe, env.EnvironmentProbe)
    assert isinstance(env.LiteLLMRequirementExtractor("m", "p"), env.RequirementExtractor)


def test_interface_operations_do_nothing():
    import asyncio
    import inspect

    class Derived(env.RequirementExtractor):
        pass

    class AsyncDerived(env.AsyncRequirementExtractor):
        pass

    class ProbeDerived(env.EnvironmentProbe):
        pass

    assert Derived().extract("s", "c") is None
    assert inspect.iscoroutinefunction(AsyncDerived().extract)
    assert asyncio.run(AsyncDerived().extract("s", "c")) is None
    assert ProbeDerived().which("gh") is None and ProbeDerived().getenv("X") is None
    assert not inspect.iscoroutinefunction(env.RequirementExtractor.extract)
    assert list(inspect.signature(env.EnvironmentProbe.which).parameters) == ["self", "program"]


# ---------------------------------------------------------------- local probe


def test_probe_record_and_text_form_hides_values():
    probe = env.LocalEnvironmentProbe()
    assert probe.env is None and repr(probe) == "LocalEnvironmentProbe(env=None)"
    secrets = {"API_TOKEN": "s3cr3t-value", "OTHER": "hunter2"}
    probe = env.LocalEnvironmentProbe(secrets)
    assert probe.env is secrets and env.LocalEnvironmentProbe(env=secrets) == probe
    for text in (repr(probe), str(probe), f"{probe}"):
        assert "s3cr3t-value" not in text and "hunter2" not in text
        assert text.startswith("LocalEnvironmentProbe(") and "API_TOKEN" in text and "OTHER" in text
    with pytest.raises(TypeError):
        hash(probe)
    assert hash(env.LocalEnvironmentProbe()) == hash((None,))
    with pytest.raises(dataclasses.FrozenInstanceError):
        probe.env = {}


def test_probe_getenv_with_a_mapping(monkeypatch):
    monkeypatch.setenv("TCT_ONLY_IN_PROCESS", "1")
    values = {"EMPTY": ""}
    probe = env.LocalEnvironmentProbe(values)
    assert probe.getenv("TCT_ONLY_IN_PROCESS") is None
    assert probe.getenv("EMPTY") == ""
    values["LATER"] = "v"
    assert probe.getenv("LATER") == "v"
    with pytest.raises(AttributeError):
        env.LocalEnvironmentProbe(["no", "get"]).getenv("X")


def test_probe_getenv_reads_the_process_environment_at_each_call(monkeypatch):
    probe = env.LocalEnvironmentProbe()
    monkeypatch.delenv("TCT_PROBE_VAR", raising=False)
    assert probe.getenv("TCT_PROBE_VAR") is None
    monkeypatch.setenv("TCT_PROBE_VAR", "value")
    assert probe.getenv("TCT_PROBE_VAR") == "value"
    monkeypatch.delenv("TCT_PROBE_VAR")
    assert probe.getenv("TCT_PROBE_VAR") is None
    monkeypatch.setattr(os, "environ", {"REPLACED": "yes"})
    assert probe.getenv("REPLACED") == "yes"


def test_probe_which(search_path, tmp_path, monkeypatch):  # noqa: F811
    search_path("gh")
    (search_path.dir / "plain").write_text("not executable")
    (search_path.dir / "folder").mkdir()
    probe = env.LocalEnvironmentProbe({"PATH": "/nowhere"})  # env never affects which
    assert probe.which("gh") == str(search_path.dir / "gh")
    assert probe.which("plain") is None and probe.which("folder") is None and probe.which("absent") is None
    monkeypatch.setenv("PATH", "")
    assert probe.which("gh") is None


def test_members_and_classes_survive_being_unbound(fresh_python):
    # The module compares and stores these members by identity: unbinding them
    # everywhere a caller can reach must not free them under it.
    out = fresh_python(
        "import gc\n"
        "from tarvo_connectors_tools.skills import environment as env\n"
        "kinds, actions = env.RequirementKind, env.EnvironmentAction\n"
        "for enum_class, names in ((kinds, ('PROGRAM', 'ENV_VAR')), (actions, ('RAISE', 'NONE'))):\n"
        "    for n in names:\n"
        "        type.__delattr__(enum_class, n)\n"
        "    for table in (enum_class._member_map_, enum_class._value2member_map_, enum_class._member_names_):\n"
        "        table.clear()\n"
        "for n in ('ExtractedRequirement', 'EnvironmentRequirement', 'EnvironmentReport', 'LocalEnvironmentProbe',\n"
        "          'LiteLLMRequirementExtractor', 'EnvironmentAction', 'RequirementKind'):\n"
        "    delattr(env, n)\n"
        "gc.collect()\n"
        "found = env.parse_requirements_response('{\"programs\": [{\"name\": \"git\"}], \"env_vars\": [{\"name\": \"HOME\"}]}', 's')\n"
        "print([(str(r.kind), r.name) for r in found])\n"
        "print(env._resolve_probe(None, {}))\n"
    )
    assert out.splitlines() == ["[('program', 'git'), ('env_var', 'HOME')]", "LocalEnvironmentProbe(env=<empty dict>)"]
