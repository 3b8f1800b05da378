"""What a new user meets first: the set-up scripts and the main example."""

import os
import queue
import shutil
import subprocess
import signal
import sys
import threading
import time
import venv
from pathlib import Path

import pytest
import slow_loops

ROOT = Path(__file__).resolve().parents[2]


def other_python():
    """An interpreter that is not CPython 3.13, or None where the machine has none."""
    for name in ("python3.12", "python3.11", "python3.10", "python3"):
        path = shutil.which(name)
        if path:
            probe = subprocess.run([path, "-c", "import sys; print(sys.version_info[:2] != (3, 13))"],
                                   capture_output=True, text=True)
            if probe.stdout.strip() == "True":
                return path
    return None


def prepare(venv_dir):
    """Runs the scripts' venv preparation with pip replaced by a no-op (no network)."""
    script = f'. "{ROOT}/scripts/common.sh"; pip_logged() {{ :; }}; PYTHON="{sys.executable}" prepare_venv'
    return subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, VENV=str(venv_dir)))


@pytest.mark.parametrize("kind", ["other python", "interpreter gone"])
def test_a_venv_of_another_interpreter_is_made_anew(tmp_path, kind):
    venv_dir = tmp_path / "venv"
    if kind == "other python":
        other = other_python()
        if other is None:
            pytest.skip("no interpreter other than CPython 3.13 here")
        subprocess.run([other, "-m", "venv", "--without-pip", str(venv_dir)], check=True)
    else:
        venv_dir.mkdir()
        (venv_dir / "bin").mkdir()
        (venv_dir / "bin" / "python").symlink_to(tmp_path / "removed-python")
    proc = prepare(venv_dir)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("making it anew") == 1
    version = subprocess.run([venv_dir / "bin" / "python", "-c", "import sys; print(sys.version_info[:2])"],
                             capture_output=True, text=True, check=True)
    assert version.stdout.strip() == "(3, 13)"


def test_a_python_that_is_not_cpython_313_is_named_and_refused(tmp_path):
    fake = tmp_path / "python"
    fake.write_text("#!/bin/sh\nexit 1\n")
    fake.chmod(0o755)
    script = f'. "{ROOT}/scripts/common.sh"; pip_logged() {{ :; }}; prepare_venv'
    proc = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, VENV=str(tmp_path / "venv"), PYTHON=str(fake)))
    assert proc.returncode != 0
    assert f"PYTHON={fake} is not CPython 3.13" in proc.stderr
    assert not (tmp_path / "venv").exists()


def test_scripts_take_turns_on_one_venv_and_not_on_another(tmp_path):
    # What the scripts share before they install: the first holds its venv
    # until told to end; a second on that venv says so and waits for it (it
    # would install its build of the package under the first); one on
    # another venv goes on (CI's tests and sanitizer run side by side).
    go = tmp_path / "go"
    os.mkfifo(go)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def start(venv_dir, then):
        script = f'. "{ROOT}/scripts/common.sh"; pip_logged() {{ :; }}; PYTHON="{sys.executable}" prepare_venv; {then}'
        proc = subprocess.Popen(["bash", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=env | {"VENV": str(venv_dir)})
        lines = queue.Queue()
        proc.reader = threading.Thread(target=lambda: [lines.put(line) for line in iter(proc.stdout.readline, "")],
                                       daemon=True)
        proc.reader.start()
        procs.append(proc)
        return proc, lines

    procs = []

    venv_dir = tmp_path / "venv"
    try:
        first, first_lines = start(venv_dir, f'echo holding; read line < "{go}"')
        while first_lines.get(timeout=120) != "holding\n":
            pass
        other, other_lines = start(tmp_path / "other", "echo done")
        second, second_lines = start(venv_dir, "echo done")
        assert other.wait(timeout=120) == 0
        assert "done\n" in list(other_lines.queue) and "waiting" not in "".join(other_lines.queue)
        assert second_lines.get(timeout=120) == f"== waiting for another script using {venv_dir} to end\n"
        assert second.poll() is None
        with open(go, "w") as release:
            release.write("go\n")
        assert first.wait(timeout=120) == 0 and second.wait(timeout=120) == 0
        rest = []
        while (line := second_lines.get(timeout=120)) != "done\n":
            rest.append(line)
        assert rest[0] == f"== venv ({venv_dir})\n"
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
            proc.reader.join()
            proc.stdout.close()


@pytest.mark.log_records
def test_the_main_example_marks_every_log_record_as_expected():
    command, env = ["main.py"], dict(os.environ, PYTHONPATH="")
    if "TCT_SLOW_CALLBACK_DURATION" in os.environ:  # the event loops' threshold, as in the tests
        command, env["PYTHONPATH"] = ["-c", slow_loops.RUN_WITH_THRESHOLD.format("main.py")], str(ROOT / "tests")
    proc = subprocess.run([sys.executable, "-X", "dev", *command], cwd=ROOT / "examples",
                          capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    records = proc.stderr.splitlines()
    assert all(line.startswith("  (expected log record) ") for line in records), records
    # The package's own records (it logs on the root logger); asyncio's debug
    # mode may add records of its own on a busy machine.
    assert len([line for line in records if line.startswith("  (expected log record) root ")]) == 3, records
    assert "on purpose" in proc.stdout


FAKE_PIP = """#!/bin/bash
# Prints what pip prints while it installs and builds, then waits for the test.
echo "Collecting pydantic>=2.7 (from -r requirements.txt (line 1))"
echo "  Downloading pydantic-2.12.0-py3-none-any.whl (460 kB)"
echo "Processing /opt/wheels/ninja-1.13.2-py3-none-manylinux2014_x86_64.whl"
echo "  *** Building project with Ninja..."
echo "  [12/75] Building CXX object CMakeFiles/core.dir/src/a.cpp.o"
read -r _ < "$GO"
echo "Installing collected packages: pydantic"
echo "ERROR: what went wrong" >&2
exit "$STATUS"
"""
PROGRESS = ["   Collecting pydantic>=2.7", "   Processing /opt/wheels/ninja-1.13.2-py3-none-manylinux2014_x86_64.whl",
            "   *** Building project with Ninja...",
            "   [12/75] Building CXX object CMakeFiles/core.dir/src/a.cpp.o"]


@pytest.mark.parametrize("status", [0, 1])
def test_pip_progress_shows_as_it_comes_and_a_failure_shows_the_whole_log(tmp_path, status):
    fake, go = tmp_path / "python", tmp_path / "go"
    fake.write_text(FAKE_PIP)
    fake.chmod(0o755)
    os.mkfifo(go)
    root = tmp_path / "root"
    shutil.copytree(ROOT / "scripts", root / "scripts")  # its own build/pip.log
    script = f'. "{root}/scripts/common.sh"; PY="{fake}"; trap "echo done" EXIT; pip_logged install -r requirements.txt'
    # Neither bash nor the fake runs under the sanitizer run's preloaded runtimes (their leaks are not ours).
    # The scripts' own venv (a VENV of the caller's would name the log after it).
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "VENV")} | {"GO": str(go), "STATUS": str(status)}
    with subprocess.Popen(["bash", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=env) as proc:
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in iter(proc.stdout.readline, "")],
                         daemon=True).start()
        try:
            # The progress arrives while pip still runs: the fake goes on only once the test saw
            # it. (The time-outs only keep a fault from hanging the run.)
            seen = []
            while len(seen) < len(PROGRESS) and (line := lines.get(timeout=120)) != "done\n":
                seen.append(line.rstrip("\n"))
            assert seen == PROGRESS
            with open(go, "w") as release:
                release.write("go\n")
            rest = "".join(iter(lambda: lines.get(timeout=120), "done\n"))
            err = proc.stderr.read()
            proc.wait(timeout=120)
        finally:
            proc.kill()
    log = (root / "build" / "pip.log").read_text()
    assert "Downloading pydantic" in log and "ERROR: what went wrong" in log
    if status == 0:
        assert proc.returncode == 0 and rest == "   Installing the collected packages\n" and err == ""
    else:
        assert proc.returncode == 1 and rest == "   Installing the collected packages\n"
        assert err == log + f"pip install failed (output above, also in {root}/build/pip.log)\n"


