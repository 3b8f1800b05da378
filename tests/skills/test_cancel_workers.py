"""A cancelled fetch ends the worker threads it started, whatever their request is blocked on,
and the framing a server sends around a body is bounded."""

import asyncio
import concurrent.futures
import gc
import http.client
import json
import os
import select
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from stalling_server import CLAWHUB_PHASES, FLOODS, GITHUB_PHASES, LATE, SHAPES, StallingResolver, StallingServer
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource

pytestmark = pytest.mark.usefixtures("no_proxy")


@pytest.fixture
def no_proxy(monkeypatch):
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(var, raising=False)


class CountingPool(concurrent.futures.ThreadPoolExecutor):
    """A pool that knows how many of its jobs are running."""

    def __init__(self):
        super().__init__(4)
        self.running = 0
        self._count_lock = threading.Lock()

    def submit(self, fn, /, *args, **kwargs):
        def job():
            with self._count_lock:
                self.running += 1
            try:
                return fn(*args, **kwargs)
            finally:
                with self._count_lock:
                    self.running -= 1

        return super().submit(job)


def fetch_from(source, server, target):
    if source == "github":
        cls = type("Stalled", (GitHubSource,), {"API_BASE": server.url})
        return cls().fetch("acme/kit@main/demo", [str(target)])
    return ClawHubSource(server.url).fetch("demo", [str(target)])


def at(url):
    """Where a fetch is pointed: the origin `url` (a server's, or a name standing for it)."""
    return types.SimpleNamespace(url=url)


STALLED = "stalled.test"  # a name whose lookup never gets an answer (StallingResolver)


