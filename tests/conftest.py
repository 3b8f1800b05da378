import logging
import subprocess
import sys
from pathlib import Path

import pytest
import slow_loops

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


# TCT_SLOW_CALLBACK_DURATION=<seconds>: every event loop's slow-callback
# threshold (see tests/slow_loops.py).
slow_loops.install_from_env()


def pytest_collection_modifyitems(config, items):
    """TCT_LOG_TESTS_ONLY=1 keeps only the tests that check log records.

    Those are the tests that take the caplog fixture or carry the marker
    ``log_records``; tests/setup/test_log_assertions.py runs them on an
    event loop that reports every step as slow.
    """
    import os

    if not os.environ.get("TCT_LOG_TESTS_ONLY"):
        return
    keep = [i for i in items if "caplog" in getattr(i, "fixturenames", ()) or i.get_closest_marker("log_records")]
    config.hook.pytest_deselected(items=[i for i in items if i not in keep])
    items[:] = keep


def package_record(record: logging.LogRecord) -> bool:
    """Whether the package logged the record: it logs on the root logger (and would on its own)."""
    return record.name == "root" or record.name.split(".")[0] == "tarvo_connectors_tools"


class PackageLogCapture:
    """pytest's caplog, showing the package's own records only.

    Other libraries log as they please (asyncio's debug mode, under ``-X dev``,
    warns of every slow step when the machine is busy), so a test that checks
    the records, or that none was logged, looks at the package's alone. Levels,
    ``at_level``, ``clear`` and the rest are caplog's own.
    """

    def __init__(self, inner):
        self._inner = inner

    def __getattr__(self, attr):
        return getattr(self._inner, attr)

    def get_records(self, when):
        return [r for r in self._inner.get_records(when) if package_record(r)]

    @property
    def records(self):
        return [r for r in self._inner.records if package_record(r)]

    @property
    def record_tuples(self):
        return [(r.name, r.levelno, r.getMessage()) for r in self.records]

    @property
    def messages(self):
        return [r.getMessage() for r in self.records]

    @property
    def text(self):
        return "".join(self._inner.handler.format(r) + "\n" for r in self.records)


@pytest.fixture
def caplog(caplog):
    return PackageLogCapture(caplog)
