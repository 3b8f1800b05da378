"""A faithful pure-Python twin of the package's SKILL.md validation and skill catalogue.

Written the way the same behaviour is written in Python: regular expressions,
validator classes with method dispatch, pathlib, frozen dataclasses. It raises
the package's own exception classes and loads YAML with the package's loader,
so a comparison measures only the work around the loader. The benchmark times
it against the package; the fuzzing tests check that both agree.
"""

import logging
import re
import unicodedata
from abc import ABC, abstractmethod
from dataclasses import dataclass
from pathlib import Path
from xml.sax.saxutils import escape

import yaml

from tarvo_connectors_tools.skills import validation
from tarvo_connectors_tools.skills.exceptions.exception import InvalidSkillException, InvalidSkillFrontmatterException

_SafeLoader = validation._SafeLoader
_FRONTMATTER_PATTERN = re.compile(r"\A---[ \t]*\r?\n(.*?)^---[ \t]*\r?(?:\n|\Z)", re.DOTALL | re.MULTILINE)
_OPENING_LINE_PATTERN = re.compile(r"---[ \t]*\r?")
_NAME_MAX_LENGTH = 64
_DESCRIPTION_MAX_LENGTH = 1024
_COMPATIBILITY_MAX_LENGTH = 500
_SKILL_MD_FILENAME = "SKILL.md"


class FieldValidator(ABC):
    def __init__(self, field, required=False):
        self.field = field
        self.required = required

    def validate(self, frontmatter):
        if self.field not in frontmatter:
            if self.required:
                raise InvalidSkillFrontmatterException(f"SKILL.md frontmatter is missing required field '{self.field}'")
            return
        self.validate_value(frontmatter[self.field])

    @abstractmethod
    def validate_value(self, value): ...

    def _fail(self, detail):
        raise InvalidSkillFrontmatterException(f"SKILL.md frontmatter field '{self.field}' {detail}")


class StringFieldValidator(FieldValidator):
    def __init__(self, field, required=False, max_length=None, allow_blank=True):
        super().__init__(field, required)
        self.max_length = max_length
        self.allow_blank = allow_blank

    def validate_value(self, value):
        if not isinstance(value, str):
            self._fail("must be a string")
        value = self._normalize(value)
        if not self.allow_blank and not value.strip():
            self._fail("cannot be empty")
        if self.max_length is not None and len(value) > self.max_length:
            self._fail(f"must be at most {self.max_length} characters")
        self._validate_normalized(value)

    def _normalize(self, value):
        return value

    def _validate_normalized(self, value):
        return


class NameFieldValidator(StringFieldValidator):
    def __init__(self, field, required=False):
        super().__init__(field, required, max_length=_NAME_MAX_LENGTH, allow_blank=False)

    def _normalize(self, value):
        return unicodedata.normalize("NFKC", value.strip())

    def _validate_normalized(self, value):
        if value != value.lower():
            self._fail("must be lowercase")
        if value.startswith("-") or value.endswith("-"):
            self._fail("cannot start or end with a hyphen")
        if "--" in value:
            self._fail("cannot contain consecutive hyphens")
        if not all(ch.isalnum() or ch == "-" for ch in value):
            self._fail("may only contain letters, numbers, and hyphens")


class MetadataFieldValidator(FieldValidator):
    def validate_value(self, value):
        if not isinstance(value, dict):
            self._fail("must be a mapping")
        for key, item in value.items():
            if not isinstance(key, str) or not isinstance(item, str):
                self._fail("keys and values must be strings")


_FIELD_VALIDATORS = (
    NameFieldValidator("name", required=True),
    StringFieldValidator("description", required=True, max_length=_DESCRIPTION_MAX_LENGTH, allow_blank=False),
    StringFieldValidator("license"),
    StringFieldValidator("compatibility", max_length=_COMPATIBILITY_MAX_LENGTH, allow_blank=False),
    MetadataFieldValidator("metadata"),
    StringFieldValidator("allowed-tools"),
)


