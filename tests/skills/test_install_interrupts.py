"""The end of an installation under a second failure or an interrupt: clean-ups run to
their end, an interrupt comes out as itself, what cannot be put back is named, an archive
never leaves out what it could not read, and a finished fetch leaves nothing in any context."""

import contextvars
import errno
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import types
import zipfile
from pathlib import Path

import pytest

from tarvo_connectors_tools.skills.exceptions.exception import SkillInstallationException

from test_install_overwrite import hidden_leftovers, snapshot
from test_skill_source import SKILL_FILES, SKILL_TEXT, LocalSource, run, targets, write_tree  # noqa: F401

NEW_FILES = {**SKILL_FILES, "version.txt": "new"}
OLD_FILES = {"SKILL.md": "old", ".hidden": "old", "scripts/run.sh": "old", "version.txt": "old"}


def fail_on(monkeypatch, module, function, error, when=lambda *args: True, times=1, skip=0):
    """Makes module.function raise `error` (before doing anything) on `times` calls that `when`
    accepts, after letting the first `skip` of them through."""
    real, left = getattr(module, function), [skip, times]

    def patched(*args, **kwargs):
        if left[1] and when(*args):
            if left[0]:
                left[0] -= 1
            else:
                left[1] -= 1
                raise error
        return real(*args, **kwargs)

    monkeypatch.setattr(module, function, patched)
    return left


def is_kept(*args):
    return ".skill-old-" in os.fspath(args[0])


# ---------------------------------------------------------------- a kept entry that cannot be put back


@pytest.mark.parametrize("zipped", [False, True])
def test_a_kept_entry_that_cannot_be_put_back_stays_and_is_named(temp_root, targets, monkeypatch, zipped):
    """A directory where the archive goes, or a file where the skill's directory goes, is moved
    aside; the installation fails, and so does putting the entry back."""
    targets[0].mkdir()
    place = targets[0] / ("demo.zip" if zipped else "demo")
    if zipped:
        write_tree(place, {"mine.txt": "precious"})
    else:
        place.write_text("precious")
    monkeypatch.setattr(shutil, "copystat", lambda *a, **k: (_ for _ in ()).throw(OSError(5, "Input/output error")))
    if zipped:  # the archive's own rename fails once the directory is aside
        fail_on(monkeypatch, os, "replace", OSError(5, "Input/output error"), lambda src, dst: ".skill-new-" in src,
                skip=1)
    fail_on(monkeypatch, os, "replace", OSError(5, "Input/output error"), is_kept)

    with pytest.raises(SkillInstallationException) as info:
        run(LocalSource().fetch("s", [targets[0]], zipped, overwrite=True))

    [kept] = [p for p in targets[0].iterdir() if p.name.startswith(".skill-old-")]
    assert (kept / "mine.txt" if zipped else kept).read_text() == "precious"
    assert str(info.value) == f"Failed to install skill to {place}"
    assert info.value.__notes__ == [
        f"The previous entry of {place} could not be put back ([Errno 5] Input/output error); it is kept at {kept}"
    ]


def test_a_kept_entry_that_is_the_entry_standing_there_goes(temp_root, targets, fail_audited):
    """A file kept as a hard link and never replaced: the link goes, the file stays untouched."""
    write_tree(targets[0] / "demo", OLD_FILES)
    before = snapshot(targets[0])
    # the first rename of a new file over its place fails: the file's hard link is the very file
    fail_audited("os.rename", OSError(5, "Input/output error"), lambda src, dst, *a: ".skill-new-" in src)
    with pytest.raises(SkillInstallationException) as info:
        run(LocalSource(files=NEW_FILES).fetch("s", [targets[0]], overwrite=True))
    assert snapshot(targets[0]) == before and not hasattr(info.value, "__notes__")


# ---------------------------------------------------------------- what the archive cannot read


