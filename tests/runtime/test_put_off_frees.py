"""Coroutine frees put off for want of stack.

A coroutine of the package dropped where less than two reserves of stack are
left waits in its thread's list, as the interpreter's trashcan defers an
object, and is finalized on that thread as soon as its stack allows: at the
latest when the thread's outermost call of the package returns. Each is
finalized exactly once, never inside another thread's call; a fork leaves the
child only the forking thread's list; the exit finalizes what the exiting
thread (and threads that ended) left.

The drops here happen inside the test probe's `with_stack_left`, whose frames
are not the package's (the probe holds a runtime of its own), so that nothing
but the package's own frames can work a list off.
"""

import re
import subprocess
import sys
import threading

import pytest

probe = pytest.importorskip("_tct_runtime_probe")

PRELUDE = '''
import gc, os, sys, threading, time
import _tct_runtime_probe as probe
from tarvo_connectors_tools.tools.base import BaseTool

PARENT = os.getpid()

def say(*words):
    os.write(1, (" ".join(map(str, words)) + "\\n").encode())  # (one write: threads print too)

def on_finalized(tag):
    say("finalized", tag, threading.current_thread().name, "parent" if os.getpid() == PARENT else "child")

class Pause:
    def __await__(self):
        return (yield "paused")

class Leaf(BaseTool):
    name = "leaf"
    def __init__(self, tag):
        super().__init__()
        self.__dict__["tag"] = tag
    def _run(self, **kwargs):
        return 1
    async def _arun(self, **kwargs):
        try:
            await Pause()
        finally:
            on_finalized(self.tag)

def put_off(*tags):
    """Started coroutines dropped with less than two reserves of stack left,
    outside every frame of the package."""
    holder = []
    for tag in tags:
        coro = Leaf(tag).arun()
        coro.send(None)
        holder.append(coro)
    del coro
    probe.with_stack_left(1.5, holder.clear)

class Call(BaseTool):
    name = "call"
    def __init__(self, fn):
        super().__init__()
        self.__dict__["fn"] = fn
    def _run(self, **kwargs):
        return self.fn()

class Quick(BaseTool):
    name = "quick"
    def _run(self, **kwargs):
        return 1
    async def _arun(self, **kwargs):
        return 1

def step_once():
    try:
        Quick().arun().send(None)
    except StopIteration:
        pass

def fork_when(ready, thread, child, release):
    """Forks once `ready` is set: the child runs child() and exits; the parent
    sets `release`, joins `thread` and reports the child's status."""
    ready.wait(60)
    pid = os.fork()
    if pid == 0:
        child()
        sys.exit(0)
    release.set()
    thread.join()
    say("child", "status", os.waitpid(pid, 0)[1])
'''

# A worker's coroutine put off while the main thread forks (the worker still
# inside its call, the entry pending): the child gets every chance to work a
# list off (a step, a call of the package, a collection, its exit) and must
# finalize nothing of the worker's; the parent finalizes it once.
FORK_WHILE_PENDING = '''
dropped, forked = threading.Event(), threading.Event()
def worker():
    put_off("w")
    dropped.set()
    forked.wait(60)
def child():
    step_once(); Call(step_once).run(); gc.collect()
    say("child", "exits")
thread = threading.Thread(target=worker, name="worker")
thread.start()
fork_when(dropped, thread, child, forked)
'''

# A fork while a worker works its list off (inside a finalizer): the child's
# own coroutine, put off inside a call of the package, is finalized when that
# call returns.
FORK_WHILE_DRAINING = '''
draining, forked = threading.Event(), threading.Event()
def on_finalized(tag):
    say("finalized", tag, threading.current_thread().name, "parent" if os.getpid() == PARENT else "child")
    if tag == "w1":
        draining.set()
        forked.wait(60)
def worker():
    put_off("w1", "w2")
    step_once()
def child():
    Call(lambda: put_off("c")).run()
    say("child", "returned")
thread = threading.Thread(target=worker, name="worker")
thread.start()
fork_when(draining, thread, child, forked)
'''

# The forking thread's own coroutines put off when it forks: they were dropped
# before the fork, in the parent, which finalizes them (an interpreter
# coroutine is finalized at its drop); the child, given every chance to work
# a list off (a step, a call of the package, a collection, its exit), never
# does. Pending as the fork comes, or still pending while a finalizer of the
# same list forks.
FORK_WITH_OWN_PENDING = {
    "pending": '''
put_off("m1", "m2")
pid = os.fork()
if pid == 0:
    step_once(); Call(step_once).run(); gc.collect()
    say("child", "exits")
    sys.exit(0)
say("child", "status", os.waitpid(pid, 0)[1])
step_once()
''',
    "draining": '''
forked = []
def on_finalized(tag):
    say("finalized", tag, threading.current_thread().name, "parent" if os.getpid() == PARENT else "child")
    if not forked and os.getpid() == PARENT:  # the first of the two
        forked.append(tag)
        pid = os.fork()
        if pid == 0:
            return
        say("child", "status", os.waitpid(pid, 0)[1])
put_off("m1", "m2")
step_once()
if os.getpid() != PARENT:
    step_once(); Call(step_once).run(); gc.collect()
    say("child", "exits")
    sys.exit(0)
''',
}

