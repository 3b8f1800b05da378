"""Waiting for a target directory that another installer holds never stops the event loop:
its other tasks, time-outs, signal handlers and the fetch's cancellation go on during the
wait, and a fetch that ends there leaves every target as it was. Installers whose target
lists overlap, in any order, never wait for each other in a ring, and a fetch that finds
every lock free takes them without suspending."""

import asyncio
import fcntl
import json
import os
import signal
import subprocess
import sys
import threading

import pytest

from test_install_overwrite import snapshot
from test_skill_source import LocalSource, write_tree

SAFETY = 5.0  # the holder gives up by then at the latest, so that a loop that froze comes back


class Holder:
    """Holds the lock of a directory as another installer would, until `release()` (or SAFETY
    seconds, which sets `gave_up`). `released` is set before the lock is given up, so whatever
    finds it unset ran while the lock was held."""

    def __init__(self, directory):
        self.fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        self.released, self.gave_up = threading.Event(), threading.Event()
        self.mutex = threading.Lock()
        self.timer = threading.Timer(SAFETY, self._give_up)
        self.timer.start()

    def _give_up(self):
        self.gave_up.set()
        self.release()

    def release(self):
        with self.mutex:
            if not self.released.is_set():
                self.released.set()
                fcntl.flock(self.fd, fcntl.LOCK_UN)

    def close(self):
        self.timer.cancel()
        self.release()
        os.close(self.fd)


def is_free(directory):
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


@pytest.mark.parametrize("how", ["wait_for times out", "a signal handler cancels", "another task cancels",
                                 "the holder lets go"])
