"""Fuzzing of the skill model: SKILL.md texts, install names and skill trees.

Property: a result, a diagnostic or a skill exception; never a crash, a hang,
or a file written outside the targets. Frontmatter validation and the
catalogue must also agree exactly with the pure-Python twin of the benchmark
(same loader, same exceptions), which pins every message and result.
"""

import asyncio
import os
import sys
import tempfile
from pathlib import Path

import pytest
import yaml
from hypothesis import given
from hypothesis import strategies as st

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "benchmarks"))

import skills_twin  # noqa: E402

from tarvo_connectors_tools.skills import catalog, validation  # noqa: E402
from tarvo_connectors_tools.skills.exceptions.exception import (  # noqa: E402
    InvalidSkillException,
    SkillException,
)
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource  # noqa: E402

# ---------------------------------------------------------------- SKILL.md texts

scalars = (
    st.none()
    | st.booleans()
    | st.integers(-(10**6), 10**6)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=20)
)
values = st.recursive(
    scalars, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
    max_leaves=6,
)
names = st.text(alphabet="abcxyzXYZ09-_ .\té技ｍ\u00a8\u00bd\u2010Σǅ", max_size=70)
fields = st.fixed_dictionaries(
    {},
    optional={
        "name": names | values,
        "description": st.text(max_size=40) | st.text(alphabet="d ", min_size=1020, max_size=1030) | values,
        "license": st.text(max_size=10) | values,
        "compatibility": st.text(alphabet="c \t", max_size=510) | values,
        "metadata": st.dictionaries(st.text(max_size=4) | st.integers(0, 9), st.text(max_size=4) | st.integers(0, 9),
                                    max_size=3)
        | values,
        "allowed-tools": st.text(max_size=10) | values,
        "model": values,
    },
)


@st.composite
def skill_md_texts(draw):
    """Whole SKILL.md texts: a frontmatter block of any shape, or free text."""
    if draw(st.integers(0, 4)) == 0:
        return draw(st.text(max_size=200))
    try:
        body = yaml.safe_dump(draw(fields), allow_unicode=draw(st.booleans()), sort_keys=False)
    except yaml.YAMLError:
        body = ""
    opening = draw(st.sampled_from(["---", "--- ", "---\t", "----", "--- x", "", " ---"]))
    closing = draw(st.sampled_from(["---", "--- \t", "----", " ---", "", "---\n---"]))
    tail = draw(st.sampled_from(["\n# Body\n", "", "\n", "\n---\nmore: 1\n"]))
    return f"{opening}\n{body}{closing}{tail}"


@st.composite
def skill_md_bytes(draw):
    text = draw(skill_md_texts())
    text = text.replace("\n", draw(st.sampled_from(["\n", "\r\n", "\r"])))
    encoding = draw(st.sampled_from(["utf-8", "utf-8-sig", "utf-16", "latin-1", "raw"]))
    if encoding == "raw":
        return draw(st.binary(max_size=300))
    data = text.encode(encoding, errors="replace")
    if draw(st.integers(0, 9)) == 0:  # a stray byte anywhere
        at = draw(st.integers(0, len(data)))
        data = data[:at] + draw(st.sampled_from([b"\xff", b"\xc3", b"\xef\xbb\xbf", b"\0"])) + data[at:]
    return data


def outcome(fn, *args):
    """A comparable form of a call's result or of its skill exception."""
    try:
        return ("ok", repr(fn(*args)))
    except SkillException as e:
        cause = type(e.__cause__).__name__ if e.__cause__ is not None else None
        return (type(e).__name__, str(e), cause, e.__suppress_context__)


@given(data=skill_md_bytes())
def test_frontmatter_validation_agrees_with_the_twin(tmp_path, data):
    path = tmp_path / "SKILL.md"
    path.write_bytes(data)
    ours = outcome(validation.validate_skill_frontmatter, path)
    assert ours == outcome(skills_twin.validate_skill_frontmatter, path)
    if ours[0] == "ok":
        assert isinstance(validation.validate_skill_frontmatter(path), dict)


@given(text=skill_md_texts(), newline=st.sampled_from(["\n", "\r\n", "\r"]))
def test_extraction_agrees_with_the_patterns(text, newline):
    text = text.replace("\n", newline)
    assert outcome(validation._extract_frontmatter, text) == outcome(skills_twin._extract_frontmatter, text)


