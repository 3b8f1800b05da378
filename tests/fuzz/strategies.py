"""Shared strategies and the fuzzing property.

A new fuzzed input is a strategy (built from the ones here) and a test:

    @given(value=strategies.values)
    def test_fuzz_thing(value):
        strategies.outcome(the_function, value, secrets=SECRETS)

`outcome` is the property every fuzz test checks: the call gives a result or
raises an ordinary exception (never SystemError, which means a native
function broke the interpreter's rules), and no configured secret appears in
the result's text or in the text of the exception or of any exception in its
cause and context chain. A crash ends the process and a hang trips the
watchdog in conftest.py; both fail the run.
"""

import asyncio
import base64
import inspect
import math

from hostile import BigRepr, Hostile, MappingWithFailingItems, OddSignature, TextSubclass  # noqa: F401 - shared
from hypothesis import strategies as st

# ---------------------------------------------------------------- texts

# Texts that tend to find faults: separators and escapes of the formats the
# package builds (paths, headers, cookies, format strings, JSON pointers),
# path tricks, surrogates and control characters.
TRICKY_TEXTS = [
    "", " ", ".", "..", "/", "//", "../", "/..", "a/../b", "..\\..", "/etc/passwd", "/dev/zero", "~",
    "%", "%2e%2e", "%00", "\x00", "\r\n", "\n", "\t", ";", "=", "a;b=c", ",", '"', "'", "\\",
    "{", "}", "{}", "{x}", "{{", "}}", "{0}", "{x!r}", "{x:>10}", "$ref", "#/$defs/", "#/$defs/x",
    "\ud800", "\udfff", "\u2028", "\ufeff", "é", "٣", "²", "ǅ", "İ", "ß", "𝔘𝔗ℭ", "a" * 300,
]

characters = st.characters(exclude_categories=())  # surrogates included
texts = st.one_of(st.text(characters, max_size=40), st.sampled_from(TRICKY_TEXTS))
identifiers = st.from_regex(r"[A-Za-z_][A-Za-z0-9_]{0,12}", fullmatch=True)
names = st.one_of(identifiers, texts)  # keyword and parameter names

# ---------------------------------------------------------------- values


ODD_OBJECTS = [
    Hostile(), TextSubclass("sub"), MappingWithFailingItems(a=1), BigRepr(), object(), type, len, ...,
    NotImplemented, b"bytes", bytearray(b"ba"), memoryview(b"mv"), 1j, frozenset({1}), {1, 2}, range(3),
    math.nan, math.inf, -math.inf, -0.0, 2**200, -(2**63), True,
]

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), texts, st.binary(max_size=20),
    st.sampled_from(ODD_OBJECTS),
)
json_scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), texts)

values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.tuples(inner, inner),
        st.dictionaries(texts, inner, max_size=4),
    ),
    max_leaves=12,
)
json_values = st.recursive(
    json_scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(texts, inner, max_size=4)),
    max_leaves=12,
)
# Keyword arguments as a caller or an LLM may pass them (any text as a key).
kwargs = st.dictionaries(names, values, max_size=6)

# ---------------------------------------------------------------- secrets

# Configured secrets carry this marker, so that any leak of them is found.
SECRET_MARK = "s3cr3t"
secret_texts = st.builds(
    lambda core, tail: f"{SECRET_MARK}-{core}{tail}",
    st.text(st.characters(min_codepoint=33, max_codepoint=126), min_size=4, max_size=12),
    st.sampled_from(["", "\n", "\r\n", " ", "\x00", "é", "\t"]),
)


def secret_forms(*secrets, username=None):
    """The texts whose appearance would show a secret: each secret, its forms
    inside a text's or a bytes' repr, the Basic credential of `username` with
    each of them, and the marker itself (no generated text holds it)."""
    plain = [s for s in secrets if s]
    forms = set(plain)
    for s in plain:
        forms.add(repr(s)[1:-1])
        forms.add(repr(s.encode("utf-8", "surrogatepass"))[2:-1])
        if SECRET_MARK in s:
            forms.add(SECRET_MARK)
        if username is not None:
            pair = f"{username}:{s}".encode("utf-8", "surrogatepass")
            forms.add(base64.b64encode(pair).decode())
    return forms


# ---------------------------------------------------------------- the property


def _safe_text(obj, fn=repr):
    try:
        text = fn(obj)
    except Exception:  # a hostile object passed through unchanged
        return ""
    return text if isinstance(text, str) else ""


def _exception_texts(exc):
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        yield _safe_text(exc, str)
        yield _safe_text(exc, repr)
        yield from (_safe_text(a) for a in getattr(exc, "args", ()))
        exc = exc.__cause__ or exc.__context__


def _assert_no_secret(texts, secrets):
    for text in texts:
        for form in secrets:
            assert form not in text, f"a configured secret reached a text: {text[:300]!r}"


def error_texts(result):
    """The texts of an error result (a mapping with the single key "error"), else none."""
    if isinstance(result, dict) and list(result) == ["error"]:
        return [_safe_text(result["error"], str)]
    return []


def outcome(fn, *args, secrets=(), check_result=True, **kwargs):
    """Calls fn (awaiting a coroutine it returns): the result, or the ordinary exception raised.

    `secrets` are the texts that must appear nowhere (see secret_forms).
    With check_result false only error results are searched for secrets (a
    server's answer may echo what it was sent).
    """
    try:
        result = fn(*args, **kwargs)
        if inspect.iscoroutine(result):
            result = asyncio.run(result)
    except SystemError:
        raise
    except Exception as exc:  # an ordinary exception is an accepted outcome
        _assert_no_secret(_exception_texts(exc), secrets)
        return exc
    _assert_no_secret([_safe_text(result)] if check_result else error_texts(result), secrets)
    return result
