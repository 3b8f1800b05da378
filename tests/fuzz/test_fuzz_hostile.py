"""Hostile objects at the public entry points of every module.

Inputs: subclasses of str, dict, list, tuple and int whose methods return wrong
types or raise, path-likes that do the same, subclasses of the package's
classes with small, negative or odd class settings, and exception names in
module namespaces rebound to callables that return no exception. Property
(`strategies.outcome`): a result or an ordinary exception, never a crash.

Nothing leaves the machine: the remote sources talk to the fakes on
127.0.0.1, every other input fails or finishes before any request, and every
example runs in a fresh temporary working directory.
"""

import asyncio
import contextlib
import io
import logging
import os
import sys
import tempfile
import zipfile
from pathlib import Path

import pytest
from hostile import RAISES, WRONG_RESULTS, hostile_instance, returning
from hostile_strategies import (
    answers,
    anything,
    hostile,
    hostile_dicts,
    hostile_lists,
    hostile_paths,
    hostile_texts,
    hostile_values,
    not_exceptions,
    settings_of,
    shaped_texts,
    wrong_results,
)
from hypothesis import given, settings
from hypothesis import strategies as st
from strategies import identifiers, outcome

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "skills"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "email"))
from email_support import RecordingClient  # noqa: E402
from fake_remotes import SKILL_MD, FakeClawHub, FakeGitHub, make_zip  # noqa: E402

from tarvo_connectors_tools import BaseTool  # noqa: E402
from tarvo_connectors_tools.adapters import to_adk_function, to_langchain_tool  # noqa: E402
from tarvo_connectors_tools.predefined import FunctionTool, RestApiTool, TimeTool  # noqa: E402
from tarvo_connectors_tools.skills import SkillFactory, catalog, environment, validation  # noqa: E402
from tarvo_connectors_tools.skills.sources import skill_source  # noqa: E402
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource  # noqa: E402
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource  # noqa: E402

SLOW = settings(max_examples=min(40, settings().max_examples))  # each example talks to a fake service


@pytest.fixture(scope="module")
def remotes():
    """The fake GitHub (one repository) and ClawHub (one skill) for the whole module."""
    github, clawhub = FakeGitHub().start(), FakeClawHub().start()
    github.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit"), "skills/pdf/SKILL.md": "x"})
    clawhub.add("pdf")
    yield github, clawhub
    github.stop()
    clawhub.stop()


@pytest.fixture(scope="module")
def github(remotes):
    return remotes[0]


@pytest.fixture(scope="module")
def clawhub(remotes):
    return remotes[1]


@contextlib.contextmanager
def scratch():
    """A fresh temporary directory, also the working directory, for one example; quiet logging."""
    old = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        logging.disable(logging.CRITICAL)
        try:
            yield Path(tmp)
        finally:
            logging.disable(logging.NOTSET)
            os.chdir(old)


def run(coro_fn, *args, **kwargs):
    """Calls an async entry point and runs what it returns to its end (any awaitable)."""

    def call():
        result = coro_fn(*args, **kwargs)
        if hasattr(result, "__await__"):

            async def main():
                return await result

            return asyncio.run(main())
        return result

    return outcome(call)


# A container of install targets iterates to paths below the scratch folder
# only: a target named by a text with "/" would be the root (installing into
# text destinations is judged elsewhere).
no_slash_results = st.sampled_from([r for r in WRONG_RESULTS if "/" not in repr(r)])
text_keys = st.one_of(identifiers, hostile(str, identifiers))


def is_error(value):
    return isinstance(value, BaseException)


def local(value):
    """`value` unless it names a path outside the scratch folder (the root, a device, home)."""
    try:
        text = os.fsdecode(os.fspath(value)) if not isinstance(value, str) else str.__str__(value)
    except Exception:
        return value
    return "elsewhere" if text.startswith(("/", "~")) or ".." in text else value


# ---------------------------------------------------------------- tools and adapters


class Echoing(BaseTool):
    def _run(self, **kwargs):
        return kwargs

    async def _arun(self, **kwargs):
        return kwargs


@given(tool_settings=settings_of(["name", "description", "input_schema"]).map(dict) | st.dictionaries(
    st.sampled_from(["name", "description", "input_schema"]), anything, max_size=3),
       call=st.dictionaries(text_keys, anything, max_size=3))
