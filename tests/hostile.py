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
