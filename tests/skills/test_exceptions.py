import inspect

import pytest

import tarvo_connectors_tools.skills.exceptions as exceptions_package
import tarvo_connectors_tools.skills.helpers as helpers_package
from tarvo_connectors_tools.skills.exceptions import exception as mod
from tarvo_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    InvalidSkillFrontmatterException,
    SkillEnvironmentException,
    SkillException,
    SkillInstallationException,
    SkillLLMException,
    SkillLLMUnavailableException,
    SkillNotFoundException,
    SkillSecurityException,
    SkillSourceException,
)

FAMILY = [
    (SkillException, Exception, "Base exception for skill-related errors."),
    (SkillSourceException, SkillException, "Exception raised for skill source errors."),
    (SkillNotFoundException, SkillSourceException, "Exception raised when a skill is not found."),
    (InvalidSkillException, SkillException, "Exception raised when a skill is invalid."),
    (
        InvalidSkillFrontmatterException,
        InvalidSkillException,
        "Exception raised when SKILL.md frontmatter fails strict validation.",
    ),
    (SkillInstallationException, SkillException, "Exception raised when a skill fails to install."),
    (SkillSecurityException, SkillException, "Exception raised when a skill fails security checks."),
    (SkillLLMException, SkillException, "Exception raised when an LLM-backed skill check fails."),
    (SkillLLMUnavailableException, SkillLLMException, "Exception raised when LLM support is not installed."),
    (
        SkillEnvironmentException,
        SkillException,
        "Exception raised when a skill's environment requirements are unmet.",
    ),
]


def test_family_order_bases_and_documentation():
    classes = [v for v in vars(mod).values() if isinstance(v, type)]
    assert classes == [cls for cls, _, _ in FAMILY]
    for cls, base, doc in FAMILY:
        assert cls.__bases__ == (base,)
        assert cls.__module__ == "tarvo_connectors_tools.skills.exceptions.exception"
        assert cls.__doc__.splitlines()[0] == doc
        assert not issubclass(cls, (ValueError, TypeError, OSError))
    assert mod.__doc__ == "Skill-related exceptions."


@pytest.mark.parametrize(
    "handler, caught",
    [
        (SkillException, {c for c, _, _ in FAMILY}),
        (SkillSourceException, {SkillSourceException, SkillNotFoundException}),
        (InvalidSkillException, {InvalidSkillException, InvalidSkillFrontmatterException}),
        (SkillLLMException, {SkillLLMException, SkillLLMUnavailableException}),
    ],
)
def test_handlers_catch_exactly_their_subtree(handler, caught):
    for cls, _, _ in FAMILY:
        try:
            raise cls("m")
        except handler:
            assert cls in caught
        except Exception:
            assert cls not in caught


@pytest.mark.parametrize("cls", [c for c, _, _ in FAMILY[:-1]])
def test_plain_classes_take_the_standard_arguments(cls):
    assert "__init__" not in vars(cls)
    e = cls("Skill name cannot be empty")
    assert e.args == ("Skill name cannot be empty",)
    assert str(e) == "Skill name cannot be empty"
    assert vars(e) == {}


def test_environment_exception_reports():
    e = SkillEnvironmentException("missing git")
    assert e.args == ("missing git",) and str(e) == "missing git"
    assert e.reports == {} and type(e.reports) is dict
    assert SkillEnvironmentException("x").reports is not SkillEnvironmentException("x").reports
    assert SkillEnvironmentException("x", None).reports == {}

    reports = {}
    for e in (SkillEnvironmentException("m", reports), SkillEnvironmentException("m", reports=reports),
              SkillEnvironmentException(message="m", reports=reports)):
        assert e.reports is reports
        assert e.args == ("m",)
    reports["later"] = object()
    assert "later" in e.reports

    falsy = []
    assert SkillEnvironmentException("m", falsy).reports is falsy
    assert SkillEnvironmentException("m", {"s": 1}).args == ("m",)


def test_environment_exception_constructor_signature():
    init = SkillEnvironmentException.__init__
    assert init.__doc__ == "Initialize the exception."
    sig = inspect.signature(init)
    assert list(sig.parameters) == ["self", "message", "reports"]
    assert sig.parameters["reports"].default is None
    with pytest.raises(TypeError):
        SkillEnvironmentException()
    with pytest.raises(TypeError):
        SkillEnvironmentException("m", {}, "extra")


def test_environment_exception_subclass_with_cooperative_init():
    class Mixin(Exception):
        def __init__(self, *args):
            self.seen = args
            super().__init__(*args)

    class Combined(SkillEnvironmentException, Mixin):
        pass

    e = Combined("m")
    assert e.seen == ("m",) and e.reports == {} and e.args == ("m",)


def test_packages_offer_no_names(fresh_python):
    def public(m):
        return sorted(k for k in vars(m) if not k.startswith("__"))

    assert exceptions_package.__doc__ == "Skill-related exceptions."
    assert helpers_package.__doc__ == "Skill-related helpers."
    assert public(helpers_package) == []
    assert not hasattr(exceptions_package, "SkillException")
    out = fresh_python(
        "import sys\n"
        "import tarvo_connectors_tools.skills.exceptions as p\n"
        "import tarvo_connectors_tools.skills.helpers as h\n"
        "print(sorted(k for k in vars(p) if not k.startswith('__')), sorted(k for k in vars(h) if not k.startswith('__')),\n"
        "      'tarvo_connectors_tools.skills.exceptions.exception' in sys.modules,\n"
        "      'tarvo_connectors_tools.skills.environment' in sys.modules)\n"
        "import tarvo_connectors_tools.skills.exceptions.exception\n"
        "print('tarvo_connectors_tools.skills.environment' in sys.modules, 'yaml' in sys.modules)\n"
    )
    # Importing any skills module first runs the skills package, which loads environment validation.
    assert out.splitlines() == ["['exception'] [] True True", "True True"]
