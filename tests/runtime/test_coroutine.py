"""The coroutine bridge, driven through BaseTool.arun (a coroutine written in C++)."""

import asyncio
import collections.abc
import gc
import sys
import warnings
import weakref

import pytest

from tarvo_connectors_tools.predefined import FunctionTool
from tarvo_connectors_tools.tools.base import BaseTool


class Slow(BaseTool):
    """Awaits a Python coroutine that suspends several times."""

    name = "slow"

    async def _arun(self, *, steps=3, value=None, fail=None):
        for _ in range(steps):
            await asyncio.sleep(0)
        if fail is not None:
            raise fail
        return value


def test_protocol_and_recognition():
    coro = Slow().arun(steps=0, value=(1, 2))
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert coro.__name__ == "arun" and coro.__qualname__ == "BaseTool.arun"
    assert "BaseTool.arun" in repr(coro)
    with pytest.raises(StopIteration) as ei:
        coro.send(None)
    assert ei.value.value == (1, 2)  # a tuple survives StopIteration
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def _returned(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop
    raise AssertionError("the coroutine did not return")


async def _native_result(value):
    return value


def test_the_stop_iteration_of_a_return_is_the_interpreters():
    # As an `async def` returns: StopIteration() for None, else (value,).
    for value in (None, 0, "x", (1, 2), ()):
        ours, theirs = _returned(Slow().arun(steps=0, value=value)), _returned(_native_result(value))
        assert (type(ours), ours.args, ours.value) == (type(theirs), theirs.args, theirs.value)
        assert ours.__context__ is ours.__cause__ is None and not ours.__suppress_context__
        assert ours.__traceback__ is None or ours.__traceback__.tb_next is None


def test_results_through_suspensions_gather_and_tasks():
    async def main():
        task = asyncio.create_task(Slow().arun(value="task"))
        results = await asyncio.gather(*(Slow().arun(steps=5 - i, value=i) for i in range(5)))
        return results, await task, repr(task)

    results, from_task, task_repr = asyncio.run(main())
    assert results == [0, 1, 2, 3, 4]
    assert from_task == "task"
    assert "BaseTool.arun" in task_repr


def test_exceptions_keep_cause_and_context_both_ways():
    cause = KeyError("root")
    err = ValueError("boom")
    err.__cause__ = cause

    with pytest.raises(ValueError) as ei:
        asyncio.run(Slow().arun(fail=err))
    assert ei.value is err and ei.value.__cause__ is cause

    # An exception raised while the C++ body handles another keeps that one as context.
    class Failing(BaseTool):
        name = "f"

        async def _arun(self, **kwargs):
            try:
                raise KeyError("first")
            except KeyError:
                raise LookupError("second")

    with pytest.raises(LookupError) as ei:
        asyncio.run(Failing().arun())
    assert isinstance(ei.value.__context__, KeyError)


def test_stop_iteration_inside_becomes_runtime_error():
    class Stopper(BaseTool):
        name = "s"

        def run(self, **kwargs):
            raise StopIteration("leak")

    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as ei:
        asyncio.run(Stopper().arun())
    assert isinstance(ei.value.__cause__, StopIteration)


def test_cancellation_reaches_the_awaited_coroutine():
    state = {}

    class Waiter(BaseTool):
        name = "w"

        async def _arun(self, **kwargs):
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                state["cancelled"] = True
                raise

    async def main():
        task = asyncio.create_task(Waiter().arun())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert state == {"cancelled": True}

    async def with_timeout():
        async with asyncio.timeout(0.01):
            await Waiter().arun()

    with pytest.raises(TimeoutError):
        asyncio.run(with_timeout())


def test_throw_and_close_protocol():
    coro = Slow().arun(steps=2)
    coro.send(None)  # suspended inside the Python coroutine
    assert coro.cr_suspended and coro.cr_await is not None
    with pytest.raises(ZeroDivisionError):
        coro.throw(ZeroDivisionError("x"))
    coro.close()  # finished: harmless

    coro = Slow().arun(steps=2)
    coro.send(None)
    coro.close()
    coro.close()
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    # thrown into before it started: the body never runs
    calls = []

    class Tool(BaseTool):
        name = "t"

        def run(self, **kwargs):
            calls.append(1)

    coro = Tool().arun()
    with pytest.raises(KeyError):
        coro.throw(KeyError("early"))
    assert calls == []

    coro = Tool().arun()
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    coro.close()


async def _returns_on_close(value):
    try:
        await asyncio.sleep(0)
    except GeneratorExit:
        return value
    return "finished"


class _ReturnsOnClose(BaseTool):
    name = "returns-on-close"

    async def _arun(self, **kwargs):
        return await _returns_on_close("from _arun")


async def _twin_arun(tool):  # arun's last step is `return await self._arun(...)`
    return await tool._arun()


async def _twin_recover(awaitable, fallback):
    try:
        return await awaitable
    except BaseException:
        return fallback


def _probe():
    return pytest.importorskip("_tct_runtime_probe")


# close() gives what the coroutine returns after catching GeneratorExit. What
# an awaited coroutine returns when it is closed is dropped, as `await` drops
# it: the awaiting frame gets GeneratorExit at its await all the same.
@pytest.mark.parametrize(
    "ours, twin, expected",
    [
        (lambda: _probe().recover(asyncio.sleep(0), "fallback"),
         lambda: _twin_recover(asyncio.sleep(0), "fallback"), "fallback"),
        (lambda: _probe().recover(asyncio.sleep(0), None), lambda: _twin_recover(asyncio.sleep(0), None), None),
        (lambda: _probe().recover(_returns_on_close("inner"), "fallback"),
         lambda: _twin_recover(_returns_on_close("inner"), "fallback"), "fallback"),
        (lambda: _probe().recover(_probe().recover(asyncio.sleep(0), "inner"), "outer"),
         lambda: _twin_recover(_twin_recover(asyncio.sleep(0), "inner"), "outer"), "outer"),
        (lambda: _ReturnsOnClose().arun(), lambda: _twin_arun(_ReturnsOnClose()), None),
    ],
    ids=["catches", "catches-returns-none", "inner-returns-on-close", "ours-in-ours", "delegated"],
)
def test_close_returns_what_the_coroutine_returns(ours, twin, expected):
    results = []
    for make in (ours, twin):
        coro = make()
        coro.send(None)  # suspended in the innermost await
        results.append(coro.close())
        assert coro.close() is None  # finished: nothing more to give
    assert results == [expected, expected]


def test_never_awaited_warns():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Slow().arun()
        gc.collect()
    assert any("coroutine 'BaseTool.arun' was never awaited" in str(w.message) for w in caught)


def test_dropped_suspended_coroutine_is_closed():
    state = {}

    class Waiter(BaseTool):
        name = "w"

        async def _arun(self, **kwargs):
            try:
                await asyncio.sleep(0)
            finally:
                state["closed"] = True

    coro = Waiter().arun()
    coro.send(None)
    del coro
    gc.collect()
    assert state == {"closed": True}


def test_reused_coroutine_objects_are_finalized_afresh():
    """Coroutine objects are recycled: each new one is still warned about,
    closed and collected as a fresh one would be."""
    closed = []

    class Waiter(BaseTool):
        name = "w"

        async def _arun(self, n=0):
            try:
                await asyncio.sleep(0)
            finally:
                closed.append(n)

    tool = Slow()
    for round_ in range(3):
        for _ in range(40):  # finished ones, kept for reuse
            assert asyncio.run(tool.arun(steps=0, value=1)) == 1
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            tool.arun()  # dropped unawaited
            gc.collect()
        assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [
            "coroutine 'BaseTool.arun' was never awaited"
        ]
        coro = Waiter().arun(n=round_)
        coro.send(None)
        del coro  # dropped while suspended
        gc.collect()
        assert closed[-1] == round_
    assert closed == [0, 1, 2]


def _finish(coro):
    with pytest.raises(StopIteration):
        while True:
            coro.send(None)


def test_a_reused_coroutine_object_starts_with_no_weak_references_and_is_listed_once():
    tool = Slow()
    called = []
    for _ in range(20):
        coro = tool.arun(steps=0, value=1)
        ref = weakref.ref(coro, called.append)
        _finish(coro)
        del coro  # kept for reuse: its weak reference dies now, callback and all
        assert ref() is None and called[-1] is ref
        fresh = tool.arun(steps=0, value=2)
        assert weakref.getweakrefcount(fresh) == 0 and ref() is None
        again = weakref.ref(fresh)
        assert again() is fresh and again is not ref
        _finish(fresh)
        del fresh
        assert again() is None
    assert len(called) == 20
    # Finished and unfinished ones mixed: every live one listed once by the collector.
    live = [tool.arun(steps=1, value=i) for i in range(40)]
    for coro in live[::2]:
        _finish(coro)
    del live[::2]
    live += [tool.arun(steps=1, value=i) for i in range(40)]
    listed = [o for o in gc.get_objects() if type(o) is type(live[0])]
    assert len(listed) == len({id(o) for o in listed}) and all(gc.is_tracked(o) for o in live)
    assert {id(o) for o in live} <= {id(o) for o in listed}
    for coro in live:
        coro.close()


async def _native_stubborn():
    while True:
        try:
            await asyncio.sleep(0)
        except GeneratorExit:
            pass


async def _native_forwarder():
    return await _native_stubborn()


class Stubborn(BaseTool):
    name = "stubborn"

    async def _arun(self):
        return await _native_stubborn()


def _drop_unawaited(make):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the warning becomes an error reported with the coroutine
        make()


def _drop_suspended(make):
    coro = make()
    coro.send(None)
    del coro  # closing it fails: "coroutine ignored GeneratorExit", reported with the coroutine


async def _native_arun():
    pass


@pytest.mark.parametrize(
    "drop, ours, theirs",
    [
        (_drop_unawaited, lambda: Slow().arun(), _native_arun),
        (_drop_suspended, lambda: Stubborn().arun(), _native_forwarder),
    ],
)
def test_a_coroutine_its_finalizer_resurrects_stays_collected_and_its_own(monkeypatch, drop, ours, theirs):
    """An unraisable hook that keeps the coroutine it is given: the coroutine
    stays alive, under the collector, as the interpreter's does, and is never
    handed out again while alive."""

    def kept_after(make):
        kept = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: kept.append(u.object))
        drop(make)
        monkeypatch.undo()
        return [o for o in kept if asyncio.iscoroutine(o) and o.__name__ in ("arun", make.__name__)]

    (mine,), (twin,) = kept_after(ours), kept_after(theirs)
    seen = lambda c: (gc.is_tracked(c), gc.is_finalized(c), c.cr_running, c.cr_suspended, c.cr_await)
    assert seen(mine) == seen(twin) == (True, True, False, False, None)
    ref = weakref.ref(mine)
    tool = Slow()
    fresh = [tool.arun(steps=1, value=i) for i in range(40)]
    assert all(c is not mine for c in fresh)
    for i, coro in enumerate(fresh):
        assert asyncio.run(coro) == i
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        mine.send(None)
    del mine, twin, fresh
    gc.collect()
    assert ref() is None
    assert asyncio.run(tool.arun(steps=0, value="next")) == "next"


