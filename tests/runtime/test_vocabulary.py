"""The runtime's vocabulary (iteration, items, comparisons, look-ups, literal
arguments, async with) against the Python it stands for, through the probe."""

import asyncio
import gc
import math
import subprocess
import sys
import threading
import weakref
from collections import OrderedDict, UserDict
from types import MappingProxyType

import pytest

probe = pytest.importorskip("_tct_runtime_probe")


def twin_iterate(iterable, fn):
    seen = []
    for x in iterable:
        fn(x)
        seen.append(x)
    return seen


def twin_items(mapping, fn):
    seen = []
    for k, v in mapping.items():
        fn(k, v)
        seen.append((k, v))
    return seen


def outcome(f, *args):
    """(result, None) or (None, (type, text)) of f(*args)."""
    try:
        return f(*args), None
    except Exception as exc:
        return None, (type(exc), str(exc))


# ------------------------------------------------------------------ iterate
def raising_generator():
    yield 1
    yield 2
    raise KeyError("mid-iteration")


@pytest.mark.parametrize(
    "make",
    [
        lambda: [1, 2, 3],
        lambda: (x for x in "ab"),
        raising_generator,
        lambda: 5,  # not iterable
        lambda: iter([]),
    ],
    ids=["list", "generator", "raises-midway", "not-iterable", "empty"],
)
def test_iterate_matches_for_loop(make):
    calls, twin_calls = [], []
    ours = outcome(probe.iterate, make(), calls.append)
    theirs = outcome(twin_iterate, make(), twin_calls.append)
    assert ours == theirs
    assert calls == twin_calls  # the body ran for the items before the error


def test_iterate_error_from_body_stops_the_loop():
    seen = []

    def body(x):
        seen.append(x)
        if x == 2:
            raise ValueError("stop")

    with pytest.raises(ValueError, match="stop"):
        probe.iterate([1, 2, 3], body)
    assert seen == [1, 2]


# ------------------------------------------------------------------ items
class OwnItems(dict):
    def items(self):
        return [("replaced", 1)]


def moved_ordered_dict():
    d = OrderedDict(a=1, b=2, c=3)
    d.move_to_end("a")
    return d


class Mapping:
    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


@pytest.mark.parametrize(
    "make",
    [
        lambda: {"a": 1, 2: "b"},
        lambda: OwnItems(a=1),  # a dict subclass: its own items() is used
        lambda: UserDict(x=1),
        lambda: MappingProxyType({"a": 1, 2: "b"}),
        lambda: MappingProxyType(OwnItems(a=1)),  # the proxy asks the subclass's own items()
        lambda: MappingProxyType(UserDict(x=1)),
        moved_ordered_dict,  # its own order, not the order of insertion
        lambda: MappingProxyType(moved_ordered_dict()),
        lambda: Mapping([("k", "v"), ("k2", "v2")]),
        lambda: Mapping([("k", "v", "extra")]),  # not a pair
        lambda: Mapping([1]),
        lambda: 3,  # no items()
    ],
    ids=["dict", "dict-subclass", "userdict", "proxy", "proxy-subclass", "proxy-userdict", "ordered", "proxy-ordered", "mapping", "triple", "not-iterable-pair", "no-items"],
)
def test_items_matches_for_loop(make):
    assert outcome(probe.items, make(), lambda k, v: None) == outcome(twin_items, make(), lambda k, v: None)


@pytest.mark.parametrize(
    "change, message",
    [
        ("add", "dictionary changed size during iteration"),
        ("remove", "dictionary changed size during iteration"),
        # same size, but each visited key replaced by a new one: the loop
        # would see more entries than the dict had
        ("replace", "dictionary keys changed during iteration"),
    ],
)
def test_items_refuses_a_dict_changing_under_the_loop(change, message):
    def mutate(d):
        def fn(k, v):
            if change == "add":
                d[len(d) + 100] = 0
            elif change == "remove":
                d.pop(k)
            else:
                d.pop(k)
                d[k + "x"] = 0

        return fn

    for kind in (dict, OrderedDict):
        for view in (lambda d: d, MappingProxyType):
            d1, d2 = kind(a=1, b=2), kind(a=1, b=2)
            ours = outcome(probe.items, view(d1), mutate(d1))
            theirs = outcome(twin_items, view(d2), mutate(d2))
            assert ours == theirs
            if kind is dict:
                assert ours[1] == (RuntimeError, message)
            else:  # OrderedDict's own texts
                assert ours[1] is not None and ours[1][0] in (RuntimeError, KeyError)
            assert d1 == d2


