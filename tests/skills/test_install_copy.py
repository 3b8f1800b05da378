"""The copy of a folder installation: each file is written once, through the descriptor that
made it under its hidden name, with what `shutil.copy2` gives it (data, times, permission bits,
extended attributes) and the errors the tree copy raises; and the journal's promises hold
whatever step of it fails or is interrupted (the undo complete, every other file kept, nothing
hidden left behind, no descriptor left open), with few descriptors and on a full disk."""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from tarvo_connectors_tools.skills.exceptions.exception import SkillInstallationException

from test_skill_source import SKILL_TEXT, LocalSource, run, targets  # noqa: F401

# What every child below shares: a source of a given tree, and what an installation left.
COMMON = r"""
import asyncio, json, logging, os, shutil, sys, tempfile
from pathlib import Path
from tarvo_connectors_tools.skills.exceptions.exception import SkillInstallationException
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

base = Path(sys.argv[1])
tempfile.tempdir = str(base / "tmp")
(base / "tmp").mkdir(exist_ok=True)
SKILL = "---\nname: demo\ndescription: d\n---\n"

def write_tree(root, files):
    for rel, content in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(content.encode() if isinstance(content, str) else content)

class Tree(SkillSource):
    def __init__(self, files, ready=lambda: None):
        self.files, self.ready = files, ready
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        write_tree(folder, self.files)
        self.ready()
        return folder

def state(root):
    out = {}
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).as_posix()
        out[rel] = "dir" if p.is_dir() and not p.is_symlink() else p.read_bytes().decode("latin-1")
    return out

def descriptors():
    return sorted(os.listdir("/proc/self/fd"))

warnings = []
class Collect(logging.Handler):
    def emit(self, record):
        if record.name == "root":
            warnings.append(record.getMessage())
logging.getLogger().addHandler(Collect(logging.WARNING))
"""


