"""Discovery, metadata, the extraction runners, both entry points, report collection and the final action."""

import asyncio
import inspect
import logging
import os
import threading
from pathlib import Path

import pytest
from environment_support import (AsyncTableExtractor, RecordingProbe, TableExtractor, search_path,  # noqa: F401
                                 write_skill)

from tarvo_connectors_tools.skills import environment as env
from tarvo_connectors_tools.skills.exceptions.exception import (InvalidSkillException, SkillEnvironmentException,
                                                                 SkillLLMException, SkillNotFoundException)

Kind = env.RequirementKind
P, V = Kind.PROGRAM, Kind.ENV_VAR
X = env.ExtractedRequirement
Action = env.EnvironmentAction


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


# ---------------------------------------------------------------- discovery


def test_a_root_that_is_a_skill_is_the_only_skill(tmp_path):
    write_skill(tmp_path, ".", name="root-skill")
    write_skill(tmp_path, "inner")
    assert env._discover_skill_dirs(tmp_path) == [tmp_path]


def test_discovery_keeps_proper_immediate_subdirectories_sorted_by_code_point(tmp_path):
    write_skill(tmp_path, ".hidden")
    (tmp_path / "no-skill").mkdir()
    (tmp_path / "md-is-dir" / "SKILL.md").mkdir(parents=True)
    write_skill(tmp_path, "beta")
    write_skill(tmp_path, "Zed")
    write_skill(tmp_path, "alpha/deeper")
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "SKILL.mdx").write_text("x")
    target = write_skill(tmp_path / "elsewhere", "linked").parent
    (tmp_path / "link").symlink_to(target / "linked", target_is_directory=True)
    (tmp_path / "dangling").symlink_to(tmp_path / "missing")
    found = env._discover_skill_dirs(tmp_path)
    assert found == [tmp_path / "Zed", tmp_path / "beta", tmp_path / "link"]
    assert all(type(p) is type(tmp_path) for p in found)


def test_discovery_of_an_empty_root_and_a_root_that_cannot_be_listed(tmp_path):
    assert env._discover_skill_dirs(tmp_path) == []
    with pytest.raises(FileNotFoundError) as info:
        env._discover_skill_dirs(tmp_path / "missing")
    assert info.value.filename == str(tmp_path / "missing")


# ---------------------------------------------------------------- metadata


def test_metadata_of_declaring_and_silent_skills(tmp_path, caplog):
    caplog.set_level(logging.WARNING)
    silent = write_skill(tmp_path, "silent", name="'  silent-one  '")
    declaring = write_skill(tmp_path, "declaring", compatibility="'  Needs gh.\n\n  '")
    assert env._load_skill_metadata(silent) == ("silent-one", None)
    assert env._load_skill_metadata(declaring) == ("declaring", "Needs gh.")
    assert caplog.records == []


@pytest.mark.parametrize("raw", ["---\nname: x\ndescription: d\ncompatibility: null\n---\n", b"\xff\xfe---\n"])
def test_invalid_frontmatter_is_skipped_with_a_warning(tmp_path, caplog, raw):
    caplog.set_level(logging.WARNING)
    skill = tmp_path / "broken"
    skill.mkdir()
    (skill / "SKILL.md").write_bytes(raw if isinstance(raw, bytes) else raw.encode())
    assert env._load_skill_metadata(skill) == ("broken", None)
    (message,) = messages(caplog)
    assert message.startswith(f"Skill at {skill} has invalid frontmatter; skipping environment validation: ")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_skill_md(tmp_path):
    skill = write_skill(tmp_path, "locked")
    (skill / "SKILL.md").chmod(0)
    with pytest.raises(InvalidSkillException) as info:
        env._load_skill_metadata(skill)
    assert isinstance(info.value.__cause__, PermissionError)
    assert str(info.value) == f"Failed to read SKILL.md in {skill}: {info.value.__cause__}"