# ------------------------------------------------------------------ comparisons
class NeverEqual:
    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return False  # not the negation of __eq__: ne() must ask __ne__

    __hash__ = object.__hash__


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


class OddEq:
    """__eq__ answers a non-bool object; its truth decides."""

    def __eq__(self, other):
        return Truthy(False)


class BadEq:
    def __eq__(self, other):
        raise ArithmeticError("no compare")


def test_eq_asks_eq_while_same_or_eq_takes_identity_first():
    never, nan = NeverEqual(), float("nan")
    assert probe.eq(never, never) is (never == never) is False
    assert probe.same_or_eq(never, never) is (never in [never]) is True
    assert probe.ne(never, never) is (never != never) is False
    assert probe.eq(nan, nan) is False and probe.same_or_eq(nan, nan) is True
    assert probe.same_or_eq(nan, float("nan")) is False
    assert probe.eq(OddEq(), 1) is False and probe.same_or_eq(OddEq(), 1) is False
    assert probe.eq(1, 1.0) and probe.ne(1, 2) and not probe.ne("a", "a")
    with pytest.raises(ArithmeticError, match="no compare"):
        probe.eq(BadEq(), 1)
    b = BadEq()
    assert probe.same_or_eq(b, b) is True  # identity: __eq__ never asked
    with pytest.raises(ArithmeticError):
        probe.same_or_eq(b, BadEq())


class OwnAdd(str):
    def __add__(self, other):
        return ("added", str(self), other)

    def __format__(self, spec):
        return "formatted"


class RightAdd:
    def __radd__(self, other):
        return ("radded", other)


@pytest.mark.parametrize(
    "a, b",
    [("ab", "cd"), (OwnAdd("ab"), "cd"), ("ab", RightAdd()), ([1], [2]), (1, 2.5), ("ab", 1), (None, "x")],
    ids=["texts", "own-add", "radd", "lists", "numbers", "text-and-int", "none"],
)
def test_add_is_the_plus_operator(a, b):
    assert outcome(probe.add, a, b) == outcome(lambda x, y: x + y, a, b)


@pytest.mark.parametrize("obj", [1, type("a" + "é" * 150, (), {})()], ids=["short", "cut-inside-a-character"])
def test_raise_format_builds_the_interpreters_message(obj):
    with pytest.raises(TypeError) as theirs:
        {**obj}
    try:
        raise KeyError("handled")
    except KeyError:
        with pytest.raises(TypeError) as ours:
            probe.not_a_mapping(obj)
    assert str(ours.value) == str(theirs.value)
    assert type(ours.value.__context__) is KeyError and ours.value.__cause__ is None


class LoggedList(list):
    def append(self, item):
        list.append(self, ("logged", item))


class Appendable:
    def __init__(self):
        self.items = []

    def append(self, item):
        self.items.append(item)


def test_append_calls_the_objects_own_append():
    plain, logged, other = [], LoggedList(), Appendable()
    for target in (plain, logged, other):
        probe.append(target, 1)
    assert plain == [1] and logged == [("logged", 1)] and other.items == [1]
    with pytest.raises(AttributeError):
        probe.append((), 1)


def test_contains_and_str_equals():
    assert probe.contains({"a": 1}, "a") and not probe.contains([1, 2], 3)
    assert probe.contains("abc", "b")
    assert probe.contains([math.nan], math.nan) is (math.nan in [math.nan]) is True
    with pytest.raises(TypeError):
        probe.contains({}, [])  # unhashable key

    class Text(str):
        def __eq__(self, other):
            raise AssertionError("never asked")

        __hash__ = str.__hash__

    assert probe.str_equals(Text("self"), "self") and not probe.str_equals(Text("self"), "cls")
    assert probe.str_equals("é\u20ac", "é\u20ac") and not probe.str_equals(b"self", "self")
    assert not probe.str_equals("\ud800", "x")  # lone surrogate: no error, not equal