def test_tools_and_adapters(tool_settings, call):
    cls = outcome(type, "Odd", (Echoing,), dict(tool_settings))
    if is_error(cls):
        return
    tool = outcome(cls)
    if is_error(tool):
        return
    outcome(tool.run, **call)
    run(tool.arun, **call)
    for adapter in (to_langchain_tool, to_adk_function):
        converted = outcome(adapter, tool)
        if isinstance(converted, tuple):
            outcome(converted[1], **call)
        elif not is_error(converted):
            outcome(converted.invoke, dict(call))


def located(city: str, count: int = 1, **extra):
    """Somewhere.

    Args:
        city: The city.
        count: How many.
    """
    return city, count, extra


@given(zone=anything, fmt=anything, call=st.dictionaries(text_keys, anything, max_size=3),
       operation=hostile_dicts | anything)
def test_predefined_tools(zone, fmt, call, operation):
    outcome(TimeTool().run, timezone=zone, datetime_format=fmt)
    outcome(FunctionTool(located).run, **call)
    endpoint = {"base_url": "http://127.0.0.1:9", "path": "/x/{id}"}
    tool = outcome(RestApiTool.from_openapi_operation, operation, endpoint)
    if isinstance(tool, RestApiTool):
        outcome(tool._prepare_request, dict(call))


# ---------------------------------------------------------------- skill model


@given(value=anything, text=hostile_texts | anything, exclude=anything)
def test_validation_and_catalog(value, text, exclude):
    with scratch() as tmp:
        skill = tmp / "skills" / "pdf"
        skill.mkdir(parents=True)
        (skill / "SKILL.md").write_text(SKILL_MD.format(name="pdf"))
        outcome(validation.coerce_validation_mode, value)
        outcome(validation._extract_frontmatter, text)
        outcome(validation.validate_skill_frontmatter, local(value))
        outcome(catalog.build_skill_catalog, tmp / "skills", exclude)
        outcome(catalog.build_skill_catalog, local(value))
        outcome(catalog._render_catalog_xml, value)


class Extractor:
    def __init__(self, answer):
        self.answer = answer

    def extract(self, skill_name, compatibility):
        if self.answer is RAISES:
            raise RuntimeError("hostile extractor")
        return self.answer


@given(content=hostile_texts | anything, name=anything, answer=st.one_of(
    anything, st.lists(anything, max_size=3), hostile_lists),
       env=hostile_dicts | anything, action=anything, skill_name=anything)
def test_environment(content, name, answer, env, action, skill_name):
    outcome(environment._strip_code_fences, content)
    outcome(environment.parse_requirements_response, content, name)
    outcome(environment.build_requirements_prompt, name, content)
    with scratch() as tmp:
        skill = tmp / "skills" / "pdf"
        skill.mkdir(parents=True)
        (skill / "SKILL.md").write_text(SKILL_MD.format(name="pdf").replace("---\n\n", "compatibility: needs gh\n---\n"))
        extractor = Extractor(answer)
        outcome(environment.validate_environment, tmp / "skills", extractor=extractor, env=env, default_action=action)
        outcome(environment.validate_environment, tmp / "skills", skill_name, extractor=extractor, env={})
        run(environment.avalidate_environment, tmp / "skills", extractor=extractor, env=env, default_action=action)


# ---------------------------------------------------------------- skill sources

GITHUB_SETTINGS = ["MIN_OWNER_REPO_PARTS", "MIN_RAW_PARTS", "RAW_DIR_START", "MIN_TREE_PARTS", "TREE_DIR_START",
                   "MAX_LISTING_DEPTH", "HTTP_NOT_FOUND"]
CLAWHUB_SETTINGS = ["MAX_ARCHIVE_ENTRIES", "MAX_UNCOMPRESSED_BYTES", "MAX_DOWNLOAD_BYTES", "_UNIX_TYPE_MASK",
                    "_UNIX_SYMLINK_TYPE"]
W, R = "https://github.com", "https://raw.githubusercontent.com"
GITHUB_SOURCES = [
    "acme/kit@main", "acme/kit", "acme/kit@main/skills/pdf", "git@github.com:acme/kit.git", f"{W}/acme/kit",
    f"{W}/acme/kit/tree/main/skills/pdf", f"{W}/acme/kit/tree", f"{W}/acme/kit/blob", f"{W}/acme", f"{W}/",
    f"{R}/acme/kit/main/skills", f"{R}/acme/kit/main", f"{R}/acme/kit", f"{R}/acme", f"{R}/",
]
source_texts = st.one_of(st.sampled_from(GITHUB_SOURCES), shaped_texts)
hostile_sources = hostile(str, source_texts, ["strip", "partition", "endswith", "startswith", "find", "split"])