# The interpreter exits while a daemon thread works 40 coroutines off, each
# finalizer letting the exit run: the process ends normally, the exiting
# thread's own put-off coroutine is finalized, no daemon finalizer twice.
EXIT_WHILE_DRAINING = '''
started = threading.Event()
def on_finalized(tag):
    say("finalized", tag, threading.current_thread().name)
    started.set()
    time.sleep(0.002)
def worker():
    put_off(*("d%d" % i for i in range(40)))
    step_once()
threading.Thread(target=worker, name="daemon", daemon=True).start()
started.wait(60)
put_off("m")
say("exiting")
'''

# Put off outside every frame of the package, with no step or call after:
# on the main thread, and on a thread that ends; the exit finalizes both.
LEFT_AT_EXIT = '''
def worker():
    put_off("w")
thread = threading.Thread(target=worker, name="worker")
thread.start()
thread.join()
put_off("m")
say("exiting")
'''


LSAN_FORK_NOTE = re.compile(r"^==\d+==Running thread \d+ was not suspended\. False leaks are possible\.$")


def run(script, runs):
    """The script's outputs over `runs` runs (each must exit with 0)."""
    outputs = []
    for _ in range(runs):
        done = subprocess.run(
            [sys.executable, "-W", "ignore::DeprecationWarning", "-c", PRELUDE + script],
            capture_output=True,
            text=True,
            timeout=120,
        )
        # (LeakSanitizer's note on a forked child of a process with threads is
        # no finding.)
        stderr = "".join(line for line in done.stderr.splitlines(True) if not LSAN_FORK_NOTE.search(line))
        assert done.returncode == 0 and not stderr, (done.returncode, done.stderr)
        outputs.append(done.stdout.splitlines())
    return outputs


def test_a_fork_leaves_the_child_none_of_another_threads_put_off_frees():
    for lines in run(FORK_WHILE_PENDING, 5):
        # (The worker's ends outside every call of the package: its thread
        # hands it to the exit.)
        assert lines == ["child exits", "child status 0", "finalized w MainThread parent"], lines


def test_a_fork_while_another_thread_works_its_list_off_leaves_the_child_its_own_list():
    for lines in run(FORK_WHILE_DRAINING, 5):
        assert lines.count("finalized c MainThread child") == 1, lines
        assert lines.index("finalized c MainThread child") < lines.index("child returned")
        assert [line for line in lines if "parent" in line] == [
            "finalized w1 worker parent",
            "finalized w2 worker parent",
        ], lines


@pytest.mark.parametrize("shape", list(FORK_WITH_OWN_PENDING))
def test_what_the_forking_thread_put_off_is_finalized_once_by_the_parent(shape):
    for lines in run(FORK_WITH_OWN_PENDING[shape], 4):
        assert [line for line in lines if line.endswith(" child")] == [], lines
        assert sorted(line for line in lines if line.endswith(" parent")) == [
            "finalized m1 MainThread parent", "finalized m2 MainThread parent"], lines
        assert "child exits" in lines and "child status 0" in lines, lines


def test_the_exit_while_a_daemon_thread_works_its_list_off_ends_normally():
    for lines in run(EXIT_WHILE_DRAINING, 8):
        assert lines.count("finalized m MainThread") == 1, lines
        assert lines.index("finalized m MainThread") > lines.index("exiting")
        daemon = [line for line in lines if line.endswith(" daemon")]
        assert daemon and len(set(daemon)) == len(daemon), lines


def test_what_is_left_put_off_is_finalized_at_the_exit():
    for lines in run(LEFT_AT_EXIT, 2):
        assert lines[0] == "exiting", lines
        assert sorted(lines[1:]) == ["finalized m MainThread parent", "finalized w MainThread parent"], lines


@pytest.fixture
def prelude():
    """The scripts' prelude, run here: its `on_finalized` records the thread
    each finalizer runs on, in `seen`."""
    ns = {"__name__": "prelude"}
    exec(PRELUDE, ns)
    ns["seen"] = seen = []
    ns["on_finalized"] = lambda tag: seen.append(threading.current_thread().name)
    return ns


def on_thread(fn, stack_size=1 << 20):
    box = []
    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=lambda: box.append(fn()), name="worker")
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    return box[0]


def test_a_coroutine_put_off_is_finalized_on_its_thread_when_the_call_returns(prelude):
    # Dropped deep inside a worker's call, finalized on the worker as the call
    # returns: not later, inside an unrelated call of another thread (whose
    # caller may hold a lock the finalizer takes).
    import asyncio

    seen, Call = prelude["seen"], prelude["Call"]

    def work():
        Call(lambda: prelude["put_off"]("w")).run()
        return list(seen)

    assert on_thread(work) == ["worker"]
    lock = threading.Lock()
    with lock:
        assert asyncio.run(prelude["Quick"]().arun()) == 1
    assert seen == ["worker"]


def test_put_off_frees_are_bounded_by_the_calls_in_progress(prelude):
    # A thread that stays between two and four reserves of stack, each of whose
    # calls drops a coroutine deeper: each is finalized as its call returns.
    seen, Call = prelude["seen"], prelude["Call"]

    def loop():
        level = probe.stack_left()
        for i in range(200):
            Call(lambda: prelude["put_off"](i)).run()
            if len(seen) != i + 1:
                break
        return level, len(seen)

    level, finalized = on_thread(lambda: probe.with_stack_left(3.0, loop))
    assert 2 < level < 3
    assert finalized == 200