# ------------------------------------------------------------------ lookup
class RaisingMapping:
    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        raise self.error


@pytest.mark.parametrize(
    "mapping, key, expected",
    [
        ({"a": 1}, "a", (True, 1)),
        ({"a": None}, "a", (True, None)),  # a present None is not a missing key
        ({"a": 1}, "b", (False, None)),
        (UserDict(a=1), "b", (False, None)),
        (RaisingMapping(KeyError("k")), "k", (False, None)),
    ],
)
def test_lookup_tells_a_missing_key_apart(mapping, key, expected):
    assert probe.lookup(mapping, key) == expected


@pytest.mark.parametrize(
    "mapping, key, error",
    [
        (RaisingMapping(ValueError("broken")), "k", ValueError),
        (RaisingMapping(IndexError("other lookup error")), "k", IndexError),
        ({}, [], TypeError),  # unhashable
    ],
)
def test_lookup_passes_other_errors_through(mapping, key, error):
    with pytest.raises(error):
        probe.lookup(mapping, key)


# ------------------------------------------------------------------ calls with literals
def test_call_with_literal_and_keyword_literal_arguments():
    marker = object()

    def f(*args, **kwargs):
        return args, kwargs

    args, kwargs = probe.call_literals(f, marker)
    assert args == ("text", 3, 2.5, True, None, marker)
    assert [type(a) for a in args[:4]] == [str, int, float, bool]
    assert args[5] is marker
    assert kwargs == {"flag": False, "n": -7, "name": "kw"}

    def strict(a, b, c, d, e, obj, *, flag, n, name):
        return (a, obj, flag, n, name)

    assert probe.call_literals(strict, 1) == ("text", 1, False, -7, "kw")

    def no_name(a, b, c, d, e, obj, *, flag, n):
        pass

    with pytest.raises(TypeError, match="unexpected keyword argument 'name'"):
        probe.call_literals(no_name, 1)


def test_call_method_and_builders():
    class C:
        def m(self, *args):
            return args

    assert probe.call_method_literals(C(), "m") == ("text", 3)
    text, lst, dct, tail = probe.builders("abc", 5)
    assert text == "<abc|5>" and lst == ["x", 1, "abc"] and dct == {"k": 5, 1: 2.0} and tail == "bc"


# ------------------------------------------------------------------ async with
async def twin_async_with(mgr, body):
    async with mgr as value:
        return await body(value)


class Recorder:
    """An asynchronous context manager that records what happens to it."""

    def __init__(self, events, suppress=False, exit_raises=None, enter_raises=None):
        self.events, self.suppress, self.exit_raises, self.enter_raises = events, suppress, exit_raises, enter_raises

    async def __aenter__(self):
        self.events.append("enter")
        await asyncio.sleep(0)
        if self.enter_raises:
            raise self.enter_raises
        return "value"

    async def __aexit__(self, typ, exc, tb):
        await asyncio.sleep(0)
        self.events.append(("exit", typ, type(exc), type(tb).__name__, type(sys.exception())))
        if self.exit_raises:
            raise self.exit_raises
        return self.suppress


def body_ok(events):
    async def body(value):
        events.append(("body", value))
        await asyncio.sleep(0)
        return value.upper()

    return body


def body_fails(events):
    async def body(value):
        events.append(("body", value))
        await asyncio.sleep(0)
        raise KeyError("from body")

    return body


def body_stops(events):
    def body(value):  # not a coroutine: StopIteration is raised inside the block itself
        events.append(("body", value))
        raise StopIteration("from body")

    return body