@pytest.mark.parametrize("function, when", [
    ("listdir", lambda path: os.fspath(path).endswith("scripts")),
    ("lstat", lambda path: os.fspath(path).endswith("data.json")),
    ("stat", lambda path, **kw: os.fspath(path).endswith("link.md")),
])
def test_an_unreadable_tree_fails_the_archive_and_keeps_the_previous(temp_root, targets, monkeypatch, function, when):
    class Linked(LocalSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            folder = await super()._internal_fetch(source, temp_dir_path, **kwargs)
            (folder / "link.md").symlink_to(folder / "SKILL.md")
            (folder / "dangling.md").symlink_to(folder / "nothing")  # no file: passed over
            return folder

    previous = targets[0] / "demo.zip"
    assert run(Linked(files=SKILL_FILES).fetch("s", [targets[0]], zipped=True)) == [previous]
    with zipfile.ZipFile(previous) as archive:
        assert sorted(archive.namelist()) == [".hidden", "SKILL.md", "link.md", "scripts/deep/data.json",
                                              "scripts/run.sh"]
    before = previous.read_bytes()

    fail_on(monkeypatch, os, function, OSError(errno.EIO, "Input/output error"), when)
    with pytest.raises(SkillInstallationException) as info:
        run(Linked(files=SKILL_FILES).fetch("s", [targets[0]], zipped=True, overwrite=True))
    assert str(info.value) == f"Failed to install skill to {previous}"
    assert isinstance(info.value.__cause__, OSError) and info.value.__cause__.errno == errno.EIO
    assert previous.read_bytes() == before and hidden_leftovers(targets[0]) == []


def test_an_unreadable_directory_fails_the_archive(tmp_path, permission_bound_python):
    out = permission_bound_python(f"""
import asyncio, json, os
from pathlib import Path
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

class Source(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        (folder / "scripts").mkdir(parents=True)
        (folder / "SKILL.md").write_text("x")
        (folder / "scripts" / "run.sh").write_text("y")
        if self.locked:
            os.chmod(folder / "scripts", 0o300)  # no listing
        return folder

target = Path({str(tmp_path)!r}) / "skills"
Source.locked = False
asyncio.run(Source().fetch("s", [target], zipped=True))
before = (target / "demo.zip").read_bytes()
Source.locked = True
try:
    asyncio.run(Source().fetch("s", [target], zipped=True, overwrite=True))
    print(json.dumps("installed"))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e), type(e.__cause__).__name__, (target / "demo.zip").read_bytes() == before]))
""")
    target = tmp_path / "skills" / "demo.zip"
    assert json.loads(out) == ["SkillInstallationException", f"Failed to install skill to {target}", "PermissionError",
                               True]


# ---------------------------------------------------------------- interrupts and errors of a clean-up


class Terminated(Exception):
    """What an application's SIGTERM handler may raise: an ordinary exception, no OSError."""


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, Terminated])
def test_removing_the_kept_entries_runs_to_the_end_before_an_interrupt(temp_root, targets, monkeypatch, interrupt,
                                                                        caplog):
    write_tree(targets[0] / "demo", OLD_FILES)
    fail_on(monkeypatch, os, "unlink", interrupt(), is_kept, times=2)
    with pytest.raises(interrupt):
        run(LocalSource(files=NEW_FILES).fetch("s", [targets[0]], overwrite=True))
    assert [r.getMessage() for r in caplog.records if r.name == "root"] == []
    assert hidden_leftovers(targets[0]) == [] and list(temp_root.iterdir()) == []
    assert (targets[0] / "demo" / "version.txt").read_text() == "new"


