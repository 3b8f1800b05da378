import inspect
import os
import re
from pathlib import Path
from typing import Any

import pytest
import yaml

from tarvo_connectors_tools.skills import validation
from tarvo_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    InvalidSkillFrontmatterException,
)
from tarvo_connectors_tools.skills.validation import (
    FieldValidator,
    MetadataFieldValidator,
    NameFieldValidator,
    StringFieldValidator,
    ValidationMode,
    coerce_validation_mode,
    validate_skill_frontmatter,
)

from skills_support import frontmatter

NOT_FOUND = "SKILL.md frontmatter not found: first line must be '---'"
OPENING = "SKILL.md frontmatter opening line must be exactly '---'"
CLOSING = "SKILL.md frontmatter is missing its closing '---'"
NOT_MAPPING = "SKILL.md frontmatter must be a YAML mapping of fields"


def field_error(key, detail):
    return f"SKILL.md frontmatter field '{key}' {detail}"


def fails(path):
    with pytest.raises(InvalidSkillFrontmatterException) as info:
        validate_skill_frontmatter(path)
    return info.value


# ---------------------------------------------------------------- checking modes


def test_validation_mode_members():
    assert [m.value for m in ValidationMode] == ["lax", "strict"]
    assert ValidationMode.LAX == "lax" and ValidationMode.STRICT == "strict"
    assert isinstance(ValidationMode.STRICT, str) and str(ValidationMode.STRICT) == "strict"


@pytest.mark.parametrize(
    "value, expected",
    [("STRICT", "strict"), ("Strict", "strict"), ("Lax", "lax"), ("lax", "lax"), ("ſtrict", "ſtrict")],
)
def test_coerce_texts(value, expected):
    if expected == "ſtrict":  # lower() keeps the long s: not a member
        with pytest.raises(InvalidSkillException):
            coerce_validation_mode(value)
        return
    assert coerce_validation_mode(value) is ValidationMode(expected)


def test_coerce_member_is_returned_unchanged():
    assert coerce_validation_mode(ValidationMode.STRICT) is ValidationMode.STRICT


class Shouting:
    def __str__(self):
        return "STRICT"


def test_coerce_converts_any_value_to_text_first():
    assert coerce_validation_mode(Shouting()) is ValidationMode.STRICT


@pytest.mark.parametrize("value, shown", [(" strict", "' strict'"), ("strict ", "'strict '"), (None, "None"), (3, "3")])
def test_coerce_refuses_with_the_representation_and_no_cause(value, shown):
    with pytest.raises(InvalidSkillException) as info:
        coerce_validation_mode(value)
    e = info.value
    assert type(e) is InvalidSkillException
    assert str(e) == f"Invalid checking mode: {shown}; expected 'lax' or 'strict'"
    assert e.__cause__ is None and e.__suppress_context__


def test_coerce_lets_other_conversion_errors_pass():
    class Broken:
        def __str__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        coerce_validation_mode(Broken())


# ---------------------------------------------------------------- reading


def test_valid_file_returns_the_mapping_as_parsed(skill_md):
    path = skill_md(frontmatter(name="  my-skill  ", extra="model: gpt\ncontext: [a, b]\nmetadata: {k: v}"))
    assert validate_skill_frontmatter(path) == {
        "name": "my-skill",
        "description": "Does one useful thing.",
        "model": "gpt",
        "context": ["a", "b"],
        "metadata": {"k": "v"},
    }
    quoted = skill_md(frontmatter(name="'  my-skill  '"))
    assert validate_skill_frontmatter(quoted)["name"] == "  my-skill  "


@pytest.mark.parametrize(
    "transform",
    [
        lambda t: "\ufeff" + t,
        lambda t: t.replace("\n", "\r\n"),
        lambda t: t.replace("\n", "\r"),
        lambda t: "\ufeff" + t.replace("\n", "\r\n"),
    ],
    ids=["bom", "crlf", "cr", "bom-crlf"],
)
def test_bom_and_line_ends_read_like_plain_line_feeds(skill_md, transform):
    text = frontmatter(description="|\n  two\n  lines")
    assert validate_skill_frontmatter(skill_md(transform(text))) == validate_skill_frontmatter(skill_md(text))
    assert validate_skill_frontmatter(skill_md(text))["description"] == "two\nlines\n"