def test_read_failure_becomes_invalid_skill_exception(tmp_path, monkeypatch):
    error = IsADirectoryError(21, "Is a directory")

    def failing(path):
        raise error

    monkeypatch.setattr(env, "validate_skill_frontmatter", failing)
    with pytest.raises(InvalidSkillException) as info:
        env._load_skill_metadata(tmp_path)
    assert info.value.__cause__ is error and info.value.__context__ is error
    assert str(info.value) == f"Failed to read SKILL.md in {tmp_path}: [Errno 21] Is a directory"


# ---------------------------------------------------------------- runners


class Failing:
    def __init__(self, error):
        self.error = error

    def extract(self, skill_name, compatibility):
        raise self.error


@pytest.mark.parametrize("runner", ["sync", "async"])
def test_runners_wrap_foreign_failures_and_pass_skill_errors(runner):
    def run(extractor):
        if runner == "sync":
            return env._extract_requirements(extractor, "sk", "decl")
        return asyncio.run(env._aextract_requirements(extractor, "sk", "decl"))

    error = ValueError("bad extractor")
    with pytest.raises(SkillLLMException) as info:
        run(Failing(error))
    assert str(info.value) == "Requirement extraction failed for skill 'sk': bad extractor"
    assert info.value.__cause__ is error
    own = SkillLLMException("own")
    with pytest.raises(SkillLLMException) as info:
        run(Failing(own))
    assert info.value is own and own.__cause__ is None
    with pytest.raises(SkillLLMException, match="Requirement extraction failed for skill 'sk': "):
        run(object())
    with pytest.raises(KeyboardInterrupt):
        run(Failing(KeyboardInterrupt()))
    with pytest.raises(TypeError):
        run(type("ReturnsNone", (), {"extract": lambda self, a, b: None})())


@pytest.mark.parametrize("runner", ["sync", "async"])
def test_runners_rescreen_any_iterable(runner, caplog):
    caplog.set_level(logging.WARNING)
    candidates = (X(V, "T"), X(P, "gh"), X(P, "gh"), X(P, "rm -rf /"), X("program", "sh"))

    class Gen:
        def extract(self, skill_name, compatibility):
            return (c for c in candidates)

    if runner == "sync":
        out = env._extract_requirements(Gen(), "sk", "d")
    else:
        out = asyncio.run(env._aextract_requirements(Gen(), "sk", "d"))
    assert out == [X(P, "gh"), X(V, "T")]
    assert messages(caplog) == ["Ignoring implausible requirement name for skill 'sk': 'rm -rf /'"]


def test_async_runner_threads():
    loop_threads = []

    class Coro:
        async def extract(self, skill_name, compatibility):
            loop_threads.append(threading.get_ident())
            return [X(P, "a")]

    sync = TableExtractor(default=[X(P, "a")])

    async def main():
        here = threading.get_ident()
        a = await env._aextract_requirements(Coro(), "s", "d")
        b = await env._aextract_requirements(sync, "s", "d")
        return here, a, b

    here, a, b = asyncio.run(main())
    assert a == b == [X(P, "a")]
    assert loop_threads == [here] and sync.threads[0] != here
    assert inspect.iscoroutinefunction(env._aextract_requirements)


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_async_runner_refuses_a_sync_extract_that_returns_a_coroutine():
    async def later():
        return []

    class Sneaky:
        def extract(self, skill_name, compatibility):
            return later()

    with pytest.raises(TypeError):
        asyncio.run(env._aextract_requirements(Sneaky(), "s", "d"))


# ---------------------------------------------------------------- entry points: argument resolution


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "skills"
    write_skill(root, "alpha", compatibility="Needs gh and GH_TOKEN")
    write_skill(root, "beta", compatibility="Needs uv")
    write_skill(root, "gamma")
    return root


TABLE = {"alpha": [X(P, "gh", "gh"), X(V, "GH_TOKEN")], "beta": [X(P, "uv")]}


def both(coro_or_value):
    return asyncio.run(coro_or_value) if asyncio.iscoroutine(coro_or_value) else coro_or_value


