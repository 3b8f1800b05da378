"""Installations into one target directory from several processes take turns: whatever
mix of versions, failures and `overwrite` runs at once, the target ends with exactly one
complete version that a process reported, and a process without `overwrite` that finds
the skill installed skips it with the warning."""

import fcntl
import json
import os
import signal
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

FILES = [f"scripts/part{i}.sh" for i in range(12)] + ["SKILL.md", "scripts/deep/data.json", "notes.txt"]

INSTALLER = r"""
import asyncio, json, logging, shutil, sys, tempfile
from pathlib import Path
from tarvo_connectors_tools.skills.exceptions.exception import SkillInstallationException
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

version, target, tmp = sys.argv[1], sys.argv[2], sys.argv[3]
zipped, overwrite, fail, rounds = sys.argv[4] == "1", sys.argv[5] == "1", sys.argv[6] == "1", int(sys.argv[7])
files = json.loads(sys.argv[8])
tempfile.tempdir = tmp

class Versioned(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        for rel in files:
            (folder / rel).parent.mkdir(parents=True, exist_ok=True)
            (folder / rel).write_text(f"---\nname: demo\ndescription: v{version}\n---\n{rel}" if rel == "SKILL.md" else f"v{version} {rel}")
        return folder

    if fail and zipped:
        @staticmethod
        def _zip_skill(source_path, destination_path):
            SkillSource._zip_skill(source_path, destination_path)
            raise OSError(5, "Input/output error")

if fail and not zipped:  # the copy of a file halfway through cannot be made
    calls = []
    def failing_copy(event, args):
        if event == "open" and ".skill-new-" in str(args[0]):
            calls.append(args[0])
            if len(calls) % len(files) == len(files) // 2:
                raise OSError(28, "No space left on device")
    sys.addaudithook(failing_copy)

warnings = []
class Collect(logging.Handler):
    def emit(self, record):
        if record.name == "root":  # the package's records only (asyncio's debug mode logs slow steps)
            warnings.append(record.getMessage())
logging.getLogger().addHandler(Collect(logging.WARNING))

sys.stdout.write("ready\n")
sys.stdout.flush()
sys.stdin.readline()
results = []
for _ in range(rounds):
    try:
        results.append(["ok", [str(p) for p in asyncio.run(Versioned().fetch("s", [target], zipped, overwrite=overwrite))]])
    except SkillInstallationException as e:
        results.append(["failed", str(e)])
print(json.dumps({"results": results, "warnings": warnings}))
"""


