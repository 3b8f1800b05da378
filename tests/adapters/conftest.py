import subprocess
import sys
from pathlib import Path

import pytest
from adapters_support import RecordingTool

STANDINS = Path(__file__).resolve().parent.parent / "standins"


@pytest.fixture
def recording_tool():
    return RecordingTool()


@pytest.fixture
def brenlo_standin(monkeypatch):
    """Makes the Brenlo Core stand-in importable for one test."""
    monkeypatch.syspath_prepend(str(STANDINS))
    yield
    for mod in [m for m in sys.modules if m == "brenlo_core" or m.startswith("brenlo_core.")]:
        del sys.modules[mod]


@pytest.fixture
def fresh_python():
    """Runs code in a fresh interpreter of this venv and returns its standard output."""

    def run(code: str) -> str:
        proc = subprocess.run(
            [sys.executable, "-X", "dev", "-W", "error", "-c", code],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run