ENTRY_POINTS = [env.validate_environment, env.avalidate_environment]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"default_action": " raise", "extractor": object(), "llm_name": "x"}, InvalidSkillException,
         "Invalid default_action: ' raise'; expected 'raise' or 'none'"),
        ({"extractor": TableExtractor(), "llm_name": ""}, ValueError,
         "Provide either extractor or llm_name/llm_provider/llm_url/credentials, not both"),
        ({"extractor": TableExtractor(), "credentials": {}}, ValueError,
         "Provide either extractor or llm_name/llm_provider/llm_url/credentials, not both"),
        ({}, ValueError, "llm_name must be a non-empty string"),
        ({"llm_name": "   "}, ValueError, "llm_name must be a non-empty string"),
        ({"llm_name": "m", "llm_provider": ""}, ValueError, "llm_provider must be a non-empty string"),
        ({"extractor": TableExtractor(), "probe": RecordingProbe(), "env": {}}, ValueError,
         "Provide either probe or env, not both"),
    ],
)
def test_argument_errors_come_before_the_directory(tmp_path, entry, kwargs, error, message):
    with pytest.raises(error) as info:
        both(entry(tmp_path / "missing", **kwargs))
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_sync_entry_point_refuses_async_extractors_first(tmp_path):
    with pytest.raises(ValueError) as info:
        env.validate_environment(tmp_path / "missing", extractor=AsyncTableExtractor(), probe=RecordingProbe(),
                                 env={})
    assert str(info.value) == "Extractor has an async extract(); use avalidate_environment instead of validate_environment"
    with pytest.raises(AttributeError):
        env.validate_environment(tmp_path, extractor=object())


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_root_resolution(tmp_path, entry, monkeypatch):
    (tmp_path / "file").write_text("x")
    for bad in [tmp_path / "missing", tmp_path / "file"]:
        with pytest.raises(InvalidSkillException) as info:
            both(entry(bad, extractor=TableExtractor()))
        assert str(info.value) == f"Skill directory not found: {bad}"
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(InvalidSkillException) as info:
        both(entry("~/nowhere", extractor=TableExtractor()))
    assert str(info.value) == f"Skill directory not found: {tmp_path}/nowhere"
    with pytest.raises(TypeError):
        both(entry(42, extractor=TableExtractor()))


def test_home_relative_and_symlinked_roots(tmp_path, monkeypatch):
    write_skill(tmp_path / "home" / "skills", "alpha")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    reports = env.validate_environment("~/skills", extractor=TableExtractor())
    assert reports["alpha"].directory == str(tmp_path / "home" / "skills" / "alpha")
    monkeypatch.chdir(tmp_path / "home")
    assert env.validate_environment("skills", extractor=TableExtractor())["alpha"].directory == str(
        tmp_path / "home" / "skills" / "alpha")
    target = write_skill(tmp_path / "home" / "skills", "beta", name="other")
    (tmp_path / "link").symlink_to(target)
    reports = env.validate_environment(tmp_path / "link", "beta", extractor=TableExtractor())
    assert list(reports) == ["other"] and reports["other"].directory == str(target)
    with pytest.raises(SkillNotFoundException, match=f"Skill 'link' not found under {target}$"):
        env.validate_environment(tmp_path / "link", "link", extractor=TableExtractor())


def test_llm_names_reach_the_default_extractor_unchanged(tree, monkeypatch):
    seen = []

    def fake_extract(self, skill_name, compatibility):
        seen.append(self)
        return []

    monkeypatch.setattr(env.LiteLLMRequirementExtractor, "extract", fake_extract)
    env.validate_environment(tree, "beta", llm_name=" gpt ", llm_provider="openai", credentials="k")
    assert seen == [env.LiteLLMRequirementExtractor(" gpt ", "openai", None, "k")]
    with pytest.raises(AttributeError):
        env.validate_environment(tree, llm_name=5, llm_provider="p")


def test_default_extractor_needs_no_llm_library_for_silent_skills(tree, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "litellm", None)
    reports = env.validate_environment(tree, "gamma", llm_name="m", llm_provider="p")
    assert list(reports) == ["gamma"] and reports["gamma"].skipped
    from tarvo_connectors_tools.skills.exceptions.exception import SkillLLMUnavailableException

    with pytest.raises(SkillLLMUnavailableException):
        env.validate_environment(tree, llm_name="m", llm_provider="p")