class ExitGives(Recorder):
    """__aenter__ / __aexit__ that are plain methods returning `value`."""

    def __init__(self, events, enter=None, exit=None):
        super().__init__(events)
        self.enter, self.exit = enter, exit

    def __aenter__(self):
        return self.enter if self.enter is not None else super().__aenter__()

    def __aexit__(self, typ, exc, tb):
        self.events.append(("exit", typ))
        return self.exit


class BadBool:
    def __bool__(self):
        raise ArithmeticError("no truth")


def run_both(make_mgr, make_body):
    """Runs the probe and the Python twin; returns both (events, outcome)."""
    results = []
    for fn in (probe.async_with, twin_async_with):
        events = []
        try:
            result = ("ok", asyncio.run(fn(make_mgr(events), make_body(events))))
        except Exception as exc:
            ctx = exc.__context__
            result = ("raised", type(exc), str(exc), type(ctx), str(ctx) if ctx else None, exc.__suppress_context__)
        results.append((events, result))
    return results


@pytest.mark.parametrize(
    "make_mgr, make_body",
    [
        (lambda ev: Recorder(ev), body_ok),
        (lambda ev: Recorder(ev), body_fails),
        (lambda ev: Recorder(ev, suppress=True), body_fails),
        (lambda ev: Recorder(ev, suppress=1), body_fails),  # any true value suppresses
        (lambda ev: Recorder(ev, exit_raises=ValueError("from exit")), body_fails),
        (lambda ev: Recorder(ev, exit_raises=ValueError("from exit")), body_ok),
        (lambda ev: Recorder(ev, enter_raises=OSError("from enter")), body_ok),
        (lambda ev: Recorder(ev), body_stops),  # __aexit__ sees the StopIteration itself
        (lambda ev: Recorder(ev, suppress=True), body_stops),
        (lambda ev: Recorder(ev, suppress=BadBool()), body_fails),  # its error has the body's as context
        (lambda ev: ExitGives(ev, enter=5), body_ok),  # not awaitable
        (lambda ev: ExitGives(ev, enter=iter([])), body_ok),
        (lambda ev: ExitGives(ev, exit=5), body_ok),
        (lambda ev: ExitGives(ev, exit=5), body_fails),
    ],
    ids=["ok", "body-fails", "suppressed", "suppressed-truthy", "exit-raises", "exit-raises-after-ok", "enter-fails",
         "body-stops", "body-stops-suppressed", "suppress-bool-fails", "enter-gives-int", "enter-gives-iterator",
         "exit-gives-int", "exit-gives-int-after-failure"],
)
def test_async_with_matches_the_statement(make_mgr, make_body):
    ours, theirs = run_both(make_mgr, make_body)
    assert ours == theirs


class OnlyEnter:
    async def __aenter__(self):
        return 1


class OnlyExit:
    async def __aexit__(self, *exc):
        return False


class SyncOnly:
    def __enter__(self):
        return 1

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("mgr", [OnlyEnter(), OnlyExit(), SyncOnly(), 42], ids=type)
def test_async_with_refuses_what_is_no_async_context_manager(mgr):
    async def body(value):
        return value

    def attempt(fn):
        try:
            asyncio.run(fn(mgr, body))
        except TypeError as exc:
            return str(exc)
        return None

    assert attempt(probe.async_with) == attempt(twin_async_with) is not None


def test_async_with_instance_attributes_are_not_special_methods():
    mgr = OnlyExit()
    mgr.__aenter__ = OnlyEnter().__aenter__  # the statement looks on the type only

    async def body(value):
        return value

    with pytest.raises(TypeError, match="asynchronous context manager protocol"):
        asyncio.run(probe.async_with(mgr, body))


class _Holder:
    pass


class _Suspend:
    """Suspends its awaiter (a coroutine stepped once stays suspended here)."""

    def __await__(self):
        yield None
        yield None


class _PausingMgr:
    def __init__(self, where):
        self.where = where

    async def __aenter__(self):
        if self.where == "aenter":
            await _Suspend()
        return self

    async def __aexit__(self, *exc):
        await _Suspend()
        return False


class _Failure(Exception):
    pass


