"""An editable install (`pip install -e`) of a fresh clone: what Python developers usually do first."""

import os
import re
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


@pytest.mark.skipif(bool(os.environ.get("TCT_SANITIZED")), reason="builds the plain package; the test run covers it")
@pytest.mark.skipif(not (ROOT / ".git").exists(), reason="needs a git checkout to copy as a fresh clone")
def test_an_editable_install_of_a_fresh_clone_imports_every_module_and_runs_a_tool(tmp_path):
    clone = tmp_path / "clone"
    tracked_copy(clone)
    python = venv_with_the_test_tools(tmp_path / "venv")
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_ENV and not k.startswith("PYTHON")}
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"  # cmake and ninja
    install = subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index", "-q", "-e", str(clone)],
        capture_output=True, text=True, timeout=1200, env=env,
    )
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]

    run = subprocess.run([python, "-X", "dev", "-c", CHECK], capture_output=True, text=True, timeout=300,
                         env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    location, modules, result = run.stdout.splitlines()
    # Imported from the clone's build tree, not from anywhere else.
    assert Path(location).is_relative_to(clone / "build")
    listed = re.search(r"set\(TCT_MODULES\n(.*?)\)", (ROOT / "CMakeLists.txt").read_text(), re.S).group(1)
    assert modules.split() == sorted(line.strip().rstrip("/") for line in listed.splitlines() if line.strip())
    assert result == "42"