# ---------------------------------------------------------------- entry points: the whole road


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_validation_road(tree, entry, search_path):  # noqa: F811
    search_path("gh")
    extractor = TableExtractor(TABLE)
    probe_env = {"GH_TOKEN": "token-value"}
    reports = both(entry(tree, extractor=extractor, env=probe_env, default_action="none"))
    assert list(reports) == ["alpha", "beta", "gamma"]
    alpha, beta, gamma = reports.values()
    assert extractor.calls == [("alpha", "Needs gh and GH_TOKEN"), ("beta", "Needs uv")]
    assert alpha.ok and [r.detail for r in alpha.requirements] == [
        f"program 'gh' found at {search_path.dir / 'gh'}", "environment variable 'GH_TOKEN' is set"]
    assert alpha.requirements[0].evidence == "gh"
    assert not beta.ok and [r.detail for r in beta.unmet] == ["program 'uv' not found on PATH"]
    assert gamma.skipped and gamma.ok and gamma.compatibility is None
    assert alpha.directory == str(tree.resolve() / "alpha")


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_raise_action_checks_every_skill_then_raises_with_every_report(tree, entry, search_path):  # noqa: F811
    extractor = TableExtractor(TABLE)
    with pytest.raises(SkillEnvironmentException) as info:
        both(entry(tree, extractor=extractor, env={}))
    assert str(info.value) == (
        "Skill environment requirements not satisfied: alpha: program 'gh' not found on PATH, "
        "environment variable 'GH_TOKEN' is not set; beta: program 'uv' not found on PATH")
    assert list(info.value.reports) == ["alpha", "beta", "gamma"] and len(extractor.calls) == 2
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_skill_name_filter(tmp_path, entry, caplog):
    caplog.set_level(logging.WARNING)
    write_skill(tmp_path, "one", name="two", compatibility="c")
    write_skill(tmp_path, "two", name="three", compatibility="c")
    write_skill(tmp_path, "zz", raw="---\nname: zz\n---\n")  # invalid: no description
    extractor = TableExtractor()
    reports = both(entry(tmp_path, "two", extractor=extractor))
    assert list(reports) == ["two", "three"] and [c[0] for c in extractor.calls] == ["two", "three"]
    assert len(messages(caplog)) == 1  # the invalid skill was read although the filter names another
    for miss in ["", " two", "TWO", "missing"]:
        with pytest.raises(SkillNotFoundException) as info:
            both(entry(tmp_path, miss, extractor=extractor, default_action="none"))
        assert str(info.value) == f"Skill '{miss}' not found under {tmp_path.resolve()}"
        assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_empty_root(tmp_path, entry):
    for action in ["raise", "none"]:
        assert both(entry(tmp_path, extractor=TableExtractor(), default_action=action)) == {}


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_an_unreadable_skill_ends_the_call_whatever_the_filter(tmp_path):
    write_skill(tmp_path, "alpha")
    locked = write_skill(tmp_path, "beta")
    (locked / "SKILL.md").chmod(0)
    with pytest.raises(InvalidSkillException, match="Failed to read SKILL.md in"):
        env.validate_environment(tmp_path, "alpha", extractor=TableExtractor())


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_a_read_failure_anywhere_ends_the_call(tree, entry, monkeypatch):
    real = env.validate_skill_frontmatter
    seen = []

    def flaky(path):
        seen.append(path)
        if path.parent.name == "gamma":
            raise PermissionError(13, "Permission denied", str(path))
        return real(path)

    monkeypatch.setattr(env, "validate_skill_frontmatter", flaky)
    with pytest.raises(InvalidSkillException) as info:
        both(entry(tree, "alpha", extractor=TableExtractor(TABLE), probe=RecordingProbe()))
    assert isinstance(info.value.__cause__, PermissionError)
    assert str(info.value).startswith(f"Failed to read SKILL.md in {tree.resolve() / 'gamma'}: [Errno 13]")
    assert seen == [tree.resolve() / d / "SKILL.md" for d in ("alpha", "beta", "gamma")]
    assert all(isinstance(p, Path) for p in seen)