def sourced(script, *args, **env):
    """Runs `script` with `args` in bash after sourcing the scripts' common.sh."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "VENV", "DEFAULT_VENV")} | env
    return subprocess.run(["bash", "-c", f'. "{ROOT}/scripts/common.sh"; {script}', "bash", *args],
                          capture_output=True, text=True, timeout=60, env=env)


@pytest.mark.parametrize(
    "args, named",
    [
        ([], False),
        (["-x", "-q"], False),
        (["-k", "tests"], False),  # an option's value is no test, whatever it reads
        (["--deselect", "tests/test_package.py"], False),
        (["tests/test_package.py"], True),
        (["-q", "tests/setup"], True),
        (["tests/test_package.py::test_anything", "-x"], True),
        (["no/such/file.py"], False),
    ],
)
def test_arguments_that_name_tests_run_those_alone(args, named):
    proc = sourced('cd "$ROOT"; pytest_args "$@"; printf "%s\\n" "${PYTEST_ARGS[@]}"', *args)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == args + ([] if named else [f"{ROOT}/tests"])


def test_each_venv_builds_in_a_folder_of_its_own(tmp_path):
    # pip is a stand-in that shows the build folder it was given.
    show = 'pip_logged() { printf "%s\\n" "$@" | grep build-dir= >&2; }; build_package build/test X=1 >/dev/null'
    own = sourced(show)
    other = sourced(show, VENV=str(tmp_path / "a" / "venv"))
    same_name = sourced(show, VENV=str(tmp_path / "b" / "venv"))
    assert own.stderr == "build-dir=build/test\n"
    dirs = {other.stderr, same_name.stderr}
    assert len(dirs) == 2 and all(d.startswith("build-dir=build/test-venv-") for d in dirs), dirs


INTERRUPTED_PIP = """#!/bin/bash
echo "Collecting pydantic>=2.7"
echo started > "$STARTED"
sleep 60
"""


def test_an_interrupted_pip_says_so_and_shows_no_log(tmp_path):
    fake, started = tmp_path / "python", tmp_path / "started"
    fake.write_text(INTERRUPTED_PIP)
    fake.chmod(0o755)
    root = tmp_path / "root"
    shutil.copytree(ROOT / "scripts", root / "scripts")
    script = f'. "{root}/scripts/common.sh"; PY="{fake}"; pip_logged install -r requirements.txt; echo after'
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "VENV")} | {"STARTED": str(started)}
    # A terminal's Ctrl-C: SIGINT to the whole process group, whose members take its default action
    # (a shell leaves SIGINT ignored for what it starts in the background, as CI starts the tests).
    proc = subprocess.Popen(
        [sys.executable, "-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
         "os.execvp('bash', ['bash', '-c', sys.argv[1]])", script],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, process_group=0)
    try:
        for _ in range(600):
            if started.exists():
                break
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130
    assert "after" not in out and err == "pip install interrupted\n"