@pytest.mark.parametrize(
    "data",
    [
        frontmatter().encode("utf-16"),
        frontmatter(description="caf\xe9").encode("latin-1"),
        frontmatter().encode() + b"\n\xff",  # the fault may lie in the body
        frontmatter().encode() + "\ud800".encode("utf-8", "surrogatepass"),
        b"\xef",  # the start of a byte-order mark, and nothing more
        b"\xef\xbb",
    ],
)
def test_non_utf8_files(skill_md, data):
    e = fails(skill_md(data))
    assert str(e) == "SKILL.md is not valid UTF-8"
    assert e.__cause__ is None and e.__suppress_context__


def test_read_failures_pass_unchanged(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        validate_skill_frontmatter(tmp_path / "missing" / "SKILL.md")
    assert info.value.filename == str(tmp_path / "missing" / "SKILL.md")
    with pytest.raises(IsADirectoryError):
        validate_skill_frontmatter(tmp_path)


def test_unreadable_file(skill_md):
    import os

    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = skill_md(frontmatter())
    path.chmod(0)
    with pytest.raises(PermissionError) as info:
        validate_skill_frontmatter(path)
    assert str(info.value) == f"[Errno 13] Permission denied: '{path}'"



def test_a_file_too_large_to_hold_is_a_memory_error(tmp_path, fresh_python):
    """A sparse SKILL.md far larger than memory fails like reading it would, not with a crash."""
    try:
        overcommit = Path("/proc/sys/vm/overcommit_memory").read_text().strip()
    except OSError:
        overcommit = "1"
    if overcommit == "1":
        pytest.skip("every allocation succeeds here")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer aborts on an allocation beyond its limit instead of failing it")
    path = tmp_path / "big" / "SKILL.md"
    path.parent.mkdir()
    try:
        with open(path, "wb") as f:
            f.truncate(4 << 40)
    except OSError:
        pytest.skip("no sparse files of that size here")
    try:
        out = fresh_python(
            "from pathlib import Path\n"
            "from tarvo_connectors_tools.skills.catalog import build_skill_catalog\n"
            "from tarvo_connectors_tools.skills.validation import validate_skill_frontmatter\n"
            "for call in (lambda: validate_skill_frontmatter(Path(%r)), lambda: build_skill_catalog(%r)):\n"
            "    try:\n"
            "        call()\n"
            "    except MemoryError as e:\n"
            "        print(type(e).__name__, e.__context__)\n" % (str(path), str(path.parent))
        )
    finally:
        path.unlink()
    assert out.splitlines() == ["MemoryError None", "MemoryError None"]

# ---------------------------------------------------------------- the block

BLOCKS = [
    ("", NOT_FOUND),
    ("\n---\nname: a\n---\n", NOT_FOUND),
    (" ---\n", NOT_FOUND),
    ("\ufeff\ufeff---\n", NOT_FOUND),  # a second mark after the one that is dropped
    ("----\nname: a\n---\n", OPENING),
    ("---x\n", OPENING),
    ("--- x\n", OPENING),
    ("---", CLOSING),
    ("---\n", CLOSING),
    ("---\nname: a\n", CLOSING),
    ("---\nname: a\n ---\n", CLOSING),
    ("---\nname: a\n----\n", CLOSING),
    ("---\nname: a\n--- x\n", CLOSING),
    ("---\n---\n", NOT_MAPPING),
    ("---\n# only a comment\n---\n", NOT_MAPPING),
    ("---\n- a\n- b\n---\n", NOT_MAPPING),
    ("---\njust text\n---\n", NOT_MAPPING),
]


@pytest.mark.parametrize("text, message", BLOCKS)
def test_block_faults(skill_md, text, message):
    e = fails(skill_md(text))
    assert str(e) == message and e.__cause__ is None


@pytest.mark.parametrize(
    "text",
    [
        "--- \t\nname: a\ndescription: d\n---",  # opening with blanks; closing at the very end
        "---\nname: a\ndescription: d\n---  \t\nbody",
        "---\nname: a\ndescription: |\n  x\n   ---\n----: four\n---\n",  # indented and four hyphens do not close
        "---\nname: a\ndescription: d\n---\n---\nmore: 1\n---\n",
    ],
)
def test_block_boundaries(skill_md, text):
    result = validate_skill_frontmatter(skill_md(text))
    assert result["name"] == "a" and "more" not in result


def test_block_matches_the_module_patterns():
    # The extraction agrees with the published patterns on carriage returns too.
    for text in ["---\r\nname: a\r\n---\r\n", "--- \r\na: 1\n---\r", "---\ra: 1\n---\n", "---\na: 1\n---\r\rx"]:
        m = validation._FRONTMATTER_PATTERN.match(text)
        opening = validation._OPENING_LINE_PATTERN.fullmatch(text.split("\n", 1)[0])
        if m and opening:
            assert validation._extract_frontmatter(text) == yaml.safe_load(m.group(1))
        else:
            with pytest.raises(InvalidSkillFrontmatterException):
                validation._extract_frontmatter(text)


def test_yaml_errors_carry_the_loader_error_as_cause(skill_md):
    e = fails(skill_md("---\nname: [unclosed\n---\n"))
    assert str(e).startswith("SKILL.md frontmatter is not valid YAML: ")
    assert isinstance(e.__cause__, yaml.YAMLError)
    assert str(e) == "SKILL.md frontmatter is not valid YAML: " + str(e.__cause__)
    tag = fails(skill_md("---\nname: !!python/object:os.system x\n---\n"))
    assert isinstance(tag.__cause__, yaml.YAMLError)


@pytest.mark.parametrize(
    "yaml_text, cause",
    [
        ("when: 2024-02-30", ValueError),  # an impossible date
        ("a: " + "[" * 2000 + "]" * 2000, Exception),  # nesting beyond the loader's limit
        ("\n".join(" " * i + f"k{i}:" for i in range(3000)), Exception),
    ],
)
def test_every_ordinary_loader_error_is_invalid_yaml(skill_md, yaml_text, cause):
    e = fails(skill_md(f"---\n{yaml_text}\n---\n"))
    assert str(e).startswith("SKILL.md frontmatter is not valid YAML: ")
    assert isinstance(e.__cause__, cause) and e.__context__ is e.__cause__


def test_pure_python_loader_errors_too(skill_md, monkeypatch):
    monkeypatch.setattr(validation, "_SafeLoader", yaml.SafeLoader)
    e = fails(skill_md("---\na: " + "[" * 1200 + "]" * 1200 + "\n---\n"))
    assert isinstance(e.__cause__, RecursionError)
    assert validate_skill_frontmatter(skill_md(frontmatter()))["name"] == "my-skill"


def test_loader_interruptions_pass_unchanged(skill_md, monkeypatch):
    class Interrupting(yaml.SafeLoader):
        def get_single_data(self):
            raise KeyboardInterrupt

    monkeypatch.setattr(validation, "_SafeLoader", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        validate_skill_frontmatter(skill_md(frontmatter()))


def test_loader_is_the_libyaml_safe_loader():
    assert validation._SafeLoader is getattr(yaml, "CSafeLoader", yaml.SafeLoader)


# ---------------------------------------------------------------- fields

FIELD_CASES = [
    # (name source, description source, extra keys, expected message or None)
    ("yes", "d", "", field_error("name", "must be a string")),
    ("on", "d", "", field_error("name", "must be a string")),
    ("'yes'", "d", "", None),
    ("a", "2024-01-01", "", field_error("description", "must be a string")),
    ("a", "d", "license: 2.0", field_error("license", "must be a string")),
    ("a", "d", "license:", field_error("license", "must be a string")),
    ("a", "d", "license: ''", None),
    ("a", "d", "allowed-tools: [Bash, Read]", field_error("allowed-tools", "must be a string")),
    ("a", "d", "allowed-tools: '   '", None),
    ("a", "d", "metadata: {}", None),
    ("a", "d", "metadata: {k: 1}", field_error("metadata", "keys and values must be strings")),
    ("a", "d", "metadata: {1: v}", field_error("metadata", "keys and values must be strings")),
    ("a", "d", "metadata: [a]", field_error("metadata", "must be a mapping")),
    ("a", "d", "metadata:", field_error("metadata", "must be a mapping")),
    ("a", "d", "compatibility: '   '", field_error("compatibility", "cannot be empty")),
    ("a", "'   '", "", field_error("description", "cannot be empty")),
    ("a", "d", "compatibility: " + "c" * 500, None),
    ("a", "d", "compatibility: " + "c" * 501, field_error("compatibility", "must be at most 500 characters")),
    ("a", "d" * 1024, "", None),
    ("a", "d" * 1025, "", field_error("description", "must be at most 1024 characters")),
    ("'  " + "n" * 64 + "  '", "d", "", None),
    ("n" * 65, "d", "", field_error("name", "must be at most 64 characters")),
    ("'   '", "d", "", field_error("name", "cannot be empty")),
    # the four name rules, in order
    ("-My--na_me", "d", "", field_error("name", "must be lowercase")),
    ("-my--na_me", "d", "", field_error("name", "cannot start or end with a hyphen")),
    ("my--na_me", "d", "", field_error("name", "cannot contain consecutive hyphens")),
    ("my-na_me", "d", "", field_error("name", "may only contain letters, numbers, and hyphens")),
    ("--", "d", "", field_error("name", "cannot start or end with a hyphen")),
    ("'my skill'", "d", "", field_error("name", "may only contain letters, numbers, and hyphens")),
    ("my.skill", "d", "", field_error("name", "may only contain letters, numbers, and hyphens")),
    ("my\u2010skill", "d", "", field_error("name", "may only contain letters, numbers, and hyphens")),
    ("café-2", "d", "", None),
    ("技能-二", "d", "", None),
    ("ｍｙ-ｓｋｉｌｌ", "d", "", None),
    ("Σκιλ", "d", "", field_error("name", "must be lowercase")),
    ("ǅ", "d", "", field_error("name", "must be lowercase")),  # title case
    ("skill\u00a8", "d", "", field_error("name", "may only contain letters, numbers, and hyphens")),
    ("x" * 63 + "\u00bd", "d", "", field_error("name", "must be at most 64 characters")),  # NFKC lengthens
    # registry order decides which fault is reported
    (None, "d" * 2000, "", "SKILL.md frontmatter is missing required field 'name'"),
    ("a", None, "", "SKILL.md frontmatter is missing required field 'description'"),
    ("a", "d", "allowed-tools: 1\nlicense: 2", field_error("license", "must be a string")),
    ("a", "d", "allowed-tools: 1\nmetadata: {}", field_error("allowed-tools", "must be a string")),
]


@pytest.mark.parametrize("name, description, extra, message", FIELD_CASES)
def test_field_rules(skill_md, name, description, extra, message):
    path = skill_md(frontmatter(name=name, description=description, extra=extra))
    if message is None:
        validate_skill_frontmatter(path)
    else:
        e = fails(path)
        assert str(e) == message and e.args == (message,) and e.__cause__ is None and e.__context__ is None


def test_the_returned_name_keeps_its_written_form(skill_md):
    assert validate_skill_frontmatter(skill_md(frontmatter(name="ｍｙ-ｓｋｉｌｌ")))["name"] == "ｍｙ-ｓｋｉｌｌ"


# ---------------------------------------------------------------- validator classes


def test_registry():
    reg = validation._FIELD_VALIDATORS
    assert type(reg) is tuple
    assert [(type(v).__name__, v.field, v.required) for v in reg] == [
        ("NameFieldValidator", "name", True),
        ("StringFieldValidator", "description", True),
        ("StringFieldValidator", "license", False),
        ("StringFieldValidator", "compatibility", False),
        ("MetadataFieldValidator", "metadata", False),
        ("StringFieldValidator", "allowed-tools", False),
    ]
    assert [(getattr(v, "max_length", "-"), getattr(v, "allow_blank", "-")) for v in reg] == [
        (64, False), (1024, False), (None, True), (500, False), ("-", "-"), (None, True)
    ]
    assert (validation._NAME_MAX_LENGTH, validation._DESCRIPTION_MAX_LENGTH,
            validation._COMPATIBILITY_MAX_LENGTH) == (64, 1024, 500)
    assert validation._FRONTMATTER_PATTERN.pattern == r"\A---[ \t]*\r?\n(.*?)^---[ \t]*\r?(?:\n|\Z)"
    assert validation._FRONTMATTER_PATTERN.flags & (re.DOTALL | re.MULTILINE) == re.DOTALL | re.MULTILINE
    assert validation._OPENING_LINE_PATTERN.pattern == r"---[ \t]*\r?"


def test_validator_classes_are_usable_directly():
    with pytest.raises(TypeError):
        FieldValidator("x")
    v = StringFieldValidator("title", True, 5)
    assert (v.field, v.required, v.max_length, v.allow_blank) == ("title", True, 5, True)
    v.validate({"title": "short"})
    with pytest.raises(InvalidSkillFrontmatterException, match="^SKILL.md frontmatter field 'title' must be at most 5"):
        v.validate({"title": "longer"})
    with pytest.raises(InvalidSkillFrontmatterException, match="missing required field 'title'"):
        v.validate({})
    StringFieldValidator("optional").validate({})
    n = NameFieldValidator("name")
    assert (n.required, n.max_length, n.allow_blank) == (False, 64, False)
    assert n._normalize("  ｍｙ  ") == "my"
    with pytest.raises(InvalidSkillFrontmatterException, match="^SKILL.md frontmatter field 'who' oops$"):
        MetadataFieldValidator("who")._fail("oops")
    assert list(inspect.signature(FieldValidator.__init__).parameters) == ["self", "field", "required"]
    assert inspect.signature(NameFieldValidator.__init__).parameters["required"].default is False


def test_subclasses_dispatch_through_their_overrides():
    calls = []

    class Upper(StringFieldValidator):
        def _normalize(self, value):
            calls.append(("normalize", value))
            return value.upper()

        def _validate_normalized(self, value):
            calls.append(("rule", value))
            if value != value.upper():
                self._fail("not upper")

    class Soft(NameFieldValidator):
        def _fail(self, detail):
            calls.append(("fail", detail))

    Upper("k", max_length=3).validate({"k": "ab"})
    assert calls == [("normalize", "ab"), ("rule", "AB")]
    with pytest.raises(InvalidSkillFrontmatterException, match="at most 3"):
        Upper("k", max_length=3).validate({"k": "abcd"})
    calls.clear()
    Soft("name").validate({"name": "-A_"})  # a _fail that returns lets every rule run
    assert [d for _, d in calls] == [
        "must be lowercase",
        "cannot start or end with a hyphen",
        "may only contain letters, numbers, and hyphens",
    ]


def test_registry_changes_are_honoured(skill_md, monkeypatch):
    class Forbid(FieldValidator):
        def validate_value(self, value):
            self._fail("is forbidden")

    path = skill_md(frontmatter(extra="model: x"))
    monkeypatch.setattr(validation, "_FIELD_VALIDATORS", validation._FIELD_VALIDATORS + (Forbid("model"),))
    assert str(fails(path)) == field_error("model", "is forbidden")
    monkeypatch.undo()
    monkeypatch.setattr(validation._FIELD_VALIDATORS[1], "max_length", 3)
    assert str(fails(path)) == field_error("description", "must be at most 3 characters")
    monkeypatch.undo()
    monkeypatch.setattr(StringFieldValidator, "_validate_normalized", lambda self, v: self._fail("patched"))
    assert str(fails(path)) == field_error("description", "patched")
    monkeypatch.undo()
    assert validate_skill_frontmatter(path)["model"] == "x"



REPLACED_TWICE = """
import pathlib, tempfile
from tarvo_connectors_tools.skills import validation
cls = validation.StringFieldValidator
first = id(vars(cls)["_validate_normalized"])
cls._validate_normalized = lambda self, value: None
keep, found = [], None
for size in range(24):
    for _ in range(3000):
        candidate = tuple(object() for _ in range(size))
        if id(candidate) == first:
            found = candidate
        keep.append(candidate)
if found is None:
    print("held")
else:
    cls._validate_normalized = found  # not callable: validation must try to call it
    path = pathlib.Path(tempfile.mkdtemp()) / "SKILL.md"
    path.write_text("---\\nname: a\\ndescription: d\\n---\\n")
    try:
        validation.validate_skill_frontmatter(path)
        print("ignored")
    except TypeError:
        print("called")
    finally:
        path.unlink()
        path.parent.rmdir()
"""


def test_a_replaced_method_is_honoured_even_at_a_reused_address(fresh_python):
    # The validators run directly while their class is unchanged; a replaced
    # method is seen by identity, so an object later made at the address of
    # the method it replaced must not pass for that method.
    assert fresh_python(REPLACED_TWICE).strip() in ("held", "called")

def test_signatures():
    sig = inspect.signature(validate_skill_frontmatter)
    assert list(sig.parameters) == ["skill_md_path"]
    assert sig.parameters["skill_md_path"].annotation is Path and sig.return_annotation == dict[str, Any]
    assert list(inspect.signature(coerce_validation_mode).parameters) == ["checking"]
