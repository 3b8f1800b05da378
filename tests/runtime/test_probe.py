"""The runtime exercised directly through a test-only module with its own copy of it."""

import asyncio
import errno
import inspect
import json
import os
import string
import subprocess
import sys
import threading
import typing
from urllib.parse import quote, quote_plus, urlencode

import pytest

probe = pytest.importorskip("_tct_runtime_probe")


# Python twins of the probe's functions: same names, same parameters.
def every(a, b: int, /, c, d: str = "x", *args, e, f: int = 1, **kwargs) -> typing.Any:
    return (a, b, c, d, args, e, f, kwargs)


def plain(a, b=1, *, c):
    return (a, b, c)


def posonly_kw(a, /, **kwargs):
    return (a, kwargs)


def many(a, b, c, d):
    return (a, b, c, d)


def kwonly_many(*, x, y, z):
    return (x, y, z)


def seven(a, b, c, d, e, f, g):
    return (a, b, c, d, e, f, g)


CALLS = [
    ("every", (1, 2, 3), {"e": 4}),
    ("every", (1, 2, 3, "d", 5, 6), {"e": 4, "f": 7, "z": 8}),
    ("every", (1, 2), {"c": 3, "d": "y", "e": 4}),
    ("every", (1, 2, 3), {"a": 9, "e": 4}),  # posonly name goes to **kwargs
    ("every", (1,), {"e": 4}),
    ("every", (1, 2, 3), {}),
    ("every", (1, 2), {"c": 3, "e": 4, "c2": 1}),
    ("every", (1, 2, 3), {"c": 3, "e": 4}),
    ("plain", (), {}),
    ("plain", (1,), {}),
    ("plain", (1, 2, 3), {}),
    ("plain", (1, 2, 3), {"c": 4}),
    ("plain", (1,), {"c": 2, "d": 3}),
    ("plain", (1,), {"c": 2, "cc": 3}),
    ("plain", (1,), {"c": 2, "b": 5}),
    ("plain", (1, 2), {"a": 1, "c": 3}),
    ("posonly_kw", (), {"a": 1}),
    ("posonly_kw", (1,), {"a": 2}),
    ("many", (), {}),
    ("many", (1,), {}),
    ("many", (1, 2), {}),
    ("many", (1, 2, 3, 4, 5), {}),
    ("many", (1, 2, 3, 4), {"b": 2}),
    ("kwonly_many", (), {}),
    ("kwonly_many", (), {"x": 1}),
    ("kwonly_many", (1,), {"x": 1}),
    ("kwonly_many", (1,), {"x": 1, "y": 2, "z": 3}),
    ("seven", tuple(range(7)), {}),
    ("seven", tuple(range(5)), {"f": 5, "g": 6}),
    ("seven", tuple(range(6)), {}),
]


@pytest.mark.parametrize("fname, args, kwargs", CALLS)
def test_binding_matches_the_interpreter(fname, args, kwargs):
    ours, theirs = getattr(probe, fname), globals()[fname]
    try:
        expected = theirs(*args, **kwargs)
    except TypeError as exc:
        with pytest.raises(TypeError) as ei:
            ours(*args, **kwargs)
        assert str(ei.value) == str(exc)
    else:
        got = ours(*args, **kwargs)
        assert got == expected


def test_signature_annotations_and_defaults():
    assert str(inspect.signature(probe.every)) == str(inspect.signature(every))
    assert str(inspect.signature(probe.plain)) == str(inspect.signature(plain))
    assert probe.every.__annotations__ == every.__annotations__
    assert typing.get_type_hints(probe.every) == typing.get_type_hints(every)
    assert probe.every.__defaults__ == every.__defaults__
    assert probe.every.__kwdefaults__ == every.__kwdefaults__
    assert probe.plain.__kwdefaults__ is None
    assert probe.every.__doc__ == "Every kind of parameter."
    assert probe.every.__module__ == "_tct_runtime_probe"
    assert not inspect.iscoroutinefunction(probe.every)
    assert inspect.iscoroutinefunction(probe.await_it)


