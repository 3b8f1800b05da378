"""The skills package: its 22 names, where they come from, and what importing it loads."""

import json

import pytest

import tarvo_connectors_tools.skills as skills
from tarvo_connectors_tools.skills import catalog, environment, factory, validation

NAMES = [
    "AsyncRequirementExtractor", "BatchResult", "EnvironmentAction", "EnvironmentProbe", "EnvironmentReport",
    "EnvironmentRequirement", "ExtractedRequirement", "BrenloInferenceRequirementExtractor",
    "LiteLLMRequirementExtractor", "LocalEnvironmentProbe", "RequirementExtractor", "RequirementKind",
    "SkillDiagnostic", "SkillFactory", "SkillRequest", "SkillResult", "ValidationMode", "avalidate_environment",
    "build_requirements_prompt", "build_skill_catalog", "parse_requirements_response", "validate_environment",
]
HOMES = {"SkillDiagnostic": catalog, "build_skill_catalog": catalog, "BatchResult": factory, "SkillFactory": factory,
         "SkillRequest": factory, "SkillResult": factory, "ValidationMode": validation}


def test_interface():
    assert type(skills.__all__) is list and skills.__all__ == NAMES and len(NAMES) == 22
    namespace = {}
    exec("from tarvo_connectors_tools.skills import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(NAMES)
    for name in NAMES:
        assert getattr(skills, name) is getattr(HOMES.get(name, environment), name)


@pytest.mark.parametrize("name", ["SkillEnvironmentException", "coerce_validation_mode", "coerce_environment_action",
                                  "SkillCatalogEntry", "GitHubSource", "SkillSource", "validate_skill_frontmatter"])
def test_names_left_to_their_modules(name):
    with pytest.raises(ImportError):
        exec(f"from tarvo_connectors_tools.skills import {name}", {})


def test_import_order_without_optional_libraries(fresh_python):
    out = fresh_python(
        "import sys, json\n"
        "sys.modules['litellm'] = None\n"
        "sys.modules['brenlo_inference'] = None\n"
        "import tarvo_connectors_tools.skills as s\n"
        "print(json.dumps([k for k in vars(s) if not k.startswith('__')]))\n"
    )
    bound = json.loads(out)
    assert [k for k in bound if k in NAMES] == [
        "SkillDiagnostic", "build_skill_catalog", "AsyncRequirementExtractor", "EnvironmentAction",
        "EnvironmentProbe", "EnvironmentReport", "EnvironmentRequirement", "ExtractedRequirement",
        "BrenloInferenceRequirementExtractor", "LiteLLMRequirementExtractor", "LocalEnvironmentProbe",
        "RequirementExtractor", "RequirementKind", "avalidate_environment", "build_requirements_prompt",
        "parse_requirements_response", "validate_environment", "BatchResult", "SkillFactory", "SkillRequest",
        "SkillResult", "ValidationMode"]
    assert {"catalog", "environment", "factory", "validation"} <= set(bound)



@pytest.mark.parametrize(("name", "words"), [
    ("GitHubSource", ["rev", "directory", "token", "API_BASE", "HOST", "RAW_HOST"]),
    ("ClawHubSource", ["api_base", "DEFAULT_API_BASE", "ignore_scan"]),
    ("from_github", ["Await", "rev", "directory", "token"]),
    ("from_clawhub", ["Await", "api_base", "ignore_scan"]),
])
def test_help_tells_the_source_options_and_settings(name, words):
    """help() of the sources and of the factory's shortcuts names every option a caller passes."""
    import inspect
    import re

    from tarvo_connectors_tools.skills import sources

    obj = getattr(sources, name, None) or getattr(skills.SkillFactory, name)
    doc = inspect.getdoc(obj)
    assert [w for w in words if not re.search(rf"(?<![\w.]){w}(?!\w)", doc)] == []