def start(args):
    return subprocess.Popen([sys.executable, "-X", "dev", "-c", INSTALLER, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def installed_version(entry: Path, zipped: bool):
    """The version every file of the installed entry holds (exactly the skill's files), or fails."""
    if zipped:
        with zipfile.ZipFile(entry) as archive:
            assert sorted(archive.namelist()) == sorted(FILES)
            contents = {rel: archive.read(rel).decode() for rel in FILES}
    else:
        assert sorted(p.relative_to(entry).as_posix() for p in entry.rglob("*") if p.is_file()) == sorted(FILES)
        contents = {rel: (entry / rel).read_text() for rel in FILES}
    versions = {text.split()[0] for rel, text in contents.items() if rel != "SKILL.md"}
    versions.add(contents["SKILL.md"].split("description: ")[1].split()[0])
    assert len(versions) == 1, contents
    return versions.pop()


@pytest.mark.parametrize("zipped", [False, True])
def test_installers_in_several_processes_take_turns(tmp_path, zipped):
    target, tmp = tmp_path / "skills", tmp_path / "tmp"
    tmp.mkdir()
    # version -> (overwrite, fails); the target directory does not exist yet
    roles = {1: (True, False), 2: (True, False), 3: (True, True), 4: (True, True), 5: (False, False), 6: (False, False)}
    procs = {v: start([v, target, tmp, int(zipped), int(ow), int(fail), 4, json.dumps(FILES)])
             for v, (ow, fail) in roles.items()}
    for proc in procs.values():
        assert proc.stdout.readline() == "ready\n", proc.stderr.read()
    for proc in procs.values():  # all at once
        proc.stdin.write("go\n")
        proc.stdin.flush()
    reports = {}
    for v, proc in procs.items():
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        reports[v] = json.loads(out)

    entry = target / ("demo.zip" if zipped else "demo")
    assert sorted(p.name for p in target.iterdir()) == [entry.name]  # nothing else, no hidden entry
    assert list(tmp.iterdir()) == []
    final = int(installed_version(entry, zipped)[1:])
    assert [str(entry)] in [r[1] for r in reports[final]["results"] if r[0] == "ok"]
    fresh_installs = 0
    for v, (overwrite, fails) in roles.items():
        results, warnings = reports[v]["results"], reports[v]["warnings"]
        if fails:
            assert results == [["failed", f"Failed to install skill to {entry}"]] * 4 and warnings == []
        elif overwrite:
            assert results == [["ok", [str(entry)]]] * 4 and warnings == []
        else:  # installed first, or found it installed and skipped it with the warning
            assert all(r[0] == "ok" for r in results)
            skipped = [r for r in results if r[1] == []]
            fresh_installs += len(results) - len(skipped)
            assert warnings == [f"Target path already exists: {entry}, skipping installation..."] * len(skipped)
    assert fresh_installs <= 1


WAITER = r"""
import asyncio, os, signal, sys, tempfile
from pathlib import Path
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

target, tmp, how = sys.argv[1], sys.argv[2], sys.argv[3]
tempfile.tempdir = tmp
signal.signal(signal.SIGINT, signal.default_int_handler)  # also where the runner's shell ignores it

class Local(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        folder.mkdir()
        (folder / "SKILL.md").write_text("x")
        print("downloaded", flush=True)
        return folder

try:
    coro = Local().fetch("s", [target], overwrite=True)
    if how == "asyncio.run":
        asyncio.run(coro)
    else:
        asyncio.new_event_loop().run_until_complete(coro)
except KeyboardInterrupt as e:
    print("interrupted", type(e.__context__).__name__, flush=True)
"""


@pytest.mark.parametrize("how", ["asyncio.run", "run_until_complete"])
def test_an_installer_waiting_for_the_target_leaves_on_ctrl_c(tmp_path, how):
    """Under asyncio.run the first Ctrl-C cancels the task, elsewhere it raises: both end the wait."""
    target, tmp = tmp_path / "skills", tmp_path / "tmp"
    target.mkdir()
    tmp.mkdir()
    fd = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        proc = subprocess.Popen([sys.executable, "-X", "dev", "-c", WAITER, str(target), str(tmp), how],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert proc.stdout.readline() == "downloaded\n", proc.stderr.read()
        try:
            proc.wait(timeout=0.5)
        except subprocess.TimeoutExpired:
            pass
        assert proc.poll() is None and list(target.iterdir()) == []  # waiting for the lock
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        os.close(fd)
    assert proc.returncode == 0, err
    expected_context = "CancelledError" if how == "asyncio.run" else "NoneType"
    assert out == f"interrupted {expected_context}\n", err
    assert list(target.iterdir()) == [] and list(tmp.iterdir()) == []


def test_an_installer_without_overwrite_that_waited_skips_what_was_installed(temp_root, tmp_path, caplog):
    """While another installer holds the target directory, the skill appears; the waiting installer
    then finds it and skips it with the warning, leaving it as it is."""
    import threading

    from test_skill_source import LocalSource, run

    target = tmp_path / "skills"
    target.mkdir()
    outcome = []
    fd = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        with caplog.at_level("WARNING"):
            waiter = threading.Thread(target=lambda: outcome.append(run(LocalSource().fetch("s", [target]))))
            waiter.start()
            waiter.join(0.5)
            assert waiter.is_alive() and list(target.iterdir()) == []
            (target / "demo").mkdir()
            (target / "demo" / "SKILL.md").write_text("theirs")
            fcntl.flock(fd, fcntl.LOCK_UN)
            waiter.join(60)
    finally:
        os.close(fd)
    assert outcome == [[]] and (target / "demo" / "SKILL.md").read_text() == "theirs"
    assert [r.getMessage() for r in caplog.records if r.name == "root"] == [
        f"Target path already exists: {target / 'demo'}, skipping installation..."
    ]


@pytest.mark.parametrize("how", ["renamed aside and made anew", "removed and made anew", "a link pointed elsewhere"])
def test_a_target_directory_replaced_while_waiting_is_locked_anew(temp_root, tmp_path, how):
    """The lock of a directory that no longer stands at the target's path guards nothing there:
    the waiting installer takes the lock of the directory the path names once it has its own,
    and so waits for the installer that holds that one."""
    import threading

    from test_skill_source import LocalSource, run

    target = tmp_path / "skills"
    if how == "a link pointed elsewhere":
        (tmp_path / "a").mkdir()
        target.symlink_to(tmp_path / "a")
    else:
        target.mkdir()
    outcome = []
    old = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
    new = None
    try:
        fcntl.flock(old, fcntl.LOCK_EX)
        waiter = threading.Thread(target=lambda: outcome.append(run(LocalSource().fetch("s", [target]))))
        waiter.start()
        waiter.join(0.5)
        assert waiter.is_alive()
        # While nothing stands at the path, its parent guards it: held here, so that the waiter,
        # should it look in that moment, waits there instead of making the target itself.
        parent = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(parent, fcntl.LOCK_EX)
            if how == "renamed aside and made anew":
                target.rename(tmp_path / "aside")
                target.mkdir()
            elif how == "removed and made anew":
                target.rmdir()
                target.mkdir()
            else:
                (tmp_path / "b").mkdir()
                target.unlink()
                target.symlink_to(tmp_path / "b")
            new = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(new, fcntl.LOCK_EX)  # another installer holds the directory there now
        finally:
            os.close(parent)
        fcntl.flock(old, fcntl.LOCK_UN)
        waiter.join(0.5)
        assert waiter.is_alive() and list(target.iterdir()) == []
        fcntl.flock(new, fcntl.LOCK_UN)
        waiter.join(60)
    finally:
        os.close(old)
        if new is not None:
            os.close(new)
    assert outcome == [[target / "demo"]] and (target / "demo" / "SKILL.md").is_file()
    assert not (tmp_path / "aside").exists() or list((tmp_path / "aside").iterdir()) == []


def test_a_process_forked_during_an_installation_does_not_keep_the_lock(temp_root, tmp_path):
    """A child forked while the lock is held shares the locked descriptor; the lock still ends
    with the installation, not with the child."""
    import warnings

    from test_skill_source import LocalSource, run

    target = tmp_path / "skills"
    read_end, write_end = os.pipe()
    children = []

    class Forking(LocalSource):
        @staticmethod
        def _zip_skill(source_path, destination_path):
            with warnings.catch_warnings():  # forking with threads about (none of ours)
                warnings.simplefilter("ignore", DeprecationWarning)
                pid = os.fork()
            if pid == 0:  # lives on until the test is done
                os.close(write_end)
                os.read(read_end, 1)
                os._exit(0)
            children.append(pid)
            LocalSource._zip_skill(source_path, destination_path)

    try:
        assert run(Forking().fetch("s", [target], zipped=True)) == [target / "demo.zip"]
        probe = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)  # free while the child lives on
        finally:
            os.close(probe)
    finally:
        os.close(write_end)
        os.close(read_end)
        for pid in children:
            os.waitpid(pid, 0)


FORKED_WAITER = r"""
import asyncio, fcntl, json, os, sys, warnings
from pathlib import Path
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

first, second, how = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]

class Local(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        folder.mkdir()
        (folder / "SKILL.md").write_text("---\nname: demo\ndescription: d\n---\n")
        return folder

def free(directory):
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)

async def main():
    loop = asyncio.get_running_loop()
    holder = os.open(second, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    fetch = asyncio.ensure_future(Local().fetch("s", [str(second), str(first)]))
    while free(first):
        await asyncio.sleep(0.001)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # the child ends its copy of the waiting fetch, on the loop it goes on with
        asyncio.events._set_running_loop(loop)
        if how == "cancel":
            fetch.cancel()
            try:
                await fetch
            except BaseException:
                pass
            os._exit(0)
        fcntl.flock(holder, fcntl.LOCK_UN)  # the lock the copy waits for is free...
        loop.call_later(0.5, fetch.cancel)  # ...but the other one is the parent's: it cannot finish
        try:
            await fetch
        except BaseException:
            os._exit(0)
        os._exit(1)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("the child's copy installed while the parent held a target's lock")
    held_after_child = not free(first)
    fcntl.flock(holder, fcntl.LOCK_UN)
    try:
        await fetch
    except Exception:
        pass  # the child's copy removed the temporary directory they share
    print(json.dumps(held_after_child))

asyncio.run(main())
"""


@pytest.mark.parametrize("how", ["cancel", "finish"])
def test_a_process_forked_while_a_fetch_waits_neither_takes_nor_gives_up_its_locks(tmp_path, how):
    """A child forked while a fetch holds one target directory and waits for another shares
    the descriptors of both: its copy of the fetch, cancelled or run to its end, gives up no
    lock of the parent's, and never holds one through the parent's descriptor."""
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    first, second = sorted([a, b], key=lambda p: (p.stat().st_dev, p.stat().st_ino))
    for _ in range(3):
        proc = subprocess.run([sys.executable, "-X", "dev", "-c", FORKED_WAITER, str(first), str(second), how],
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert json.loads(proc.stdout) is True


def test_a_target_directory_that_cannot_be_read_is_installed_into(tmp_path, permission_bound_python):
    """Write and search permission are all an installation needs of its target directory; one that
    cannot be opened for reading cannot be locked, and is installed into without the lock."""
    out = permission_bound_python(f"""
import asyncio, json, os
from pathlib import Path
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

class Source(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        folder.mkdir()
        (folder / "SKILL.md").write_text("x")
        return folder

target = Path({str(tmp_path)!r}) / "drop"
target.mkdir()
os.chmod(target, 0o300)
installed = [str(p) for zipped in (False, True) for p in asyncio.run(Source().fetch("s", [target], zipped))]
os.chmod(target, 0o700)
print(json.dumps([installed, sorted(os.listdir(target))]))
""")
    target = tmp_path / "drop"
    assert json.loads(out) == [[str(target / "demo"), str(target / "demo.zip")], ["demo", "demo.zip"]]