def test_coroutines_await_python_awaitables_tasks_and_threads():
    async def value(v):
        await asyncio.sleep(0)
        return v

    caller = threading.get_ident()

    async def main():
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(fut.set_result, "future")
        return (
            await probe.await_it(value(1)),
            await probe.await_it(fut),
            await probe.nested(value(21)),
            await probe.in_thread(threading.get_ident),
        )

    a, b, c, worker = asyncio.run(main())
    assert (a, b, c) == (1, "future", 42)
    assert worker != caller


def test_clean_up_awaited_after_failure_and_cancellation():
    events = []

    async def cleanup():
        await asyncio.sleep(0)
        events.append("cleaned")

    async def failing():
        await asyncio.sleep(0)
        raise KeyError("x")

    with pytest.raises(KeyError):
        asyncio.run(probe.with_cleanup(failing(), cleanup))
    assert events == ["cleaned"]

    async def cancelled():
        task = asyncio.create_task(probe.with_cleanup(asyncio.sleep(10), cleanup))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())
    assert events == ["cleaned", "cleaned"]


def fails():
    raise KeyError("inner")


@pytest.mark.parametrize(
    "mode, cause, context, suppress",
    [
        ("from", KeyError, KeyError, True),
        ("from_none", None, KeyError, True),
        ("from_object", KeyError, KeyError, True),
        ("from_none_object", None, KeyError, True),
        ("context", None, KeyError, False),
        # a C++ handler is not an `except` block: without a helper, no context
        ("plain", None, None, False),
    ],
)
def test_raising_helpers_chain_like_raise_statements(mode, cause, context, suppress):
    with pytest.raises(ValueError, match="^wrapped$") as ei:
        probe.wrap(fails, mode)
    exc = ei.value
    assert type(exc.__cause__) is cause if cause else exc.__cause__ is None
    assert isinstance(exc.__context__, context) if context else exc.__context__ is None
    assert exc.__suppress_context__ is suppress


class NewReturnsInt(Exception):
    def __new__(cls, *args):
        return 5


class NewReturnsOther(Exception):
    def __new__(cls, *args):
        return KeyError  # a class, not an instance


def returns_int(*args):
    return 5


RAISING_MODES = [
    "from", "from_text", "from_object", "from_none", "from_none_text", "from_none_object", "context",
    "raise", "message", "format", "formatted", "object", "new",
]


@pytest.mark.parametrize("cls", [returns_int, NewReturnsInt, NewReturnsOther, str])
@pytest.mark.parametrize("mode", RAISING_MODES)
def test_raising_helpers_refuse_what_is_no_exception_as_raise_does(cls, mode):
    # As `except KeyError as e: raise cls("wrapped") from e`: what the call
    # returned is no exception, so the raise statement's TypeError comes out,
    # with the handled exception as its context and no cause.
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$") as ei:
        probe.wrap_with(fails, cls, mode)
    exc = ei.value
    assert isinstance(exc.__context__, KeyError) and exc.__cause__ is None
    assert not exc.__suppress_context__
    try:
        raise exc
    except TypeError as again:  # the interpreter can raise and format it again
        assert "KeyError" in "".join(__import__("traceback").format_exception(again))


@pytest.mark.parametrize("mode", RAISING_MODES)
def test_raising_helpers_with_a_real_class_chain_as_before(mode):
    if mode == "new":
        assert isinstance(probe.wrap_with(fails, ValueError, mode), ValueError)
        return
    with pytest.raises(ValueError, match="^wrapped$") as ei:
        probe.wrap_with(fails, ValueError, mode)
    exc = ei.value
    assert isinstance(exc.__context__, KeyError)
    assert isinstance(exc.__cause__, KeyError) if mode.startswith("from") and "none" not in mode else exc.__cause__ is None


