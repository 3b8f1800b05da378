import asyncio
import inspect
import io
import json
import logging
import os
import pathlib
import stat
import tempfile
import zipfile
from pathlib import Path
from urllib.error import HTTPError

import pytest

from tarvo_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    InvalidSkillFrontmatterException,
    SkillInstallationException,
    SkillNotFoundException,
)
from tarvo_connectors_tools.skills.sources import skill_source
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource
from tarvo_connectors_tools.skills.validation import ValidationMode

from skills_support import frontmatter

SKILL_TEXT = frontmatter(name="demo", description="A demo skill.")


def write_tree(root: Path, files: dict):
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if content is None:
            path.mkdir()
        else:
            path.write_bytes(content if isinstance(content, bytes) else content.encode())


class LocalSource(SkillSource):
    """Downloads a fixed tree into the temporary directory and records every hook call."""

    def __init__(self, files=None, folder="demo", fail=None, wait=None):
        self.files = {"SKILL.md": SKILL_TEXT} if files is None else files
        self.folder = folder
        self.fail = fail
        self.wait = wait
        self.calls = []

    async def preflight_validate(self, source, **kwargs):
        self.calls.append(("preflight", source, kwargs))

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        self.calls.append(("fetch", source, temp_dir_path, kwargs))
        self.temp_dir = Path(temp_dir_path)
        folder = self.temp_dir / "download" / self.folder
        folder.mkdir(parents=True)
        write_tree(folder, self.files)
        if self.wait is not None:
            await self.wait.wait()
        if self.fail is not None:
            raise self.fail
        return folder


@pytest.fixture
def targets(tmp_path):
    return [tmp_path / "t1", tmp_path / "t2", tmp_path / "t3"]


def run(coro):
    return asyncio.run(coro)


def tree(root: Path):
    """Relative path -> content (bytes), or None for a directory, of everything below root."""
    out = {}
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).as_posix()
        out[rel] = None if p.is_dir() else p.read_bytes()
    return out


# ---------------------------------------------------------------- the class


def test_class_shape():
    ops = [k for k in vars(SkillSource) if not k.startswith("__") and k not in ("_abc_impl",)]
    assert ops == [
        "fetch",
        "validate_skill",
        "preflight_validate",
        "_internal_fetch",
        "_extract_http_error_message",
        "_zip_skill",
    ]
    assert SkillSource.__abstractmethods__ == frozenset({"_internal_fetch"})
    assert SkillSource.__doc__.startswith("This class serves as the base class for all skill sources.")
    assert skill_source.__doc__ == "Abstract base class for skill sources."
    assert inspect.iscoroutinefunction(SkillSource.fetch)
    assert inspect.iscoroutinefunction(SkillSource.preflight_validate)
    assert inspect.iscoroutinefunction(SkillSource._internal_fetch)
    assert isinstance(vars(SkillSource)["_zip_skill"], staticmethod)
    assert isinstance(vars(SkillSource)["_extract_http_error_message"], staticmethod)
    sig = inspect.signature(SkillSource.fetch)
    assert list(sig.parameters) == ["self", "source", "paths", "zipped", "name", "overwrite", "checking", "kwargs"]
    assert sig.parameters["checking"].default is ValidationMode.LAX
    assert [sig.parameters[p].default for p in ("zipped", "name", "overwrite")] == [False, None, False]
    docs = {k: getattr(SkillSource, k).__doc__ for k in ops}
    assert docs["fetch"] == docs["_internal_fetch"] == "Fetch a skill from the source."
    assert docs["validate_skill"] == "Validate the downloaded skill directory before installation."
    assert docs["preflight_validate"] == "Optionally validate a source before downloading."

    class NoDownload(SkillSource):
        pass

    with pytest.raises(TypeError):
        NoDownload()