@given(size=st.integers(0, 400_000))
def test_large_texts(tmp_path, size):
    path = tmp_path / "SKILL.md"
    path.write_text("---\nname: big\ndescription: '" + "x" * size + "'\n---\n" + "body\n" * (size // 50))
    ours = outcome(validation.validate_skill_frontmatter, path)
    assert ours == outcome(skills_twin.validate_skill_frontmatter, path)
    assert ours[0] == ("ok" if 0 < size <= 1024 else "InvalidSkillFrontmatterException")


# ---------------------------------------------------------------- install names

SKILL = "---\nname: demo\ndescription: A demo.\n---\n"


class TreeSource(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        (folder / "sub").mkdir(parents=True)
        (folder / "SKILL.md").write_text(SKILL)
        (folder / "sub" / "file.txt").write_text("x")
        return folder


def everything_below(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, dirs, files in os.walk(root) for n in dirs + files)


@given(
    name=st.none()
    | st.text(alphabet="ab/\0.-_ ~é\\", max_size=8)
    | st.sampled_from([".", "..", "../x", "/etc", "a/../..", "~", "~root", "x.zip", "..."]),
    zipped=st.booleans(),
    overwrite=st.booleans(),
    twice=st.booleans(),
)
def test_install_names_never_escape_the_targets(tmp_path, monkeypatch, name, zipped, overwrite, twice):
    area = Path(tempfile.mkdtemp(dir=tmp_path))
    temp_root = area / "tmp"
    temp_root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp_root))
    target = area / "target"
    try:
        result = asyncio.run(TreeSource().fetch("s", [target] * (2 if twice else 1), zipped, name, overwrite))
    except InvalidSkillException:
        assert not target.exists()
        result = None
    assert list(temp_root.iterdir()) == []
    below = everything_below(area)
    assert all(p == "tmp" or p == "target" or p.startswith("target/") for p in below), below
    if result is not None:
        leaf = (name if name is not None else "demo") + (".zip" if zipped else "")
        assert result and all(p == target / leaf for p in result)
        assert all(p.parent == target for p in result)


# ---------------------------------------------------------------- skill trees

entry_names = st.text(alphabet="abAB09-_. é技\u00a8", min_size=1, max_size=10).filter(lambda n: n not in (".", ".."))
kinds = st.sampled_from(["skill", "skill", "skill", "md-dir", "link-dir", "link-md", "broken", "unreadable", "plain",
                         "file"])


def snapshot(root):
    out = []
    for d, dirs, files in os.walk(root):
        for n in sorted(dirs + files):
            p = os.path.join(d, n)
            if os.path.islink(p):
                out.append((p, "link", os.readlink(p)))
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out.append((p, "file", f.read()))
            else:
                out.append((p, "dir", None))
    return sorted(out)


@given(
    entries=st.lists(st.tuples(entry_names, kinds, skill_md_bytes()), max_size=7, unique_by=lambda e: e[0]),
    top=st.none() | skill_md_bytes(),
    exclude=st.none() | st.lists(entry_names | names, max_size=3) | entry_names,
)
def test_catalogue_agrees_with_the_twin_and_writes_nothing(tmp_path, entries, top, exclude):
    area = Path(tempfile.mkdtemp(dir=tmp_path))
    root = area / "root"
    root.mkdir()
    elsewhere = area / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "SKILL.md").write_text(SKILL)
    for dir_name, kind, data in entries:
        folder = root / dir_name
        if kind == "file":
            folder.write_bytes(data)
            continue
        if kind == "link-dir":
            folder.symlink_to(elsewhere, target_is_directory=True)
            continue
        folder.mkdir()
        md = folder / "SKILL.md"
        if kind == "skill":
            md.write_bytes(data)
        elif kind == "md-dir":
            md.mkdir()
        elif kind == "link-md":
            md.symlink_to(elsewhere / "SKILL.md")
        elif kind == "broken":
            md.symlink_to(area / "missing")
        elif kind == "unreadable":
            md.symlink_to("/proc/self/mem")
    if top is not None:
        (root / "SKILL.md").write_bytes(top)
    before = snapshot(area)

    def run(build):
        try:
            xml, diagnostics = build(root, exclude)
        except SkillException as e:
            return (type(e).__name__, str(e))
        return xml, [(d.directory, d.error) for d in diagnostics]

    ours = run(catalog.build_skill_catalog)
    assert ours == run(skills_twin.build_skill_catalog)
    assert snapshot(area) == before
    assert isinstance(ours[0], str)


@pytest.mark.parametrize("depth", [900, 1100, 5000])
def test_deep_nesting_is_a_diagnostic(tmp_path, depth):
    bad = tmp_path / "root" / "deep"
    bad.mkdir(parents=True)
    (bad / "SKILL.md").write_text("---\nname: deep\ndescription: " + "[" * depth + "]" * depth + "\n---\n")
    good = tmp_path / "root" / "fine"
    good.mkdir()
    (good / "SKILL.md").write_text(SKILL)
    xml, diagnostics = catalog.build_skill_catalog(tmp_path / "root")
    assert "<name>demo</name>" in xml
    assert [d.directory for d in diagnostics] == [str(bad)]