def context_chain(tail, loop):
    """Exceptions 0..tail+loop-1, each the context of the one before; the
    last one's context is exception `tail`, closing a cycle of `loop`."""
    chain = [LookupError(i) for i in range(tail + loop)]
    for i, exc in enumerate(chain):
        exc.__context__ = chain[i + 1] if i + 1 < len(chain) else chain[tail]
    return chain


def context_links(chain, target):
    everything = [*chain, target]
    def index(exc):
        return None if exc is None else next(i for i, e in enumerate(everything) if e is exc)
    return [(index(e.__context__), index(e.__cause__), e.__suppress_context__) for e in everything]


def raised_by_statement(chain, target, mode):
    try:
        try:
            raise chain[0]
        except LookupError as e:
            if mode == "from_object":
                raise target from e
            raise target
    except BaseException as e:
        assert e is target


def raised_by_helper(chain, target, mode):
    def fail():
        raise chain[0]

    try:
        probe.wrap_with(fail, lambda _message: target, mode)
    except BaseException as e:
        assert e is target


@pytest.mark.parametrize("mode", ["object", "from_object"])
@pytest.mark.parametrize("tail, loop", [(t, n) for t in range(4) for n in range(1, 6)])
def test_raising_inside_a_context_cycle_ends_and_chains_as_raise_does(tail, loop, mode):
    # The handled exception's context chain already runs in a cycle; the new
    # exception is a fresh one or any exception of the chain. The helper
    # must end (a walk without a cycle guard never did, holding the GIL) and
    # leave every link as the `raise` statement leaves it.
    import faulthandler

    faulthandler.dump_traceback_later(60, exit=True)
    try:
        for where in [None, *range(tail + loop)]:
            results = []
            for raising in (raised_by_statement, raised_by_helper):
                chain = context_chain(tail, loop)
                target = ValueError("wrapped") if where is None else chain[where]
                raising(chain, target, mode)
                results.append(context_links(chain, target))
            assert results[1] == results[0], where
    finally:
        faulthandler.cancel_dump_traceback_later()


def test_a_class_called_by_raise_from_sees_the_cause_as_handled():
    seen = []

    class Recording(Exception):
        def __init__(self, *args):
            import sys

            seen.append(sys.exception())
            super().__init__(*args)

    with pytest.raises(Recording):
        probe.wrap_with(fails, Recording, "from")
    assert isinstance(seen[0], KeyError)


def test_exact_str_operations_ignore_a_subclass_and_refuse_other_objects():
    class Odd(str):
        def partition(self, sep):
            return ("owner",)

        def strip(self, *args):
            return 5

        def endswith(self, *args):
            return True

    assert probe.str_partition(Odd(" a/b "), "/") == (" a", "/", "b ", True)
    assert probe.str_partition(Odd("ab"), "/") == ("ab", "", "", False)
    assert all(type(p) is str for p in probe.str_partition(Odd("a/b"), "/")[:3])
    assert probe.str_strip(Odd("  x ")) == "x" and probe.str_strip(Odd("/x//"), "/") == "x"
    assert probe.str_endswith(Odd("ab"), ".git") is False
    for fn, args in [(probe.str_partition, ("/",)), (probe.str_strip, ()), (probe.str_endswith, ("x",))]:
        with pytest.raises(TypeError, match="descriptor .* for 'str' objects doesn't apply to a 'int' object"):
            fn(5, *args)
    with pytest.raises(TypeError):
        probe.str_partition("a", 5)


def test_split_and_bytes_views_read_the_object_itself():
    class Odd(str):
        def split(self, *args):
            return 5

    parts = probe.str_split(Odd("a/./b/"), "/")
    assert parts == ["a", ".", "b", ""] and all(type(p) is str for p in parts)
    assert type(probe.str_split(Odd("ab"), "/")[0]) is str
    with pytest.raises(TypeError, match="must be str, not int"):
        probe.str_split(5, "/")
    for value in [b"ab", bytearray(b"ab"), memoryview(b"xaby")[1:3]]:
        assert probe.bytes_view(value) == (True, b"ab")
    with pytest.raises(TypeError, match="a bytes-like object is required, not 'str'"):
        probe.bytes_view("ab")