def test_failures_inside_the_loop_end_the_call(tree):
    probe = RecordingProbe()

    class Boom(RecordingProbe):
        def which(self, program):
            raise OSError("sandbox gone")

    with pytest.raises(OSError, match="sandbox gone"):
        env.validate_environment(tree, extractor=TableExtractor(TABLE), probe=Boom())
    extractor = TableExtractor({"alpha": RuntimeError("model down")})
    with pytest.raises(SkillLLMException) as info:
        env.validate_environment(tree, extractor=extractor, probe=probe)
    assert str(info.value) == "Requirement extraction failed for skill 'alpha': model down"
    assert extractor.calls == [("alpha", "Needs gh and GH_TOKEN")] and probe.calls == []


def test_async_entry_point_runs_on_the_callers_loop(tree):
    async_extractor = AsyncTableExtractor(TABLE)
    sync_extractor = TableExtractor(TABLE)

    async def main():
        here = threading.get_ident()
        a = await env.avalidate_environment(tree, extractor=async_extractor, default_action="none", env={})
        b = await env.avalidate_environment(tree, extractor=sync_extractor, default_action="none", env={})
        return here, a, b

    here, a, b = asyncio.run(main())
    assert a == b
    assert set(async_extractor.threads) == {here} and here not in sync_extractor.threads


def test_concurrent_calls_on_one_loop_keep_their_own_state(tree):
    """A synchronous extractor waits in a worker thread until another call on the same loop has extracted."""
    other_extracted = threading.Event()

    class Waiting(TableExtractor):
        def extract(self, skill_name, compatibility):
            assert other_extracted.wait(10), "the loop was blocked while a synchronous extractor ran"
            return super().extract(skill_name, compatibility)

    class Signalling(AsyncTableExtractor):
        async def extract(self, skill_name, compatibility):
            other_extracted.set()
            return await super().extract(skill_name, compatibility)

    waiting, signalling = Waiting(TABLE), Signalling({})
    first_probe, second_probe = RecordingProbe(), RecordingProbe(programs={"uv": "/bin/uv"})

    async def main():
        return await asyncio.gather(
            env.avalidate_environment(tree, extractor=waiting, probe=first_probe),
            env.avalidate_environment(tree, "beta", extractor=signalling, probe=second_probe),
            return_exceptions=True)

    failed, passed = asyncio.run(main())
    assert isinstance(failed, SkillEnvironmentException) and list(failed.reports) == ["alpha", "beta", "gamma"]
    assert list(passed) == ["beta"] and passed["beta"].ok and passed["beta"].requirements == ()
    assert [c[0] for c in waiting.calls] == ["alpha", "beta"] and signalling.calls == [("beta", "Needs uv")]
    assert second_probe.calls == [] and ("which", "uv") in first_probe.calls


def test_an_unawaited_coroutine_does_nothing(tmp_path):
    coro = env.avalidate_environment(tmp_path / "missing", default_action=" bad")
    assert asyncio.iscoroutine(coro)
    coro.close()


def test_entry_point_signatures():
    for entry in ENTRY_POINTS:
        params = inspect.signature(entry).parameters
        assert list(params) == ["dir_name", "skill_name", "llm_name", "llm_provider", "llm_url", "credentials",
                                "extractor", "probe", "env", "default_action"]
        assert params["default_action"].default is Action.RAISE
        assert [p.kind for p in params.values()][:2] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 2
        assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in list(params.values())[2:])
    assert inspect.iscoroutinefunction(env.avalidate_environment)
    assert not inspect.iscoroutinefunction(env.validate_environment)
    with pytest.raises(TypeError):
        env.validate_environment(".", None, "m")


# ---------------------------------------------------------------- report collection and the final action


def report(name, satisfied=True, directory="/d"):
    reqs = () if satisfied is None else (
        env.EnvironmentRequirement(P, "p", satisfied, "", f"program 'p' of {name}"),)
    return env.EnvironmentReport(name, directory, None if satisfied is None else "c", reqs)


