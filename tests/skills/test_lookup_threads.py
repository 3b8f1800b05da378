"""The threads that host-name lookups of a fetch are made on: bounded and reused, never a wait of
an OS thread for a "thread" the host runs on that very OS thread, and a lookup that calls back
into the package recurses as it would in place.

Each case whose failure would hang or starve the process runs in a program of its own."""

import asyncio
import json
import os
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from stalling_server import StallingResolver, StallingServer
from test_cancel_workers import CountingPool, at, fetch_from

pytestmark = pytest.mark.usefixtures("no_proxy")


@pytest.fixture
def no_proxy(monkeypatch):
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(var, raising=False)

TESTS = os.path.dirname(__file__)

PRELUDE = textwrap.dedent(f"""
    import asyncio, json, os, resource, socket, sys, threading, time
    sys.path.insert(0, {TESTS!r})
    from stalling_server import StallingResolver, StallingServer
    from test_cancel_workers import CountingPool, at, fetch_from

    def chain(exc):
        while exc is not None:
            yield exc
            exc = exc.__cause__ or exc.__context__
""")


def run(program, tmp_path, *args, timeout=120):
    """Runs `program` (after PRELUDE) and gives its last line of output, read as JSON."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    try:
        proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(program), str(tmp_path), *args],
                              capture_output=True, text=True, timeout=timeout, env=env, cwd=tmp_path)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the program did not end within {timeout} s: {(e.stderr or b'')[-2000:]!r}")
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


# ------------------------------------------------------------------ hosts whose threads share one OS thread

COOPERATIVE = """
host = sys.argv[2]
if host == "gevent":
    from gevent import monkey
    monkey.patch_all()
elif host == "cooperative stand-in":
    # As a green-thread library patches a process: a "thread" started is a greenlet run when
    # the one running now waits for the network (here: at each name lookup), on this OS thread.
    import _thread, greenlet
    ready = []

    def start_new_thread(fn, args, kwargs={}):
        ready.append(greenlet.greenlet(lambda: fn(*args, **kwargs)))
        return id(ready[-1])

    def cooperative(real):
        def call(*args, **kwargs):
            while ready:
                ready.pop(0).switch()
            return real(*args, **kwargs)
        return call

    _thread.start_new_thread = start_new_thread
    socket.getaddrinfo = cooperative(socket.getaddrinfo)
    socket.create_connection = cooperative(socket.create_connection)

target = sys.argv[1]
server = StallingServer(None)

async def main():
    installed = await asyncio.wait_for(fetch_from("clawhub", server, target + "/skills"), 30)
    return [p.name for p in installed]

print(json.dumps(asyncio.run(main())), flush=True)
server.stop()
"""


@pytest.mark.parametrize("host", ["gevent", "cooperative stand-in"])
def test_a_fetch_completes_where_the_host_runs_its_threads_cooperatively(tmp_path, host):
    """Under gevent's patch_all every lookup is a stand-in's, and a thread started is a greenlet
    of the waiting OS thread: waiting for it in poll hung the whole process (even for 127.0.0.1)."""
    pytest.importorskip("gevent")
    assert run(COOPERATIVE, tmp_path, host, timeout=90) == ["demo"]


def test_a_cancel_ends_a_stalled_lookup_and_a_named_fetch_completes_under_uvloop(tmp_path, monkeypatch):
    uvloop = pytest.importorskip("uvloop")
    resolver = StallingResolver(stalled=["stalled.test"])
    monkeypatch.setattr(socket, "getaddrinfo", resolver)
    server = StallingServer(None)
    pool = CountingPool()

    async def main():
        asyncio.get_running_loop().set_default_executor(pool)
        task = asyncio.ensure_future(fetch_from("clawhub", at(f"http://stalled.test:{server.port}"),
                                                tmp_path / "stalled"))
        while not resolver.asked.is_set():
            await asyncio.sleep(0.005)
        await asyncio.sleep(0.05)
        task.cancel()
        cancelled_at = time.monotonic()
        try:
            await task
        except asyncio.CancelledError:
            pass
        while pool.running and time.monotonic() - cancelled_at < 1.0:
            await asyncio.sleep(0.005)
        still_running = pool.running
        installed = await asyncio.wait_for(
            fetch_from("clawhub", at(f"http://named.test:{server.port}"), tmp_path / "named"), 30)
        return still_running, [p.name for p in installed]

    try:
        still_running, installed = uvloop.run(main())
    finally:
        resolver.release()
        server.stop()
        pool.shutdown()
    assert still_running == 0 and installed == ["demo"]


# ------------------------------------------------------------------ bounded threads

BEYOND_THE_BOUND = """
target = sys.argv[1]
FETCHES = 40
resolver = socket.getaddrinfo = StallingResolver(stalled=["stalled.test"])
server = StallingServer(None)