def test_handling_scope_gives_python_code_the_context():
    with pytest.raises(KeyError) as ei:
        probe.wrap(fails, "handling")
    assert isinstance(ei.value.__context__, KeyError) and ei.value.__context__ is not ei.value


def test_class_builder_makes_enums_models_and_fresh_classes():
    assert probe.Mode.LAX == "lax" and probe.Mode("strict") is probe.Mode.STRICT
    assert [m.value for m in probe.Mode] == ["lax", "strict"]

    p = probe.Point(x="3")
    assert (p.x, p.y, p.norm1()) == (3, 1, 4)
    assert list(probe.Point.model_fields) == ["x", "y"]
    assert probe.Point.model_fields["y"].description == "ordinate"
    assert probe.Point.__doc__ == "A point."
    assert probe.Point.__private_attributes__ == {}  # the method did not become a private attribute

    a, b = probe.make_class(1), probe.make_class(2)
    assert a is not b
    assert a.__qualname__ == "make_class.<locals>.Made" and a.__module__ == "_tct_runtime_probe"
    assert (a().get(), b().get()) == (1, 2)
    assert a.get.__qualname__ == "make_class.<locals>.Made.get"


def test_handling_scope_leaves_the_exception_state_as_it_was():
    import sys

    def again():
        raise KeyError("again")

    # A generator that handles nothing itself, first run while its caller
    # handles an exception: the scope must give the generator back its own
    # empty entry, so once resumed elsewhere it sees no exception.
    def gen():
        with pytest.raises(KeyError):
            probe.wrap(again, "handling")
        yield
        yield sys.exception()

    try:
        raise OSError("outer")
    except OSError:
        g = gen()
        next(g)
    assert next(g) is None


def test_exception_classes_dataclasses_and_plain_awaitables():
    err = probe.Failure("bad", reports={"a": 1})
    assert isinstance(err, Exception) and str(err) == "bad" and err.args == ("bad",)
    assert err.reports == {"a": 1} and probe.Failure("x").reports == {}
    with pytest.raises(probe.Failure, match="^bad$"):
        raise err

    import dataclasses

    f = probe.Frozen(1)
    assert (f.a, f.b) == (1, "x") and f == probe.Frozen(a=1, b="x")
    with pytest.raises(dataclasses.FrozenInstanceError):
        f.a = 2
    assert [fl.name for fl in dataclasses.fields(probe.Frozen)] == ["a", "b"]

    async def value():
        await asyncio.sleep(0)
        return "later"

    later = probe.Later(value())
    assert not asyncio.iscoroutine(later) and inspect.isawaitable(later)
    assert asyncio.run(_await(later)) == "later"


async def _await(aw):
    return await aw


@pytest.mark.parametrize(
    "text, secrets, expected",
    [
        ("token abc in abc", ["abc"], "token *** in ***"),
        # quoted with escapes, as a repr of the text or of its bytes shows it
        ("Illegal header value b'Bearer tok\\n'", ["tok\n"], "Illegal header value b'Bearer ***'"),
        ("value 'p\\xe9'", ["pé"], "value '***'"),
        ("value b'p\\xc3\\xa9'", ["pé"], "value b'***'"),
        # the longer secret first, so that no piece of it stays
        ("abcdef", ["abc", "abcdef"], "***"),
        # nothing to hide: empty or missing secrets, or secrets that are not text
        ("abc", ["", None, 5, b"abc"], "abc"),
        ("\ud800x", ["\ud800"], "***x"),
    ],
)
def test_redact_hides_each_secret_as_it_stands_and_as_quoted(text, secrets, expected):
    assert probe.redact(text, secrets) == expected


class ReprLess(str):
    def __repr__(self):
        return ""