def run_child(script, *args, prefix=()):
    proc = subprocess.run([*prefix, sys.executable, "-X", "dev", "-c", COMMON + script, *map(str, args)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


# ---------------------------------------------------------------- each file written once

WRITES = r"""
opened = []
def hook(event, args):
    if event == "open" and ".skill-new-" in str(args[0]):
        opened.append([os.path.basename(os.path.dirname(args[0])), args[1], args[2]])
sys.addaudithook(hook)
files = {"SKILL.md": SKILL, "a.txt": "a" * 5000, "scripts/run.sh": "echo", "scripts/deep/x.json": "{}"}
target = base / "t"
asyncio.run(Tree(files).fetch("s", [target]))
fresh = len(opened)
asyncio.run(Tree(files).fetch("s", [target], overwrite=True))
print(json.dumps([fresh, opened, state(target / "demo") == files | {"scripts": "dir", "scripts/deep": "dir"}]))
"""


def test_each_file_is_written_once_through_the_descriptor_that_made_it(tmp_path):
    """One open per installed file, the one that makes its hidden name (O_CREAT|O_EXCL, nothing
    truncated), new target or overwritten: no second open of the file to write it again."""
    fresh, opened, installed = run_child(WRITES, tmp_path)
    assert installed and fresh == 4 and len(opened) == 8
    for folder, mode, flags in opened:
        assert mode is None and flags & (os.O_CREAT | os.O_EXCL) == os.O_CREAT | os.O_EXCL, (folder, mode, flags)
        assert flags & os.O_TRUNC == 0 and flags & os.O_ACCMODE == os.O_WRONLY
    assert sorted(f for f, _, _ in opened) == ["deep", "deep", "demo", "demo", "demo", "demo", "scripts", "scripts"]


# ---------------------------------------------------------------- what copy2 gives, and its errors


def special_entries(folder: Path, kind: str):
    if kind == "named pipe":
        os.mkfifo(folder / "pipe")
    elif kind == "socket":
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(folder / "sock"))
        sock.close()
    elif kind == "dangling link":
        (folder / "gone.md").symlink_to(folder / "nothing")
    elif kind == "links":
        (folder / "to-file.md").symlink_to(folder / "SKILL.md")
        (folder / "to-dir").symlink_to(folder / "scripts", target_is_directory=True)
    elif kind == "metadata":
        (folder / "odd.sh").write_bytes(os.urandom(300_000))
        os.chmod(folder / "odd.sh", 0o4751)
        os.chmod(folder / "scripts" / "run.sh", 0o600)
        os.utime(folder / "odd.sh", ns=(1_234_567_891_123_456_789, 1_111_111_111_987_654_321))
        try:
            os.setxattr(folder / "odd.sh", "user.origin", b"skill")
        except OSError:
            pass  # a file system without user attributes: times and bits still count
    elif kind == "empty file":
        (folder / "empty.txt").write_bytes(b"")


def described(root: Path):
    """Everything below root, links not followed: type, mode, times, attributes and content."""
    out = {}
    for p in sorted(root.rglob("*")):
        st = p.lstat()
        entry = [stat.filemode(st.st_mode)]
        if stat.S_ISREG(st.st_mode):
            entry += [st.st_mtime_ns, st.st_atime_ns, p.read_bytes(), sorted(
                (n, os.getxattr(p, n)) for n in os.listxattr(p) if n.startswith("user."))]
        elif stat.S_ISDIR(st.st_mode):
            entry.append(st.st_mtime_ns)
        out[p.relative_to(root).as_posix()] = entry
    return out


@pytest.mark.parametrize("kind", ["metadata", "empty file", "links", "named pipe", "socket", "dangling link"])
def test_the_copy_gives_what_a_tree_copy_gives(temp_root, targets, kind):
    """Installed next to `shutil.copytree` of the same download: the same entries, modes, times,
    attributes and contents, and the same failures (named by the source; the temporary name the
    installation wrote stands where the tree copy names its destination)."""
    class Special(LocalSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            folder = await super()._internal_fetch(source, temp_dir_path, **kwargs)
            special_entries(folder, kind)
            self.folder_path = folder
            twin = targets[1] / "demo"
            try:
                # each file copied by its path, as the installation copied it with copy2 (given
                # its own scandir entry, copytree would take the times from before the read)
                shutil.copytree(folder, twin, copy_function=lambda src, dst: shutil.copy2(src, dst))
                self.twin_errors = []
            except shutil.Error as e:
                self.twin_errors = e.args[0]
            return folder

    source = Special(files={"SKILL.md": SKILL_TEXT, "scripts/run.sh": "echo hi", "scripts/deep/x.json": "{}"})
    failing = kind in ("named pipe", "socket", "dangling link")
    if failing:
        with pytest.raises(SkillInstallationException) as info:
            run(source.fetch("s", [targets[0]]))
        assert str(info.value) == f"Failed to install skill to {targets[0] / 'demo'}"
        errors = info.value.__cause__.args[0]
        assert type(info.value.__cause__) is shutil.Error and len(errors) == 1
        [(src, dst, why)] = errors
        assert (src, dst) == (str(source.folder_path / Path(src).name), str(targets[0] / "demo" / Path(src).name))
        assert [(src, why)] == [(twin_src, twin_why) for twin_src, _, twin_why in source.twin_errors]
        assert not (targets[0] / "demo").exists() and list(temp_root.iterdir()) == []
    else:
        [installed] = run(source.fetch("s", [targets[0]]))
        assert described(installed) == described(targets[1] / "demo")
        assert [p for p in installed.rglob(".skill-*")] == []


# ---------------------------------------------------------------- a failure or an interrupt at every step

STEPS = r"""
scenario, fault = sys.argv[2], sys.argv[3]
zipped = scenario.startswith("archive")
NEW = {"SKILL.md": SKILL, "scripts/run.sh": "new", "scripts/deep/a.txt": "new", "x.txt": "new", "b/c.txt": "new"}
root = base / "t"
place = root / ("demo.zip" if zipped else "demo")

def prepare():
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir()
    if scenario == "directory over a file":
        place.write_text("old")
    elif scenario != "new target":
        write_tree(place, {"SKILL.md": "old", "scripts/run.sh": "old", "keep.txt": "mine", "scripts/mine.txt": "mine"})

def new_state():
    if zipped:
        return None
    kept = {"demo/keep.txt": "mine", "demo/scripts/mine.txt": "mine"} if scenario == "directory over a directory" else {}
    dirs = {"demo": "dir", "demo/scripts": "dir", "demo/scripts/deep": "dir", "demo/b": "dir"}
    return {f"demo/{rel}": text for rel, text in NEW.items()} | kept | dirs

armed, seen, fired = [None], [0], [False]
def hook(event, args):
    if armed[0] is None or not (event == "open" or event.startswith(("os.", "shutil."))):
        return
    seen[0] += 1
    if seen[0] == armed[0]:
        armed[0], fired[0] = None, True
        raise KeyboardInterrupt if fault == "interrupt" else OSError(5, "Input/output error")
sys.addaudithook(hook)

async def install(k):
    def arm():  # once the download is written
        armed[0] = k
    try:
        return await Tree(NEW, arm).fetch("s", [root], zipped, overwrite=True)
    finally:
        armed[0] = None  # the fetch alone: not the event loop's own steps after it

problems, k = [], 0
while True:
    k += 1
    prepare()
    previous, fds = state(root), descriptors()
    warnings.clear()
    seen[0], fired[0] = 0, False
    try:
        asyncio.run(install(k))
        outcome = "installed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    except SkillInstallationException:
        outcome = "failed"
    now = state(root)
    left = sorted(p.relative_to(root).as_posix() for p in root.rglob(".skill-*"))
    named = [w for w in warnings if w.startswith("Failed to remove the previous entry kept at")]
    label = [k, outcome]
    if descriptors() != fds:
        problems.append(label + ["descriptors", descriptors(), fds])
    if os.listdir(base / "tmp"):
        problems.append(label + ["temporary directory left"])
    if outcome == "installed" or (outcome == "interrupted" and now != previous):
        kept_aside = {r: t for r, t in now.items() if r.startswith(".skill-") or "/.skill-" in r}
        now = {r: t for r, t in now.items() if r not in kept_aside}
        ok = (sorted(now) == ["demo.zip"] and now != previous) if zipped else now == new_state()
        if not ok:
            problems.append(label + ["not the new version", now])
        if len(left) != len(named):  # one that could not be removed is named in a warning
            problems.append(label + ["hidden entries", left, warnings])
    else:
        if now != previous:
            problems.append(label + ["not the previous version", now, previous])
        if left:
            problems.append(label + ["hidden entries", left])
    if not fired[0]:
        break
print(json.dumps([k, problems]))
"""


@pytest.mark.parametrize("scenario", ["new target", "directory over a directory", "directory over a file",
                                      "archive over a directory"])
@pytest.mark.parametrize("fault", ["interrupt", "error"])
def test_a_failure_or_an_interrupt_at_every_step(tmp_path, scenario, fault):
    """A KeyboardInterrupt, or an OSError, raised by an audit hook at the k-th file-system step of
    the installation (an open, a listing, a link, a rename, a folder made, times and bits set,
    a removal), for every k: the target holds the previous version or the new one, complete,
    with every other file kept; nothing hidden is left (but a kept entry that could not be
    removed, named in a warning), the temporary directory is gone and no descriptor stays open."""
    steps, problems = run_child(STEPS, tmp_path, scenario, fault)
    assert problems == [] and steps > 10


# ---------------------------------------------------------------- a full disk, a read-only folder, few descriptors

FULL = r"""
import resource
FILES = {"SKILL.md": SKILL, "a.txt": "a", "scripts/b.txt": "b", "scripts/c.txt": "c", "scripts/deep/d.txt": "d"}
results = []
for big in FILES:
    if big == "SKILL.md":
        continue
    for previous in (None, {"SKILL.md": "old", "scripts/b.txt": "old", "mine.txt": "mine"}):
        root = base / f"{len(results)}"
        root.mkdir()
        if previous:
            write_tree(root / "demo", previous)
        before, fds = state(root), descriptors()
        limit = resource.getrlimit(resource.RLIMIT_FSIZE)
        files = dict(FILES, **{big: "x" * 20000})
        def lower():  # once the download is written: a file beyond 8 KiB cannot be
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, limit[1]))
        try:
            asyncio.run(Tree(files, lower).fetch("s", [root], overwrite=True))
            outcome = ["installed"]
        except SkillInstallationException as e:
            outcome = [str(e), [[s.split("/demo/", 1)[1], os.path.relpath(d, root), why.split(": '")[0]]
                                for s, d, why in e.__cause__.args[0]]]
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        results.append([big, outcome, state(root) == before, descriptors() == fds, os.listdir(base / "tmp")])
print(json.dumps(results))
"""


def test_a_file_too_large_for_the_disk_at_every_position(tmp_path):
    """Each file of the skill in turn is beyond what may be written (RLIMIT_FSIZE, as a full disk):
    its error, as the tree copy words it, fails the installation, which leaves the previous one
    (or nothing) as it was, with no descriptor open and nothing in the temporary folder."""
    results = run_child(FULL, tmp_path)
    assert len(results) == 8
    for big, outcome, unchanged, closed, temporary in results:
        assert outcome[1] == [[big, f"demo/{big}", "[Errno 27] File too large"]], outcome
        assert unchanged and closed and temporary == [], big


READ_ONLY = r"""
root = base / "t"
write_tree(root / "demo", {"SKILL.md": "old", "scripts/run.sh": "old", "scripts/mine.txt": "mine", "z.txt": "old"})
os.chmod(root / "demo" / "scripts", 0o555)
before, fds = state(root), descriptors()
files = {"SKILL.md": SKILL, "scripts/run.sh": "new", "scripts/new.txt": "new", "z.txt": "new", "y/z.txt": "new"}
try:
    asyncio.run(Tree(files).fetch("s", [root], overwrite=True))
    outcome = "installed"
except SkillInstallationException as e:
    outcome = sorted(os.path.relpath(d, root) for s, d, why in e.__cause__.args[0])
mode = oct(os.stat(root / "demo" / "scripts").st_mode & 0o777)
os.chmod(root / "demo" / "scripts", 0o755)
print(json.dumps([outcome, state(root) == before, descriptors() == fds, mode,
                  sorted(p.name for p in root.rglob(".skill-*"))]))
"""


def test_a_read_only_folder_of_the_previous_installation(tmp_path, permission_bound_python):
    """A folder the skill writes into cannot be written: its files fail (the others are copied
    meanwhile), and the undo leaves the previous installation exactly as it was."""
    out = permission_bound_python(COMMON.replace("sys.argv[1]", repr(str(tmp_path))) + READ_ONLY)
    outcome, unchanged, closed, mode, hidden = json.loads(out.splitlines()[-1])
    assert outcome == ["demo/scripts/new.txt", "demo/scripts/run.sh"]
    assert unchanged and closed and mode == "0o555" and hidden == []


FEW = r"""
import resource
files = {"SKILL.md": SKILL, **{"".join(f"d{j}/" for j in range(i)) + f"f{i}.txt": str(i) for i in range(1, 61)}}
target = base / "t"
results = []
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
# (The sanitizers' runtime opens files of its own, the memory map its type checks read: a limit
# that leaves it none ends the process, whatever the installation does.)
for spare in (12, 40) if os.environ.get("TCT_SANITIZED") else (1, 2, 3, 4, 5, 6, 8, 12, 40):
    for overwrite in (False, True):
        shutil.rmtree(target, ignore_errors=True)
        if overwrite:
            asyncio.run(Tree(files).fetch("s", [target]))
        loop = asyncio.new_event_loop()  # the loop's own descriptors are not the installation's
        before, fds = state(target) if target.exists() else {}, descriptors()
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(int(fd) for fd in fds) + 1 + spare, hard))
        try:
            loop.run_until_complete(Tree(files).fetch("s", [target], overwrite=overwrite))
            outcome = "installed"
        except (SkillInstallationException, OSError) as e:
            outcome = type(e).__name__
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        now = state(target) if target.exists() else {}
        closed = descriptors() == fds
        loop.close()
        results.append([spare, overwrite, outcome, closed,
                        sorted(p.name for p in target.rglob(".skill-*")) if target.exists() else [],
                        now == before if outcome != "installed" else
                        {r[5:]: t for r, t in now.items() if t != "dir" and r != "demo"} == files])
print(json.dumps(results))
"""


def test_few_descriptors_and_a_deep_tree(tmp_path):
    """A skill 60 folders deep installed with a few descriptors to spare: the copy holds the
    descriptors of one level at a time, so a dozen are enough; with fewer, the installation
    fails as a whole and leaves the target as it was, nothing hidden and nothing open. (The
    temporary folder is not looked at: its removal opens a descriptor per level of the download.)"""
    results = run_child(FEW, tmp_path)
    for spare, overwrite, outcome, closed, hidden, consistent in results:
        label = (spare, overwrite, outcome)
        assert closed and hidden == [] and consistent, label
        if spare >= 12:
            assert outcome == "installed", label


# ---------------------------------------------------------------- a folder of the target replaced by a link

SWAPPED = r"""
import stat
which, overwrite = sys.argv[2], sys.argv[3] == "overwrite"
root, elsewhere = base / "t", base / "elsewhere"
NEW = {"SKILL.md": SKILL, "a.txt": "new", "s/b.txt": "new", "s/d/c.txt": "new", "s/d/e/f.txt": "new"}
OLD = {"SKILL.md": "old", "s/b.txt": "old", "s/d/c.txt": "old", "s/d/e/f.txt": "old"}

def described(r):
    out = {}
    for p in sorted(r.rglob("*")):
        st = p.lstat()
        out[p.relative_to(r).as_posix()] = [st.st_mode, st.st_mtime_ns, st.st_ino,
                                            p.read_text() if stat.S_ISREG(st.st_mode) else None]
    return out

armed, seen, swapped = [None], [0], [False]
def hook(event, args):
    if armed[0] is None or not (event == "open" or event.startswith(("os.", "shutil."))):
        return
    seen[0] += 1
    if seen[0] == armed[0]:  # right before the k-th step: the folder goes, a link to elsewhere stands there
        armed[0] = None
        folder = root / which
        if folder.is_dir() and not folder.is_symlink():
            folder.rename(base / "moved")
            folder.symlink_to(elsewhere / which)
            swapped[0] = True
sys.addaudithook(hook)

problems, k = [], 0
while True:
    k += 1
    for p in (root, elsewhere, base / "moved"):
        shutil.rmtree(p, ignore_errors=True)
    root.mkdir()
    write_tree(elsewhere, {f"demo/{rel}": text for rel, text in OLD.items()})
    if overwrite:
        write_tree(root / "demo", OLD)
    before = described(elsewhere)
    seen[0], swapped[0] = 0, False
    try:
        asyncio.run(Tree(NEW, lambda: armed.__setitem__(0, k)).fetch("s", [root], overwrite=overwrite))
    except SkillInstallationException:
        pass
    finally:
        armed[0] = None
    if described(elsewhere) != before:
        problems.append([k, described(elsewhere)])
    if not swapped[0] and seen[0] < k:
        break
print(json.dumps([k, problems]))
"""


@pytest.mark.parametrize("which", ["demo", "demo/s", "demo/s/d"])
@pytest.mark.parametrize("overwrite", ["new", "overwrite"])
def test_a_folder_replaced_by_a_link_is_never_written_through(tmp_path, which, overwrite):
    """Right before the k-th file-system step of the installation, for every k, a folder of the
    target is moved away and a link to a folder elsewhere put in its place: nothing there is
    written, removed or changed (files, folders, their bits and times), neither by the copy nor
    by the undo; the installation fails, or had no more to do in that folder."""
    steps, problems = run_child(SWAPPED, tmp_path, which, overwrite)
    assert steps > 10 and problems == []


# ---------------------------------------------------------------- Ctrl-C in the middle of a large file

MIDDLE = r"""
import pty, resource, signal, threading, tty
source, delivery = sys.argv[2], sys.argv[3]
root = base / "t"
write_tree(root / "demo", {"SKILL.md": "old", "big.bin": "old", "mine.txt": "mine"})
before = state(root)
if source == "sparse file":  # sendfile's: 64 GiB that take no room
    data = base / "big"
    with open(data, "wb") as f:
        f.truncate(64 << 30)
    step = 1 << 20
else:  # a terminal, which sendfile cannot read: the read/write loop's, fed a piece at a time
    master, follower = pty.openpty()
    tty.setraw(follower)
    data = os.ttyname(follower)
    step = 1000
# A copy that goes on past 4 GiB is ended by the file size limit's signal.
resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 30, resource.RLIM_INFINITY))
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
if delivery != "asyncio.run's handler":
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, interrupt)
else:
    # As in a terminal: a process started in the background (CI's) finds
    # SIGINT ignored, and asyncio.run then leaves it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # Ctrl-C pressed again as soon as asyncio.run's handler has taken the
    # first one (which only cancels): the copy must stop within a block of
    # the second, whatever the helper thread's turn.
    plain_signal, pressed = signal.signal, [False]
    def signal_again(signum, handler):
        if signum != signal.SIGINT or pressed[0] or not callable(handler):
            return plain_signal(signum, handler)
        pressed[0] = True
        def again(signum, frame):
            handler(signum, frame)  # the first cancels the fetch, the second raises
            signal.pthread_kill(threading.get_ident(), signal.SIGINT)
        return plain_signal(signum, again)
    signal.signal = signal_again

def written():
    try:
        return max((e.stat().st_size for e in os.scandir(root / "demo") if e.name.startswith(".skill-new-")),
                   default=0)
    except OSError:
        return 0

main, done, went_on = threading.get_ident(), threading.Event(), [False]
def wait(condition):
    for _ in range(120_000):
        if condition() or done.is_set():
            return
        done.wait(0.001)

def deliver():
    if delivery == "another thread":  # the copying thread blocks it: its calls are never cut short
        os.kill(os.getpid(), signal.SIGINT)
    else:
        signal.pthread_kill(main, signal.SIGINT)

def helper():
    if source != "sparse file":
        os.write(master, b"a" * step)
    wait(lambda: written() >= step)
    deliver()
    if source != "sparse file":
        # One more piece, which the copy may take (a signal that comes just
        # before its read blocks is seen once the read returns), then another:
        # the copy must have stopped before that one.
        os.write(master, b"b" * step)
        wait(lambda: written() >= 2 * step)
        if not done.is_set():
            os.write(master, b"c" * step)
            wait(lambda: written() >= 3 * step)
            went_on[0] = not done.is_set()
        os.close(master)

thread = threading.Thread(target=helper)
thread.start()
if delivery == "another thread":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
class Linked(Tree):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = await super()._internal_fetch(source, temp_dir_path, **kwargs)
        (folder / "big.bin").symlink_to(data)
        return folder
try:
    asyncio.run(Linked({"SKILL.md": SKILL, "scripts/run.sh": "new"}).fetch("s", [root], overwrite=True))
    outcome = "installed"
except KeyboardInterrupt:
    outcome = "interrupted"
except SkillInstallationException as e:
    outcome = repr(e.__cause__)
done.set()
while True:  # the helper may send one more SIGINT as it ends: none is sent once it has ended
    try:
        thread.join()
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        break
    except KeyboardInterrupt:
        pass
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
print(json.dumps([outcome, went_on[0], state(root) == before, sorted(p.name for p in root.rglob(".skill-*")),
                  os.listdir(base / "tmp")]))
"""


@pytest.mark.parametrize("source, delivery", [
    ("sparse file", "copying thread"),
    ("sparse file", "another thread"),
    ("sparse file", "asyncio.run's handler"),
    ("terminal", "copying thread"),
    ("terminal", "another thread"),
])
def test_ctrl_c_in_the_middle_of_a_large_file(tmp_path, source, delivery):
    """SIGINT while a file's data is copied (by sendfile, or by the read/write loop where sendfile
    cannot read the source), delivered to the copying thread (its call cut short), to another
    thread (only the signal handlers' run sees it), or twice under asyncio.run's own handler:
    KeyboardInterrupt comes within a block, long before the copy could end (a copy that goes on
    reaches the file size limit, or asks the terminal for more), and the undo leaves the previous
    installation exactly as it was."""
    outcome, went_on, unchanged, hidden, temporary = run_child(MIDDLE, tmp_path, source, delivery)
    assert (outcome, went_on) == ("interrupted", False)
    assert unchanged and hidden == [] and temporary == []