def _cycle_through_async_with(fn, where, through):
    """h -> suspended `async with` -> (the manager, the body's result or error) -> h."""
    h = _Holder()
    mgr = _PausingMgr(where)
    if through == "manager":
        mgr.h = h  # reached through the bound __aenter__ / __aexit__

    async def body(value):
        if where == "body":
            await _Suspend()
        if through == "result":
            return {"h": h}
        held = h  # reached only through the traceback's frame  # noqa: F841
        raise _Failure(h if through == "error" else None)

    h.c = fn(mgr, body)
    h.c.send(None)  # suspended in __aenter__, the body or __aexit__; then abandoned
    ref = weakref.ref(h)
    del h, mgr, body
    return ref


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("where, through", [("aenter", "manager"), ("body", "manager"), ("aexit", "manager"),
                                            ("aexit", "result"), ("aexit", "error"), ("aexit", "traceback")])
@pytest.mark.parametrize("fn", [probe.async_with, twin_async_with], ids=["ours", "twin"])
def test_async_with_suspended_in_a_cycle_is_collected(fn, where, through):
    refs = [_cycle_through_async_with(fn, where, through) for _ in range(20)]
    gc.collect()
    assert [r for r in refs if r() is not None] == []


def test_coroutine_parameters_never_initialise_the_promise():
    async def main():
        return await probe.second_of("first", "second")

    assert asyncio.run(main()) == "second"


def test_own_attribute_and_class_lookups_follow_changes_to_the_class():
    class Base:
        pass

    class Thing(Base):
        pass

    class Slotted:
        __slots__ = ("a",)

    class Plain:
        pass

    obj = Plain()
    obj.value = 1
    assert probe.own_attribute(obj, "value") == (True, 1)
    obj.value = 2  # read afresh every time
    assert probe.own_attribute(obj, "value") == (True, 2)
    del obj.value
    with pytest.raises(AttributeError, match="'Plain' object has no attribute 'value'"):
        probe.own_attribute(obj, "value")
    obj.__dict__["value"] = 3  # a namespace made before the read
    assert probe.own_attribute(obj, "value") == (True, 3)

    # The class gains and loses the name: the cached answers follow at once.
    Plain.value = property(lambda self: "from the class")
    assert probe.own_attribute(obj, "value") == (False, "from the class")
    del Plain.value
    assert probe.own_attribute(obj, "value") == (True, 3)

    thing = Thing()
    assert not probe.class_supplies_function(thing, "go")
    Base.go = lambda self: "base"  # a change to a base reaches the subclass
    assert probe.class_supplies_function(thing, "go")
    Base.go = staticmethod(lambda: "static")
    assert not probe.class_supplies_function(thing, "go")
    del Base.go
    assert not probe.class_supplies_function(thing, "go")
    slotted = Slotted()
    slotted.a = 4
    assert probe.own_attribute(slotted, "a") == (False, 4)  # a slot is a descriptor of the class
    with pytest.raises(AttributeError, match="'Slotted' object has no attribute 'b'"):
        probe.own_attribute(slotted, "b")  # no namespace at all: the attribute error


def test_call_method_on_objects_without_a_namespace_follows_their_class():
    class Slotted:
        __slots__ = ()

        def m(self, *args):
            return ("first", args)

    obj = Slotted()
    assert probe.call_method_literals(obj, "m") == ("first", ("text", 3))
    Slotted.m = lambda self, *args: ("second", args)  # the class changed: the new method runs
    assert probe.call_method_literals(obj, "m") == ("second", ("text", 3))
    Slotted.m = staticmethod(lambda *args: ("static", args))  # no method descriptor: no self in front
    assert probe.call_method_literals(obj, "m") == ("static", ("text", 3))
    del Slotted.m
    with pytest.raises(AttributeError, match="'Slotted' object has no attribute 'm'"):
        probe.call_method_literals(obj, "m")

    class Text(str):
        __slots__ = ()

        def count(self, *args):
            return "own count"

    assert probe.call_method_literals("a text", "count") == 0  # str.count("text", 3)
    assert probe.call_method_literals(Text("a text"), "count") == "own count"
