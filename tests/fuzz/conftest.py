# Property-based fuzzing of everything a caller or an LLM controls.
#
# Every test here runs with the "fuzz" profile: derandomized (the same examples
# on every run, so a failure reproduces), no per-example deadline (the
# sanitizer build is slow), and a bounded example count. A test file per area
# (test_fuzz_<area>.py); a new input is a strategy plus one @given test whose
# property is "a result or an ordinary exception, never a crash, a hang or a
# secret in a text".
import os

from hypothesis import HealthCheck, settings

settings.register_profile(
    "fuzz",
    derandomize=True,
    deadline=None,
    max_examples=int(os.environ.get("TCT_FUZZ_EXAMPLES", "150")),
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
    database=None,
)
settings.load_profile("fuzz")

import faulthandler

import pytest

# A fuzz test that runs this long has hung: the watchdog thread prints every
# thread's stack and ends the process (it works even while native code holds
# the interpreter, where a signal would never be handled).
HANG_SECONDS = float(os.environ.get("TCT_FUZZ_HANG_SECONDS", "300"))


@pytest.fixture(autouse=True)
def hang_watchdog():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