def test_a_kept_entry_that_cannot_be_removed_is_named_in_a_warning(temp_root, targets, monkeypatch, caplog):
    write_tree(targets[0] / "demo", OLD_FILES)
    fail_on(monkeypatch, os, "unlink", PermissionError(errno.EACCES, "Permission denied"), is_kept)
    with caplog.at_level(logging.WARNING):
        assert run(LocalSource(files=NEW_FILES).fetch("s", [targets[0]], overwrite=True)) == [targets[0] / "demo"]
    [left] = hidden_leftovers(targets[0])
    assert [r.getMessage() for r in caplog.records if r.name == "root"] == [
        f"Failed to remove the previous entry kept at {targets[0] / left}: [Errno 13] Permission denied"
    ]
    assert (targets[0] / "demo" / "version.txt").read_text() == "new"


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, Terminated])
def test_an_interrupt_while_the_temporary_directory_goes_is_raised(temp_root, targets, monkeypatch, interrupt):
    fail_on(monkeypatch, tempfile.TemporaryDirectory, "cleanup", interrupt())
    with pytest.raises(interrupt):
        run(LocalSource().fetch("s", [targets[0]]))
    assert list(temp_root.iterdir()) == [] and (targets[0] / "demo" / "SKILL.md").read_text() == SKILL_TEXT


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, Terminated])
@pytest.mark.parametrize("step", ["writing an entry", "opening an entry"])
def test_an_interrupt_inside_the_zip_writer_comes_out_as_itself(temp_root, targets, monkeypatch, step, interrupt):
    write_tree(targets[0] / "demo.zip", {"mine.txt": "x"})
    before = snapshot(targets[0])
    if step == "writing an entry":
        fail_on(monkeypatch, shutil, "copyfileobj", interrupt())
    else:
        fail_on(monkeypatch, zipfile, "_ZipWriteFile", interrupt())  # the writer is then busy
    with pytest.raises(interrupt) as info:
        run(LocalSource(files=SKILL_FILES).fetch("s", [targets[0]], zipped=True, overwrite=True))
    assert type(info.value) is interrupt
    assert snapshot(targets[0]) == before and list(temp_root.iterdir()) == []


INTERRUPTED = r"""
import asyncio, json, os, random, signal, sys, tempfile, zipfile
from pathlib import Path
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

target, tmp = Path(sys.argv[1]), Path(sys.argv[2])
tempfile.tempdir = str(tmp)
FILES = sorted([f"scripts/f{i}.txt" for i in range(60)] + ["SKILL.md"])

class Versioned(SkillSource):
    def __init__(self, version, budget=None):
        self.version, self.budget = version, budget
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        for rel in FILES:
            (folder / rel).parent.mkdir(parents=True, exist_ok=True)
            (folder / rel).write_text(self.version)
        if self.budget:  # from here on, at any moment
            signal.setitimer(signal.ITIMER_REAL, random.uniform(0.0002, self.budget))
        return folder

armed = False

def interrupt(*args):
    # one alarm per fetch, raised only while that fetch runs: an alarm landing
    # after it returned must not interrupt this script's own bookkeeping
    global armed
    if armed:
        armed = False
        raise KeyboardInterrupt
signal.signal(signal.SIGALRM, interrupt)
random.seed(int(sys.argv[3]))
for zipped in (False, True):
    asyncio.run(Versioned("v0").fetch("s", [target], zipped))

def problems():
    hidden = sorted(p.name for p in target.rglob(".skill-*"))
    files = sorted(p.relative_to(target / "demo").as_posix() for p in (target / "demo").rglob("*") if p.is_file())
    versions = {(target / "demo" / rel).read_text() for rel in files}
    with zipfile.ZipFile(target / "demo.zip") as archive:
        names = sorted(archive.namelist())
        versions_zip = {archive.read(n).decode() for n in names}
    if hidden or files != FILES or len(versions) != 1 or names != FILES or len(versions_zip) != 1:
        return [hidden[:3], len(files), sorted(versions)[:3], len(names), sorted(versions_zip)[:3]]

found, interrupted = [], 0
for n in range(1, int(sys.argv[4]) + 1):
    try:
        armed = True
        asyncio.run(Versioned(f"v{n}", 0.05).fetch("s", [target], zipped=n % 2 == 0, overwrite=True))
        armed = False
    except KeyboardInterrupt:
        interrupted += 1
    signal.setitimer(signal.ITIMER_REAL, 0)
    if problem := problems():
        found.append([n, problem])
print(json.dumps({"interrupted": interrupted, "found": found}))
"""


def test_real_interrupts_at_any_moment_leave_one_complete_version(tmp_path):
    """SIGALRM at a random moment of an overwrite: the skill is the previous or the new version,
    complete, and nothing hidden is left beside it."""
    target, tmp = tmp_path / "skills", tmp_path / "tmp"
    tmp.mkdir()
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", INTERRUPTED, str(target), str(tmp), "7", "40"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report["found"] == [] and report["interrupted"] > 0


