"""Installing into targets that already hold something: only the paths the skill
brings are touched, a failed installation leaves the previous one as it was, a
link at the target is never followed, and the targets and the install name are
taken as given, never as another view of them."""

import logging
import os
import shutil
import socket
import stat
import threading
import zipfile
from pathlib import Path

import pytest

from tarvo_connectors_tools.skills.exceptions.exception import InvalidSkillException, SkillInstallationException
from tarvo_connectors_tools.skills.factory import SkillFactory

from test_skill_source import SKILL_FILES, SKILL_TEXT, LocalSource, run, targets, write_tree  # noqa: F401


def snapshot(root: Path):
    """Everything below root, links not followed: relative path -> what identifies the entry."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            st = path.lstat()
            if stat.S_ISREG(st.st_mode):
                content = path.read_bytes()
            elif stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            else:
                content = None
            out[path.relative_to(root).as_posix()] = (st.st_ino, st.st_mode, st.st_nlink, st.st_uid, st.st_mtime_ns, content)
    return out


async def awaited(request):
    return await request


def hidden_leftovers(root: Path):
    return sorted(p.relative_to(root).as_posix() for p in root.rglob(".skill-*"))


# ---------------------------------------------------------------- what an overwrite leaves alone


def test_overwrite_touches_only_what_the_skill_brings(temp_root, targets, tmp_path):
    target = targets[0] / "demo"
    write_tree(target, {"SKILL.md": "old", "notes.txt": "mine", "scripts/old.sh": "old", "scripts/run.sh": "old"})
    os.mkfifo(target / "pipe")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(target / "sock"))
    sock.close()
    os.link(target / "notes.txt", tmp_path / "outside-link")
    (target / "mylink").symlink_to("notes.txt")
    if os.geteuid() == 0:
        os.chown(target / "scripts" / "old.sh", 12345, 12345, follow_symlinks=False)
    before = snapshot(target)

    run(LocalSource(files=SKILL_FILES).fetch("s", [targets[0]], overwrite=True))

    after = snapshot(target)
    for rel in ("pipe", "sock", "notes.txt", "mylink", "scripts/old.sh"):
        assert after[rel] == before[rel], rel
    assert after["notes.txt"][2] == 2  # still linked from outside
    assert after["scripts"][0] == before["scripts"][0]  # the existing directory is reused
    assert after["SKILL.md"][5] == SKILL_TEXT.encode() and after["SKILL.md"][0] != before["SKILL.md"][0]
    assert after["scripts/run.sh"][5] == b"#!/bin/sh\necho hi\n"
    assert after["scripts/deep/data.json"][5] == b"{}" and after["empty"][5] is None
    assert hidden_leftovers(targets[0]) == [] and sorted(p.name for p in targets[0].iterdir()) == ["demo"]


@pytest.mark.parametrize("failure", ["directory in the way", "copy fails on the second file"])
def test_failed_overwrite_restores_the_previous_installation(temp_root, targets, fail_audited, failure):
    target = targets[0] / "demo"
    write_tree(target, {"SKILL.md": "old", ".hidden": "old secret", "notes.txt": "mine", "scripts/old.sh": "old"})
    os.mkfifo(target / "pipe")
    if failure == "directory in the way":
        (target / "scripts" / "run.sh").mkdir()  # where the skill brings a file: not replaced
    else:  # the copy of the second file cannot be made
        fail_audited("open", OSError(28, "No space left on device"), lambda path, *a: ".skill-new-" in path, skip=1)
    before = snapshot(targets[0])

    with pytest.raises(SkillInstallationException) as info:
        run(LocalSource(files=SKILL_FILES).fetch("s", [targets[0]], overwrite=True))

    assert str(info.value) == f"Failed to install skill to {target}"
    assert isinstance(info.value.__cause__, OSError)
    assert snapshot(targets[0]) == before  # same entries, inodes, modes, links, times and contents
    assert list(temp_root.iterdir()) == []


@pytest.mark.parametrize("zipped", [False, True])
def test_failed_overwrite_of_an_entry_in_the_way(temp_root, targets, monkeypatch, zipped):
    """A file where the unzipped skill's directory goes, or a directory where the archive goes,
    is set aside while the new installation is written and comes back when it fails."""
    targets[0].mkdir()
    if zipped:
        write_tree(targets[0] / "demo.zip", {"inner.txt": "x"})
        replace, calls = os.replace, []

        def failing_replace(src, dst, **kwargs):  # the archive's rename, once the directory is aside
            calls.append(src)
            if len(calls) == 2:
                raise OSError(5, "Input/output error")
            return replace(src, dst, **kwargs)

        monkeypatch.setattr(os, "replace", failing_replace)
    else:
        (targets[0] / "demo").write_text("a file")

        def failing_copystat(*args, **kwargs):
            raise OSError(5, "Input/output error")

        monkeypatch.setattr(shutil, "copystat", failing_copystat)
    before = snapshot(targets[0])
    with pytest.raises(SkillInstallationException):
        run(LocalSource().fetch("s", [targets[0]], zipped=zipped, overwrite=True))
    assert snapshot(targets[0]) == before
    assert zipped is False or len(calls) == 3  # the directory came back through a rename


@pytest.mark.parametrize("zipped", [False, True])
def test_concurrent_overwrites_of_one_target(temp_root, targets, zipped):
    versions = {n: {**SKILL_FILES, "version.txt": f"v{n}", "scripts/run.sh": f"run v{n}"} for n in range(4)}
    errors, installed = [], []

    def installer(n):
        for _ in range(15):
            try:
                installed.append(run(LocalSource(files=versions[n]).fetch("s", [targets[0]], zipped, overwrite=True)))
            except BaseException as e:  # noqa: BLE001 - collected for the assertion
                errors.append(e)

    threads = [threading.Thread(target=installer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert errors == [] and len(installed) == 60
    if zipped:
        assert sorted(p.name for p in targets[0].iterdir()) == ["demo.zip"]
        with zipfile.ZipFile(targets[0] / "demo.zip") as archive:
            assert archive.read("version.txt").decode() in {f"v{n}" for n in range(4)}
    else:
        target = targets[0] / "demo"
        assert sorted(p.name for p in targets[0].iterdir()) == ["demo"]
        assert sorted(p.relative_to(target).as_posix() for p in target.rglob("*")) == sorted(
            {*SKILL_FILES, "version.txt", "scripts", "scripts/deep"}
        )
        for rel in ("version.txt", "scripts/run.sh"):
            assert (target / rel).read_text() in {versions[n][rel] for n in range(4)}
    assert hidden_leftovers(targets[0]) == [] and list(temp_root.iterdir()) == []


# ---------------------------------------------------------------- a link at the target


@pytest.mark.parametrize("zipped", [False, True])
@pytest.mark.parametrize("pointing_at", ["nothing", "a directory"])
def test_a_link_at_the_target_is_never_followed(temp_root, targets, tmp_path, caplog, zipped, pointing_at):
    real = tmp_path / "elsewhere"
    if pointing_at == "a directory":
        write_tree(real, {"keep.txt": "k"})
    targets[0].mkdir()
    link = targets[0] / ("demo.zip" if zipped else "demo")
    link.symlink_to(real, target_is_directory=True)
    real_before = snapshot(real) if real.exists() else None

    with caplog.at_level(logging.WARNING):
        assert run(LocalSource().fetch("s", [targets[0]], zipped)) == []
    assert [r.getMessage() for r in caplog.records] == [
        f"Target path already exists: {link}, skipping installation..."
    ]
    assert link.is_symlink() and os.readlink(link) == str(real)

    assert run(LocalSource().fetch("s", [targets[0]], zipped, overwrite=True)) == [link]
    assert not link.is_symlink()
    if zipped:
        with zipfile.ZipFile(link) as archive:
            assert archive.namelist() == ["SKILL.md"]
    else:
        assert (link / "SKILL.md").read_text() == SKILL_TEXT
    assert (snapshot(real) if real.exists() else None) == real_before  # the link's target: never written
    assert hidden_leftovers(targets[0]) == []


# ---------------------------------------------------------------- the targets and the name as given


class Fspath:
    def __fspath__(self):
        return "xy"


@pytest.mark.parametrize("paths", ["xy", "/abs/skills", b"xy", Path("xy"), Fspath()])
def test_a_single_path_is_refused_before_anything_happens(temp_root, tmp_path, monkeypatch, paths):
    monkeypatch.chdir(tmp_path)
    source = LocalSource()
    with pytest.raises(TypeError) as info:
        run(source.fetch("s", paths))
    assert str(info.value) == f"'paths' must be a list of paths, not {type(paths).__name__}"
    assert source.calls == []  # no preflight, no download
    assert sorted(p.name for p in tmp_path.iterdir()) == ["tmp"] and list(temp_root.iterdir()) == []

    class Recording(LocalSource):
        made = []

        def __init__(self):
            super().__init__()
            Recording.made.append(self)

    with pytest.raises(TypeError) as info:
        run(awaited(SkillFactory.create_skill(Recording, "s", paths)))
    assert str(info.value) == f"'destination' must be a list of paths, not {type(paths).__name__}"
    assert all(s.calls == [] for s in Recording.made)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["tmp"]


def test_any_other_iterable_of_paths_still_works(temp_root, targets):
    assert run(LocalSource().fetch("s", (str(t) for t in targets[:2]))) == [t / "demo" for t in targets[:2]]
    assert run(awaited(SkillFactory.create_skill(LocalSource, "s", (targets[2],)))) == [targets[2] / "demo"]


class Slashless(str):
    """Says it holds neither "/" nor NUL."""

    def __contains__(self, item):
        return False


class OtherViews(str):
    """Shows another path through every view of itself but its characters."""

    def __format__(self, spec):
        return "../escaped"

    def __fspath__(self):
        return "../escaped"

    def __str__(self):
        return "../escaped"

    def __contains__(self, item):
        raise AssertionError("asked")


@pytest.mark.parametrize("zipped", [False, True])
def test_the_name_is_taken_as_its_characters(temp_root, targets, zipped):
    suffix = ".zip" if zipped else ""
    for name in ("a/b", "../x", "a\0b"):
        with pytest.raises(InvalidSkillException, match="^Skill name cannot contain '/' or NUL characters$"):
            run(LocalSource().fetch("s", [targets[0]], zipped, name=Slashless(name)))
    assert not targets[0].exists()

    result = run(LocalSource().fetch("s", [targets[0]], zipped, name=OtherViews("mine")))
    assert result == [targets[0] / f"mine{suffix}"] and type(result[0].name) is str
    assert sorted(p.name for p in targets[0].parent.iterdir()) == ["t1", "tmp"]
    assert sorted(p.name for p in targets[0].iterdir()) == [f"mine{suffix}"]


@pytest.mark.parametrize("folder", [OtherViews("demo"), b"demo", Slashless("a/b")])
def test_the_folder_name_is_taken_as_its_characters(temp_root, targets, folder):
    class Folder(type(Path())):
        @property
        def name(self):
            return folder

    class Named(LocalSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            return Folder(await super()._internal_fetch(source, temp_dir_path, **kwargs))

    if type(folder) is OtherViews:
        assert run(Named().fetch("s", [targets[0]], True)) == [targets[0] / "demo.zip"]
        assert sorted(p.name for p in targets[0].parent.iterdir()) == ["t1", "tmp"]
    else:
        with pytest.raises(InvalidSkillException, match="^Skill folder name is not usable: "):
            run(Named().fetch("s", [targets[0]]))
        assert not targets[0].exists()


@pytest.mark.parametrize("name", [b"demo", b"", Path("demo"), Fspath(), 5, 0, ["demo"]])
def test_a_name_that_is_no_text_is_refused(temp_root, targets, name):
    source = LocalSource()
    with pytest.raises(InvalidSkillException) as info:
        run(source.fetch("s", [targets[0]], name=name))
    assert str(info.value) == "Skill name must be a string"
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert [c[0] for c in source.calls] == ["preflight", "fetch"]
    assert not targets[0].exists() and list(temp_root.iterdir()) == []


# ---------------------------------------------------------------- folders keep their source's status

NESTED = {"SKILL.md": SKILL_TEXT, "a.txt": "new", "scripts/run.sh": "new", "scripts/deep/x.json": "{}",
          "scripts/deep/deeper/y.txt": "new", "docs/new.md": "new"}
PREVIOUS = {"SKILL.md": "old", "a.txt": "old", "mine.txt": "mine", "scripts/run.sh": "old",
            "scripts/deep/deeper/y.txt": "old", "scripts/deep/deeper/mine.txt": "mine"}


def statuses(root: Path):
    """Mode and mtime (ns) of root and of everything below it, links not followed."""
    out = {".": (root.lstat().st_mode, root.lstat().st_mtime_ns)}
    for p in sorted(root.rglob("*")):
        st = p.lstat()
        out[p.relative_to(root).as_posix()] = (stat.filemode(st.st_mode), st.st_mtime_ns)
    return out


class Dated(LocalSource):
    """Its folders with bits and times of their own, given after their entries were written; copied
    to `twin` as well, by `copytree(dirs_exist_ok=True)` (each file by its path, as copy2)."""

    twin = None

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = await super()._internal_fetch(source, temp_dir_path, **kwargs)
        for i, sub in enumerate(["scripts/deep/deeper", "scripts/deep", "scripts", "docs", "."]):
            os.chmod(folder / sub, 0o750 + i)
            os.utime(folder / sub, ns=(1_000_000_000_123_456_789 + i, 1_100_000_000_987_654_321 + i))
        if self.twin:
            shutil.copytree(folder, self.twin, dirs_exist_ok=True,
                            copy_function=lambda src, dst: shutil.copy2(src, dst))
        return folder


@pytest.mark.parametrize("outcome", ["installed", "failed"])
def test_every_folder_of_an_overwrite_keeps_its_source_status(temp_root, targets, fail_audited, outcome):
    """An overwrite that replaces files in every folder, the skill's top folder included: each
    folder and file ends with the mode and times `copytree(dirs_exist_ok=True)` gives it (the
    kept entries' removal is no later change); an overwrite that fails leaves every entry, the
    top folder included, exactly as it was."""
    write_tree(targets[0] / "demo", PREVIOUS)
    for sub in ["scripts/deep/deeper", "scripts/deep", "scripts", "."]:
        os.utime(targets[0] / "demo" / sub, ns=(5_000_000_000, 5_000_000_000))
    shutil.copytree(targets[0] / "demo", targets[1] / "demo")  # the same previous version, times and all
    before = statuses(targets[0] / "demo")
    source = Dated(files=NESTED)

    if outcome == "failed":  # the last file's rename fails once everything else was copied
        fail_audited("os.rename", OSError(5, "Input/output error"),
                     lambda src, dst, *a: ".skill-new-" in src and Path(dst).name == "y.txt")
        with pytest.raises(SkillInstallationException):
            run(source.fetch("s", [targets[0]], overwrite=True))
        assert statuses(targets[0] / "demo") == before and hidden_leftovers(targets[0]) == []
        return
    source.twin = targets[1] / "demo"
    run(source.fetch("s", [targets[0]], overwrite=True))
    assert statuses(targets[0] / "demo") == statuses(targets[1] / "demo")
    assert statuses(targets[0] / "demo")["."][1] == 1_100_000_000_987_654_325
    assert hidden_leftovers(targets[0]) == []


class ReadOnly(Dated):
    """Every folder and file of the skill without write permission."""

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        twin, self.twin = self.twin, None
        folder = await super()._internal_fetch(source, temp_dir_path, **kwargs)
        for path in sorted(folder.rglob("*"), reverse=True) + [folder]:
            os.chmod(path, 0o555 if path.is_dir() else 0o444)
        shutil.copytree(folder, twin, dirs_exist_ok=True)
        return folder


def in_child_as(uid, fn):
    """fn() in a forked child that runs as `uid` (when we are the superuser); its result or error text."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            if os.geteuid() == 0:
                os.setgid(uid)
                os.setuid(uid)
            text = repr(fn())
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            import traceback
            text = "error: " + "".join(traceback.format_exception(e))
        os.write(write, text.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as r:
        out = r.read().decode()
    assert os.waitpid(pid, 0)[1] == 0
    return out


def test_a_read_only_skill_over_a_writable_installation_leaves_nothing_kept(tmp_path_factory):
    """A user who is not the superuser installs a skill whose folders deny writing over a previous
    installation of writable folders: the replaced entries are removed from the folders before
    those get their source's bits, and the folders end as `copytree(dirs_exist_ok=True)` leaves them."""
    import tempfile

    area = Path(tempfile.mkdtemp(prefix="tct-readonly-"))
    try:
        nobody = 65534
        if os.geteuid() == 0:
            os.chown(area, nobody, nobody)
        caught = []

        def install():
            logging.getLogger().addHandler(handler := logging.Handler())
            handler.emit = caught.append
            write_tree(area / "t" / "demo", PREVIOUS)
            shutil.copytree(area / "t" / "demo", area / "twin" / "demo")  # the same previous version
            source = ReadOnly(files=NESTED)
            source.twin = area / "twin" / "demo"
            run(source.fetch("s", [area / "t"], overwrite=True))
            return ([r.getMessage() for r in caught], hidden_leftovers(area / "t"),
                    statuses(area / "t" / "demo") == statuses(area / "twin" / "demo"))

        assert in_child_as(nobody, install) == repr(([], [], True))
    finally:
        for path in [area, *area.rglob("*")]:
            if path.is_dir() and not path.is_symlink():
                os.chmod(path, 0o755)
        shutil.rmtree(area)