# Secrets with characters that a repr escapes, and every way an error text
# quotes them: alone, inside a longer text that the repr quotes the other way,
# as one of several exception arguments, inside containers, as bytes.
ESCAPED_SECRETS = [
    "CORE\tx",
    "CORE'q",
    'CORE"q',
    "CORE\\b",
    "CORE\u200bz",
    "CORE\x00'\"",
    "CORE'\\",
    "CORE/x+y==",
    "CORE<&>\U0001f600é",
    "CORE a b",
    "CORE%2F",
    "CORE\\<x",
    "CORE\\\\y",
    "\\CORE",
    "CORE\\n",
]
QUOTINGS = [
    lambda s: s,
    repr,
    ascii,
    lambda s: repr("it's " + s),
    lambda s: repr('say "' + s),
    lambda s: ascii("it's " + s),
    lambda s: str(RuntimeError("failed", s)),
    lambda s: str(RuntimeError((s,))),
    lambda s: str({"token": [s, "it's"]}),
    lambda s: repr(s.encode()),
    lambda s: repr(b"it's " + s.encode()),
    # as a peer echoes it: JSON-escaped by any encoder's rules, percent-encoded in either case
    lambda s: json.dumps({"message": "invalid: " + s}),
    lambda s: json.dumps(s, ensure_ascii=False),
    lambda s: json.dumps(s).replace("/", "\\/"),
    lambda s: "".join(f"\\u{ord(c):04X}" if ord(c) < 0x10000 else json.dumps(c)[1:-1] for c in s),
    lambda s: json.dumps(s).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"),
    lambda s: "Bearer%20" + quote(s, safe=""),
    lambda s: quote(s, safe="").lower(),
    lambda s: quote(s, safe=string.punctuation),
    # escaped twice: a JSON body inside a repr
    lambda s: repr(json.dumps(s).replace("/", "\\/")),
    lambda s: str(RuntimeError(json.dumps({"m": s}))),
    # a query string: form encoding (a space as "+"), and a URL carried, encoded again, in another one's query
    quote_plus,
    lambda s: urlencode({"key": s}),
    lambda s: "next=" + quote("/login?" + urlencode({"key": s}), safe=""),
    lambda s: quote(quote(s, safe=""), safe="").lower(),
    lambda s: json.dumps(json.dumps(s).replace("<", "\\u003c")),
]


@pytest.mark.parametrize("secret", ESCAPED_SECRETS)
@pytest.mark.parametrize("quoting", QUOTINGS)
def test_redact_hides_a_secret_in_both_quote_styles(secret, quoting):
    shown = quoting(secret)
    assert "CORE" not in probe.redact(shown, [secret])


# A secret that ends with "%" (or "%25"): its percent-encoded forms are
# masked whole, none leaving its last "25" after the mask.
@pytest.mark.parametrize("secret", ["hunter2%", "pw%25", "a%%", "%"])
@pytest.mark.parametrize("encode", [lambda s: quote(s, safe=""), lambda s: quote(quote(s, safe=""), safe="").lower()])
def test_redact_hides_the_whole_encoded_form_of_a_secret_ending_with_percent(secret, encode):
    assert probe.redact("<" + encode(secret) + ">", [secret]) == "<***>"


# Long runs of what starts an escape, as a peer may send them in an error body
# (a deeply escaped path, padding): each is read once, not once from every
# position of the run (a run of 64 KiB backslashes once took 16 s per secret).
LONG_RUNS = '["\\\\" * 300_000, "\\\\x5c" * 100_000, "%255C" * 100_000, "\\\\" * 300_000 + "x", "%" * 300_000]'
RUN_SECRETS = [["CORE-1"], ["\\CORE"], ["CORE\\"], ["CORE\\\\y\\"]]


