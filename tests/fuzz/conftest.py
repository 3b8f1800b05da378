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