BURSTS = r"""
import json, random, shutil, signal, sys, tempfile
from pathlib import Path
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

target, tmp = Path(sys.argv[1]), Path(sys.argv[2])
tempfile.tempdir = str(tmp)
random.seed(int(sys.argv[3]))
left = 0

class Terminated(Exception):  # what an application's SIGTERM handler may raise: an ordinary exception
    pass

RAISED = {"KeyboardInterrupt": KeyboardInterrupt, "Terminated": Terminated}[sys.argv[5]]

class Source(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        global left
        folder = Path(temp_dir_path) / "demo"
        (folder / "scripts").mkdir(parents=True)
        (folder / "SKILL.md").write_text("x")
        for i in range(30):
            (folder / "scripts" / f"f{i}").write_text("y")
        # a burst of interrupts 50 us to 2 ms apart, from a random moment on
        left = random.randint(1, 60)
        signal.setitimer(signal.ITIMER_REAL, random.uniform(1e-5, 2e-3), random.uniform(5e-5, 2e-3))
        return folder

def fetch_once(coro):
    coro.send(None)  # the download never suspends: the whole fetch in one step
LINE = fetch_once.__code__.co_firstlineno + 1

def interrupt(signum, frame):
    # raises only inside the fetch: the loop below is never interrupted
    global left
    while frame is not None and frame.f_code is not fetch_once.__code__:
        frame = frame.f_back
    if frame is not None and frame.f_lineno == LINE and left > 0:
        left -= 1
        raise RAISED

signal.signal(signal.SIGALRM, interrupt)
interrupted, found = 0, []
for n in range(int(sys.argv[4])):
    coro = Source().fetch("s", [target], n % 2 == 0, overwrite=True)
    try:
        fetch_once(coro)
    except StopIteration:
        pass
    except BaseException as e:
        if not isinstance(e, RAISED) and not isinstance(e.__cause__, RAISED):
            raise
        interrupted += 1
    signal.setitimer(signal.ITIMER_REAL, 0)
    coro.close()
    left_behind = sorted(p.name for p in tmp.iterdir()) + sorted(p.name for p in target.rglob(".skill-*"))
    if left_behind:
        found.append([n, left_behind[:3]])
        for p in list(tmp.iterdir()) + list(target.rglob(".skill-*")):
            shutil.rmtree(p, ignore_errors=True) if p.is_dir() else p.unlink(missing_ok=True)
print(json.dumps({"interrupted": interrupted, "found": found}))
"""