@pytest.mark.parametrize("secrets", RUN_SECRETS)
def test_redact_reads_long_runs_of_escapes_without_hanging(secrets):
    program = f"""
import _tct_runtime_probe as probe
for text in {LONG_RUNS}:
    assert "CORE" not in probe.redact(text + {secrets[0]!r}, {secrets!r})
"""
    # the masking takes milliseconds; the bound only catches a hang
    subprocess.run([sys.executable, "-c", program], check=True, timeout=30)


# A text of many escaped backslashes (an escaped path, padding) and a secret
# that begins with a backslash, or with what ends such an escape ("c\\"): a
# match may start at each unit of the run, and none may walk the rest of it
# (at 64 KiB of units one secret took 24 s, every unit walking all that
# followed). 200,000 units: a walk of the rest from each would take hours.
ESCAPED_BACKSLASHES = ["\\x5c", "%5C", "\\u005c", "\\\\x5c", "%255c", "\\U0000005C", "\\x5c%5c"]
BACKSLASH_SECRETS = ["\\pw-Secret1", "c\\pw-Secret1", "C\\pw", "5c\\pw", "%5c\\pw", "\\x5c\\pw", "\\%5c\\pw"]


@pytest.mark.parametrize("secret", BACKSLASH_SECRETS)
def test_redact_reads_a_run_of_escaped_backslashes_once(secret):
    program = f"""
import _tct_runtime_probe as probe
for unit in {ESCAPED_BACKSLASHES!r}:
    text = "<" + unit * 200_000 + ">"
    assert probe.redact(text, [{secret!r}]) == text
    # after such a run the secret is still found, each backslash written as the unit
    form = {secret!r}.replace("\\\\", unit)
    assert probe.redact(text + " " + form + "!", [{secret!r}]) == text + " ***!", unit
"""
    subprocess.run([sys.executable, "-c", program], check=True, timeout=120)


# Secrets of many runs of backslashes, each followed by what spells a unit of
# a run itself ("%5c", "x5c", "u005c"), against their forms cut short and
# repeated: a run's ways of splitting its units from what follows used to
# multiply by one another's at each start (64 KiB took 0.4 s for 8 runs and
# grew eightfold with every 2 more; at 16 runs it would take days).
MANY_RUN_SECRETS = ["\\%5c" * 16, "\\x5c" * 24, "\\u005c" * 16, "a\\\\x5c" * 16, "\\%5c\\x5c\\u005c\\%25" * 4, "%\\%25" * 16]


@pytest.mark.parametrize("secret", MANY_RUN_SECRETS)
def test_redact_reads_secrets_of_many_runs_in_linear_time(secret):
    program = f"""
import json
from urllib.parse import quote
import _tct_runtime_probe as probe
secret = {secret!r}
forms = [secret, repr(secret)[1:-1], json.dumps(secret)[1:-1], quote(secret, safe=""), quote(secret, safe="").lower(),
         quote(json.dumps(secret)[1:-1], safe=""), secret.replace("\\\\", "%5c"), secret.replace("\\\\", "\\\\x5c")]
for form in forms:
    assert probe.redact("<" + form + ">", [secret]) == "<***>", form
    for cut in (1, 2, 5):
        text = form[:-cut] * (65536 // len(form))
        assert probe.redact(text + "|" + form, [secret]).endswith("|***"), (form, cut)
"""
    # the masking takes a second or so in all; the bound only catches a hang
    subprocess.run([sys.executable, "-c", program], check=True, timeout=300)


def test_redact_reads_a_text_subclass_by_its_characters():
    # its own repr is never asked (an empty one once raised IndexError)
    assert probe.redact("a 'CORE\\t' b", [ReprLess("CORE\t")]) == "a '***' b"


@pytest.mark.parametrize("text", ["", "plain-Text_0.9~", "a b/c?d=e&f#g", "100%", "é/ü 漢", "\x00\x7f", "+,;:@!$"])
@pytest.mark.parametrize("safe", ["", "/", "/?="])
def test_percent_encoding_matches_quote(text, safe):
    from urllib.parse import quote

    assert probe.percent_encode(text, safe) == quote(text, safe=safe)


