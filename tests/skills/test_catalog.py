import dataclasses
import logging
import os
from pathlib import Path

import pytest

from tarvo_connectors_tools.skills import catalog
from tarvo_connectors_tools.skills.catalog import SkillCatalogEntry, SkillDiagnostic, build_skill_catalog
from tarvo_connectors_tools.skills.exceptions.exception import InvalidSkillException

from skills_support import frontmatter


def make_skill(root: Path, directory: str, name=None, description="Does things.", text=None):
    folder = root / directory
    folder.mkdir(parents=True)
    (folder / "SKILL.md").write_text(text if text is not None else frontmatter(name=name or directory,
                                                                               description=description))
    return folder


def entry_xml(name, description, location):
    return (
        f"  <skill>\n    <name>{name}</name>\n    <description>{description}</description>\n"
        f"    <location>{location}</location>\n  </skill>\n"
    )


def catalogue(*entries):
    return "<available_skills>\n" + "".join(entry_xml(*e) for e in entries) + "</available_skills>"


@pytest.fixture
def root(tmp_path):
    r = tmp_path / "skills"
    r.mkdir()
    return r


def test_xml_byte_for_byte(root, caplog):
    make_skill(root, "beta", description='"Uses A & B <fast> \\"quoted\\" \'apostrophe\'\\ttab é \\x07"')
    make_skill(root, "Alpha", name="alpha", description="|\n  First line\n  second line")
    with caplog.at_level(logging.WARNING):
        xml, diagnostics = build_skill_catalog(str(root))
    assert xml == catalogue(
        ("alpha", "First line\nsecond line", f"{root}/Alpha/SKILL.md"),
        ("beta", "Uses A &amp; B &lt;fast&gt; \"quoted\" 'apostrophe'\ttab é \x07", f"{root}/beta/SKILL.md"),
    )
    assert diagnostics == [] and caplog.records == []
    assert isinstance(xml, str) and not xml.endswith("\n")


def test_names_and_descriptions_are_stripped_not_normalised(root):
    make_skill(root, "a", text=frontmatter(name="'  my-skill  '", description="'  Spaced out.  '"))
    make_skill(root, "b", text=frontmatter(name="ｍｙ-ｓｋｉｌｌ"))
    xml, diagnostics = build_skill_catalog(root)
    assert xml == catalogue(
        ("my-skill", "Spaced out.", f"{root}/a/SKILL.md"),
        ("ｍｙ-ｓｋｉｌｌ", "Does one useful thing.", f"{root}/b/SKILL.md"),
    )
    assert diagnostics == []


def test_escaping_does_not_double_escape(root):
    make_skill(root, "s", name="s", description="'&amp; < >'")
    xml, _ = build_skill_catalog(root)
    assert "<description>&amp;amp; &lt; &gt;</description>" in xml


def test_records(root):
    make_skill(root, "s")
    entry = SkillCatalogEntry(name="s", description="d", location="/x/SKILL.md")
    assert [f.name for f in dataclasses.fields(SkillCatalogEntry)] == ["name", "description", "location"]
    assert [f.name for f in dataclasses.fields(SkillDiagnostic)] == ["directory", "error"]
    assert entry == SkillCatalogEntry("s", "d", "/x/SKILL.md") and hash(entry) == hash(SkillCatalogEntry("s", "d", "/x/SKILL.md"))
    with pytest.raises(AttributeError):
        entry.name = "t"
    assert SkillCatalogEntry.__doc__ == "A valid skill included in the catalog."
    assert SkillDiagnostic.__doc__ == "A skill directory that was excluded from the catalog."
    assert catalog.__doc__ == "Skill catalog generation for agent tier-1 disclosure."
    assert catalog._SKILL_MD_FILENAME == "SKILL.md"
    assert catalog._render_catalog_xml([entry]) == catalogue(("s", "d", "/x/SKILL.md"))
    (make_skill(root, "bad", text="nothing") / "SKILL.md")
    _, [diagnostic] = build_skill_catalog(root)
    assert diagnostic == SkillDiagnostic(directory=f"{root}/bad",
                                         error="SKILL.md frontmatter not found: first line must be '---'")
    with pytest.raises(AttributeError):
        diagnostic.error = "x"
    assert type(diagnostic) is SkillDiagnostic and hash(diagnostic) == hash(SkillDiagnostic(**vars(diagnostic)))