@given(text=hostile_texts | hostile_sources | anything, other=anything, parts=hostile_lists | anything)
def test_github_class_methods(text, other, parts):
    for method in ("_parse_source", "_parse_owner_repo_remainder", "_extract_ambiguous_ref_path",
                   "_normalize_directory", "_strip_git_suffix", "_parse_git_http", "_parse_git_ssh"):
        outcome(getattr(GitHubSource, method), text)
    outcome(GitHubSource._parse_tree_parts, parts)
    outcome(GitHubSource._alternate_ref_directory_candidates, text, other)
    outcome(GitHubSource._build_contents_api_url, text, other, text, other)
    outcome(GitHubSource()._resolve_source_components, text, rev=other, directory=text, token=other)
    outcome(GitHubSource()._resolve_source_candidates, text, None, rev=other)


@SLOW
@given(cls_settings=settings_of(GITHUB_SETTINGS), source=source_texts | hostile_sources,
       options=st.dictionaries(st.sampled_from(["rev", "directory", "token"]), anything, max_size=2))
def test_github_subclass_settings(github, cls_settings, source, options):
    cls = type("Sub", (GitHubSource,), {**cls_settings, "API_BASE": github.url})
    for method in ("_parse_source", "_extract_ambiguous_ref_path"):
        outcome(getattr(cls, method), source)
    outcome(cls._parse_tree_parts, ["tree", "main", "a"])
    with scratch() as tmp:
        run(cls().preflight_validate, source, **options)
        run(cls().fetch, source, [tmp / "out"], **options)


def reader_answering(result):
    """A ZipFile whose entries' first read() answers `result`, then b""."""

    class Entry(io.BytesIO):
        def __init__(self):
            super().__init__()
            self.first = True

        def read(self, *args):
            if self.first:
                self.first = False
                return returning(result)(self)
            return b""

    class Reader(zipfile.ZipFile):
        def open(self, *args, **kwargs):
            return Entry()

    return Reader


@SLOW
@given(cls_settings=settings_of(CLAWHUB_SETTINGS), read_result=st.none() | wrong_results, source=hostile_texts | st.sampled_from(["pdf", "missing"]),
       options=st.dictionaries(st.sampled_from(["ignore_scan"]), anything, max_size=1),
       entries=st.dictionaries(st.sampled_from(["SKILL.md", "a/b.txt", "d/", "../x", "/abs"]), st.binary(max_size=8),
                               max_size=3))
def test_clawhub_subclass_settings(clawhub, cls_settings, read_result, source, options, entries):
    cls = type("Sub", (ClawHubSource,), {**cls_settings, "DEFAULT_API_BASE": clawhub.url})
    outcome(cls._parse_source, source)
    with scratch() as tmp:
        data = make_zip(entries) if entries else b""
        with pytest.MonkeyPatch.context() as mp:
            if read_result is not None:
                mp.setattr(zipfile, "ZipFile", reader_answering(read_result))
            outcome(cls._extract_zip, data, tmp / "zip")
        run(cls().preflight_validate, source, **options)
        run(cls().fetch, source, [tmp / "out"], **options)


@SLOW
@given(source=hostile_sources | st.sampled_from(["acme/kit@main"]),
       methods=answers(["__iter__", "__len__", "__getitem__", "__contains__"], no_slash_results),
       flags=st.tuples(anything, anything, anything))
def test_installation_with_hostile_targets_and_options(github, source, methods, flags):
    cls = type("Local", (GitHubSource,), {"API_BASE": github.url})
    zipped, overwrite, checking = flags
    with scratch() as tmp:
        paths = hostile_instance(list, [tmp / "out"], methods)
        run(cls().fetch, source, paths, zipped=zipped, overwrite=overwrite, checking=checking)
        run(cls().fetch, source, [tmp / "plain"], checking=checking)


@SLOW
@given(name=hostile_texts | hostile_paths | anything | st.sampled_from(["/", "a/b", "../up", "..", ".", "x\x00"]),
       targets=hostile_texts | hostile_paths | st.sampled_from(["xy", b"xy", "/"]), zipped=st.booleans())
