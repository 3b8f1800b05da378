"""Fuzzing of the secret matcher's patterns with secrets made of the characters its escapes write (backslashes,
"%", "x5c", "u005c" and their pieces), against texts built from the units of a run of escaped backslashes and from
pieces of the secret's own forms, repeated many times. Property: every form of the secret is masked, and a text of
many units is read in time linear in its length (a walk of the rest of the text from every unit would take minutes
here and trip the watchdog)."""

import json
import re
from urllib.parse import quote

import pytest
from hypothesis import given
from hypothesis import strategies as st

probe = pytest.importorskip("_tct_runtime_probe")

ESCAPE_PIECES = ["\\", "\\\\", "x", "5", "c", "C", "u", "U", "0", "%", "2", "x5c", "u005c", "%5c", "%25", "q", "/", "'"]
UNITS = ["\\", "\\x5c", "\\X5c", "%5C", "%255c", "%25255C", "\\u005c", "\\U0000005c", "\\\\x5c", "x5c", "5c", "c", "%"]

secrets = st.lists(st.sampled_from(ESCAPE_PIECES), min_size=1, max_size=8).map("".join)


def forms(secret):
    """The secret as it stands, in a repr, JSON-escaped and percent-encoded."""
    return [secret, repr(secret)[1:-1], json.dumps(secret)[1:-1], quote(secret, safe=""), re.sub("%[0-9A-F]{2}", lambda m: m[0].lower(), quote(secret, safe=""))]


@given(secret=secrets, unit=st.sampled_from(UNITS), cut=st.integers(min_value=0, max_value=8), repeat_form=st.booleans())
def test_fuzz_masking_escape_secrets_in_long_runs(secret, unit, cut, repeat_form):
    for form in forms(secret):
        # the form alone and after a long run: nothing of it stays
        assert form not in probe.redact("[" + form + "]", [secret])
        # a run of units, or of the form cut short (a match that starts at each repetition and fails late)
        piece = form[: max(1, len(form) - cut)] if repeat_form else unit
        text = piece * 40_000
        masked = probe.redact(text + " " + form + " ", [secret])
        assert form not in masked[-len(form) - 8 :]
