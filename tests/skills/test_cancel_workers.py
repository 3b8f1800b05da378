"""A cancelled fetch ends the worker threads it started, whatever their request is blocked on,
and the framing a server sends around a body is bounded."""

import asyncio
import concurrent.futures
import gc
import http.client
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from stalling_server import CLAWHUB_PHASES, FLOODS, GITHUB_PHASES, LATE, SHAPES, StallingServer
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


async def until(event, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not event.is_set():
        assert time.monotonic() < deadline, "the stalled request never came"
        await asyncio.sleep(0.005)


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
        asyncio.get_running_loop().set_default_executor(pool)
        task = asyncio.ensure_future(fetch_from(source, server, tmp_path / "skills"))
        try:
            await until(server.stalled)
            await asyncio.sleep(0.05)  # the worker is blocked (or looping) in that request now
            task.cancel()
            cancelled_at = time.monotonic()
            with pytest.raises(asyncio.CancelledError):
                await task
            while pool.running and time.monotonic() - cancelled_at < 1.0:
                await asyncio.sleep(0.005)
            return pool.running, server.hung_up.wait(1.0)
        finally:
            server.stop()  # ends a worker left behind, so that the loop can close

    still_running, hung_up = asyncio.run(main())
    pool.shutdown()
    assert still_running == 0, "a worker outlived the cancel by a second"
    assert hung_up, "the stalled connection was left open"
    assert not (tmp_path / "skills").exists()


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


def test_a_healthy_fetch_is_not_kept_waiting_by_cancelled_stalled_ones(tmp_path):
    # The default pool of this machine: twelve stalled workers used to fill it for a minute.
    stalled = StallingServer("lookup", "silent")  # every lookup stalls
    healthy = StallingServer(None)

    async def main():
        tasks = [asyncio.ensure_future(fetch_from("clawhub", stalled, tmp_path / f"s{i}")) for i in range(12)]
        deadline = time.monotonic() + 10
        while stalled.requests < min(12, (os.cpu_count() or 1) + 4) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        started = time.monotonic()
        installed = await asyncio.wait_for(fetch_from("github", healthy, tmp_path / "ok"), 30)
        return installed, time.monotonic() - started

    try:
        installed, took = asyncio.run(main())
    finally:
        stalled.stop()
        healthy.stop()
    assert [p.name for p in installed] == ["demo"]
    assert took < 5, f"the healthy fetch waited {took:.1f} s for a worker"


@pytest.mark.parametrize("source,phase", [("github", "preflight"), ("github", "file"), ("clawhub", "archive")])
def test_one_ctrl_c_ends_a_process_whose_fetch_stalls(tmp_path, source, phase):
    server = StallingServer(phase, "silent")
    program = textwrap.dedent(f"""
        import asyncio, signal, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_cancel_workers import fetch_from

        class At:
            url = {server.url!r}

        # Ctrl-C raises here even where the parent left SIGINT ignored, as a
        # shell does for the commands it runs in the background.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        asyncio.run(fetch_from({source!r}, At, {str(tmp_path / "skills")!r}))
    """)
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    child = subprocess.Popen([sys.executable, "-c", program], stderr=subprocess.PIPE, text=True, env=env,
                             cwd=tmp_path)
    try:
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
import asyncio, json, os, sys, warnings
sys.path.insert(0, {tests!r})
from stalling_server import StallingServer
from test_cancel_workers import fetch_from

source, phase, late, target = sys.argv[1:]

async def main():
    loop = asyncio.get_running_loop()
    server = StallingServer(phase, late)
    fetch = asyncio.ensure_future(fetch_from(source, server, target))
    while not server.stalled.is_set():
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


@pytest.mark.parametrize("source,phase", [("github", "preflight"), ("clawhub", "lookup"), ("clawhub", "scan")])
def test_a_forked_process_ending_its_copy_of_a_fetch_leaves_the_parents_request(tmp_path, source, phase):
    """A child forked while a worker waits for an answer shares the request's socket; its copy of
    the fetch, cancelled there, has no worker to stop and must not shut the parent's socket down."""
    program = FORKED_CANCEL.format(tests=os.path.dirname(__file__))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", program, source, phase, LATE, str(tmp_path / "skills")],
                          capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == ["demo"]