def test_recursion_guard_takes_the_interpreters_limit():
    assert [probe.list_depth(v) for v in (1, [], [[1], [[2]]])] == [0, 1, 3]
    deep = []
    for _ in range(100_000):  # beyond the interpreter's limit for C recursion
        deep = [deep]
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded while measuring a list"):
        probe.list_depth(deep)
    # the levels are given back: a shallow value still measures after the error
    assert probe.list_depth([[[]]]) == 3


def test_operators_and_set_builder_match_the_interpreter():
    from pathlib import Path

    assert probe.or_(int, None) == (int | None)
    assert probe.or_(0b01, 0b10) == 0b11
    assert probe.truediv(Path("/a"), "b") == Path("/a/b")
    assert probe.truediv(7, 2) == 3.5
    assert probe.set_from() == set()
    assert probe.set_from("abca") == {"a", "b", "c"}
    for call, args in ((probe.or_, ("a", 1)), (probe.truediv, ("a", 1)), (probe.set_from, (5,))):
        with pytest.raises(TypeError) as ours:
            call(*args)
        python = {probe.or_: lambda a, b: a | b, probe.truediv: lambda a, b: a / b, probe.set_from: set}[call]
        with pytest.raises(TypeError) as theirs:
            python(*args)
        assert str(ours.value) == str(theirs.value)


def test_set_add_and_fspath_match_the_interpreter():
    import os
    from pathlib import Path

    s = set()
    probe.set_add(s, "a")
    probe.set_add(s, "a")
    assert s == {"a"}
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        probe.set_add(s, [])
    assert probe.fspath(Path("/x/y")) == "/x/y"
    assert probe.fspath(b"raw") == b"raw"
    for bad in (5, None):
        with pytest.raises(TypeError) as ours:
            probe.fspath(bad)
        with pytest.raises(TypeError) as theirs:
            os.fspath(bad)
        assert str(ours.value) == str(theirs.value)


def test_compare_call_star_and_tuple_from_match_the_interpreter():
    class Odd:
        def __lt__(self, other):
            return "not a bool"  # the comparison's own object comes back

    assert probe.compare(Odd(), 1, 0) == "not a bool"  # Py_LT
    assert probe.compare(2, 3, 1) is True  # Py_LE
    assert probe.compare(3, 3, 3) is False  # Py_NE
    with pytest.raises(TypeError) as ours:
        probe.compare("a", 1, 4)  # Py_GT
    with pytest.raises(TypeError) as theirs:
        "a" > 1
    assert str(ours.value) == str(theirs.value)

    def f(*args, **kwargs):
        return args, kwargs

    assert probe.call_star(f, (1, 2), {"k": 3}) == ((1, 2), {"k": 3})
    assert probe.call_star(f, (), None) == ((), {})
    assert probe.tuple_from([1, 2]) == (1, 2)
    assert probe.tuple_from(iter("ab")) == ("a", "b")
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        probe.tuple_from(5)


def test_global_reads_follow_every_change_of_the_namespace():
    ns = {"x": 1, "len": "shadow"}
    name = sys.intern("x")
    assert probe.read_global(ns, name) == 1
    assert probe.read_global(ns, name) == 1  # answered again, unchanged
    ns["x"] = 2
    assert probe.read_global(ns, "x") == 2
    ns.update(x=3)
    assert probe.read_global(ns, "x") == 3
    assert probe.read_global(ns, "len") == "shadow"
    del ns["len"]
    assert probe.read_global(ns, "len") is len  # the builtin, once the global is gone
    ns.clear()
    with pytest.raises(NameError) as caught:
        probe.read_global(ns, "x")
    assert str(caught.value) == "name 'x' is not defined" and caught.value.name == "x"
    # A text made at run time, equal to the name but another object.
    ns["x"] = 4
    assert probe.read_global(ns, "".join(["x"])) == 4


def test_a_new_namespace_never_sees_an_old_ones_values():
    # Namespaces made and dropped in turn (often at the same address).
    for i in range(50):
        ns = {"value": i}
        assert probe.read_global(ns, "value") == i
        del ns
