"""Threads inside the package when the interpreter exits.

CPython ends a thread that takes the interpreter lock back once the exit has
begun (pthread_exit: a forced unwind through every native frame of the
thread). Each program below leaves a thread inside the package at exit and is
run many times; every run must end as the same program written in plain Python
ends: the same exit status and the last line of output kept.

Each program is one text; ``NATIVE`` tells which half runs. An object freed
while the interpreter finalizes, whose ``__del__`` sleeps, gives the threads
the interpreter lock's turn during the exit in every run.
"""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

SKILLS_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "skills")
RUNS = 12
MORE_RUNS = {"failed_installs_into_a_new_folder": 30, "failing_workers_interrupted_at_exit": 30}

PRELUDE = r"""
import asyncio, fcntl, os, shutil, signal, sys, tempfile, threading, time, types
from pathlib import Path

SKILLS_TESTS = str(Path(sys.argv[3]))

NATIVE = sys.argv[1] == "native"
inside = threading.Event()
work_dir = Path(sys.argv[2])


class LateSleeper:
    def __del__(self, sleep=time.sleep):
        sleep(0.15)


def at_finalization(obj):
    # A module of its own, held by nothing but sys.modules: the interpreter
    # frees it (and obj) while it finalizes, even when a thread's frames keep
    # the main module's namespace alive.
    holder = types.ModuleType(f"held_until_exit_{id(obj)}")
    holder.obj = obj
    sys.modules[holder.__name__] = holder


at_finalization(LateSleeper())


def keep_calling(call, daemon=True):
    def work():
        while True:
            call()

    threading.Thread(target=work, daemon=daemon).start()
    if not inside.wait(60):
        raise SystemExit("the thread never got inside")


def write_skill(folder):
    for rel in ("SKILL.md", "scripts/run.sh", "notes.txt"):
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        (folder / rel).write_text("---\nname: demo\ndescription: d\n---\n" if rel == "SKILL.md" else rel * 2000)


if NATIVE:
    from pydantic import BaseModel
    from tarvo_connectors_tools.skills.sources.skill_source import SkillSource
    from tarvo_connectors_tools.tools import BaseTool

    class XInput(BaseModel):
        x: int

    class Source(SkillSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            folder = Path(temp_dir_path) / "demo"
            write_skill(folder)
            inside.set()
            return folder

    def install(target):
        asyncio.run(Source().fetch("s", [str(target)], False, overwrite=True))

    class Unreadable(SkillSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            folder = Path(temp_dir_path) / "demo"
            write_skill(folder)
            os.mkfifo(folder / "pipe")  # no copy of it can be made
            inside.set()
            return folder

    def failing_install(target):
        try:
            asyncio.run(Unreadable().fetch("s", [str(target)], False))
        except Exception as e:
            assert type(e).__name__ == "SkillInstallationException", e
else:
    BaseTool, XInput = object, None

    def install(target):
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp) / "demo"
            write_skill(folder)
            inside.set()
            fd = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                shutil.rmtree(target / "demo", ignore_errors=True)
                shutil.copytree(folder, target / "demo")
            finally:
                os.close(fd)

    def failing_install(target):
        with tempfile.TemporaryDirectory() as tmp:
            folder = Path(tmp) / "demo"
            write_skill(folder)
            os.mkfifo(folder / "pipe")
            inside.set()
            fd = os.open(work_dir, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                made = [p for p in (target, *target.parents) if not p.exists()]
                target.mkdir(parents=True, exist_ok=True)
                try:
                    shutil.copytree(folder, target / "demo")
                except shutil.Error:
                    shutil.rmtree(target / "demo", ignore_errors=True)
                for path in made:
                    path.rmdir()
            finally:
                os.close(fd)


def sleepy(x: int) -> int:
    inside.set()
    time.sleep(0.05)
    return x


class Sleepy(BaseTool):
    name = "sleepy"
    description = "Sleeps."
    input_schema = XInput

    def _run(self, **kwargs):
        return sleepy(**kwargs)

    if not NATIVE:
        def run(self, **kwargs):
            return self._run(**kwargs)

        async def arun(self, **kwargs):  # no _arun: run runs inline
            return self.run(**kwargs)
"""

