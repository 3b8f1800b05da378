import json

from tarvo_connectors_tools.skills import catalog, validation
from tarvo_connectors_tools.skills.sources import skill_source


def public(module):
    return sorted(k for k in vars(module) if not k.startswith("__"))


def test_namespaces_hold_what_the_imports_and_definitions_bind():
    assert public(validation) == sorted([
        "re", "unicodedata", "ABC", "abstractmethod", "StrEnum", "Path", "Any", "NoReturn", "yaml", "_SafeLoader",
        "InvalidSkillException", "InvalidSkillFrontmatterException", "ValidationMode", "coerce_validation_mode",
        "_FRONTMATTER_PATTERN", "_OPENING_LINE_PATTERN", "_NAME_MAX_LENGTH", "_DESCRIPTION_MAX_LENGTH",
        "_COMPATIBILITY_MAX_LENGTH", "FieldValidator", "StringFieldValidator", "NameFieldValidator",
        "MetadataFieldValidator", "_FIELD_VALIDATORS", "_extract_frontmatter", "validate_skill_frontmatter",
    ])
    assert public(skill_source) == sorted([
        "ABC", "abstractmethod", "Path", "Any", "InvalidSkillException", "SkillInstallationException",
        "ValidationMode", "coerce_validation_mode", "validate_skill_frontmatter", "SkillSource",
    ])
    assert public(catalog) == sorted([
        "Iterable", "dataclass", "Path", "InvalidSkillException", "InvalidSkillFrontmatterException",
        "validate_skill_frontmatter", "_SKILL_MD_FILENAME", "SkillCatalogEntry", "SkillDiagnostic",
        "_discover_skill_dirs", "_render_catalog_xml", "build_skill_catalog",
    ])
    assert catalog.validate_skill_frontmatter is validation.validate_skill_frontmatter
    assert skill_source.ValidationMode is validation.ValidationMode


def test_importing_the_skill_model_loads_nothing_else(fresh_python):
    out = fresh_python(
        "import sys, json\n"
        "import tarvo_connectors_tools.skills.catalog, tarvo_connectors_tools.skills.sources.skill_source\n"
        "print(json.dumps(sorted(m for m in sys.modules if m.startswith('tarvo_connectors_tools.skills'))))\n"
        "print(json.dumps([m for m in ('asyncio', 'logging', 'zipfile', 'shutil', 'tempfile', 'yaml')\n"
        "                  if m in sys.modules]))\n"
    )
    ours, heavy = map(json.loads, out.splitlines())
    assert ours == [
        "tarvo_connectors_tools.skills",
        "tarvo_connectors_tools.skills.catalog",
        "tarvo_connectors_tools.skills.environment",  # the skills package itself loads environment and factory
        "tarvo_connectors_tools.skills.exceptions",
        "tarvo_connectors_tools.skills.exceptions.exception",
        "tarvo_connectors_tools.skills.factory",
        "tarvo_connectors_tools.skills.sources",
        "tarvo_connectors_tools.skills.sources.clawhub_source",
        "tarvo_connectors_tools.skills.sources.github_source",
        "tarvo_connectors_tools.skills.sources.skill_source",
        "tarvo_connectors_tools.skills.validation",
    ]
    assert "yaml" in heavy and "zipfile" not in heavy