# ------------------------------------------------------------------ imports
def twin_import_attrs(module, a, b):
    namespace = {}
    exec(f"from {module} import {a}, {b}", namespace)
    return namespace[a], namespace[b]


@pytest.mark.parametrize(
    "module, a, b",
    [
        ("os.path", "join", "split"),
        ("json", "dumps", "loads"),  # a package
        ("os.path", "join", "no_such_name"),  # the second name missing
        ("no_such_module_tct", "a", "b"),
    ],
    ids=["module", "package", "missing-name", "missing-module"],
)
def test_import_attrs_matches_from_import(module, a, b):
    ours, theirs = outcome(probe.import_attrs, module, a, b), outcome(twin_import_attrs, module, a, b)
    assert ours == theirs


def test_setdefault_matches_the_dict_method():
    ours, theirs = {"a": []}, {"a": []}
    for key, default in [("a", [1]), ("b", [2]), ("b", [3]), (["unhashable"], 0)]:
        assert outcome(probe.setdefault, ours, key, default) == outcome(theirs.setdefault, key, default)
    assert ours == theirs == {"a": [], "b": [2]}
    assert probe.setdefault(ours, "b", None) is ours["b"]  # the value held, not a copy


def _namespace():
    """x last (popitem takes it); _box carries values into exec'd code without touching the namespace."""
    ns = {"_box": []}
    exec("def _rebind():\n    global x\n    x = _box[-1]", ns)
    ns["x"] = ["old"]
    return ns


def _exec(code):
    def change(ns, v):
        ns["_box"].append(v)
        exec(code, ns)

    return change


@pytest.mark.parametrize(
    "change",
    [
        lambda ns, v: ns.__setitem__("x", v),
        _exec("x = _box[-1]"),
        _exec("_rebind()"),
        lambda ns, v: ns.update(x=v),
        lambda ns, v: ns.__ior__({"x": v}),
        lambda ns, v: (ns.pop("x"), ns.setdefault("x", v)),
        lambda ns, v: (ns.popitem(), ns.__setitem__("x", v)),
        lambda ns, v: ns.__init__(x=v),
        lambda ns, v: (ns.clear(), ns.__setitem__("x", v)),
        lambda ns, v: (ns.__delitem__("x"), ns.__setitem__("x", v)),
    ],
    ids=["setitem", "exec", "exec-global", "update", "ior", "pop-setdefault", "popitem", "init", "clear", "del"],
)
@pytest.mark.parametrize("name", [sys.intern("x"), "".join(["x"]), type("S", (str,), {})("x")],
                         ids=["interned", "made", "str-subclass"])
def test_global_reads_see_each_way_of_changing_the_namespace(change, name):
    ns = _namespace()
    for step in range(3):
        assert probe.read_global(ns, name) is probe.read_global(ns, "x") is ns["x"]
        value = [step]  # a new object each time; the one it replaces is freed
        change(ns, value)
        assert probe.read_global(ns, name) is ns["x"] == value
        assert probe.read_global(ns, "x") is ns["x"]


class _Key:
    """A key hashed as "x" whose comparison, once armed, rebinds x."""

    armed = False

    def __init__(self, ns, value):
        self.ns, self.value = ns, value

    def __hash__(self):
        return hash("x")

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.ns["x"] = self.value
        return False


def _python_reader(ns):
    exec("def _read_x():\n    return x", ns)
    return ns.pop("_read_x")


@pytest.mark.parametrize("make_reader", [lambda ns: lambda: probe.read_global(ns, "x"), _python_reader],
                         ids=["ours", "python"])
def test_a_global_rebound_during_its_own_look_up_is_read_as_rebound(make_reader):
    """A key of another type in the namespace compares in Python on each look-up of the name."""
    ns = {}
    key = _Key(ns, ["rebound"])
    ns[key] = None  # first in the probe sequence of "x"
    ns["x"] = ["old"]
    read = make_reader(ns)
    assert read() == ["old"] and read() == ["old"]
    key.armed = True
    assert read() is ns["x"] == ["rebound"] and not key.armed
    ns["x"] = ["new"]
    assert read() is ns["x"] == ["new"]
    key.armed = True
    assert read() == ["rebound"] and not key.armed