# One Ctrl-C once the exit waits for the non-daemon workers: the wait is
# given up and the interpreter finalizes with the workers still running.
CTRL_C_ONCE_THE_EXIT_WAITS = r"""
def ctrl_c_once_the_exit_waits(signum, frame):
    # Only once the main thread waits for the worker at exit: a Ctrl-C that
    # lands earlier (a slow machine) ends the script's own lines instead, and
    # the exit then waits for the worker for good.
    while frame is not None and frame.f_code.co_name != "_shutdown":
        frame = frame.f_back
    if frame is None:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
    else:
        os.kill(os.getpid(), signal.SIGINT)

# (Ctrl-C raises here even where the parent left SIGINT ignored, as a shell
# does for the commands it runs in the background.)
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGALRM, ctrl_c_once_the_exit_waits)
signal.setitimer(signal.ITIMER_REAL, 0.05)
"""

SHAPES = {
    "tool_run": r"""
tool = Sleepy()
keep_calling(lambda: tool.run(x=1))
""",
    "function_tool_run": r"""
if NATIVE:
    from tarvo_connectors_tools.predefined.function_tool import FunctionTool
    tool = FunctionTool(sleepy)
    call = tool.run
else:
    call = sleepy
keep_calling(lambda: call(x=1))
""",
    "arun_under_asyncio_run": r"""
tool = Sleepy()
keep_calling(lambda: asyncio.run(tool.arun(x=1)))
""",
    "adk_function": r"""
if NATIVE:
    from google.genai import types
    from tarvo_connectors_tools.adapters.adk import from_adk_function
    declaration = types.FunctionDeclaration(
        name="sleepy", description="Sleeps.",
        parameters_json_schema={"type": "object", "properties": {"x": {"type": "integer"}}, "required": ["x"]})
    call = from_adk_function(declaration, sleepy).run
else:
    call = sleepy
keep_calling(lambda: call(x=1))
""",
    # A tool called through the LangChain adapter: the thread is ended below
    # two calls of the package, the first frame reached a clean-up.
    "langchain_tool": r"""
if NATIVE:
    from tarvo_connectors_tools.adapters.langchain import to_langchain_tool
    call = to_langchain_tool(Sleepy()).invoke
else:
    def call(args):
        return Sleepy()._run(**args)
keep_calling(lambda: call({"x": 1}))
""",
    "skill_install": r"""
keep_calling(lambda: install(work_dir))
""",
    # The last reference the package gives up runs a finalizer that sleeps:
    # the thread is ended inside the package's release of an object.
    "finalizer_run_by_a_release": r"""
class Answer:
    def __bool__(self):
        return True

    def __del__(self):
        sleepy(1)

class Hooked(Sleepy):
    def _has_custom_run(self):
        return Answer()

    if not NATIVE:
        def run(self, **kwargs):
            return self._run(**kwargs) if self._has_custom_run() else None
tool = Hooked()
keep_calling(lambda: tool.run(x=1))
""",
    # A fetch dropped while its download waits: its temporary directory is
    # removed as the coroutine is freed, and the thread is ended inside that.
    "dropped_fetch_removes_its_download": r"""
class Pause:
    def __await__(self):
        yield

async def download(temp_dir_path):
    for i in range(300):
        (Path(temp_dir_path) / f"f{i}").write_text("x" * 100)
    inside.set()
    await Pause()

if NATIVE:
    class Dropped(SkillSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            await download(temp_dir_path)

    def fetch():
        return Dropped().fetch("s", [str(work_dir)], False)
else:
    async def fetch():
        with tempfile.TemporaryDirectory() as tmp:
            await download(tmp)

def drop():
    started = fetch()
    started.send(None)

keep_calling(drop)
""",
    # The target's lock is held by this process on a descriptor of its own;
    # the late __del__ gives it up while the interpreter finalizes, so the
    # waiting thread gets it during the exit.
    "lock_wait_ends_during_exit": r"""
holder = os.open(work_dir, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(holder, fcntl.LOCK_EX)

class Release:
    def __del__(self, sleep=time.sleep, flock=fcntl.flock, un=fcntl.LOCK_UN):
        flock(holder, un)
        sleep(0.15)

at_finalization(Release())
threading.Thread(target=install, args=(work_dir,), daemon=True).start()
inside.wait(60)
# Waits until the thread waits for the lock: blocked in flock (seen in
# /proc/locks), or trying it again between pauses of its event loop (seen
# nowhere: then half a second is ample).
for _ in range(100):
    if any("->" in line and f" {os.getpid()} " in line for line in open("/proc/locks")):
        break
    time.sleep(0.005)
""",
    # One Ctrl-C while the exit waits for a non-daemon worker: the wait is
    # given up and the interpreter finalizes with the worker still installing.
    "worker_install_interrupted_at_exit": r"""
keep_calling(lambda: install(work_dir), daemon=False)
""" + CTRL_C_ONCE_THE_EXIT_WAITS,
    # Installs into a folder that does not exist fail, and remove the folders
    # they made while the interpreter exits: three daemon threads, and three
    # non-daemon workers whose wait at exit one Ctrl-C ends.
    "failed_installs_into_a_new_folder": r"""
for _ in range(3):
    keep_calling(lambda: failing_install(work_dir / "new" / "deeper"))
""",
    "failing_workers_interrupted_at_exit": r"""
for _ in range(3):
    keep_calling(lambda: failing_install(work_dir / "new" / "deeper"), daemon=False)
""" + CTRL_C_ONCE_THE_EXIT_WAITS,
    # Host names looked up through a stand-in resolver that answers late, by
    # more fetches than the pool of lookup threads has threads: at exit some
    # lookups run on the pool's threads, others wait their turn, while their
    # jobs wait for them (the exit's joins of the loops' workers end as each
    # job ends).
    "lookups_made_apart_at_exit": r"""
import itertools, socket, urllib.request
sys.path.insert(0, SKILLS_TESTS)
from stalling_server import StallingResolver, StallingServer
server = StallingServer(None)
socket.getaddrinfo = StallingResolver(late=["late.test"], pause=0.2)
count = itertools.count()
if NATIVE:
    from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource

    def fetch():
        i = next(count)
        asyncio.run(ClawHubSource(f"http://late.test:{server.port}").fetch("demo", [str(work_dir / str(i))]))
        inside.set()
else:
    def fetch():
        next(count)
        url = f"http://late.test:{server.port}/api/v1/skills/demo"
        asyncio.run(asyncio.to_thread(lambda: urllib.request.urlopen(url).read()))
        inside.set()
for _ in range(20):
    keep_calling(fetch)
""",
}

