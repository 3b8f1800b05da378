"""Tests that check log records look at the package's own records only, so load cannot fail them."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.skipif(bool(os.environ.get("TCT_LOG_TESTS_ONLY")), reason="already the inner run")
@pytest.mark.skipif(bool(os.environ.get("TCT_SANITIZED")), reason="what it checks is the tests' own Python; the test run covers it")
def test_log_assertions_hold_when_every_event_loop_step_is_slow():
    # Under -X dev, asyncio logs a warning for every step slower than the
    # threshold; at 0 every step is one, as on a heavily loaded machine.
    env = dict(os.environ, TCT_LOG_TESTS_ONLY="1", TCT_SLOW_CALLBACK_DURATION="0")
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-m", "pytest", "-c", str(ROOT / "pyproject.toml"), "--rootdir", str(ROOT),
         "-p", "no:cacheprovider", "-q", "-x", str(ROOT / "tests")],
        capture_output=True, text=True, timeout=900, env=env,
    )
    assert proc.returncode == 0, proc.stdout[-5000:] + proc.stderr[-2000:]
    assert " passed" in proc.stdout.splitlines()[-1]