def test_global_reads_hold_no_references_and_survive_many_namespaces():
    value, name = object(), sys.intern("tct_probe_name_" + str(id(object())))
    ns = {name: value}
    probe.read_global(ns, name)
    before = sys.getrefcount(value), sys.getrefcount(name), sys.getrefcount(ns)
    for _ in range(2000):
        assert probe.read_global(ns, name) is value
    assert (sys.getrefcount(value), sys.getrefcount(name), sys.getrefcount(ns)) == before
    # Far more namespaces than the reads remember, each read in turn and again after a change.
    spaces = [{"k": [i], "m": i} for i in range(2000)]
    for rounds in range(2):
        for i, ns in enumerate(spaces):
            assert probe.read_global(ns, "k") == [i] and probe.read_global(ns, "m") == i
    for i, ns in enumerate(spaces):
        ns["k"] = [-i]
    assert all(probe.read_global(ns, "k") == [-i] for i, ns in enumerate(spaces))


def test_global_reads_follow_a_namespace_another_thread_changes():
    ns = {"x": [0]}
    stop = threading.Event()

    def writer():
        i = 0
        while not stop.is_set():
            i += 1
            ns["x"] = [i]  # the previous value is freed
            if i % 50 == 0:
                del ns["x"]
                ns["x"] = [i]

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    thread = threading.Thread(target=writer)
    thread.start()
    try:
        reads = 0
        while reads < 50_000:
            try:
                seen = probe.read_global(ns, "x")
            except NameError:
                continue
            assert type(seen) is list and type(seen[0]) is int
            reads += 1
        stop.set()
        thread.join()
        assert probe.read_global(ns, "x") is ns["x"]
    finally:
        stop.set()
        sys.setswitchinterval(old)


_WATCHERS_SCRIPT = r"""
import _tct_runtime_probe as probe
read = probe.read_global

def follows(ns):
    for i in range(20):
        ns["x"] = [i]
        assert read(ns, "x") == [i] and read(ns, "x") is ns["x"]
    del ns["x"]
    assert read(ns, "len") is len

# Every watcher slot taken before the first read: reads are looked up each time.
taken = probe.take_dict_watchers()
assert taken, "no slot was free"
follows({"x": 0})
probe.release_dict_watchers(taken)
follows({"x": 0})
# Another's watcher on the same namespace, before and after the reads' own.
theirs = probe.take_dict_watchers()
probe.release_dict_watchers(theirs[1:])
ns = {"x": 0}
probe.watch_dict(theirs[0], ns)
follows(ns)
seen = probe.dict_events()
assert seen >= 20, seen
probe.release_dict_watchers(theirs[:1])
follows(ns)
print("ok")
"""


def test_global_reads_without_a_free_dict_watcher_and_beside_another_ones():
    # A fresh interpreter: the reads ask for their watcher on first use.
    done = subprocess.run([sys.executable, "-X", "dev", "-c", _WATCHERS_SCRIPT], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout.strip(), done.stderr) == (0, "ok", "")


def test_integer_text_and_comparison_helpers():
    class Index:
        def __index__(self):
            return 7

    class Loud(str):
        def __add__(self, other):
            return "their own +"

    assert [probe.as_integer(v) for v in (0, -1, 2**62, True, Index())] == [0, -1, 2**62, 1, 7]
    with pytest.raises(TypeError):
        probe.as_integer("3")
    with pytest.raises(OverflowError):
        probe.as_integer(2**64)
    assert probe.concat("ab", "c") == "abc" and probe.concat(Loud("a"), "b") == "ab"
    with pytest.raises(TypeError):
        probe.concat("a", 1)
    assert [probe.text_is(v, "..") for v in ("..", ".", "", Loud(".."), b"..", None)] == [
        True, False, False, True, False, False]
    assert probe.text_is("", "")