EPILOGUE = r"""
print("main ends", flush=False)
"""


def run_once(shape, half, tmp_path, i):
    work = tmp_path / f"{half}-{i}"
    work.mkdir()
    env = dict(os.environ, TMPDIR=str(work))
    if "ASAN_OPTIONS" in env:
        # What an ended thread held is leaked by design (by the interpreter as
        # by the package): the sanitizers check everything else.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + SHAPES[shape] + EPILOGUE, half, str(work), SKILLS_TESTS],
        capture_output=True, text=True, timeout=120, env=env,
    )
    lines = proc.stdout.splitlines()
    return proc.returncode, lines[-1] if lines else "", proc.stderr[-3000:]


@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_thread_inside_the_package_at_exit_ends_as_in_python(shape, tmp_path):
    with ThreadPoolExecutor(4) as pool:
        twins = list(pool.map(lambda i: run_once(shape, "python", tmp_path, i), range(3)))
        natives = list(pool.map(lambda i: run_once(shape, "native", tmp_path, i), range(MORE_RUNS.get(shape, RUNS))))
    expected = {(rc, last) for rc, last, _ in twins}
    assert len(expected) == 1, twins
    (rc, last), = expected
    assert last == "main ends"
    for got_rc, got_last, stderr in natives:
        assert (got_rc, got_last) == (rc, last), stderr