def test_a_fetch_waiting_for_a_lock_leaves_the_loop_running(temp_root, tmp_path, how):
    previous = tmp_path / "previous"  # an earlier installation, to be overwritten
    write_tree(previous / "demo", {"SKILL.md": "old", "notes.txt": "mine"})
    busy = tmp_path / "busy"  # another installer holds it
    busy.mkdir()
    fresh = tmp_path / "new" / "deeper"  # made by the fetch
    targets = [previous, busy, fresh]
    before = {t: snapshot(t) for t in (previous, busy)}
    downloaded = threading.Event()

    class Source(LocalSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            folder = await super()._internal_fetch(source, temp_dir_path, **kwargs)
            downloaded.set()
            return folder

    seen = {}  # what happened while the lock was still held

    async def main():
        loop = asyncio.get_running_loop()
        fetch = asyncio.ensure_future(Source().fetch("s", targets, overwrite=True))

        async def heartbeat():
            while not fetch.done():
                if downloaded.is_set() and not holder.released.is_set():
                    seen["ticks"] = seen.get("ticks", 0) + 1
                    if seen["ticks"] == 3 and how == "a signal handler cancels":  # sent from outside the loop
                        seen["signal sent"] = True
                        threading.Thread(target=os.kill, args=(os.getpid(), signal.SIGUSR1)).start()
                    if seen["ticks"] == 3 and how == "another task cancels":
                        fetch.cancel()
                    if seen["ticks"] == 3 and how == "the holder lets go":
                        holder.release()
                await asyncio.sleep(0.01)

        def on_signal():
            seen["signal handled"] = not holder.released.is_set()
            fetch.cancel()

        loop.add_signal_handler(signal.SIGUSR1, on_signal)
        beating = asyncio.ensure_future(heartbeat())
        try:
            if how == "wait_for times out":
                outcome = await asyncio.wait_for(fetch, 0.5)
            else:
                outcome = await fetch
        except (TimeoutError, asyncio.CancelledError) as e:
            outcome = type(e)
        seen["ended"] = not holder.released.is_set()
        seen["others free"] = is_free(previous) and (not fresh.exists() or is_free(fresh))
        await beating
        while "signal sent" in seen and "signal handled" not in seen:  # never left to the default action
            await asyncio.sleep(0.01)
        loop.remove_signal_handler(signal.SIGUSR1)
        return outcome

    holder = Holder(busy)
    try:
        outcome = asyncio.run(main())
    finally:
        holder.close()
    assert not holder.gave_up.is_set() and seen.get("ticks", 0) >= 1 and seen["others free"]
    assert list(temp_root.iterdir()) == []
    if how == "the holder lets go":
        assert outcome == [t / "demo" for t in targets]
        assert (previous / "demo" / "notes.txt").read_text() == "mine" and (fresh / "demo" / "SKILL.md").is_file()
        return
    assert seen["ended"]  # ended while the holder still held the lock
    assert outcome is (TimeoutError if how == "wait_for times out" else asyncio.CancelledError)
    assert seen.get("signal handled", how != "a signal handler cancels")
    assert {t: snapshot(t) for t in (previous, busy)} == before and not (tmp_path / "new").exists()


@pytest.mark.parametrize("busy_first", [True, False])
def test_a_fetch_waiting_for_a_lock_has_made_no_directory(temp_root, tmp_path, busy_first):
    """The directories a target needs are made in its own turn: while a fetch waits for another
    target's lock none of them is there, and a fetch ended there leaves none behind."""
    busy = tmp_path / "busy"
    busy.mkdir()
    fresh = tmp_path / "fresh" / "deeper"
    ticks = []

    async def attempt():
        fetch = asyncio.ensure_future(LocalSource().fetch("s", [busy, fresh] if busy_first else [fresh, busy]))
        for _ in range(20):  # the fetch waits meanwhile
            await asyncio.sleep(0.01)
            ticks.append((fetch.done(), (tmp_path / "fresh").exists()))
        fetch.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fetch

    holder = Holder(busy)
    try:
        asyncio.run(attempt())
    finally:
        holder.close()
    assert ticks == [(False, False)] * 20 and not holder.gave_up.is_set()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["busy", "tmp"] and list(busy.iterdir()) == []
    assert list(temp_root.iterdir()) == []


def test_without_an_event_loop_the_wait_blocks_until_the_lock_is_free(temp_root, tmp_path):
    """Driven by hand, with no loop to keep going, the coroutine waits in the lock call."""
    busy = tmp_path / "busy"
    busy.mkdir()
    outcome = []

    def drive():
        coro = LocalSource().fetch("s", [busy])
        try:
            coro.send(None)
        except StopIteration as e:
            outcome.append(e.value)

    holder = Holder(busy)
    try:
        driver = threading.Thread(target=drive)
        driver.start()
        driver.join(0.5)
        assert driver.is_alive() and list(busy.iterdir()) == []
        holder.release()
        driver.join(60)
    finally:
        holder.close()
    assert outcome == [[busy / "demo"]] and not holder.gave_up.is_set()


def test_an_uncontended_fetch_takes_its_locks_without_suspending(temp_root, tmp_path):
    """With every lock free, validation and installation follow the download in the same step."""
    targets = [tmp_path / "a", tmp_path / "b" / "c", tmp_path / "a"]
    coro = LocalSource().fetch("s", targets, overwrite=True)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == [t / "demo" for t in targets]


# A source whose download writes a SKILL.md, for the programs below.
LOCAL = r"""
from pathlib import Path
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

class Local(SkillSource):
    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        folder = Path(temp_dir_path) / "demo"
        folder.mkdir()
        (folder / "SKILL.md").write_text("x")
        return folder
"""

OVERLAPPING = LOCAL + r"""
import asyncio, json, sys, tempfile

targets, tmp, rounds = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])
tempfile.tempdir = tmp

async def main():
    done = 0
    for _ in range(rounds):
        done += len(await Local().fetch("s", targets, overwrite=True))
    return done

print(asyncio.run(main()))
"""


def test_installers_whose_target_lists_overlap_never_wait_in_a_ring(tmp_path):
    """Every lock is held from the download to the end, so the order they are taken in decides:
    lists in opposite orders, and one that names a directory by two paths."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    dirs = [tmp_path / name for name in "abcd"]  # made by the installers, but the one a link names
    dirs[0].mkdir()
    (tmp_path / "link").symlink_to(dirs[0])
    lists = [dirs, dirs[::-1], [dirs[2], tmp_path / "link", dirs[1]], [dirs[1], dirs[3], dirs[0]]]
    procs = [subprocess.Popen([sys.executable, "-c", OVERLAPPING, json.dumps([str(d) for d in targets]), str(tmp),
                               "100"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for targets in lists]
    try:
        outs = [proc.communicate(timeout=60) for proc in procs]
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert [(proc.returncode, out.strip()) for proc, (out, err) in zip(procs, outs)] == \
        [(0, str(100 * len(targets))) for targets in lists], [err for out, err in outs]
    assert list(tmp.iterdir()) == []


BATCH = LOCAL + r"""
import asyncio, json, resource, subprocess, sys, tempfile

limit, count, folders, tmp = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
tempfile.tempdir = tmp

# Another process holds the last folder's lock for a second, from before the batch starts.
holder = subprocess.Popen([sys.executable, "-c", '''
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(1)
''', folders[-1]], stdout=subprocess.PIPE, text=True)
holder.stdout.readline()

async def main():
    fetches = [Local().fetch("s", folders, overwrite=True) for _ in range(count)]
    return await asyncio.gather(*fetches, return_exceptions=True)

results = asyncio.run(main())
holder.wait()
print(json.dumps([f"{r!r} from {r.__cause__!r}" for r in results if isinstance(r, BaseException)]))
"""


@pytest.mark.parametrize("limit, count, folders", [(1024, 400, 3), (128, 80, 2)])
def test_fetches_waiting_for_a_lock_keep_no_descriptor_open(tmp_path, limit, count, folders):
    """A fetch keeps a descriptor only for a lock it holds or is trying: a batch that waits for a
    folder another process holds needs no more descriptors than one that does not wait."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    dirs = [tmp_path / f"d{i}" for i in range(folders)]
    for d in dirs:
        d.mkdir()
    proc = subprocess.run([sys.executable, "-c", BATCH, str(limit), str(count),
                           json.dumps([str(d) for d in dirs]), str(tmp)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == []
    assert list(tmp.iterdir()) == []
    assert all((d / "demo" / "SKILL.md").is_file() for d in dirs)
