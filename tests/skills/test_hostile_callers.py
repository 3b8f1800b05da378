"""What the skill sources and the environment module do with a caller's odd objects.

Texts whose own methods (strip, partition, endswith, find) return the wrong
thing, subclasses whose class settings move the bounds the parsing relies on,
archive readers whose read() returns no bytes, and path resolution that
returns no text: each gives a result or an ordinary exception, never a read
outside an object.
"""

import os
import zipfile

import pytest

from conftest_remote import *  # noqa: F401,F403
from tarvo_connectors_tools.skills import environment
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource

W = "https://github.com"
R = "https://raw.githubusercontent.com"


def odd_text(result):
    """A str subclass whose own text methods all return `result`."""

    class Odd(str):
        def partition(self, sep):
            return result

        def strip(self, *args):
            return result

        def endswith(self, *args):
            return result

        def startswith(self, *args):
            return result

    return Odd


# ------------------------------------------------------------------ GitHub source strings


@pytest.mark.parametrize("result", [("owner",), 5, None, ("a", "b", "c", "d"), (1, 2, 3), True])
def test_source_text_methods_of_a_subclass_are_not_asked(result):
    Odd = odd_text(result)
    cases = [
        ("_parse_owner_repo_remainder", "repo@main/skills/pdf"),
        ("_parse_owner_repo_remainder", "repo/skills"),
        ("_parse_owner_repo_remainder", "repo.git"),
        ("_parse_source", "  owner/repo@main/skills/pdf "),
        ("_parse_source", "owner/repo.git"),
        ("_extract_ambiguous_ref_path", "owner/repo@feature/x/skills"),
        ("_strip_git_suffix", "ab"),
        ("_normalize_directory", "//skills/pdf/"),
    ]
    for method, text in cases:
        fn = getattr(GitHubSource, method)
        assert fn(Odd(text)) == fn(text), method
    assert GitHubSource()._resolve_source_components(Odd("owner/repo@main/x")) == (
        "owner", "repo", "main", "x", None
    )


def test_fetch_of_a_source_text_with_odd_methods_installs_as_the_plain_text(gh_class, github, tmp_path):
    github.add("acme", "kit", "main", {"skills/pdf/SKILL.md": SKILL_MD.format(name="pdf")})
    source = odd_text(("acme",))("acme/kit@main/skills/pdf")
    installed = run(gh_class().fetch(source, [tmp_path / "out"]))
    assert installed == [tmp_path / "out" / "pdf"]
    assert (tmp_path / "out" / "pdf" / "SKILL.md").is_file()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def source_class(**settings):
    return type("Sub", (GitHubSource,), settings)


# Settings that let too few parts through end in the list's IndexError (as
# `parts[i]` does in Python); negative starts count from the end.
SETTINGS = [
    ({"MIN_TREE_PARTS": 1}, f"{W}/o/r/tree", IndexError),
    ({"MIN_TREE_PARTS": Index(0)}, f"{W}/o/r/blob", IndexError),
    ({"MIN_OWNER_REPO_PARTS": 0}, f"{W}/", IndexError),
    ({"MIN_OWNER_REPO_PARTS": 1}, f"{W}/o", IndexError),
    ({"MIN_OWNER_REPO_PARTS": -5}, f"{W}/o", IndexError),
    ({"MIN_RAW_PARTS": 0}, f"{R}/", IndexError),
    ({"MIN_RAW_PARTS": 2}, f"{R}/o/r", IndexError),
    ({"RAW_DIR_START": -1}, f"{R}/o/r/main/a/b", ("o", "r", "main", "b")),
    ({"RAW_DIR_START": Index(-10)}, f"{R}/o/r/main/a/b", ("o", "r", "main", "o/r/main/a/b")),
    ({"RAW_DIR_START": 0}, f"{R}/o/r/main", ("o", "r", "main", "o/r/main")),
    ({"RAW_DIR_START": Index(2**40)}, f"{R}/o/r/main/a", ("o", "r", "main", None)),
    ({"RAW_DIR_START": Index(2**70)}, f"{R}/o/r/main/a", OverflowError),
    ({"TREE_DIR_START": -1}, f"{W}/o/r/tree/main/a/b", ("o", "r", "main", "b")),
    ({"TREE_DIR_START": Index(-100)}, f"{W}/o/r/tree/main/a", ("o", "r", "main", "tree/main/a")),
    ({"TREE_DIR_START": 0}, f"{W}/o/r/tree/main", ("o", "r", "main", "tree/main")),
]


@pytest.mark.parametrize("settings, source, expected", SETTINGS)
def test_class_settings_that_move_the_bounds(settings, source, expected):
    cls = source_class(**settings)
    if isinstance(expected, tuple):
        assert cls._parse_source(source) == expected
    else:
        with pytest.raises(expected, match="list index out of range" if expected is IndexError else None):
            cls._parse_source(source)