class Closes(BaseTool):
    name = "closes"

    async def _arun(self, log):
        try:
            await asyncio.sleep(0)
        finally:
            log.append("finally")


async def _native_closes(log):
    try:
        await asyncio.sleep(0)
    finally:
        log.append("finally")


async def _native_closes_outer(log):
    return await _native_closes(log)


@pytest.mark.parametrize("make", [lambda log: Closes().arun(log=log), _native_closes_outer], ids=["ours", "python"])
def test_weak_references_die_before_a_dropped_coroutine_is_closed(make):
    """As the interpreter orders it: weak reference callbacks, then the close."""
    log = []
    for _ in range(3):
        coro = make(log)
        coro.send(None)
        ref = weakref.ref(coro, lambda r: log.append(("callback", r() is None)))
        del coro
        assert log[-2:] == [("callback", True), "finally"] and ref() is None


def test_a_weak_reference_made_while_a_coroutine_is_finalized_dies_with_it(monkeypatch):
    refs = []
    sample = Slow().arun(steps=0)
    ours = type(sample)
    sample.close()
    # (Only ours: the interpreter's own coroutines do not clear one made so.)
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda u: refs.append(weakref.ref(u.object)) if type(u.object) is ours else None)
    coro = Stubborn().arun()
    coro.send(None)
    del coro  # "coroutine ignored GeneratorExit", reported with the coroutine, which is not kept
    _drop_unawaited(lambda: Slow().arun())
    monkeypatch.undo()
    assert len(refs) == 2 and all(r() is None for r in refs)
    tool = Slow()
    fresh = [tool.arun(steps=0, value=i) for i in range(20)]  # reused objects
    assert all(r() is None for r in refs) and not any(weakref.getweakrefcount(c) for c in fresh)
    for c in fresh:
        _finish(c)