async def main():
    from concurrent.futures import ThreadPoolExecutor
    asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(FETCHES + 4))
    tasks = [asyncio.ensure_future(fetch_from("clawhub", at(f"http://stalled.test:{server.port}"), f"{target}/{i}"))
             for i in range(FETCHES)]
    while not resolver.asked.is_set():  # (slow to begin under the sanitizers)
        await asyncio.sleep(0.01)
    seen, since = -1, time.monotonic()
    while time.monotonic() - since < 1.5:  # until no further lookup has begun for 1.5 s
        if resolver.waiting != seen:
            seen, since = resolver.waiting, time.monotonic()
        await asyncio.sleep(0.01)
    at_once = resolver.waiting
    waiting = tasks[-10:]  # those later ones wait their turn: released, they are all made
    for task in tasks[:-10]:
        task.cancel()
    await asyncio.wait(tasks[:-10])
    resolver.release()
    outcomes = await asyncio.gather(*waiting, return_exceptions=True)
    failed = [type(e).__name__ + ": " + repr(list(chain(e))[-1]) for e in outcomes]
    installed = await asyncio.wait_for(
        fetch_from("clawhub", at(f"http://named.test:{server.port}"), target + "/ok"), 30)
    return at_once, failed, [p.name for p in installed]

at_once, failed, installed = asyncio.run(main())
print(json.dumps([at_once, failed, installed]), flush=True)
os._exit(0)
"""


def test_lookups_beyond_the_bound_wait_their_turn(tmp_path):
    """Forty jobs looking up a name whose server stalls: at most 33 lookups (the bound, whatever
    the machine) are under way at once, one thread each; the others wait their turn, and are made
    once the resolver answers."""
    at_once, failed, installed = run(BEYOND_THE_BOUND, tmp_path)
    assert 0 < at_once <= 33, f"{at_once} lookups under way at once"
    assert len(failed) == 10 and all("Name or service not known" in f for f in failed), failed
    assert installed == ["demo"]


AFTER_STALLED_CANCELS = """
target, limit, port = sys.argv[1:]
CANCELLED = 40
resolver = socket.getaddrinfo = StallingResolver(stalled=["stalled.test"])

def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

async def main():
    from concurrent.futures import ThreadPoolExecutor
    pool = ThreadPoolExecutor(2)
    asyncio.get_running_loop().set_default_executor(pool)
    both = threading.Barrier(3)
    for _ in range(2):  # both workers started before the limit
        pool.submit(both.wait)
    both.wait()
    await fetch_from("clawhub", at(f"http://warm.test:{port}"), target + "/warm")
    if limit == "address space":
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 600 * 2**20, resource.RLIM_INFINITY))
    else:  # a pids limit: a thread the package starts, beyond the two of the pool, is refused
        def refuse(event, args):
            if event == "_thread.start_new_thread":
                raise RuntimeError("can't start new thread")
        sys.addaudithook(refuse)
    for i in range(CANCELLED):
        try:
            await asyncio.wait_for(fetch_from("clawhub", at(f"http://stalled.test:{port}"),
                                              f"{target}/{i}"), 0.2)
        except TimeoutError:
            pass
    fetch = asyncio.ensure_future(fetch_from("clawhub", at(f"http://healthy.test:{port}"), target + "/ok"))
    await asyncio.wait([fetch], timeout=1.0)
    resolver.release()  # the name server answers again
    try:
        return [p.name for p in await asyncio.wait_for(fetch, 60)]
    except Exception as e:
        return [repr(x) for x in chain(e)]