def test_nested_task_awaiting_a_worker_job():
    async def main():
        return await asyncio.wait_for(probe.nested_in_thread(threading.get_ident), 5)

    assert asyncio.run(main()) != threading.get_ident()


def test_nested_tasks_keep_their_parameters_alive():
    import sys

    async def ready(x):
        return x

    async def main():
        value = "v" + str(len(sys.argv))
        before = sys.getrefcount(value)
        for _ in range(100):
            assert await probe.one_ref(value) is value
            assert await probe.two_refs(ready(1), value) is value
            assert await probe.visible_refs(ready(1), value) is value
        return sys.getrefcount(value) - before

    assert asyncio.run(main()) == 0


def test_a_parameter_that_visits_its_references_shows_them_to_the_collector():
    import gc
    import weakref

    from hostile import Pause

    class Holder:
        pass

    def abandoned():
        h = Holder()
        h.c = probe.visible_refs(Pause(), h)  # h lives in the nested frame's parameter only
        h.c.send(None)
        return weakref.ref(h)

    refs = [abandoned() for _ in range(20)]
    gc.collect()
    assert [r for r in refs if r() is not None] == []


def test_type_checks_and_utf8_bytes_read_the_object_itself():
    class Int(int):
        pass

    class Float(float):
        pass

    cases = [(1, (True, False, False)), (True, (False, False, False)), (Int(1), (False, False, False)),
             (1.5, (False, True, False)), (Float(1.5), (False, False, False)), (ValueError("x"), (False, False, True)),
             (ValueError, (False, False, False)), ("1", (False, False, False))]
    for value, expected in cases:
        assert probe.type_checks(value) == expected, value

    class Odd(str):
        def encode(self, *args):
            return b"odd"

    for text in ["a\u00e9\u6f22\U0001F600", "\ud800x", Odd("ab")]:
        assert probe.utf8_bytes(text) == str.encode(text, "utf-8", "surrogatepass")
    with pytest.raises(TypeError, match="descriptor 'encode' for 'str' objects doesn't apply to a 'bytes' object"):
        probe.utf8_bytes(b"ab")


def test_traceback_helpers_read_and_set_the_exceptions_own():
    try:
        fails()
    except KeyError as e:
        raised = e
    copy = ValueError("copy")
    assert probe.copy_traceback(raised, copy) is raised.__traceback__ is copy.__traceback__
    assert probe.copy_traceback(ValueError("fresh"), copy) is None and copy.__traceback__ is None


@pytest.mark.parametrize("pending", [None, ValueError("pending")])
@pytest.mark.parametrize("outcome", ["returns", "raises", "supersedes"])
def test_an_error_set_aside_comes_back_or_is_superseded(pending, outcome):
    seen = []

    def fn(clear):
        seen.append(clear)
        if outcome != "returns":
            raise KeyError("clean-up")

    if outcome == "supersedes":
        with pytest.raises(KeyError) as info:
            probe.set_aside(pending, fn, True)
        assert info.value.__context__ is pending
    elif pending is None:
        assert probe.set_aside(pending, fn, False) is None
    else:
        with pytest.raises(ValueError) as info:
            probe.set_aside(pending, fn, False)
        assert info.value is pending and info.value.__context__ is None
    assert seen == [True]


@pytest.mark.parametrize(
    "err,filename,kind",
    [(errno.ENOENT, "gone.txt", FileNotFoundError), (errno.EACCES, b"locked", PermissionError), (errno.EIO, None, OSError)],
)
def test_an_os_error_is_raised_as_the_os_module_raises_it(err, filename, kind):
    with pytest.raises(kind) as info:
        probe.raise_os_error(err, filename)
    expected = OSError(err, os.strerror(err), *([filename] if filename is not None else []))
    assert type(info.value) is type(expected)
    assert (info.value.errno, info.value.strerror, info.value.filename) == (err, os.strerror(err), filename)