def _thrown_into(coro):
    coro.send(None)
    with pytest.raises(ValueError):
        coro.throw(ValueError("x"))


def _dropped_unawaited(coro):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        del coro


def _dropped_suspended(coro):
    coro.send(None)


@pytest.mark.parametrize("use", [_finish, lambda c: c.close(), lambda c: (c.send(None), c.close()), _thrown_into,
                                 _dropped_unawaited, _dropped_suspended, asyncio.run],
                         ids=["finished", "closed", "closed-suspended", "thrown-into", "unawaited",
                              "dropped-suspended", "asyncio"])
def test_coroutine_objects_made_and_dropped_keep_no_references(use):
    tool = Slow()
    sample = tool.arun(steps=0)
    kind = type(sample)
    sample.close()
    for _ in range(50):  # warm up (and fill the kept objects)
        use(tool.arun(steps=1, value=1))
    gc.collect()
    before = sys.getrefcount(kind), sys.getrefcount(tool)
    for _ in range(500):
        use(tool.arun(steps=1, value=1))
    gc.collect()
    assert (sys.getrefcount(kind), sys.getrefcount(tool)) == before


def test_no_reference_leaks():
    payload = object()
    tool = Slow()

    async def many():
        for _ in range(2000):
            assert await tool.arun(steps=1, value=payload) is payload
        await asyncio.gather(*(tool.arun(steps=1, value=payload) for _ in range(200)))

    asyncio.run(many())  # warm up caches
    gc.collect()
    before = sys.getrefcount(payload), sys.getrefcount(tool)
    asyncio.run(many())
    gc.collect()
    assert (sys.getrefcount(payload), sys.getrefcount(tool)) == before