def test_store_report_keys(caplog, tmp_path):
    caplog.set_level(logging.WARNING)
    reports = {}
    first, second, third = report("x"), report("x"), report("b")
    env._store_report(reports, first, tmp_path / "a")
    env._store_report(reports, second, tmp_path / "b")
    assert reports == {"x": first, "b": second} and reports["b"].skill_name == "x"
    assert env._store_report(reports, third, tmp_path / "b") is None
    assert reports == {"x": first, "b": second}
    assert messages(caplog) == [f"Skill environment report skipped: duplicate name 'b' from {tmp_path / 'b'}"]


def test_finalize_and_its_message(tmp_path):
    passing, failing = report("a"), report("b", False)
    reports = {"a": passing, "key-b": failing, "s": report("s", None)}
    assert env._finalize(reports, None, False, tmp_path, Action.NONE) is reports
    with pytest.raises(SkillEnvironmentException) as info:
        env._finalize(reports, None, False, tmp_path, Action.RAISE)
    assert info.value.reports is reports
    assert str(info.value) == "Skill environment requirements not satisfied: key-b: program 'p' of b"
    assert env._finalize({"a": passing}, "a", True, tmp_path, Action.RAISE) == {"a": passing}
    assert env._finalize({}, None, False, tmp_path, Action.RAISE) == {}
    with pytest.raises(SkillNotFoundException, match=f"Skill 'q' not found under {tmp_path}$"):
        env._finalize({}, "q", False, tmp_path, Action.NONE)
    two = env.EnvironmentReport("t", "/d", "c", (
        env.EnvironmentRequirement(P, "gh", False, "", "program 'gh' not found on PATH"),
        env.EnvironmentRequirement(V, "K", False, "", "environment variable 'K' is not set")))
    assert env._format_unmet_message({"one": failing, "two": two}) == (
        "Skill environment requirements not satisfied: one: program 'p' of b; two: program 'gh' not found on "
        "PATH, environment variable 'K' is not set")


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_colliding_names_fall_back_to_the_directory(tmp_path, entry, caplog):
    caplog.set_level(logging.WARNING)
    write_skill(tmp_path, "a", name="x", compatibility="c")
    write_skill(tmp_path, "b", name="x", compatibility="c")
    reports = both(entry(tmp_path, extractor=TableExtractor(), default_action="none"))
    assert list(reports) == ["x", "b"] and reports["b"].skill_name == "x" and messages(caplog) == []


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_dropped_report_still_counts_for_the_final_action(tmp_path, entry, caplog):
    caplog.set_level(logging.WARNING)
    write_skill(tmp_path, "a", name="b", compatibility="c")
    write_skill(tmp_path, "b", name="b", compatibility="needs uv")
    extractor = TableExtractor({"b": [X(P, "uv-absent")]})
    resolved = tmp_path.resolve()
    with pytest.raises(SkillEnvironmentException) as info:
        both(entry(tmp_path, "b", extractor=extractor, probe=RecordingProbe()))
    assert len(extractor.calls) == 2
    assert list(info.value.reports) == ["b"] and info.value.reports["b"].directory == str(resolved / "a")
    assert str(info.value) == (
        "Skill environment requirements not satisfied: "
        f"b: program 'uv-absent' not found on PATH; {resolved / 'b'}: program 'uv-absent' not found on PATH")
    assert messages(caplog) == [f"Skill environment report skipped: duplicate name 'b' from {resolved / 'b'}"]
    reports = both(entry(tmp_path, "b", extractor=extractor, probe=RecordingProbe(), default_action="none"))
    assert list(reports) == ["b"]


def test_dropped_passing_report_does_not_raise(tmp_path):
    write_skill(tmp_path, "a", name="b", compatibility="c")
    write_skill(tmp_path, "b", name="b", compatibility="c")
    reports = env.validate_environment(tmp_path, extractor=TableExtractor())
    assert list(reports) == ["b"]


def test_cancellation_passes_unchanged(tree):
    started = asyncio.Event()

    class Slow:
        async def extract(self, skill_name, compatibility):
            started.set()
            await asyncio.sleep(30)

    async def main():
        task = asyncio.ensure_future(env.avalidate_environment(tree, extractor=Slow()))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
