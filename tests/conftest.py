import subprocess
import sys
from pathlib import Path

import pytest

STANDINS = Path(__file__).parent / "standins"


def run_python(code: str, *, standins: bool = False) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter (same venv) and returns the finished process."""
    env = None
    if standins:
        import os

        env = dict(os.environ, PYTHONPATH=str(STANDINS))
    return subprocess.run(
        [sys.executable, "-X", "dev", "-c", code], capture_output=True, text=True, env=env, timeout=120
    )


@pytest.fixture
def fresh_python():
    def run(code: str, **kw):
        proc = run_python(code, **kw)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run


@pytest.fixture
def sdk(monkeypatch):
    """Makes the connectors client stand-in importable for one test."""
    monkeypatch.syspath_prepend(str(STANDINS))
    yield
    for mod in [m for m in sys.modules if m == "tarvo_connectors_sdk" or m.startswith("tarvo_connectors_sdk.")]:
        del sys.modules[mod]