class Holder:
    pass


async def _waits(steps=1, value=None):
    for _ in range(steps):
        await asyncio.sleep(0)
    return value


def _cycle_through_arguments(start, make_tool):
    """h -> coroutine -> its frame's arguments -> h; returns a weak reference to h."""
    import weakref

    h = Holder()
    tool = make_tool()
    tool.h = h  # self is part of the cycle too
    h.tool = tool
    h.c = tool.arun(steps=1, value={"h": h})
    if start:
        h.c.send(None)  # suspended inside the body, then abandoned
    ref = weakref.ref(h)
    del h, tool
    return ref


@pytest.mark.parametrize("start", [False, True], ids=["never-awaited", "abandoned"])
@pytest.mark.parametrize("make_tool", [Slow, lambda: FunctionTool(_waits)], ids=["base-tool", "function-tool"])
def test_cycles_through_a_coroutines_arguments_are_collected(start, make_tool):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        refs = [_cycle_through_arguments(start, make_tool) for _ in range(50)]
        gc.collect()
    assert [r for r in refs if r() is not None] == []


def test_collection_while_the_body_runs_leaves_its_frame_alone():
    seen = {}

    class Collecting(BaseTool):
        name = "c"

        async def _arun(self, **kwargs):
            holder = kwargs.pop("holder")
            del holder.c  # now only this running frame keeps the coroutine
            await asyncio.sleep(0)
            gc.collect()
            await asyncio.sleep(0)
            seen.update(kwargs, holder=holder)
            return "done"

    async def main():
        holder = Holder()
        holder.c = Collecting().arun(holder=holder, value=[1, 2])
        task = asyncio.ensure_future(holder.c)
        del holder
        return await task

    assert asyncio.run(main()) == "done"
    assert seen["value"] == [1, 2] and isinstance(seen["holder"], Holder)


def test_the_collector_sees_what_the_frame_holds():
    tool, payload = Slow(), object()
    coro = tool.arun(value=payload)
    held = gc.get_referents(coro)
    # the function (its body reads the function's globals), self, and the
    # keyword values (kept as the call passed them, or in the **kwargs dict)
    assert BaseTool.__dict__["arun"] in held and tool in held
    assert payload in held or [o for o in held if isinstance(o, dict) and o.get("value") is payload]
    coro.send(None)
    assert coro.cr_await in gc.get_referents(coro)
    coro.close()
    assert tool not in gc.get_referents(coro)  # the finished frame holds nothing