def _extract_frontmatter(content):
    if not content.startswith("---"):
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter not found: first line must be '---'")
    first_line = content.split("\n", 1)[0]
    if not _OPENING_LINE_PATTERN.fullmatch(first_line):
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter opening line must be exactly '---'")
    match = _FRONTMATTER_PATTERN.match(content)
    if match is None:
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter is missing its closing '---'")
    try:
        data = yaml.load(match.group(1), Loader=_SafeLoader)
    except Exception as exc:
        raise InvalidSkillFrontmatterException(f"SKILL.md frontmatter is not valid YAML: {exc}") from exc
    if not isinstance(data, dict):
        raise InvalidSkillFrontmatterException("SKILL.md frontmatter must be a YAML mapping of fields")
    return data


def validate_skill_frontmatter(skill_md_path):
    try:
        content = skill_md_path.read_text(encoding="utf-8-sig")
    except UnicodeDecodeError:
        raise InvalidSkillFrontmatterException("SKILL.md is not valid UTF-8") from None
    frontmatter = _extract_frontmatter(content)
    for validator in _FIELD_VALIDATORS:
        validator.validate(frontmatter)
    return frontmatter


@dataclass(frozen=True)
class SkillCatalogEntry:
    name: str
    description: str
    location: str


@dataclass(frozen=True)
class SkillDiagnostic:
    directory: str
    error: str


def _is_file(path):
    try:
        return path.is_file()
    except OSError:
        return False


def _is_dir(path):
    try:
        return path.is_dir()
    except OSError:
        return False


def _discover_skill_dirs(root):
    if _is_file(root / _SKILL_MD_FILENAME):
        return [root]
    dirs = [
        p
        for p in root.iterdir()
        if _is_dir(p) and not p.name.startswith(".") and _is_file(p / _SKILL_MD_FILENAME)
    ]
    return sorted(dirs, key=lambda p: p.name)


def _render_catalog_xml(entries):
    lines = ["<available_skills>"]
    for entry in entries:
        lines += [
            "  <skill>",
            f"    <name>{escape(entry.name)}</name>",
            f"    <description>{escape(entry.description)}</description>",
            f"    <location>{escape(entry.location)}</location>",
            "  </skill>",
        ]
    lines.append("</available_skills>")
    return "\n".join(lines)


def build_skill_catalog(path, exclude=None):
    root = Path(path).expanduser()
    if not root.is_dir():
        raise InvalidSkillException(f"Skill directory not found: {root}")
    root = root.resolve()
    if isinstance(exclude, str):
        excluded = {exclude}
    elif not exclude:
        excluded = set()
    else:
        excluded = set(exclude)
    entries = {}
    diagnostics = []
    for skill_dir in _discover_skill_dirs(root):
        if skill_dir.name in excluded:
            continue
        skill_md = skill_dir / _SKILL_MD_FILENAME
        try:
            frontmatter = validate_skill_frontmatter(skill_md)
        except InvalidSkillFrontmatterException as exc:
            diagnostics.append(SkillDiagnostic(directory=str(skill_dir), error=str(exc)))
            continue
        except OSError as exc:
            diagnostics.append(SkillDiagnostic(directory=str(skill_dir), error=f"failed to read SKILL.md: {exc}"))
            continue
        name = frontmatter["name"].strip()
        if name in excluded:
            continue
        if name in entries:
            first = Path(entries[name].location).parent
            diagnostics.append(
                SkillDiagnostic(directory=str(skill_dir), error=f"duplicate skill name '{name}': already provided by {first}")
            )
            continue
        entries[name] = SkillCatalogEntry(
            name=name, description=frontmatter["description"].strip(), location=str(skill_md)
        )
    for diagnostic in diagnostics:
        logging.warning(f"Skill excluded from catalog: {diagnostic.directory}: {diagnostic.error}")
    if not entries:
        return "", diagnostics
    return _render_catalog_xml(list(entries.values())), diagnostics