async def until(event, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not event.is_set():
        assert time.monotonic() < deadline, "the stalled request never came"
        await asyncio.sleep(0.005)


async def cancel_once_stalled(source, target, stalled, pool, skills):
    """Cancels a fetch from `target` once `stalled` is set; gives the workers of `pool` still
    running a second after the cancel."""
    asyncio.get_running_loop().set_default_executor(pool)
    task = asyncio.ensure_future(fetch_from(source, target, skills))
    await until(stalled)
    await asyncio.sleep(0.05)  # the worker is blocked (or looping) in that step now
    task.cancel()
    cancelled_at = time.monotonic()
    with pytest.raises(asyncio.CancelledError):
        await task
    while pool.running and time.monotonic() - cancelled_at < 1.0:
        await asyncio.sleep(0.005)
    return pool.running


def cancel_cases():
    for source, phases in (("github", GITHUB_PHASES), ("clawhub", CLAWHUB_PHASES)):
        for phase in phases[:3]:
            for shape in SHAPES:
                yield source, phase, shape
        for phase in phases[3:]:
            yield source, phase, "dripped body"


@pytest.mark.parametrize("source,phase,shape", list(cancel_cases()))
def test_a_cancel_ends_the_worker_in_every_phase_and_shape(tmp_path, source, phase, shape):
    server = StallingServer(phase, shape)
    pool = CountingPool()

    async def main():
        try:
            still_running = await cancel_once_stalled(source, server, server.stalled, pool, tmp_path / "skills")
            return still_running, server.hung_up.wait(1.0)
        finally:
            server.stop()  # ends a worker left behind, so that the loop can close

    still_running, hung_up = asyncio.run(main())
    pool.shutdown()
    assert still_running == 0, "a worker outlived the cancel by a second"
    assert hung_up, "the stalled connection was left open"
    assert not (tmp_path / "skills").exists()


# Each request that looks a host name up, and a lookup a stand-in makes of an address.
LOOKUPS = [("github", "API host"), ("github", "download host"), ("github", "redirect target"), ("github", "proxy"),
           ("clawhub", "API host"), ("clawhub", "redirect target"), ("clawhub", "proxy"),
           ("clawhub", "address asked of a stand-in")]


def stalled_lookup(where, monkeypatch):
    """A server, and where to point a fetch so that its lookup of `where` never ends."""
    named = f"http://{STALLED}:80"
    server = StallingServer(None, base=named, redirect=where == "redirect target")
    if where == "API host":
        return server, at(f"http://{STALLED}:{server.port}")
    if where == "proxy":
        for var in ("no_proxy", "NO_PROXY"):
            monkeypatch.delenv(var, raising=False)
        monkeypatch.setenv("http_proxy", named)
    if where == "address asked of a stand-in":
        return server, at(f"http://127.0.0.2:{server.port}")
    return server, server


@pytest.mark.parametrize("source,where", LOOKUPS)
def test_a_cancel_ends_the_worker_during_a_name_lookup(tmp_path, monkeypatch, source, where):
    """A lookup whose name server never answers: the worker ends at the cancel, and the lookup
    left behind holds none of the pool's workers."""
    resolver = StallingResolver(stalled=[STALLED, "127.0.0.2"])
    monkeypatch.setattr(socket, "getaddrinfo", resolver)
    server, target = stalled_lookup(where, monkeypatch)
    pool = CountingPool()

    async def main():
        try:
            return await cancel_once_stalled(source, target, resolver.asked, pool, tmp_path / "skills")
        finally:
            resolver.release()
            server.stop()

    still_running = asyncio.run(main())
    pool.shutdown()
    assert still_running == 0, "a worker outlived the cancel by a second"
    assert not (tmp_path / "skills").exists()


def test_a_connection_failing_at_every_address_raises_what_create_connection_raises(tmp_path, monkeypatch):
    """The last address's error, as socket.create_connection raises it (a socket that cannot be
    made is one address's failure, and the next is tried)."""
    closed = socket.create_server(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    answers = [(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_UDP, "", ("127.0.0.1", port)),  # no such socket
               (socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP, "", ("127.0.0.1", port))]  # refused
    monkeypatch.setattr(socket, "getaddrinfo", lambda *args, **kwargs: answers)
    with pytest.raises(OSError) as expected:
        socket.create_connection(("two.test", port))
    with pytest.raises(Exception) as failed:
        asyncio.run(fetch_from("clawhub", at(f"http://two.test:{port}"), tmp_path / "skills"))
    reason = failed.value.__cause__.reason
    assert (type(reason), reason.errno) == (type(expected.value), expected.value.errno)


@pytest.mark.parametrize(
    "shape,message",
    [
        ("continue flood", "got more than 1000 status and header lines"),
        ("header flood", "got more than 1048576 bytes of status and header lines"),
        ("trailer flood", "got more than 1000 trailer lines"),
    ],
)
@pytest.mark.parametrize("source", ["github", "clawhub"])
def test_framing_without_end_is_the_transport_error(source, shape, message):
    assert shape in FLOODS
    server = StallingServer("lookup" if source == "clawhub" else "file", shape)
    try:
        with pytest.raises(http.client.HTTPException, match=f"^{message}$"):
            if source == "github":
                GitHubSource._http_get(f"{server.url}/raw/SKILL.md", token=None, accept="application/octet-stream")
            else:
                ClawHubSource._http_get(f"{server.url}/api/v1/skills/demo", accept="application/json")
    finally:
        server.stop()


@pytest.mark.parametrize("stall", ["answer", "name lookup"])
def test_a_healthy_fetch_is_not_kept_waiting_by_cancelled_stalled_ones(tmp_path, monkeypatch, stall):
    # The default pool of this machine: twelve stalled workers used to fill it for a minute
    # (a stalled answer), or for as long as the name server kept them (a stalled lookup).
    stalled = StallingServer("lookup", "silent")  # every lookup stalls
    healthy = StallingServer(None)
    resolver = StallingResolver(stalled=[STALLED])
    monkeypatch.setattr(socket, "getaddrinfo", resolver)
    target = stalled if stall == "answer" else at(f"http://{STALLED}:{stalled.port}")

    def started():
        return stalled.requests if stall == "answer" else resolver.waiting

    async def main():
        try:
            tasks = [asyncio.ensure_future(fetch_from("clawhub", target, tmp_path / f"s{i}")) for i in range(12)]
            deadline = time.monotonic() + 10
            while started() < min(12, (os.cpu_count() or 1) + 4) and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            begun = time.monotonic()
            installed = await asyncio.wait_for(fetch_from("github", healthy, tmp_path / "ok"), 30)
            return installed, time.monotonic() - begun
        finally:
            resolver.release()  # the lookups left behind end (before the loop waits for its workers)

    try:
        installed, took = asyncio.run(main())
    finally:
        stalled.stop()
        healthy.stop()
    assert [p.name for p in installed] == ["demo"]
    assert took < 5, f"the healthy fetch waited {took:.1f} s for a worker"


@pytest.mark.parametrize("source,phase", [("github", "preflight"), ("github", "file"), ("clawhub", "archive"),
                                          ("github", "name lookup"), ("clawhub", "name lookup")])
def test_one_ctrl_c_ends_a_process_whose_fetch_stalls(tmp_path, source, phase):
    """A stalled answer, or a lookup whose name server never answers (the lookup thread left
    behind does not hold the interpreter's exit up)."""
    lookup = phase == "name lookup"
    server = StallingServer(None if lookup else phase, "silent")
    program = textwrap.dedent(f"""
        import asyncio, signal, socket, sys, threading
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from stalling_server import StallingResolver
        from test_cancel_workers import at, fetch_from

        target = at({server.url!r})
        if {lookup!r}:
            resolver = socket.getaddrinfo = StallingResolver(stalled=["stalled.test"])
            target = at("http://stalled.test:{server.port}")
            threading.Thread(target=lambda: resolver.asked.wait() and print("asked", flush=True), daemon=True).start()

        # Ctrl-C raises here even where the parent left SIGINT ignored, as a
        # shell does for the commands it runs in the background.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        asyncio.run(fetch_from({source!r}, target, {str(tmp_path / "skills")!r}))
    """)
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env, cwd=tmp_path)
    try:
        if lookup:
            assert select.select([child.stdout], [], [], 30)[0] and child.stdout.readline() == "asked\n", \
                "the stalled lookup never came"
        else:
            assert server.stalled.wait(30), "the stalled request never came"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            _, err = child.communicate(timeout=2)
            took = time.monotonic() - sent
        except subprocess.TimeoutExpired:
            took = None
    finally:
        server.stop()
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert took is not None, "one Ctrl-C did not end the process within 2 s"
    assert "KeyboardInterrupt" in err and "Exception ignored" not in err, err


@pytest.mark.parametrize("how", ["closed", "dropped"])
@pytest.mark.parametrize("source,phase,shape", [
    ("github", "preflight", "silent"), ("github", "file", "head only"), ("github", "error body", "dripped body"),
    ("clawhub", "scan", "silent"), ("clawhub", "archive", "head only")])
def test_a_fetch_closed_or_dropped_ends_its_worker_and_reports_nothing(tmp_path, source, phase, shape, how):
    """A fetch stepped without a Task and then closed, or dropped, ends its worker as a cancel does;
    what the stopped request then raised goes nowhere, and the loop is told of no error."""
    server = StallingServer(phase, shape)
    pool = CountingPool()
    loop = asyncio.new_event_loop()
    loop.set_default_executor(pool)
    reported = []
    loop.set_exception_handler(lambda _, context: reported.append(context))
    fetch = fetch_from(source, server, tmp_path / "skills")

    async def step_until_stalled():
        waiting = fetch.send(None)
        while not server.stalled.is_set():
            if waiting.done():
                waiting = fetch.send(None)
            await asyncio.sleep(0.005)
        await asyncio.sleep(0.05)

    async def until_the_worker_ends():
        ended = time.monotonic()
        while pool.running and time.monotonic() - ended < 1.0:
            await asyncio.sleep(0.005)
        await asyncio.sleep(0.05)  # what the worker left for the loop
        return pool.running

    try:
        loop.run_until_complete(step_until_stalled())
        if how == "closed":
            fetch.close()
        del fetch
        still_running = loop.run_until_complete(until_the_worker_ends())
        gc.collect()
        loop.run_until_complete(asyncio.sleep(0.01))
    finally:
        server.stop()
        loop.close()
        pool.shutdown()
    assert still_running == 0, "a worker outlived the fetch by a second"
    assert reported == []


FORKED_CANCEL = """
import asyncio, json, os, socket, sys, warnings
sys.path.insert(0, {tests!r})
from stalling_server import StallingResolver, StallingServer
from test_cancel_workers import fetch_from

source, phase, late, target = sys.argv[1:]

async def main():
    loop = asyncio.get_running_loop()
    if phase == "name lookup":  # the lookup of the server's name is answered late
        server = StallingServer(None)
        stalled = socket.getaddrinfo = StallingResolver(late=["late.test"])
        server.url = f"http://late.test:{{server.port}}"
        stalled = stalled.asked
    else:
        server = StallingServer(phase, late)
        stalled = server.stalled
    fetch = asyncio.ensure_future(fetch_from(source, server, target))
    while not stalled.is_set():
        await asyncio.sleep(0.005)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # the child ends its copy of the fetch, on the loop it goes on with
        asyncio.events._set_running_loop(loop)
        fetch.cancel()
        await asyncio.wait([fetch])
        os._exit(0)
    os.waitpid(pid, 0)
    try:
        print(json.dumps([p.name for p in await fetch]))
    finally:
        server.stop()

asyncio.run(main())
"""


@pytest.mark.parametrize("source,phase", [("github", "preflight"), ("clawhub", "lookup"), ("clawhub", "scan"),
                                          ("github", "name lookup"), ("clawhub", "name lookup")])
def test_a_forked_process_ending_its_copy_of_a_fetch_leaves_the_parents_request(tmp_path, source, phase):
    """A child forked while a worker waits for an answer, or for a name lookup made apart, shares
    the request's sockets; its copy of the fetch, cancelled there, has no worker to stop and must
    not end the parent's request."""
    program = FORKED_CANCEL.format(tests=os.path.dirname(__file__))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", program, source, phase, LATE, str(tmp_path / "skills")],
                          capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == ["demo"]


AT_THE_LIMIT = """
import asyncio, gc, json, os, resource, socket, sys, time
sys.path.insert(0, {tests!r})
from stalling_server import StallingResolver
from test_cancel_workers import CountingPool, at, fetch_from

source, host, healthy, stalled, target = sys.argv[1:]
if host == "name":
    socket.getaddrinfo = StallingResolver()  # a name ending in ".test" is 127.0.0.1, at once


def limit_leaving(spare):
    # The soft limit under which `spare` descriptor numbers are free.
    open_now = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            os.fstat(int(name))  # (the listing's own descriptor is closed by now)
            open_now.add(int(name))
        except OSError:
            pass
    limit = 0
    while limit - sum(1 for fd in open_now if fd < limit) < spare or limit in open_now:
        limit += 1
    return limit


def chain(exc):
    while exc is not None:
        yield exc
        exc = exc.__cause__ or exc.__context__


async def main():
    pool = CountingPool()
    asyncio.get_running_loop().set_default_executor(pool)
    await fetch_from(source, at(healthy), target + "/warm")  # every module loaded, the opener built
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    outcomes = []
    for spare in range(8):
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit_leaving(spare), hard))
        try:
            task = asyncio.ensure_future(fetch_from(source, at(stalled), f"{{target}}/{{spare}}"))
            await asyncio.wait([task], timeout=0.2)
            if task.done():
                outcomes.append([spare, "failed", " | ".join(repr(e) for e in chain(task.exception()))])
            else:
                task.cancel()
                await asyncio.wait([task])
                cancelled_at = time.monotonic()
                while pool.running and time.monotonic() - cancelled_at < 1.0:
                    await asyncio.sleep(0.005)
                outcomes.append([spare, "cancelled", pool.running])
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        gc.collect()
    print(json.dumps(outcomes), flush=True)
    os._exit(0)  # a worker left running would keep asyncio.run waiting


asyncio.run(main())
"""


# The sanitizer runtime tests whether memory can be read through a pipe of its own: with no
# descriptor left, its check of an object's dynamic type finds the object unreadable and ends the
# process with a false finding. The plain run covers these limits.
@pytest.mark.skipif(bool(os.environ.get("TCT_SANITIZED")), reason="the sanitizer runtime needs descriptors of its own")
@pytest.mark.parametrize("source,host", [("github", "address"), ("clawhub", "address"), ("clawhub", "name")])
def test_at_the_descriptor_limit_a_request_runs_watched_or_fails_at_once(tmp_path, source, host):
    """With 0 to 7 descriptors left under the limit, each request either runs with its sockets
    watched (a cancel ends its worker) or fails at once with the limit's error; none runs unwatched."""
    healthy = StallingServer(None)
    stalled = StallingServer("file" if source == "github" else "lookup", "silent")  # every such request
    origin = (lambda s: s.url) if host == "address" else (lambda s: f"http://srv.test:{s.port}")
    program = AT_THE_LIMIT.format(tests=os.path.dirname(__file__))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    try:
        proc = subprocess.run([sys.executable, "-c", program, source, host, origin(healthy), origin(stalled),
                               str(tmp_path)], capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
    finally:
        healthy.stop()
        stalled.stop()
    assert proc.returncode == 0, proc.stderr
    outcomes = json.loads(proc.stdout)
    for spare, outcome, detail in outcomes:
        if outcome == "failed":
            assert "Too many open files" in detail, (spare, detail)
        else:
            assert detail == 0, f"with {spare} descriptors to spare, a cancelled request's worker ran on"
    assert outcomes[0][1] == "failed" and outcomes[-1][1] == "cancelled", outcomes
