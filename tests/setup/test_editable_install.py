"""An editable install (`pip install -e`) of a fresh clone, as the README gives it: what Python developers
usually do first, and do again after each change."""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
OWN = ("tarvo_connectors_tools", "_tarvo_connectors_tools", "_tct_runtime_probe", "_editable_skbc_tarvo")
# What the sanitizer run preloads and sets: neither the compiler nor pip runs under it.
SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC", "TCT_SANITIZED")

CHECK = """
import importlib, pkgutil, sys
import tarvo_connectors_tools as pkg
from tarvo_connectors_tools.predefined import FunctionTool
found = [m.name for m in pkgutil.walk_packages(pkg.__path__, pkg.__name__ + ".")]
for name in found:
    importlib.import_module(name)
def add(a: int, b: int = 2) -> int:
    return a + b
print(pkg.__file__)
print(" ".join(sorted([pkg.__name__, *found])))
print(FunctionTool(add).run(a=40))
"""


def tracked_copy(dest: Path) -> None:
    """The files a fresh clone holds: the tracked files of the working tree, nothing built."""
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True).stdout
    for rel in filter(None, listed.decode().split("\0")):
        source = ROOT / rel
        if source.is_file():
            target = dest / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(source.read_bytes())


def venv_with_the_test_tools(dest: Path) -> Path:
    """A fresh venv that sees what the test venv has installed (pip, the build tools, the
    dependencies; no download) but not the package itself."""
    subprocess.run([sys._base_executable, "-m", "venv", "--without-pip", str(dest)], check=True)
    ours = Path(next(p for p in sys.path if p.endswith("site-packages") and p.startswith(sys.prefix)))
    theirs = dest / ours.relative_to(sys.prefix)
    for entry in ours.iterdir():
        if not entry.name.startswith(OWN):
            (theirs / entry.name).symlink_to(entry)
    return dest / "bin" / "python"


def readme_commands():
    """The README's editable install, as written: its commands for an environment of one's own."""
    text = (ROOT / "README.md").read_text()
    block = re.search(r"editable install.*?\n\n((?:    .*\n)+)", text, re.S).group(1)
    commands = re.findall(r"^    /path/to/env/bin/python -m pip (install .*)$", block, re.M)
    assert len(commands) == 2 and commands[1].endswith(" -e /path/to/repo"), block
    return [shlex.split(c) for c in commands]


def built_files(clone: Path) -> dict[str, int]:
    """Every object file and module the build folder holds, with its modification time."""
    return {str(p): p.stat().st_mtime_ns for p in (clone / "build").rglob("*") if p.suffix in (".o", ".so")}


@pytest.mark.skipif(bool(os.environ.get("TCT_SANITIZED")), reason="builds the plain package; the test run covers it")
@pytest.mark.skipif(not (ROOT / ".git").exists(), reason="needs a git checkout to copy as a fresh clone")
def test_the_readme_editable_install_of_a_fresh_clone_imports_every_module_and_rebuilds_incrementally(tmp_path):
    clone = tmp_path / "clone"
    tracked_copy(clone)
    python = venv_with_the_test_tools(tmp_path / "venv")
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_ENV and not k.startswith("PYTHON")}
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"  # cmake and ninja
    env["PIP_NO_INDEX"] = "1"  # offline: everything is installed already

    def pip(args, **extra_env):
        args = [str(clone) if a == "/path/to/repo" else a for a in args]
        proc = subprocess.run([python, "-m", "pip", *args], capture_output=True, text=True, timeout=1200,
                              env=dict(env, **extra_env))
        assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
        return proc.stdout

    tools, editable = readme_commands()
    pip(tools)
    pip(editable)
    run = subprocess.run([python, "-X", "dev", "-c", CHECK], capture_output=True, text=True, timeout=300,
                         env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    location, modules, result = run.stdout.splitlines()
    # Imported from the clone's build tree, not from anywhere else.
    assert Path(location).is_relative_to(clone / "build")
    listed = re.search(r"set\(TCT_MODULES\n(.*?)\)", (ROOT / "CMakeLists.txt").read_text(), re.S).group(1)
    assert modules.split() == sorted(line.strip().rstrip("/") for line in listed.splitlines() if line.strip())
    assert result == "42"

    # The same command again, nothing changed: nothing is compiled or linked again.
    before = built_files(clone)
    assert len([f for f in before if f.endswith(".o")]) > len(modules.split())
    again = pip(editable, PIP_VERBOSE="1")  # the build's own output, to tell what it did
    assert "Building CXX" not in again and "Linking" not in again, again[-3000:]
    assert built_files(clone) == before
