"""Exception names a module reads from its namespace when it raises, rebound by a caller.

A name rebound to a callable that returns something else, or to an exception
class whose __new__ does, gives what the `raise` statement gives for a value
that is no exception: TypeError "exceptions must derive from BaseException",
with the exception being handled (if any) as its context.
"""

import sys

import pytest
from hostile import NewReturnsText, returns_five

from tarvo_connectors_tools.skills import catalog, environment
from tarvo_connectors_tools.skills.sources import skill_source
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource

NOT_AN_EXCEPTION = "^exceptions must derive from BaseException$"


class ClassAttributeLies(Exception):
    """An instance whose __class__ claims an exception class: still no exception."""

    def __new__(cls, *args, **kwargs):
        class Pretender:
            __class__ = ValueError

        return Pretender()


REPLACEMENTS = [returns_five, NewReturnsText, ClassAttributeLies]


@pytest.fixture(params=REPLACEMENTS, ids=lambda r: r.__name__)
def replacement(request):
    return request.param


def test_skill_source_validation(monkeypatch, replacement, tmp_path):
    monkeypatch.setattr(skill_source, "InvalidSkillException", replacement)
    with pytest.raises(TypeError, match=NOT_AN_EXCEPTION) as ei:
        GitHubSource().validate_skill(tmp_path)
    assert ei.value.__context__ is None and ei.value.__cause__ is None


def test_catalog_of_a_missing_directory(monkeypatch, replacement, tmp_path):
    monkeypatch.setattr(catalog, "InvalidSkillException", replacement)
    with pytest.raises(TypeError, match=NOT_AN_EXCEPTION):
        catalog.build_skill_catalog(tmp_path / "missing")


@pytest.mark.parametrize(
    "content, context",
    [("not json", "JSONDecodeError"), ("[1, 2]", None)],
)
def test_environment_answer_parsing(monkeypatch, replacement, content, context):
    monkeypatch.setattr(environment, "SkillLLMException", replacement)
    with pytest.raises(TypeError, match=NOT_AN_EXCEPTION) as ei:
        environment.parse_requirements_response(content, "pdf")
    # `raise X from e` with X no exception fails before the cause is set.
    assert ei.value.__cause__ is None
    assert type(ei.value.__context__).__name__ == context if context else ei.value.__context__ is None


class NoRequirements:
    def extract(self, skill_name, compatibility):
        return []


def test_environment_validation_of_a_missing_directory(monkeypatch, replacement, tmp_path):
    monkeypatch.setattr(environment, "InvalidSkillException", replacement)
    with pytest.raises(TypeError, match=NOT_AN_EXCEPTION):
        environment.validate_environment(tmp_path / "missing", extractor=NoRequirements())


def test_email_tool_without_its_library(monkeypatch, replacement, tmp_path):
    from tarvo_connectors_tools.shared.email.send_email import tool

    package = tmp_path / "tarvo_connectors_sdk"
    package.mkdir()
    (package / "__init__.py").write_text("raise OSError('cannot load')")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(tool, "OptionalDependencyError", replacement)
    try:
        with pytest.raises(TypeError, match=NOT_AN_EXCEPTION) as ei:
            tool.SendEmailTool("http://x", "token", "gmail")
        assert isinstance(ei.value.__context__, OSError) and ei.value.__cause__ is None
    finally:
        for name in [m for m in sys.modules if m.startswith("tarvo_connectors_sdk")]:
            del sys.modules[name]