# (no asyncio.run: its shutdown starts a thread of its own)
print(json.dumps(asyncio.new_event_loop().run_until_complete(main())), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("limit", [
    pytest.param("address space", marks=pytest.mark.skipif(bool(os.environ.get("TCT_SANITIZED")),
                                                           reason="the sanitizer runtime reserves its own address space")),
    "thread limit"])
def test_a_fetch_succeeds_after_many_cancelled_fetches_whose_lookups_stall(tmp_path, limit):
    """Forty fetches cancelled while their name server stalls, under a limit that allows only a few
    more threads (600 MiB of address space; or no thread at all): each used to keep a thread of
    its own, until a healthy fetch failed with "can't start new thread". (The server runs here,
    out of the limit.)"""
    server = StallingServer(None)
    try:
        assert run(AFTER_STALLED_CANCELS, tmp_path, limit, str(server.port)) == ["demo"]
    finally:
        server.stop()


# ------------------------------------------------------------------ cancels

AS_IT_IS_HANDED = """
import _thread, types
target = sys.argv[1]
socket.getaddrinfo = StallingResolver()  # a name ending in ".test" is 127.0.0.1
server = StallingServer(None)
looking = threading.Event()
cancelled = threading.Event()
armed = False

class Paused(types.ModuleType):
    # The job reads `_thread.start_new_thread` after its stop was checked and before it hands its
    # call to an idle pool thread: the cancel lands there, before the thread is woken.
    def __getattribute__(self, name):
        global armed
        if name == "start_new_thread" and armed and threading.current_thread() is not threading.main_thread():
            armed = False
            looking.set()
            cancelled.wait(30)
        return super().__getattribute__(name)

_thread.__class__ = Paused

def threads():
    return len(os.listdir("/proc/self/task"))

async def main():
    global armed
    await fetch_from("clawhub", at(f"http://named.test:{server.port}"), target + "/warm")
    before = threads()
    for i in range(40):  # more than the bound has threads
        armed = True
        looking.clear()
        cancelled.clear()
        task = asyncio.ensure_future(fetch_from("clawhub", at(f"http://named.test:{server.port}"), f"{target}/{i}"))
        while not looking.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        await asyncio.wait([task])
        cancelled.set()
    installed = await asyncio.wait_for(
        fetch_from("clawhub", at(f"http://named.test:{server.port}"), target + "/ok"), 30)
    return [p.name for p in installed], threads() - before

print(json.dumps(asyncio.run(main())), flush=True)
os._exit(0)
"""


def test_a_cancel_as_the_call_is_handed_to_an_idle_thread_keeps_the_thread(tmp_path):
    """A job cancelled once its call was handed to an idle pool thread, before it woke that thread,
    left the thread waiting for good: forty such cancels left no thread, and every lookup after
    them waited for ever."""
    installed, more_threads = run(AS_IT_IS_HANDED, tmp_path)
    # The loop's default pool may add a worker or three while cancelled jobs still hold theirs
    # (more under the sanitizers' timing); threads lost to the pool of lookups would be replaced one
    # by one up to its bound (seven on two processors).
    assert installed == ["demo"] and more_threads <= 4, (installed, more_threads)


STALLED_POOL = """
import collections
target = sys.argv[1]
JOBS, LEFT = 50, 5
real = socket.getaddrinfo
made = collections.Counter()
lock = threading.Lock()
answers = threading.Event()

asked = threading.Event()

def resolver(host, port, *args):
    with lock:
        made[host] += 1
    if host.startswith("stalled"):  # no answer until the name server recovers
        asked.set()
        answers.wait()
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
    return real("127.0.0.1", port, *args)

socket.getaddrinfo = resolver
server = StallingServer(None)

def descriptors():
    return len(os.listdir("/proc/self/fd")) - len(server.connections)  # the server keeps its own

async def main():
    from concurrent.futures import ThreadPoolExecutor
    asyncio.get_running_loop().set_default_executor(ThreadPoolExecutor(JOBS + 4))
    await fetch_from("clawhub", at(f"http://warm.test:{server.port}"), target + "/warm")
    before = descriptors()
    jobs = [asyncio.ensure_future(fetch_from("clawhub", at(f"http://stalled{i}.test:{server.port}"), f"{target}/{i}"))
            for i in range(JOBS)]
    while not asked.is_set():
        await asyncio.sleep(0.01)
    seen, since = -1, time.monotonic()
    while time.monotonic() - since < 1.5:  # until no further lookup has begun for 1.5 s
        with lock:
            now = sum(made.values())
        if now != seen:
            seen, since = now, time.monotonic()
        await asyncio.sleep(0.01)
    with lock:
        running = set(made) - {"warm.test"}
    for job in jobs[:-LEFT]:  # those running and those waiting their turn
        job.cancel()
    await asyncio.wait(jobs[:-LEFT])
    healthy = asyncio.ensure_future(fetch_from("clawhub", at(f"http://healthy.test:{server.port}"), target + "/ok"))
    await asyncio.wait([healthy], timeout=0.5)
    answers.set()
    outcomes = await asyncio.gather(*jobs[-LEFT:], return_exceptions=True)
    installed = [p.name for p in await asyncio.wait_for(healthy, 60)]
    deadline = time.monotonic() + 30
    while descriptors() > before and time.monotonic() < deadline:  # the calls left behind end alone
        await asyncio.sleep(0.01)
    left = {f"stalled{i}.test" for i in range(JOBS - LEFT, JOBS)}
    made_after = {h for h in made if h.startswith("stalled")}
    return dict(
        installed=installed,
        failed=sorted({type(e).__name__ for e in outcomes}),
        running=len(running),
        cancelled_made=sorted(made_after - running - left),  # taken back before a thread took them
        twice=sorted(h for h in made_after if made[h] > 1),
        descriptors=descriptors() - before)

print(json.dumps(asyncio.new_event_loop().run_until_complete(main())), flush=True)
os._exit(0)
"""


def test_cancels_in_a_pool_full_of_stalled_lookups_lose_and_repeat_no_call(tmp_path):
    """Fifty jobs whose name server stalls: as many lookups run as the bound has threads, the rest
    wait their turn. Most jobs are then cancelled, running or waiting, and the server recovers:
    no cancelled call that was waiting is made, none is made twice, the five jobs left and a
    healthy fetch complete, and every descriptor of the cancelled calls is closed."""
    out = run(STALLED_POOL, tmp_path)
    assert out["installed"] == ["demo"] and out["failed"] == ["SkillInstallationException"], out
    assert 0 < out["running"] <= 33 and out["cancelled_made"] == [] and out["twice"] == [], out
    assert out["descriptors"] <= 0, out


# ------------------------------------------------------------------ lookups that call back into the package

RECURSIVE = """
target, how = sys.argv[1:]
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
server = StallingServer(None)
real = socket.getaddrinfo
levels = 0

def resolver(host, port, *args):
    # A resolver that asks a name service over HTTP, through the package, by name.
    global levels
    if host == "names.test":
        levels += 1
        if how == "in a job of its own loop":
            if levels <= 40:  # more levels than the bound has threads, then an answer
                asyncio.run(fetch_from("clawhub", at(f"http://names.test:{server.port}"), f"{target}/{levels}"))
        else:
            ClawHubSource._http_get(f"http://names.test:{server.port}/api/v1/skills/demo", accept="application/json")
    return real("127.0.0.1", port, *args)

socket.getaddrinfo = resolver
begun = time.monotonic()
try:
    installed = asyncio.run(fetch_from("clawhub", at(f"http://names.test:{server.port}"), target + "/top"))
    outcome = [p.name for p in installed]
except Exception as e:
    import traceback
    traceback.format_exception(e)  # every error of the chain can be shown
    outcome = sorted({type(x).__name__ for x in chain(e)})
print(json.dumps([levels, outcome, time.monotonic() - begun]), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("how,expected", [
    ("at once", ["RecursionError"]),
    ("in a job of its own loop", ["demo"]),
])
def test_a_lookup_that_calls_back_into_the_package_recurses_as_in_place(tmp_path, how, expected):
    """A resolver that looks its own name up through the package: each level nested a thread and
    three descriptors at a fresh recursion depth (thousands of levels, until the descriptors ran
    out), where a call in place raises RecursionError within the interpreter's limit. Nested in a
    loop of its own, each level waits for the next: none may wait for a thread of the bound."""
    levels, outcome, _ = run(RECURSIVE, tmp_path, how)
    if how == "at once":
        assert "RecursionError" in outcome and levels < sys.getrecursionlimit(), (levels, outcome)
    else:
        assert outcome == expected and levels > 40, (levels, outcome)


AT_THE_CALLERS_DEPTH = """
target = sys.argv[1]
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource
server = StallingServer(None)
real = socket.getaddrinfo
headroom = []

def probe(n=0):
    try:
        return probe(n + 1)
    except RecursionError:
        return n

def resolver(host, port, *args):
    if host == "deep.test":
        headroom.append(probe())
    return real("127.0.0.1", port, *args)

class Deep(ClawHubSource):
    def _clawhub_json_request(self, url, depth=0):
        if depth < 600:  # the job's request is made 600 frames deep
            return self._clawhub_json_request(url, depth + 1)
        return super()._clawhub_json_request(url)

socket.getaddrinfo = resolver
asyncio.run(Deep(f"http://deep.test:{server.port}").fetch("demo", [target + "/skills"]))
print(json.dumps([headroom[0], sys.getrecursionlimit()]), flush=True)
os._exit(0)
"""


def test_a_lookup_made_apart_runs_at_its_callers_recursion_depth(tmp_path):
    """The lookup of a request made 600 frames deep has no more than the caller's headroom left
    (it had almost the whole limit, on a thread of its own)."""
    headroom, limit = run(AT_THE_CALLERS_DEPTH, tmp_path)
    assert 0 < headroom < limit - 600, (headroom, limit)


# ------------------------------------------------------------------ fork

FORKED = """
target = sys.argv[1]
import warnings
socket.getaddrinfo = StallingResolver()  # a name ending in ".test" is 127.0.0.1
server = StallingServer(None)

async def fetch(where):
    return [p.name for p in await fetch_from("clawhub", at(f"http://named.test:{server.port}"), where)]

parent = asyncio.run(fetch(target + "/parent"))  # the pool has a thread now, waiting for calls
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    pid = os.fork()
if pid == 0:
    try:
        child = asyncio.run(asyncio.wait_for(fetch(target + "/child"), 20))
        os._exit(0 if child == ["demo"] else 1)
    except BaseException:
        os._exit(2)
_, status = os.waitpid(pid, 0)
print(json.dumps([parent, os.waitstatus_to_exitcode(status)]), flush=True)
server.stop()
"""


def test_a_forked_process_makes_its_lookups_on_threads_of_its_own(tmp_path):
    """The child has none of the parent's pool threads: its lookups must not wait for them."""
    assert run(FORKED, tmp_path) == [["demo"], 0]
