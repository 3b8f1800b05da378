"""The targets of one fetch are installed one after the other: each target's existence test and
installation see what the earlier targets did, and nothing a later target will need (its
directory, the ancestors made for it) is there before its own turn. A fetch with several targets
ends exactly as fetches of each target alone, one after the other, end: the same result or error,
the same warnings, the same tree."""

import asyncio
import logging
import os
import zipfile
from pathlib import Path

import pytest

from tarvo_connectors_tools.skills.exceptions.exception import SkillInstallationException

from test_skill_source import SKILL_TEXT, LocalSource, write_tree

FILES = {"SKILL.md": SKILL_TEXT, "sub/x.txt": "x", "notes.txt": "n"}


def state(root: Path):
    """Everything below root: relative path -> "dir", the names in an archive, or a file's text."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            rel = path.relative_to(root).as_posix()
            if path.is_dir():
                out[rel] = "dir"
            elif zipfile.is_zipfile(path):
                with zipfile.ZipFile(path) as archive:
                    out[rel] = ("zip", sorted(archive.namelist()))
            else:
                out[rel] = path.read_text()
    return out


def fetch(entries, zipped, overwrite, caplog):
    """One fetch into `entries` (relative to the working directory): its outcome and warnings."""
    caplog.clear()
    try:
        with caplog.at_level(logging.WARNING):
            result = asyncio.run(LocalSource(FILES).fetch("s", list(entries), zipped, overwrite=overwrite))
        outcome = ("ok", [str(p) for p in result])
    except SkillInstallationException as e:
        outcome = (type(e).__name__, str(e), type(e.__cause__).__name__)
    return outcome, [r.getMessage() for r in caplog.records if r.name == "root"]


def one_after_the_other(entries, zipped, overwrite, caplog):
    """A fetch of each target alone, in order, until one fails: what one fetch of all should give."""
    installed, warnings = [], []
    for entry in entries:
        outcome, more = fetch([entry], zipped, overwrite, caplog)
        warnings += more
        if outcome[0] != "ok":
            return outcome, warnings
        installed += outcome[1]
    return ("ok", installed), warnings


def run_in(root, before, monkeypatch, action):
    root.mkdir()
    write_tree(root, before)
    monkeypatch.chdir(root)
    return action(), state(root)


CASES = [  # (entries, what is there before)
    (["s", "s/demo"], {}),
    (["s/demo", "s"], {}),
    (["t", "t/demo.zip"], {}),
    (["t", "t/demo.zip/x"], {}),
    (["s", "s/demo/sub"], {}),  # the skill brings a folder "sub"
    (["s", "s/demo/notes.txt"], {}),  # ... and a file "notes.txt"
    (["s", "s/demo/sub/deeper"], {}),
    (["s", "s", "s/demo"], {}),
    (["s", "s/demo", "s/demo/demo"], {}),
    (["s/demo/demo", "s/demo", "s"], {}),
    (["s", "./s/demo", "s/./demo/demo.zip"], {}),
    (["s", "s/demo"], {"s": None}),
    (["s", "s/demo"], {"s/demo": None}),
    (["s", "s/demo.zip"], {"s/demo.zip": None}),
    (["s", "s/demo/x"], {"s/demo": "a file"}),
]


@pytest.mark.parametrize("overwrite", [False, True], ids=["keep", "overwrite"])
@pytest.mark.parametrize("zipped", [False, True], ids=["copy", "zip"])
@pytest.mark.parametrize("entries, before", CASES, ids=[" ".join(e) + (" +" if b else "") for e, b in CASES])
def test_targets_are_installed_one_after_the_other(temp_root, tmp_path, monkeypatch, caplog, entries, before, zipped,
                                                    overwrite):
    together = run_in(tmp_path / "together", before, monkeypatch, lambda: fetch(entries, zipped, overwrite, caplog))
    apart = run_in(tmp_path / "apart", before, monkeypatch,
                   lambda: one_after_the_other(entries, zipped, overwrite, caplog))
    assert together == apart
    assert list(temp_root.iterdir()) == []


@pytest.mark.parametrize("entries, zipped, outcome, warnings, tree", [
    # The first target's folder is the second one's target directory: both are installed.
    (["skills", "skills/demo"], False, ("ok", ["skills/demo", "skills/demo/demo"]), [],
     {"skills": "dir", "skills/demo": "dir", "skills/demo/SKILL.md": SKILL_TEXT, "skills/demo/notes.txt": "n",
      "skills/demo/sub": "dir", "skills/demo/sub/x.txt": "x", "skills/demo/demo": "dir",
      "skills/demo/demo/SKILL.md": SKILL_TEXT, "skills/demo/demo/notes.txt": "n", "skills/demo/demo/sub": "dir",
      "skills/demo/demo/sub/x.txt": "x"}),
    # The archive is written; the second target's directory is that file, and it fails.
    (["t", "t/demo.zip"], True,
     ("SkillInstallationException", "Failed to install skill to t/demo.zip/demo.zip", "FileExistsError"), [],
     {"t": "dir", "t/demo.zip": ("zip", ["SKILL.md", "notes.txt", "sub/x.txt"])}),
    # The first target is there already: skipped, and the second goes inside it.
    (["s", "s/demo"], False, ("ok", ["s/demo/demo"]), ["Target path already exists: s/demo, skipping installation..."],
     {"s": "dir", "s/demo": "dir", "s/demo/mine.txt": "mine", "s/demo/demo": "dir", "s/demo/demo/SKILL.md": SKILL_TEXT,
      "s/demo/demo/notes.txt": "n", "s/demo/demo/sub": "dir", "s/demo/demo/sub/x.txt": "x"}),
])
def test_nested_targets_by_hand(temp_root, tmp_path, monkeypatch, caplog, entries, zipped, outcome, warnings, tree):
    before = {"s/demo/mine.txt": "mine"} if "s/demo/mine.txt" in tree else {}
    got, final = run_in(tmp_path / "root", before, monkeypatch, lambda: fetch(entries, zipped, False, caplog))
    assert got == (outcome, warnings)
    assert final == tree