@pytest.mark.parametrize(
    "settings, source",
    [(s, src) for s, src, expected in SETTINGS if expected is IndexError]
    + [({"RAW_DIR_START": 1}, f"{W}/o/r"), ({"RAW_DIR_START": Index(-3)}, f"{W}/o/r")],
)
def test_settings_that_index_past_the_parts_stop_fetch_and_preflight_before_any_request(
    settings, source, github, tmp_path
):
    cls = source_class(API_BASE=github.url, **settings)
    with pytest.raises(IndexError, match="list index out of range"):
        run(cls().preflight_validate(source))
    with pytest.raises(IndexError, match="list index out of range"):
        run(cls().fetch(source, [tmp_path / "out"]))
    assert github.seen == [] and not (tmp_path / "out").exists()


def test_class_methods_with_small_settings_read_no_missing_part():
    assert source_class(RAW_DIR_START=-1)._extract_ambiguous_ref_path(f"{W}/o/r/tree/main/a") == "a"
    with pytest.raises(IndexError, match="list index out of range"):
        source_class(MIN_TREE_PARTS=1)._parse_tree_parts(["tree"])
    assert source_class(TREE_DIR_START=-1)._parse_tree_parts(("tree", "main", "a", "b")) == ("main", "b")
    assert source_class(TREE_DIR_START=Index(2**40))._parse_tree_parts(["blob", "main", "a"]) == ("main", None)
    with pytest.raises(IndexError):
        source_class(RAW_DIR_START=1)._extract_ambiguous_ref_path(f"{W}/o/r")
    assert source_class(MIN_RAW_PARTS=-1)._extract_ambiguous_ref_path(f"{R}/o") == ""


def test_a_failed_containment_comparison_raises_its_error(monkeypatch, tmp_path):
    monkeypatch.setattr(os.path, "realpath", lambda path, **kw: os.fsencode(path))
    with pytest.raises(TypeError, match="Can't compare bytes and bytes"):
        GitHubSource._build_resolved_source(("o", "r", None, "skills", None), str(tmp_path))


# ------------------------------------------------------------------ ClawHub extraction


def reader_returning(*pieces):
    """A ZipFile whose entries read as `pieces`, one per call, then b""."""

    class Entry:
        def __init__(self):
            self.left = list(pieces)

        def read(self, size=-1):
            return self.left.pop(0) if self.left else b""

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    class Reader(zipfile.ZipFile):
        def open(self, *args, **kwargs):
            return Entry()

    return Reader


@pytest.mark.parametrize(
    "piece, error",
    [(5, "'int'"), ("text", "'str'"), ([b"x"], "'list'"), (object(), "'object'")],
)
def test_extraction_writes_only_bytes_like_reads(monkeypatch, tmp_path, piece, error):
    data = make_zip({"SKILL.md": "x"})
    monkeypatch.setattr(zipfile, "ZipFile", reader_returning(piece))
    with pytest.raises(TypeError, match=f"^a bytes-like object is required, not {error}$"):
        ClawHubSource._extract_zip(data, tmp_path / "out")
    assert (tmp_path / "out" / "SKILL.md").read_bytes() == b""


@pytest.mark.parametrize(
    "pieces, content",
    [((bytearray(b"ab"), memoryview(b"cd")), b"abcd"), ((b"ab", 0, b"never"), b"ab"), ((None,), b"")],
)
def test_extraction_copies_bytes_like_reads_until_an_empty_one(monkeypatch, tmp_path, pieces, content):
    data = make_zip({"SKILL.md": "x"})
    monkeypatch.setattr(zipfile, "ZipFile", reader_returning(*pieces))
    ClawHubSource._extract_zip(data, tmp_path / "out")
    assert (tmp_path / "out" / "SKILL.md").read_bytes() == content


# ------------------------------------------------------------------ fence stripping


def fenced_text(find_result):
    class Fenced(str):
        def strip(self, *args):
            return self

        def find(self, *args):
            return find_result

    return Fenced("```json\n{}\n```")


@pytest.mark.parametrize(
    "find_result, expected",
    [(2**63 - 1, ""), (2**63, ""), (2**100, ""), (-(2**63), ""), (-(2**100), ""), (7, "{}"), (True, "`json\n{}")],
)
def test_fence_stripping_takes_any_integer_from_find(find_result, expected):
    assert environment._strip_code_fences(fenced_text(find_result)) == expected


@pytest.mark.parametrize("find_result", ["7", None, 1.5, object()])
def test_fence_stripping_refuses_what_is_no_integer_as_python_does(find_result):
    with pytest.raises(TypeError):
        environment._strip_code_fences(fenced_text(find_result))