def test_diagnostics_and_warnings(root, caplog):
    make_skill(root, "a-first", name="same")
    make_skill(root, "b-second", text=frontmatter(name="'  same '"))
    make_skill(root, "c-invalid", text=frontmatter(name="Bad"))
    make_skill(root, "d-undecodable", text="")
    (root / "d-undecodable" / "SKILL.md").write_bytes(b"\xff---")
    make_skill(root, "e-unreadable", text="")
    (root / "e-unreadable" / "SKILL.md").unlink()
    (root / "e-unreadable" / "SKILL.md").symlink_to("/proc/self/mem")  # a regular file whose read fails
    make_skill(root, "f-ok", name="ok")
    with caplog.at_level(logging.WARNING):
        xml, diagnostics = build_skill_catalog(root)
    assert xml == catalogue(("same", "Does things.", f"{root}/a-first/SKILL.md"),
                            ("ok", "Does things.", f"{root}/f-ok/SKILL.md"))
    expected = [
        (f"{root}/b-second", f"duplicate skill name 'same': already provided by {root}/a-first"),
        (f"{root}/c-invalid", "SKILL.md frontmatter field 'name' must be lowercase"),
        (f"{root}/d-undecodable", "SKILL.md is not valid UTF-8"),
        (f"{root}/e-unreadable",
         "failed to read SKILL.md: [Errno 5] Input/output error"),  # a read error names no file
    ]
    assert [(d.directory, d.error) for d in diagnostics] == expected
    assert [(r.name, r.levelno, r.getMessage(), r.args) for r in caplog.records] == [
        ("root", logging.WARNING, f"Skill excluded from catalog: {d}: {e}", ()) for d, e in expected
    ]


def test_every_candidate_excluded(root, caplog):
    make_skill(root, "x", text="bad")
    with caplog.at_level(logging.WARNING):
        xml, diagnostics = build_skill_catalog(root)
    assert xml == "" and len(diagnostics) == 1 and len(caplog.records) == 1


def test_nothing_to_catalogue(root, caplog):
    (root / ".archive").mkdir()
    (root / ".archive" / "SKILL.md").write_text(frontmatter())
    (root / "dir-named").mkdir()
    (root / "dir-named" / "SKILL.md").mkdir()
    (root / "no-skill").mkdir()
    (root / "loose.md").write_text("x")
    (root / "broken").symlink_to(root / "missing")
    with caplog.at_level(logging.WARNING):
        assert build_skill_catalog(root) == ("", [])
    assert caplog.records == []


def test_discovery_order_and_links(root, tmp_path):
    for d in ["beta", "Alpha", "alpha", "s10", "s9"]:
        make_skill(root, d, name=d.lower() if d != "Alpha" else "alpha-upper")
    outside = make_skill(tmp_path, "elsewhere", name="linked")
    (root / "via-link").symlink_to(outside, target_is_directory=True)
    (root / "file-link").mkdir()
    (root / "file-link" / "SKILL.md").symlink_to(outside / "SKILL.md")
    (root / "dangling").mkdir()
    (root / "dangling" / "SKILL.md").symlink_to(root / "nowhere")
    dirs = catalog._discover_skill_dirs(root)
    assert [p.name for p in dirs] == ["Alpha", "alpha", "beta", "file-link", "s10", "s9", "via-link"]
    assert all(p.parent == root for p in dirs)
    xml, diagnostics = build_skill_catalog(root)
    assert f"<location>{root}/file-link/SKILL.md</location>" in xml  # link names are kept
    assert [d.error for d in diagnostics] == [f"duplicate skill name 'linked': already provided by {root}/file-link"]
    assert [d.directory for d in diagnostics] == [f"{root}/via-link"]
    assert xml.index("<name>alpha-upper</name>") < xml.index("<name>alpha</name>") < xml.index("<name>beta</name>")


def test_single_skill_root(root):
    make_skill(root, "inner", name="inner")
    (root / "SKILL.md").write_text(frontmatter(name="top"))
    assert catalog._discover_skill_dirs(root) == [root]
    xml, diagnostics = build_skill_catalog(root)
    assert xml == catalogue(("top", "Does one useful thing.", f"{root}/SKILL.md")) and diagnostics == []
    assert build_skill_catalog(root, exclude="skills") == ("", [])
    (root / "SKILL.md").write_text("broken")
    assert build_skill_catalog(root, exclude=["skills"]) == ("", [])