def _throw_outcome(coro, args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            coro.throw(*args)
        except BaseException as e:  # noqa: BLE001 - the outcome is compared
            outcome = type(e), str(e), e.args
        else:
            outcome = None
    coro.close()
    return outcome, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize(
    "args",
    [
        (5,),
        ("text",),
        (ValueError("x"), "separate"),
        (ValueError("x"), None),
        (ValueError, (1, 2)),
        (ValueError, "v"),
        (ValueError, ValueError("same")),
        (KeyError, None, 3),
        (ValueError("x"), None, "not a traceback"),
        (),
        (ValueError, None, None, None),
        (ZeroDivisionError,),
        (int,),
    ],
)
def test_throw_gives_the_interpreters_errors(args):
    async def native_python():
        await asyncio.sleep(0)

    assert _throw_outcome(Slow().arun(), args) == _throw_outcome(native_python(), args)


class _DrivesItsCoroutine:
    """A keyword value whose finalizer drives the coroutine that holds it."""

    def __init__(self, seen):
        self.seen = seen
        self.coro = None

    def __del__(self):
        for op in (lambda c: c.send(None), lambda c: c.close()):
            try:
                op(self.coro)
                self.seen.append(None)
            except BaseException as e:  # noqa: BLE001 - the outcome is compared
                self.seen.append((type(e), str(e)))


async def _ignores_close(x=None):
    try:
        await asyncio.sleep(0)
    except GeneratorExit:
        pass  # the first close is ignored
    await asyncio.sleep(0)


class _IgnoresClose(BaseTool):
    name = "ignores"

    async def _arun(self, **kwargs):
        return await _ignores_close()


def _end(coro, how):
    if how == "closed before start":
        coro.close()
    elif how == "thrown into before start":
        with pytest.raises(KeyError):
            coro.throw(KeyError("early"))
    else:  # closed while suspended in a coroutine that ignores it
        coro.send(None)
        with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
            coro.close()


@pytest.mark.parametrize("how", ["closed before start", "thrown into before start", "ignored GeneratorExit"])
@pytest.mark.parametrize("make_tool", [_IgnoresClose, lambda: FunctionTool(_ignores_close)], ids=["base-tool", "function-tool"])
def test_a_released_argument_that_drives_its_coroutine_finds_it_finished(how, make_tool):
    seen = []
    value = _DrivesItsCoroutine(seen)
    coro = make_tool().arun(x=value)
    value.coro = coro
    del value  # the coroutine's arguments hold the last reference
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        _end(coro, how)
    assert seen == [(RuntimeError, "cannot reuse already awaited coroutine"), None]


def test_a_collected_argument_that_drives_its_coroutine_is_harmless():
    seen = []

    def cycle():
        box = []
        coro = _IgnoresClose().arun(x=box)  # collected first when the cycle is collected
        value = _DrivesItsCoroutine(seen)
        value.coro = coro
        box.append(value)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(3):
            cycle()
            gc.collect()
    assert seen == [(RuntimeError, "cannot reuse already awaited coroutine"), None] * 3


def _drive_itself(coro_box):
    """What the running coroutine in coro_box looks like from its own code, and what driving it again gives."""
    coro = coro_box[0]
    seen = [coro.cr_running, coro.cr_suspended, coro.cr_await is None]
    for op in (lambda: coro.send(None), lambda: coro.throw(KeyError("again")), coro.close):
        try:
            op()
            seen.append(None)
        except BaseException as e:  # noqa: BLE001 - the outcome is compared
            seen.append((type(e), str(e)))
    return seen


@pytest.mark.parametrize("where", ["run", "_arun"])
def test_a_running_coroutine_refuses_to_be_driven_again_as_the_interpreters_does(where):
    box = []

    class Tool(BaseTool):
        name = "reenters"

        if where == "run":

            def run(self, **kwargs):
                return _drive_itself(box)

        else:

            async def _arun(self, **kwargs):
                return _drive_itself(box)

    async def twin(tool):
        return tool.run() if where == "run" else await tool._arun()

    def outcome(make):
        box[:] = [make(Tool())]
        return asyncio.run(box[0])

    assert outcome(lambda t: t.arun()) == outcome(twin)
    assert outcome(twin)[0] is True


class _AwaitRaisesStop:
    def __await__(self):
        raise StopIteration("from __await__")


def _raises_stop():
    raise StopIteration("from the call")


@pytest.mark.parametrize("arun_result", [_AwaitRaisesStop, _raises_stop], ids=["__await__", "call"])
def test_stop_iteration_on_the_way_to_the_await_becomes_runtime_error(arun_result):
    class Tool(BaseTool):
        name = "s"

        def _arun(self, **kwargs):
            return arun_result()

    async def twin():
        return await arun_result()

    def outcome(coro):
        with pytest.raises(RuntimeError) as caught:
            asyncio.run(coro)
        e = caught.value
        return str(e), type(e.__cause__), str(e.__cause__), e.__cause__ is e.__context__

    ours = outcome(Tool().arun())
    assert ours == outcome(twin())
    assert ours[:2] == ("coroutine raised StopIteration", StopIteration) and ours[3]