def test_install_names_and_single_path_targets_stay_inside(github, name, targets, zipped):
    # Whatever the name or a single path given where the list of targets
    # belongs, nothing is written outside the target directory.
    cls = type("Local", (GitHubSource,), {"API_BASE": github.url})
    root = set(os.listdir("/"))
    with scratch() as tmp:
        (tmp / "out").mkdir()
        run(cls().fetch, "acme/kit@main", [tmp / "out"], name=name, zipped=zipped, overwrite=True)
        run(cls().fetch, "acme/kit@main", targets, name="kit", zipped=zipped)
        assert sorted(os.listdir(tmp)) == ["out"]
        assert all(not entry.startswith(".skill-") for entry in os.listdir(tmp / "out"))
    assert set(os.listdir("/")) == root


@SLOW
@given(source=hostile_sources | anything, options=st.dictionaries(st.sampled_from(["rev", "directory"]), anything,
                                                                 max_size=2),
       checking=anything, extra=hostile_values)
def test_factory(github, clawhub, source, options, checking, extra):
    with pytest.MonkeyPatch.context() as mp, scratch() as tmp:
        mp.setattr(GitHubSource, "API_BASE", github.url)
        mp.setattr(ClawHubSource, "DEFAULT_API_BASE", clawhub.url)
        requests = [
            outcome(SkillFactory.from_github, source, [tmp / "g"], checking=checking, **options),
            outcome(SkillFactory.from_clawhub, source, [tmp / "c"], checking=checking),
        ]
        for request in requests:
            if not is_error(request):
                run(lambda r=request: r)
        batch = outcome(SkillFactory.create_multiple, *[r for r in requests if not is_error(r)], extra)
        if not is_error(batch):
            run(lambda: batch)
        ok = [r for r in requests if not is_error(r)]
        if ok:
            batch = outcome(SkillFactory.create_multiple, *ok)
            if not is_error(batch):
                run(lambda: batch)


# ---------------------------------------------------------------- e-mail


@given(token=hostile_texts | anything, provider=hostile_texts | st.sampled_from(["gmail", "outlook"]),
       answer=anything | st.tuples(anything, anything),
       args=st.fixed_dictionaries({}, optional={"to": hostile_lists | anything, "subject": hostile_texts | anything,
                                                "body_html": anything, "attachments": hostile_lists | anything}))
def test_email_tool(sdk, token, provider, answer, args):
    from tarvo_connectors_tools.shared.email import SendEmailTool

    # Every request answered by `answer` (RecordingClient raises an exception instance).
    answer = RuntimeError("hostile client") if answer is RAISES else answer
    client = RecordingClient(*[answer] * 4)
    tool = outcome(SendEmailTool, "http://127.0.0.1:9", token, provider, connector=client)
    if not is_error(tool):
        outcome(tool.run, **args)
        run(tool.arun, **args)


# ---------------------------------------------------------------- rebound exception names


def _missing(tmp):
    return tmp / "missing"


def _skills(tmp):
    skill = tmp / "skills" / "pdf"
    skill.mkdir(parents=True, exist_ok=True)
    (skill / "SKILL.md").write_text(SKILL_MD.format(name="pdf").replace("---\n\n", "compatibility: needs gh\n---\n"))
    return tmp / "skills"


NEEDS_GH = Extractor([environment.ExtractedRequirement(environment.RequirementKind.PROGRAM, "no-such-program-here")])
# (module, name, what raises it)
REBOUND = [
    (skill_source, "InvalidSkillException", lambda tmp: GitHubSource().validate_skill(tmp)),
    (catalog, "InvalidSkillException", lambda tmp: catalog.build_skill_catalog(_missing(tmp))),
    (environment, "SkillLLMException", lambda tmp: environment.parse_requirements_response("no json", "pdf")),
    (environment, "SkillLLMException", lambda tmp: environment.parse_requirements_response("[]", "pdf")),
    (environment, "InvalidSkillException",
     lambda tmp: environment.validate_environment(_missing(tmp), extractor=NEEDS_GH)),
    (environment, "SkillNotFoundException",
     lambda tmp: environment.validate_environment(_skills(tmp), "other", extractor=NEEDS_GH)),
    (environment, "SkillEnvironmentException",
     lambda tmp: environment.validate_environment(_skills(tmp), extractor=NEEDS_GH, env={})),
]


@given(case=st.sampled_from(REBOUND), replacement=not_exceptions)
def test_rebound_exception_names(case, replacement):
    module, name, trigger = case
    with pytest.MonkeyPatch.context() as mp, scratch() as tmp:
        mp.setattr(module, name, replacement)
        result = outcome(trigger, tmp)
    assert isinstance(result, (TypeError, ValueError)), result  # dict("text") is a ValueError