@pytest.mark.parametrize(
    "exclude, expected",
    [
        (None, ["a", "ab", "renamed"]),
        ("", ["a", "ab", "renamed"]),
        ([], ["a", "ab", "renamed"]),
        (set(), ["a", "ab", "renamed"]),
        ("ab", ["a", "renamed"]),  # one whole name, never its characters
        ("a", ["ab", "renamed"]),
        (["dir-c"], ["a", "ab"]),  # by directory name
        (("renamed",), ["a", "ab"]),  # by frontmatter name
        ({"A": 1}, ["a", "ab", "renamed"]),  # case-sensitive; a mapping gives its keys
        (iter(["a", "ab"]), ["renamed"]),
    ],
)
def test_exclude(root, exclude, expected):
    make_skill(root, "a")
    make_skill(root, "ab")
    make_skill(root, "dir-c", name="renamed")
    xml, _ = build_skill_catalog(root, exclude)
    assert [line.strip()[6:-7] for line in xml.splitlines() if "<name>" in line] == expected


def test_excluded_directories_are_never_read(root, caplog):
    make_skill(root, "broken", text="not a skill")
    make_skill(root, "broken-named", text=frontmatter(name="Hidden-Name"))
    with caplog.at_level(logging.WARNING):
        assert build_skill_catalog(root, exclude=["broken"]) == ("", [
            SkillDiagnostic(directory=f"{root}/broken-named", error="SKILL.md frontmatter field 'name' must be lowercase")
        ])
    # a frontmatter name can only exclude a skill whose frontmatter is valid
    assert len(build_skill_catalog(root, exclude=["Hidden-Name"])[1]) == 2


def test_unusable_exclude_raises_after_the_root_check(root, tmp_path):
    with pytest.raises(TypeError):
        build_skill_catalog(root, exclude=True)
    with pytest.raises(TypeError):
        build_skill_catalog(root, exclude=[["unhashable"]])
    with pytest.raises(InvalidSkillException):
        build_skill_catalog(tmp_path / "missing", exclude=True)


def test_root_must_be_a_directory(root, tmp_path, monkeypatch):
    make_skill(root, "s")
    (tmp_path / "broken").symlink_to(tmp_path / "nowhere")
    cases = [
        (tmp_path / "missing", str(tmp_path / "missing")),
        (root / "s" / "SKILL.md", str(root / "s" / "SKILL.md")),
        (tmp_path / "broken", str(tmp_path / "broken")),
        ("relative/missing", "relative/missing"),
    ]
    for path, shown in cases:
        with pytest.raises(InvalidSkillException) as info:
            build_skill_catalog(path)
        assert type(info.value) is InvalidSkillException
        assert str(info.value) == f"Skill directory not found: {shown}"
        assert info.value.__cause__ is None and info.value.__context__ is None
    monkeypatch.setenv("HOME", str(tmp_path))
    with pytest.raises(InvalidSkillException, match=f"^Skill directory not found: {tmp_path}/nope$"):
        build_skill_catalog("~/nope")
    assert "<name>s</name>" in build_skill_catalog("~/skills")[0]


def test_relative_root_is_resolved(root, monkeypatch):
    make_skill(root, "s")
    monkeypatch.chdir(root.parent)
    xml, _ = build_skill_catalog(Path("skills") / "s" / ".." / ".")
    assert f"<location>{root}/s/SKILL.md</location>" in xml


def test_other_validation_errors_end_the_call(root, monkeypatch, caplog):
    make_skill(root, "bad", text="x")
    make_skill(root, "worse")
    seen = []

    def validate(path):
        seen.append(path)
        if path.parent.name == "worse":
            raise RuntimeError("boom")
        return {"name": "bad", "description": "d"}

    monkeypatch.setattr(catalog, "validate_skill_frontmatter", validate)
    with caplog.at_level(logging.WARNING), pytest.raises(RuntimeError, match="boom"):
        build_skill_catalog(root)
    assert seen == [root / "bad" / "SKILL.md", root / "worse" / "SKILL.md"] and caplog.records == []


def test_unlistable_root_propagates(root):
    if os.geteuid() == 0:
        pytest.skip("root lists every directory")
    root.chmod(0o300)
    try:
        with pytest.raises(PermissionError):
            build_skill_catalog(root)
    finally:
        root.chmod(0o700)


def test_each_call_returns_new_objects(root):
    make_skill(root, "bad", text="x")
    first, second = build_skill_catalog(root), build_skill_catalog(root)
    assert first == second and first[1] is not second[1]