def test_base_hooks_do_nothing():
    class Plain(SkillSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            return await super()._internal_fetch(source, temp_dir_path, **kwargs)

    assert run(Plain().preflight_validate("x", any=1)) is None
    assert run(Plain()._internal_fetch("x", "/nowhere")) is None


def test_calling_fetch_only_binds_arguments(temp_root):
    source = LocalSource()
    coro = source.fetch("src", [])
    assert source.calls == []
    coro.close()
    with pytest.raises(TypeError):
        source.fetch()


# ---------------------------------------------------------------- the sequence


def test_fetch_sequence_and_options(temp_root, targets):
    source = LocalSource()
    result = run(source.fetch("owner/repo", [targets[0], str(targets[1])], rev="main", token="t"))
    assert result == [targets[0] / "demo", targets[1] / "demo"]
    assert all(type(p) is type(Path()) for p in result)
    assert source.calls[0] == ("preflight", "owner/repo", {"rev": "main", "token": "t"})
    assert source.calls[1][0] == "fetch" and source.calls[1][3] == {"rev": "main", "token": "t"}
    temp_dir = source.calls[1][2]
    assert isinstance(temp_dir, str) and Path(temp_dir).parent == temp_root
    assert list(temp_root.iterdir()) == []  # removed after the result


def test_temporary_directory_is_private(temp_root, targets):
    class Peek(LocalSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            self.mode = stat.S_IMODE(os.stat(temp_dir_path).st_mode)
            return await super()._internal_fetch(source, temp_dir_path, **kwargs)

    source = Peek()
    run(source.fetch("s", [targets[0]]))
    assert source.mode == 0o700


def test_the_temporary_directory_goes_whatever_the_download_left_in_it(tmp_path, permission_bound_python):
    """Folders without permissions go with their entries; links go, and what they point at
    stays as it was."""
    out = permission_bound_python(f"""
import asyncio, json, os, stat, tempfile
from pathlib import Path
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

base = Path({str(tmp_path)!r})
tmp, outside = base / "tmp", base / "outside"
tmp.mkdir()
tempfile.tempdir = str(tmp)
(outside / "inner").mkdir(parents=True)
(outside / "keep.txt").write_text("mine")
outside.chmod(0o500)

class Messy(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        root = Path(temp_dir_path)
        (root / "demo").mkdir()
        (root / "demo" / "SKILL.md").write_text("x")
        (root / "to-folder").symlink_to(outside)
        (root / "to-file").symlink_to(outside / "keep.txt")
        (root / "locked" / "deep").mkdir(parents=True)
        (root / "locked" / "deep" / "f").write_text("x")
        (root / "locked" / "g").write_text("y")
        (root / "locked" / "deep").chmod(0)
        (root / "locked").chmod(0o500)
        return root / "demo"

installed = asyncio.run(Messy().fetch("s", [base / "target"]))
print(json.dumps([[str(p) for p in installed], os.listdir(tmp), sorted(os.listdir(outside)),
                  (outside / "keep.txt").read_text(), oct(stat.S_IMODE(outside.stat().st_mode))]))
outside.chmod(0o700)
""")
    assert json.loads(out) == [[str(tmp_path / "target" / "demo")], [], ["inner", "keep.txt"], "mine", "0o500"]


def test_unknown_mode_fails_before_the_preflight(temp_root, targets):
    source = LocalSource()
    with pytest.raises(InvalidSkillException, match=r"^Invalid checking mode: ' strict'; expected"):
        run(source.fetch("s", targets, checking=" strict"))
    assert source.calls == [] and list(temp_root.iterdir()) == []


def test_preflight_refusal_costs_no_download(temp_root, targets):
    class Refusing(LocalSource):
        async def preflight_validate(self, source, **kwargs):
            raise SkillNotFoundException("Skill not found: x")

    source = Refusing()
    with pytest.raises(SkillNotFoundException):
        run(source.fetch("s", targets))
    assert source.calls == [] and list(temp_root.iterdir()) == []


def test_download_errors_pass_unchanged_and_the_directory_goes(temp_root, targets):
    error = SkillInstallationException("download failed")
    source = LocalSource(fail=error)
    with pytest.raises(SkillInstallationException) as info:
        run(source.fetch("s", targets))
    assert info.value is error
    assert list(temp_root.iterdir()) == [] and not any(t.exists() for t in targets)


class ReturnsOther(LocalSource):
    """Downloads as LocalSource does, then returns the folder converted by `convert`."""

    def __init__(self, convert):
        super().__init__()
        self.convert = convert

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        return self.convert(await super()._internal_fetch(source, temp_dir_path, **kwargs))


@pytest.mark.parametrize(
    "convert, shown",
    [
        (str, "not str: '"),
        (os.fsencode, "not bytes: b'"),
        (lambda p: None, "not NoneType: None"),
        (lambda p: pathlib.PurePosixPath(p), "not PurePosixPath: PurePosixPath('"),
    ],
)
def test_a_download_that_is_no_path_is_refused_naming_the_method(temp_root, targets, convert, shown):
    with pytest.raises(TypeError) as info:
        run(ReturnsOther(convert).fetch("s", targets))
    message = str(info.value)
    assert message.startswith(
        "ReturnsOther._internal_fetch must return the downloaded skill directory as a pathlib.Path, " + shown
    ), message
    assert list(temp_root.iterdir()) == [] and not any(t.exists() for t in targets)


def test_cancellation_while_downloading_removes_the_directory(temp_root, targets):
    async def main():
        source = LocalSource(wait=asyncio.Event())
        task = asyncio.create_task(source.fetch("s", targets))
        while not source.calls or source.calls[-1][0] != "fetch":
            await asyncio.sleep(0)
        await asyncio.sleep(0)
        assert list(temp_root.iterdir()) != []
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert list(temp_root.iterdir()) == [] and not any(t.exists() for t in targets)


def test_failing_clean_up_never_replaces_the_outcome(temp_root, targets, monkeypatch):
    class Stubborn:
        def __init__(self, *args, **kwargs):
            self.name = tempfile.mkdtemp()

        def cleanup(self):
            raise OSError("cannot remove")

    monkeypatch.setattr(tempfile, "TemporaryDirectory", Stubborn)
    assert run(LocalSource().fetch("s", [targets[0]])) == [targets[0] / "demo"]
    with pytest.raises(InvalidSkillException, match="^SKILL.md not found$"):
        run(LocalSource(files={"README": "x"}).fetch("s", [targets[0]]))


@pytest.mark.parametrize("zipped", [False, True])
def test_empty_paths(temp_root, zipped):
    source = LocalSource()
    assert run(source.fetch("s", [], zipped=zipped)) == []
    assert len(source.calls) == 2 and list(temp_root.iterdir()) == []


# ---------------------------------------------------------------- validation


@pytest.mark.parametrize(
    "files, checking, error, message",
    [
        ({}, "lax", InvalidSkillException, "SKILL.md not found"),
        ({"sub/SKILL.md": SKILL_TEXT}, "lax", InvalidSkillException, "SKILL.md not found"),
        ({"SKILL.md": None}, "lax", InvalidSkillException, "SKILL.md not found"),
        ({"skill.md": SKILL_TEXT}, "lax", InvalidSkillException, "SKILL.md not found"),
        ({"SKILL.md": ""}, "lax", InvalidSkillException, "SKILL.md is empty"),
        ({"SKILL.md": "\n"}, "lax", None, None),
        ({"SKILL.md": b"\xff\xfe"}, "lax", None, None),
        ({"SKILL.md": "\n"}, "STRICT", InvalidSkillFrontmatterException, "SKILL.md frontmatter not found"),
        ({"SKILL.md": frontmatter(name="Bad")}, ValidationMode.STRICT, InvalidSkillFrontmatterException,
         "SKILL.md frontmatter field 'name' must be lowercase"),
        ({"SKILL.md": SKILL_TEXT}, "strict", None, None),
    ],
)
def test_validation_in_fetch(temp_root, targets, files, checking, error, message):
    source = LocalSource(files=files)
    if error is None:
        assert run(source.fetch("s", [targets[0]], checking=checking)) == [targets[0] / "demo"]
        return
    with pytest.raises(error) as info:
        run(source.fetch("s", [targets[0]], checking=checking))
    assert type(info.value) is error and str(info.value).startswith(message)
    assert info.value.__cause__ is None
    assert not targets[0].exists() and list(temp_root.iterdir()) == []


def test_validate_skill_directly(tmp_path):
    source = LocalSource()
    write_tree(tmp_path, {"SKILL.md": "\n"})
    assert source.validate_skill(tmp_path) is None
    with pytest.raises(InvalidSkillException, match="^Invalid checking mode"):
        source.validate_skill(tmp_path, "sloppy")
    with pytest.raises(InvalidSkillException, match="^SKILL.md not found$"):
        source.validate_skill(tmp_path / "nowhere", "sloppy")  # the file test comes first
    with pytest.raises(TypeError):
        source.validate_skill(str(tmp_path))
    link_dir = tmp_path / "linked"
    link_dir.mkdir()
    (link_dir / "SKILL.md").symlink_to(tmp_path / "SKILL.md")
    source.validate_skill(link_dir)
    (tmp_path / "dangling").mkdir()
    (tmp_path / "dangling" / "SKILL.md").symlink_to(tmp_path / "missing")
    with pytest.raises(InvalidSkillException, match="^SKILL.md not found$"):
        source.validate_skill(tmp_path / "dangling")


# ---------------------------------------------------------------- names


@pytest.mark.parametrize(
    "name, message",
    [
        ("", "Skill name cannot be empty"),
        ("   ", "Skill name must contain at least one alphanumeric character"),
        ("_-_", "Skill name must contain at least one alphanumeric character"),
        ("---", "Skill name must contain at least one alphanumeric character"),
        (".", "Skill name must contain at least one alphanumeric character"),
        ("..", "Skill name must contain at least one alphanumeric character"),
        ("a/b", "Skill name cannot contain '/' or NUL characters"),
        ("/etc", "Skill name cannot contain '/' or NUL characters"),
        ("../x", "Skill name cannot contain '/' or NUL characters"),
        ("a\0b", "Skill name cannot contain '/' or NUL characters"),
    ],
)
def test_bad_install_names_are_refused_before_any_target(temp_root, targets, name, message):
    source = LocalSource()
    with pytest.raises(InvalidSkillException) as info:
        run(source.fetch("s", targets, name=name))
    assert str(info.value) == message and info.value.__cause__ is None and info.value.__context__ is None
    assert [c[0] for c in source.calls] == ["preflight", "fetch"]  # downloaded and validated first
    assert not any(t.exists() for t in targets) and list(temp_root.iterdir()) == []
    assert sorted(p.name for p in targets[0].parent.iterdir()) == ["tmp"]


@pytest.mark.parametrize("name", ["é", "技能", " my skill ", "x.zip"])
def test_usable_install_names(temp_root, targets, name):
    assert run(LocalSource().fetch("s", [targets[0]], name=name)) == [targets[0] / name]
    assert (targets[0] / name / "SKILL.md").read_text() == SKILL_TEXT


def test_zip_name_gets_the_suffix_appended(temp_root, targets):
    assert run(LocalSource().fetch("s", [targets[0]], zipped=True, name="x.zip")) == [targets[0] / "x.zip.zip"]


def test_derived_folder_name_must_stay_inside_the_target(temp_root, targets):
    class Upward(LocalSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            (Path(temp_dir_path).parent / "SKILL.md").write_text(SKILL_TEXT)
            return Path(temp_dir_path) / ".."

    with pytest.raises(InvalidSkillException, match="^Skill folder name is not usable: '..'$"):
        run(Upward().fetch("s", [targets[0]]))
    assert not targets[0].exists()


# ---------------------------------------------------------------- layouts

SKILL_FILES = {
    "SKILL.md": SKILL_TEXT,
    ".hidden": "secret",
    "scripts/run.sh": "#!/bin/sh\necho hi\n",
    "scripts/deep/data.json": "{}",
    "empty": None,
}


def test_copy_layout(temp_root, targets):
    class Timed(LocalSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            folder = await super()._internal_fetch(source, temp_dir_path, **kwargs)
            (folder / "scripts" / "run.sh").chmod(0o750)
            os.utime(folder / "SKILL.md", (1_000_000_000, 1_000_000_000))
            (folder / "linked.md").symlink_to(folder / "SKILL.md")
            return folder

    source = Timed(files=SKILL_FILES)
    [installed] = run(source.fetch("s", [targets[0]]))
    assert installed == targets[0] / "demo"
    assert tree(installed) == {
        ".hidden": b"secret",
        "SKILL.md": SKILL_TEXT.encode(),
        "empty": None,
        "linked.md": SKILL_TEXT.encode(),
        "scripts": None,
        "scripts/deep": None,
        "scripts/deep/data.json": b"{}",
        "scripts/run.sh": b"#!/bin/sh\necho hi\n",
    }
    assert not (installed / "linked.md").is_symlink()
    assert stat.S_IMODE((installed / "scripts" / "run.sh").stat().st_mode) == 0o750
    assert (installed / "SKILL.md").stat().st_mtime == 1_000_000_000


def test_zip_layout(temp_root, targets):
    class Linked(LocalSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            folder = await super()._internal_fetch(source, temp_dir_path, **kwargs)
            (folder / "scripts" / "run.sh").chmod(0o751)
            (folder / "link.md").symlink_to(folder / "SKILL.md")
            outside = Path(temp_dir_path) / "outside"
            outside.mkdir()
            (outside / "not-included.txt").write_text("x")
            (folder / "dirlink").symlink_to(outside, target_is_directory=True)
            return folder

    result = run(Linked(files=SKILL_FILES).fetch("s", targets[:2], zipped=True))
    assert result == [targets[0] / "demo.zip", targets[1] / "demo.zip"]
    for archive_path in result:
        with zipfile.ZipFile(archive_path) as archive:
            names = archive.namelist()
            assert sorted(names) == [".hidden", "SKILL.md", "link.md", "scripts/deep/data.json", "scripts/run.sh"]
            assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in archive.infolist())
            assert archive.read("SKILL.md") == archive.read("link.md") == SKILL_TEXT.encode()
            assert archive.read("scripts/deep/data.json") == b"{}"
            assert archive.getinfo("scripts/run.sh").external_attr >> 16 & 0o777 == 0o751
            assert archive.testzip() is None


def test_zip_skill_directly(tmp_path):
    write_tree(tmp_path / "src", {"SKILL.md": "x", "a/b.txt": "y"})
    dest = tmp_path / "out.zip"
    dest.write_bytes(b"old content that is not a zip")
    assert SkillSource._zip_skill(tmp_path / "src", dest) is None
    with zipfile.ZipFile(dest) as archive:
        assert sorted(archive.namelist()) == ["SKILL.md", "a/b.txt"]
    with pytest.raises(FileNotFoundError):
        SkillSource._zip_skill(tmp_path / "src", tmp_path / "missing-dir" / "out.zip")


# ---------------------------------------------------------------- existing targets


@pytest.mark.parametrize("zipped", [False, True])
def test_existing_targets_are_skipped_with_a_warning(temp_root, targets, caplog, zipped):
    suffix = ".zip" if zipped else ""
    existing = targets[1] / f"demo{suffix}"
    existing.parent.mkdir()
    existing.write_text("keep me")
    with caplog.at_level(logging.WARNING):
        result = run(LocalSource().fetch("s", targets, zipped=zipped))
    assert result == [targets[0] / f"demo{suffix}", targets[2] / f"demo{suffix}"]
    assert existing.read_text() == "keep me"
    assert [(r.name, r.levelno, r.getMessage(), r.args) for r in caplog.records] == [
        ("root", logging.WARNING, f"Target path already exists: {existing}, skipping installation...", ())
    ]


def test_a_target_listed_twice(temp_root, targets, caplog):
    with caplog.at_level(logging.WARNING):
        assert run(LocalSource().fetch("s", [targets[0], targets[0]])) == [targets[0] / "demo"]
    assert len(caplog.records) == 1
    assert run(LocalSource().fetch("s", [targets[0], targets[0]], overwrite=True)) == [targets[0] / "demo"] * 2


def test_overwrite_copy_merges_into_the_existing_directory(temp_root, targets):
    target = targets[0] / "demo"
    write_tree(target, {"SKILL.md": "old", "notes.txt": "mine", "scripts/old.sh": "old", "scripts/run.sh": "old"})
    (target / "mylink").symlink_to(target / "notes.txt")
    run(LocalSource(files=SKILL_FILES).fetch("s", [targets[0]], overwrite=True))
    assert tree(target) == {
        ".hidden": b"secret",
        "SKILL.md": SKILL_TEXT.encode(),
        "empty": None,
        "mylink": b"mine",
        "notes.txt": b"mine",
        "scripts": None,
        "scripts/deep": None,
        "scripts/deep/data.json": b"{}",
        "scripts/old.sh": b"old",
        "scripts/run.sh": b"#!/bin/sh\necho hi\n",
    }
    assert (target / "mylink").is_symlink()
    assert sorted(p.name for p in targets[0].iterdir()) == ["demo"]  # nothing set aside remains


def test_overwrite_replaces_a_file_with_the_copy(temp_root, targets):
    targets[0].mkdir()
    (targets[0] / "demo").write_text("a file")
    run(LocalSource().fetch("s", [targets[0]], overwrite=True))
    assert tree(targets[0]) == {"demo": None, "demo/SKILL.md": SKILL_TEXT.encode()}


def test_overwrite_zipped_replaces_a_directory_or_an_archive(temp_root, targets):
    write_tree(targets[0] / "demo.zip", {"inner.txt": "x"})
    targets[1].mkdir()
    (targets[1] / "demo.zip").write_bytes(b"old archive")
    result = run(LocalSource().fetch("s", targets[:2], zipped=True, overwrite=True))
    for path in result:
        assert path.is_file()
        with zipfile.ZipFile(path) as archive:
            assert archive.namelist() == ["SKILL.md"]
    assert sorted(p.name for p in targets[0].iterdir()) == ["demo.zip"]


class FailingZip(LocalSource):
    """Writes part of an archive, then fails like a full disk."""

    @staticmethod
    def _zip_skill(source_path, destination_path):
        Path(destination_path).write_bytes(b"partial")
        raise OSError(28, "No space left on device")


@pytest.mark.parametrize("previous", ["archive", "directory"])
def test_failed_overwrite_leaves_the_previous_archive(temp_root, targets, previous):
    target = targets[0] / "demo.zip"
    if previous == "archive":
        targets[0].mkdir()
        target.write_bytes(b"previous archive")
        before = {"demo.zip": b"previous archive"}
    else:
        write_tree(target, {"a.txt": "a"})
        before = {"demo.zip": None, "demo.zip/a.txt": b"a"}
    with pytest.raises(SkillInstallationException) as info:
        run(FailingZip().fetch("s", [targets[0]], zipped=True, overwrite=True))
    assert str(info.value) == f"Failed to install skill to {target}"
    assert isinstance(info.value.__cause__, OSError) and info.value.__cause__.errno == 28
    assert tree(targets[0]) == before
    assert list(temp_root.iterdir()) == []


def test_failed_overwrite_leaves_the_previous_copy(temp_root, targets):
    target = targets[0] / "demo"
    write_tree(target, {"SKILL.md": "old", "notes.txt": "mine"})
    before = tree(targets[0])

    class WithFifo(LocalSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            folder = await super()._internal_fetch(source, temp_dir_path, **kwargs)
            os.mkfifo(folder / "pipe")  # cannot be copied: the copy fails after the other files
            return folder

    with pytest.raises(SkillInstallationException) as info:
        run(WithFifo(files=SKILL_FILES).fetch("s", [targets[0]], overwrite=True))
    assert str(info.value) == f"Failed to install skill to {target}"
    assert isinstance(info.value.__cause__, OSError)
    assert tree(targets[0]) == before



WRITE_PROTECTED_DIRECTORIES = """
import asyncio, os
from pathlib import Path
from tarvo_connectors_tools.skills.exceptions.exception import SkillInstallationException
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

def protected(folder, name, file):
    (folder / name).mkdir()
    (folder / name / file).write_text(file)
    (folder / name).chmod(0o555)

class Source(SkillSource):
    def __init__(self, failing):
        self.failing = failing

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        folder.mkdir()
        (folder / "SKILL.md").write_text("---\\nname: demo\\ndescription: d\\n---\\n")
        protected(folder, "new", "g")
        if self.failing:
            os.mkfifo(folder / "pipe")  # cannot be copied: the copy fails after the other files
        return folder

def tree(top):
    return sorted((os.path.relpath(d, top), sorted(ds), sorted(fs), os.stat(d).st_mode & 0o222 == 0)
                  for d, ds, fs in os.walk(top))

base = Path(BASE)
for zipped, failing in ((False, True), (False, False), (True, False)):
    target = base / f"{zipped}-{failing}"
    previous = target / ("demo.zip" if zipped else "demo")
    previous.mkdir(parents=True)
    protected(previous, "kept", "old")
    before = tree(target)
    try:
        asyncio.run(Source(failing).fetch("s", [target], zipped, overwrite=True))
        outcome = "installed"
    except SkillInstallationException:
        outcome = "failed"
    print(repr((outcome, tree(target) == before, tree(target))))
"""


def test_overwrite_with_write_protected_directories(tmp_path, permission_bound_python):
    """Directories without write permission, in the previous installation or in the
    skill, neither leave the previous installation behind next to the target nor keep
    a failed installation from being undone."""
    base = tmp_path / "targets"
    base.mkdir()
    script = WRITE_PROTECTED_DIRECTORIES.replace("BASE", repr(str(base)))
    try:
        lines = permission_bound_python(script).splitlines()
    finally:
        for d, _, _ in os.walk(base):
            os.chmod(d, 0o700)
    failed, merged, zipped = (eval(line) for line in lines)
    assert failed[:2] == ("failed", True)
    assert merged[0] == "installed" and merged[2] == [  # (directory, subdirectories, files, write-protected)
        (".", ["demo"], [], False),
        ("demo", ["kept", "new"], ["SKILL.md"], False),
        ("demo/kept", [], ["old"], True),
        ("demo/new", [], ["g"], True),
    ]
    assert zipped[0] == "installed" and zipped[2] == [(".", [], ["demo.zip"], False)]

def test_failed_new_target_keeps_what_it_received_and_stops(temp_root, targets):
    blocker = targets[1]
    blocker.write_text("a file where a directory should be")
    with pytest.raises(SkillInstallationException) as info:
        run(LocalSource().fetch("s", targets))
    assert str(info.value) == f"Failed to install skill to {blocker / 'demo'}"
    assert isinstance(info.value.__cause__, OSError) and info.value.__context__ is info.value.__cause__
    assert (targets[0] / "demo" / "SKILL.md").exists()
    assert not targets[2].exists() and list(temp_root.iterdir()) == []


def test_non_os_errors_of_the_install_pass_unchanged(temp_root, targets):
    class Odd(LocalSource):
        @staticmethod
        def _zip_skill(source_path, destination_path):
            raise LookupError("odd")

    with pytest.raises(LookupError):
        run(Odd().fetch("s", [targets[0]], zipped=True))
    with pytest.raises(TypeError):
        run(LocalSource().fetch("s", [42]))


def test_home_and_relative_targets(temp_root, tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    result = run(LocalSource().fetch("s", ["~/skills/new", "rel/dir"]))
    assert result == [home / "skills" / "new" / "demo", Path("rel/dir/demo")]
    assert (home / "skills" / "new" / "demo" / "SKILL.md").exists()
    assert (tmp_path / "rel" / "dir" / "demo" / "SKILL.md").exists()


# ---------------------------------------------------------------- HTTP error messages


def http_error(body):
    fp = body if not isinstance(body, bytes) else io.BytesIO(body)
    return HTTPError("http://127.0.0.1/x", 404, "Not Found", {}, fp)


class BrokenBody(io.RawIOBase):
    def read(self, *args):
        raise OSError("connection reset")


@pytest.mark.parametrize(
    "body, expected",
    [
        (b'{"message": "  Not Found  "}', "Not Found"),
        (b'{"message": "\\u3000x\\u2028"}', "x"),
        (b'{"message": "   "}', None),
        (b'{"message": 404}', None),
        (b'{"message": null}', None),
        (b'{"error": "x"}', None),
        (b'["message"]', None),
        (b'"message"', None),
        (b"", None),
        (b"not json", None),
        (b"\xff\xfe", None),
        (b'\xef\xbb\xbf{"message": "x"}', None),
        (BrokenBody(), None),
    ],
)
def test_extract_http_error_message(body, expected):
    assert SkillSource._extract_http_error_message(http_error(body)) == expected
    if isinstance(body, bytes):
        assert LocalSource()._extract_http_error_message(http_error(body)) == expected


def test_extract_http_error_message_lets_other_errors_pass():
    deep = b"[" * 100000 + b"]" * 100000
    with pytest.raises(RecursionError):
        SkillSource._extract_http_error_message(http_error(deep))
