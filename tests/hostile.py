"""Objects that break the protocols callers rely on, shared by the tests and the fuzzing."""

import inspect


class Hostile:
    """An object whose protocols fail (text form, comparison, truth, iteration, numbers).

    Its repr and hash work, so that Hypothesis can hold and report it.
    """

    def _fail(self, *args, **kwargs):
        raise RuntimeError("hostile object")

    __str__ = __format__ = __eq__ = __ne__ = __bool__ = __len__ = __iter__ = _fail
    __getitem__ = __contains__ = __lt__ = __index__ = __int__ = __float__ = _fail
    __hash__ = object.__hash__

    def __repr__(self):
        return "Hostile()"


class TextSubclass(str):
    def __str__(self):
        return "changed by __str__"


class MappingWithFailingItems(dict):
    def items(self):
        raise RuntimeError("items")

    def get(self, *args):
        raise RuntimeError("get")


class BigRepr:
    def __repr__(self):
        return "r" * 100_000

    __str__ = __repr__


class OddSignature(inspect.Signature):
    """A signature whose parameter mapping yields the given items, pairs or not."""

    def __init__(self, items):
        super().__init__()
        self.odd_items = items

    @property
    def parameters(self):
        odd = self.odd_items

        class Parameters(dict):
            def items(self):
                return iter(odd)

            def values(self):
                return iter(odd)

            def __iter__(self):
                return iter(odd)

        return Parameters()


class Pause:
    """An awaitable that suspends its awaiter twice (a coroutine stepped once stays suspended)."""

    def __await__(self):
        yield None
        yield None


# ---------------------------------------------------------------- methods that answer wrongly


class Raises:
    """Stands for a method result that is never returned: the method raises."""

    def __repr__(self):
        return "RAISES"


RAISES = Raises()


class Itself:
    """Stands for a method result that is the object itself (a text whose strip keeps its class)."""

    def __repr__(self):
        return "SELF"


SELF = Itself()

# What a hostile method returns: wrong types, wrong shapes, extreme integers.
WRONG_RESULTS = [
    RAISES, SELF, None, 0, 1, -1, 5, 2**63 - 1, -(2**63), 2**100, True, 1.5, "", "x", "owner/repo@main/d", b"bytes",
    ("owner",), ("a", "b", "c", "d"), (1, 2, 3), ("", "", ""), ("a", "/", "b"), [], ["a", "b"], {}, {"a": 1},
    object(), Hostile(),
]


def returning(result):
    """A method that ignores its arguments and returns `result` (raises for RAISES, itself for SELF)."""

    def method(self, *args, **kwargs):
        if result is RAISES:
            raise RuntimeError("hostile method")
        return self if result is SELF else result

    return method


# The methods a hostile subclass replaces, per builtin base.
STR_METHODS = (
    "strip", "lstrip", "rstrip", "partition", "rpartition", "split", "rsplit", "find", "rfind", "index",
    "startswith", "endswith", "lower", "upper", "replace", "encode", "splitlines", "join", "format",
    "__contains__", "__getitem__", "__iter__", "__len__", "__format__", "__str__", "__add__", "__mod__",
)
DICT_METHODS = (
    "keys", "items", "values", "get", "__getitem__", "__iter__", "__contains__", "__len__", "copy", "setdefault",
    "pop", "update", "__or__",
)
LIST_METHODS = ("__iter__", "__getitem__", "__len__", "__contains__", "index", "count", "copy", "append", "__add__")
TUPLE_METHODS = ("__iter__", "__getitem__", "__len__", "__contains__", "index", "count", "__add__")
INT_METHODS = (
    "__index__", "__int__", "__float__", "__bool__", "__lt__", "__le__", "__gt__", "__ge__", "__add__", "__radd__",
    "__sub__", "__rsub__", "__neg__", "__format__", "__str__", "__and__", "__rshift__",
)
HOSTILE_METHODS = {str: STR_METHODS, dict: DICT_METHODS, list: LIST_METHODS, tuple: TUPLE_METHODS, int: INT_METHODS}


def hostile_instance(base, value, answers):
    """`value` as an instance of a subclass of `base` whose methods answer as `answers` says
    (a mapping of method name to result)."""
    cls = type(f"Hostile{base.__name__.capitalize()}", (base,), {m: returning(r) for m, r in answers.items()})
    return cls(value)


class HostilePath:
    """An os.PathLike whose __fspath__ returns `result` (or raises)."""

    def __init__(self, result):
        self.result = result

    def __fspath__(self):
        return returning(self.result)(self)

    def __repr__(self):
        return f"HostilePath({self.result!r})"


class Index:
    """An object that is an integer only through __index__ (which may return anything or raise)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return returning(self.value)(self)

    def __repr__(self):
        return f"Index({self.value!r})"


# Class settings a subclass may set: small, zero, negative, huge, integers only
# through __index__, and objects that are no integers at all.
ODD_SETTINGS = [
    0, 1, 2, -1, -3, -100, 2**31, 2**63 - 1, -(2**63), 2**100, True, Index(-1), Index(-100), Index(0),
    Index(2**70), Index("3"), Index(RAISES), None, "3", 1.5, Hostile(),
]


def returns_five(*args, **kwargs):
    return 5


class NewReturnsText(Exception):
    def __new__(cls, *args, **kwargs):
        return "not an exception"


class NewReturnsClass(Exception):
    def __new__(cls, *args, **kwargs):
        return ValueError


# What a rebound exception name may be: callables that return no exception.
NOT_EXCEPTIONS = [returns_five, NewReturnsText, NewReturnsClass, str, dict]