@pytest.mark.parametrize("raised", ["KeyboardInterrupt", "Terminated"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_bursts_of_interrupts_neither_hang_nor_leave_anything_behind(tmp_path, seed, raised):
    """Real SIGALRM bursts (interrupts 50 us to 2 ms apart) over hundreds of fetches: each
    clean-up runs to its end (the temporary directory goes, every kept entry goes), and none
    waits forever on a lock an interrupt left held. A handler that raises an ordinary exception
    stops a clean-up step no more than KeyboardInterrupt does: the step is made all the same,
    not reported as failed, and the handler's exception comes out."""
    target, tmp = tmp_path / "skills", tmp_path / "tmp"
    tmp.mkdir()
    try:
        proc = subprocess.run([sys.executable, "-X", "dev", "-c", BURSTS, str(target), str(tmp), str(seed), "400",
                               raised],
                              capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("the installer hung")
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout)
    assert report["found"] == [] and report["interrupted"] > 0


HELD_LOCK = r"""
import asyncio, sys, tempfile, threading
from pathlib import Path
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

tempfile.tempdir = sys.argv[2]

class HeldByAnInterrupt(threading.Event):
    # what an interrupt raised inside set() leaves: the event's lock held
    def set(self):
        self._cond.acquire()
        raise KeyboardInterrupt

threading.Event = HeldByAnInterrupt

class Source(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        folder.mkdir()
        (folder / "SKILL.md").write_text("x")
        return folder

print(asyncio.run(Source().fetch("s", [Path(sys.argv[1])])))
"""


def test_ending_the_download_takes_no_lock_an_interrupt_can_leave_held(tmp_path):
    """The fetch's end tells the download's worker steps to stop without any Python lock:
    a lock left held by an interrupt inside the threading module hangs nothing."""
    target, tmp = tmp_path / "skills", tmp_path / "tmp"
    tmp.mkdir()
    try:
        proc = subprocess.run([sys.executable, "-X", "dev", "-c", HELD_LOCK, str(target), str(tmp)],
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the installer hung")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == str([target / "demo"]) and list(tmp.iterdir()) == []


def test_a_step_that_takes_a_lock_is_not_run_again(temp_root, targets, monkeypatch, caplog):
    """The warning about a kept entry that cannot be removed goes through the logging module's
    locks: an interrupt inside it is raised at the end, and the warning is not issued again."""
    write_tree(targets[0] / "demo", OLD_FILES)
    fail_on(monkeypatch, os, "unlink", PermissionError(errno.EACCES, "Permission denied"), is_kept)
    emitted = []

    class Interrupted(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("Failed to remove"):  # not asyncio's own records
                emitted.append(record.getMessage())
                raise KeyboardInterrupt

    handler = Interrupted()
    logging.getLogger().addHandler(handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            run(LocalSource(files=NEW_FILES).fetch("s", [targets[0]], overwrite=True))
    finally:
        logging.getLogger().removeHandler(handler)
    [left] = hidden_leftovers(targets[0])
    assert emitted == [f"Failed to remove the previous entry kept at {targets[0] / left}: [Errno 13] Permission denied"]
    assert (targets[0] / "demo" / "version.txt").read_text() == "new" and list(temp_root.iterdir()) == []


# ---------------------------------------------------------------- a finished fetch leaves no state


class Suspending(LocalSource):
    """Suspends once inside the download (a bare yield), so that a hand-driven fetch can move context."""

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        late, self.fail = self.fail, None
        folder = await super()._internal_fetch(source, temp_dir_path, **kwargs)
        self.seen = guard_names(contextvars.copy_context())
        await types.coroutine(lambda: (yield))()
        if late is not None:
            raise late
        return folder


def guard_names(context):
    return [var.name for var in context if var.name.endswith("download_guard")]


@pytest.mark.parametrize("how", ["finished", "failed", "closed"])
def test_a_fetch_resumed_in_another_context_leaves_no_guard(temp_root, targets, how):
    source = Suspending(fail=OSError("download failed") if how == "failed" else None)
    coro = source.fetch("s", [targets[0]])
    assert coro.send(None) is None  # suspended inside the download, in this context
    assert source.seen == ["tarvo_connectors_tools.skills.download_guard"]
    other = contextvars.copy_context()
    if how == "closed":
        other.run(coro.close)
    else:
        with pytest.raises(StopIteration if how == "finished" else OSError):
            other.run(coro.send, None)
    assert guard_names(contextvars.copy_context()) == [] and guard_names(other) == []
    assert list(temp_root.iterdir()) == []


# ---------------------------------------------------------------- an interrupt at every step

STEPS = ["link", "rename", "replace", "unlink", "rmdir", "mkdir", "open", "close", "lstat", "listdir", "chmod", "utime"]


SCENARIOS = ["directory over a directory", "directory over a file", "archive over a directory"]
STEP_FILES = {"SKILL.md": "new", "scripts/run.sh": "new", "scripts/deep/a.txt": "new", "x.txt": "new"}


def installed_state(root: Path):
    return {p.relative_to(root).as_posix(): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def previous_version(target: Path, scenario):
    """Writes the scenario's previous version into a fresh target: its place and what it holds."""
    place = target / ("demo.zip" if scenario.startswith("archive") else "demo")
    shutil.rmtree(target, ignore_errors=True)
    if scenario == "directory over a file":
        target.mkdir()
        place.write_text("old")
    else:
        write_tree(place, {"SKILL.md": "old", "scripts/run.sh": "old", "keep.txt": "mine"})
    return place, installed_state(target)


def assert_one_version(target: Path, place: Path, previous, label):
    """The target holds the previous version or the new one (STEP_FILES), complete, and nothing hidden."""
    assert hidden_leftovers(target) == [], label
    state = installed_state(target)
    if place.suffix == ".zip" and place.is_file():
        with zipfile.ZipFile(place) as archive:
            assert sorted(archive.namelist()) == sorted(STEP_FILES), label
        assert state == {"demo.zip": place.read_bytes()}, label
    elif place.suffix != ".zip" and state != previous:
        assert state == {f"demo/{rel}": text.encode() for rel, text in STEP_FILES.items()} | {
            rel: content for rel, content in previous.items() if rel == "demo/keep.txt"}, label
    else:
        assert state == previous, label


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_an_interrupt_before_or_after_any_file_system_step(temp_root, targets, monkeypatch, scenario):
    """A KeyboardInterrupt raised right before, or right after, the k-th call of each file-system
    function: the target holds the previous or the new version, complete, and nothing hidden."""
    zipped = scenario.startswith("archive")
    for function in STEPS:
        for after in (False, True):
            for k in range(1, 40):
                place, previous = previous_version(targets[0], scenario)
                real, calls = getattr(os, function), [0]

                def interrupting(*args, real=real, calls=calls, k=k, after=after, **kwargs):
                    calls[0] += 1
                    if calls[0] == k and not after:
                        raise KeyboardInterrupt
                    result = real(*args, **kwargs)
                    if calls[0] == k:
                        raise KeyboardInterrupt
                    return result

                monkeypatch.setattr(os, function, interrupting)
                try:
                    run(LocalSource(files=STEP_FILES).fetch("s", [targets[0]], zipped, overwrite=True))
                except KeyboardInterrupt:
                    pass
                finally:
                    monkeypatch.setattr(os, function, real)
                assert_one_version(targets[0], place, previous, (function, "after" if after else "before", k))
                if calls[0] < k:
                    break


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_a_burst_of_interrupts_from_any_step_on(temp_root, targets, fail_audited, scenario):
    """KeyboardInterrupt at the k-th audited step of a fetch and at every step after it (12 of them,
    or all to the fetch's end), as a burst of signals faster than the steps would: a clean-up step
    that every attempt fails to make is made all the same. The target holds the previous or the new
    version, complete, nothing hidden; nothing is left in the temporary folder."""
    for burst in (12, None):
        for k in range(1, 100):
            place, previous = previous_version(targets[0], scenario)
            left = fail_audited(None, KeyboardInterrupt(), skip=k - 1, times=burst or 10**6)
            coro = LocalSource(files=STEP_FILES).fetch("s", [targets[0]], scenario.startswith("archive"),
                                                       overwrite=True)
            try:
                coro.send(None)  # the download never suspends: the whole fetch, with no loop
            except (StopIteration, KeyboardInterrupt):
                pass
            finally:
                reached, left[1] = left[0] == 0, 0
                coro.close()
            label = (burst, k)
            assert_one_version(targets[0], place, previous, label)
            assert list(temp_root.iterdir()) == [], label
            if not reached:
                break


def test_an_interrupt_while_the_temporary_directory_is_set_up_removes_it(temp_root, targets, monkeypatch, recwarn):
    """Between the directory's creation and the download: the directory goes at once, by the
    fetch itself, not later by the collector with a warning about an implicit clean-up."""
    class Interrupted(tempfile.TemporaryDirectory):
        """Its path is interrupted at its first read once it is made."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.made = True

        @property
        def name(self):
            if self.__dict__.pop("made", False):
                raise KeyboardInterrupt
            return self._name

        @name.setter
        def name(self, value):
            self._name = value

    monkeypatch.setattr(tempfile, "TemporaryDirectory", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        run(LocalSource().fetch("s", [targets[0]]))
    assert list(temp_root.iterdir()) == [] and not targets[0].exists()
    assert [str(w.message) for w in recwarn if issubclass(w.category, ResourceWarning)] == []
