"""Native recursion ends in RecursionError where the same recursion in Python
does, never in a crash: on a thread with a small stack (a level of C++ can take
several times the stack the interpreter's budget allows for one) and, in the
sanitizer build, on the main thread.

The recursions: the coroutine bridge stepping a chain of the package's own
coroutines (send, throw, close, and the finalizer of a dropped chain), and
every walk of outside data (the e-mail adapters' redaction of a response body).
"""

import asyncio
import gc
import os
import sys
import threading

import pytest
from tarvo_connectors_tools.tools.base import BaseTool

SMALL_STACK = 2 << 20  # as threading.stack_size(2 MiB)
LARGE_STACK = 512 << 20  # room to build the deepest chain the interpreter's budget allows
MAIN = None  # the calling thread itself
RECURSION = "maximum recursion depth exceeded"


def on_thread(stack_size, fn):
    """fn() on a new thread with the given stack (the calling thread for MAIN):
    ("returned", value) or ("raised", exception)."""

    def outcome():
        try:
            return "returned", fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test as it is
            return "raised", e

    if stack_size is MAIN:
        return outcome()
    box = []
    previous = threading.stack_size(stack_size)
    try:
        thread = threading.Thread(target=lambda: box.append(outcome()))
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    return box[0]


@pytest.fixture
def unraisable(monkeypatch):
    """The exceptions reported as unraisable meanwhile (a finalizer's close that
    meets the recursion limit is reported so, as the interpreter reports it)."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    return seen


class Pause:
    def __await__(self):
        return (yield "paused")


class Leaf(BaseTool):
    """The end of a chain: pauses once (when asked to), then returns 1. Records its
    end, by return or by close, in `ends`."""

    name = "leaf"

    def __init__(self, pause):
        super().__init__()
        self.__dict__.update(pause=pause, ends=[])

    def _run(self, **kwargs):
        return 1

    async def _arun(self, **kwargs):
        try:
            if self.pause:
                await Pause()
            return 1
        finally:
            self.ends.append("ended")


class HandsOn(BaseTool):
    """`_arun` hands back the next tool's `arun` coroutine."""

    name = "link"

    def __init__(self, next_tool):
        super().__init__()
        self.__dict__["next_tool"] = next_tool

    def _arun(self, **kwargs):
        return self.next_tool.arun()


def brenlo_link(previous):
    """A Brenlo conversion whose function is the previous tool's `arun`."""
    from brenlo_core.schema.tool import Tool
    from tarvo_connectors_tools.adapters.brenlo import from_brenlo_tool

    return from_brenlo_tool(Tool(name="link", description="Link.", input_schema=None, func=previous.arun, is_async=True))


CHAINS = {"hands_on": HandsOn, "brenlo": brenlo_link}


@pytest.fixture
def brenlo_standin(monkeypatch):
    from pathlib import Path

    monkeypatch.syspath_prepend(str(Path(__file__).resolve().parent.parent / "standins"))


def chain(kind, length, pause):
    leaf = tool = Leaf(pause)
    for _ in range(length):
        tool = CHAINS[kind](tool)
    return leaf, tool


@pytest.mark.parametrize("stack", [MAIN, SMALL_STACK], ids=["main", "small_stack"])
@pytest.mark.parametrize("kind", CHAINS)
def test_a_long_chain_of_tools_raises_recursion_error(kind, stack, brenlo_standin, unraisable):
    # Each arun awaits the next one inside its own step: 60,000 nested steps.
    leaf, top = chain(kind, 60_000, pause=False)
    kind, result = on_thread(stack, lambda: top.arun().send(None))
    assert kind == "raised" and type(result) is RecursionError, result
    assert str(result).startswith(RECURSION)
    del result
    gc.collect()
    assert leaf.ends == [] and unraisable == []  # the leaf never started


@pytest.mark.parametrize("stack", [MAIN, SMALL_STACK], ids=["main", "small_stack"])
def test_a_long_chain_of_synchronous_tools_raises_recursion_error(stack, brenlo_standin):
    # The same with `run`: each Brenlo conversion calls the previous tool's
    # `run`, a call from C++ into C++ through Python with no Python frame.
    from brenlo_core.schema.tool import Tool
    from tarvo_connectors_tools.adapters.brenlo import from_brenlo_tool

    tool = Leaf(pause=False)
    for _ in range(60_000):
        tool = from_brenlo_tool(Tool(name="link", description="Link.", input_schema=None, func=tool.run, is_async=False))
    kind, result = on_thread(stack, tool.run)
    assert kind == "raised" and type(result) is RecursionError, result
    assert str(result).startswith(RECURSION)


def drive(coro, operation):
    if operation == "send":
        return coro.send(None)
    if operation == "throw":
        return coro.throw(KeyError("thrown"))
    return coro.close()


# What each operation gives when the chain is shallow enough to be driven to its end.
COMPLETED = {"send": StopIteration, "throw": KeyError, "close": type(None)}


@pytest.mark.parametrize("stack", [MAIN, SMALL_STACK, SMALL_STACK // 2], ids=["main", "small_stack", "smaller_stack"])
@pytest.mark.parametrize("operation", ["send", "throw", "close", "drop"])
@pytest.mark.parametrize("kind", CHAINS)
def test_a_deep_suspended_chain_ends_without_a_crash(kind, operation, stack, brenlo_standin, unraisable):
    # A chain suspended in its leaf, as deep as a large stack could take it,
    # driven on a smaller one: every operation ends, in RecursionError where
    # the stack runs short, and every coroutine of the chain is closed and freed.
    leaf, top = chain(kind, 8_000, pause=True)
    started, coro = on_thread(LARGE_STACK, lambda: (c := top.arun(), c.send(None))[0])
    assert started == "returned"
    # (`top` stays: the chain of tools is plain Python objects, freed here below.)
    if operation == "drop":  # the last reference dropped there: the finalizer closes the chain
        holder = [coro]
        del coro
        assert on_thread(stack, holder.clear) == ("returned", None)
    else:
        outcome, result = on_thread(stack, lambda: drive(coro, operation))
        if outcome == "returned":
            assert operation == "close" and result is None
        elif type(result) is not RecursionError:
            assert type(result) is COMPLETED[operation], result
        del coro
    result = None
    gc.collect()
    assert leaf.ends == ["ended"]
    assert all(type(e) is RecursionError and str(e).startswith(RECURSION) for e in unraisable), unraisable


# ------------------------------------------------------------------ throw and close go as deep as send


def suspended_at(tool):
    coro = tool.arun()
    coro.send(None)
    return coro


def deepest_start(tools):
    """The largest k for which tools[k].arun() starts and suspends on the
    calling thread (tools[k] has k links below it)."""
    low, high = 0, len(tools) - 1
    while low < high:
        k = (low + high + 1) // 2
        try:
            suspended_at(tools[k]).close()
            low = k
        except RecursionError:
            high = k - 1
    return low


@pytest.mark.parametrize("stack", [LARGE_STACK, SMALL_STACK // 8], ids=["budget", "small_stack"])
def test_throw_and_close_reach_every_depth_send_reaches(stack, unraisable):
    # A chain of the package's coroutines, as deep as a send starts it on the
    # thread (the recursion budget, or the stack of a 256 KiB thread): throw,
    # close and the finalizer of a dropped chain go down to its leaf too, one
    # level and one step frame a link, as send does.
    tools = [Leaf(pause=True)]
    for _ in range(12_000 if stack == LARGE_STACK else 4_000):
        tools.append(HandsOn(tools[-1]))
    leaf = tools[0]

    def drive():
        # (A few links short of the deepest start: the entry frames of send,
        # throw, close and a deallocation differ by less than that.)
        k = deepest_start(tools) - 4
        del leaf.ends[:]
        seen = {}
        try:
            suspended_at(tools[k]).throw(KeyError("thrown"))
        except BaseException as e:  # noqa: BLE001 - compared below
            seen["throw"] = type(e)
        seen["close"] = suspended_at(tools[k]).close()
        holder = [suspended_at(tools[k])]
        holder.clear()
        seen["dropped"] = True
        return k, seen

    kind, result = on_thread(stack, drive)
    assert kind == "returned", result
    depth, seen = result
    assert depth > 500, depth
    assert seen == {"throw": KeyError, "close": None, "dropped": True}
    gc.collect()
    assert leaf.ends == ["ended"] * 3
    assert unraisable == []


class AsyncLink(BaseTool):
    """`_arun` is an `async def` that awaits the next tool's `arun`: a chain of
    the interpreter's coroutines and the package's, one after the other."""

    name = "link"

    def __init__(self, next_tool):
        super().__init__()
        self.__dict__["next_tool"] = next_tool

    async def _arun(self, **kwargs):
        return await self.next_tool.arun()


class Waits(BaseTool):
    name = "waits"

    def __init__(self):
        super().__init__()
        self.__dict__["ends"] = []

    async def _arun(self, **kwargs):
        try:
            await asyncio.Event().wait()
        finally:
            self.ends.append("ended")


def test_a_cancelled_chain_ends_in_cancelled_error_on_a_small_stack():
    # 300 `_arun` links started by a task on a 256 KiB thread (512 KiB under
    # the sanitizers, whose frames are about twice as large): the task's
    # cancellation is thrown down the chain, which ends in CancelledError
    # (throwing into one of the interpreter's coroutines went through its
    # `throw` method, and cost more stack than the send that started it).
    leaf = tool = Waits()
    for _ in range(300):
        tool = AsyncLink(tool)

    async def cancelled():
        task = asyncio.ensure_future(tool.arun())
        for _ in range(3):
            await asyncio.sleep(0)
        assert not task.done(), task
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return "cancelled"

    stack = SMALL_STACK // (4 if os.environ.get("TCT_SANITIZED") else 8)
    assert on_thread(stack, lambda: asyncio.run(cancelled())) == ("returned", "cancelled")
    assert leaf.ends == ["ended"]


# ------------------------------------------------------------------ walks of outside data


def contains_itself(kind):
    body = {"error": "x"} if kind is dict else ["error"]
    body[kind is dict and "data" or 0] = body
    return body


def nested(kind, depth=200_000):
    body = {"error": "x"} if kind is dict else ["error"]
    for _ in range(depth):
        body = {"data": body} if kind is dict else [body]
    return body


BODIES = {
    "dict_in_itself": lambda: contains_itself(dict),
    "list_in_itself": lambda: contains_itself(list),
    "nested_dicts": lambda: nested(dict),
    "nested_lists": lambda: nested(list),
}


@pytest.fixture
def email_support(monkeypatch):
    from pathlib import Path

    monkeypatch.syspath_prepend(str(Path(__file__).resolve().parent.parent / "email"))


@pytest.mark.parametrize("stack", [MAIN, SMALL_STACK], ids=["main", "small_stack"])
@pytest.mark.parametrize("body", BODIES)
@pytest.mark.parametrize("token", [None, "tok-SECRET-0123456789"])
@pytest.mark.parametrize("adapter", ["GmailEmailAdapter", "OutlookEmailAdapter"])
def test_a_response_body_without_end_raises_recursion_error_in_the_adapters(adapter, token, body, stack, email_support):
    # The error text of a failed send redacts the body (and masks the token in
    # it): a body that contains itself or nests without end is refused as the
    # interpreter refuses to serialize it, with RecursionError.
    from email_support import RecordingClient

    from tarvo_connectors_tools.shared.email import send_email

    cls = getattr(send_email, adapter)
    message = send_email.SendEmailInput(to=["ada@example.com"], subject="Hello", body_html="<p>Hi</p>")
    client = RecordingClient((BODIES[body](), 500))
    kind, result = on_thread(stack, lambda: cls(client, token=token).send(message))
    assert kind == "raised" and type(result) is RecursionError, result
    assert str(result).startswith(RECURSION)  # (the budget may run out in the key comparison)


@pytest.mark.parametrize("stack", [MAIN, SMALL_STACK], ids=["main", "small_stack"])
@pytest.mark.parametrize("body", BODIES)
@pytest.mark.parametrize("function", ["_redact", "summarize"])
def test_the_redaction_raises_recursion_error_on_any_stack(function, body, stack):
    from tarvo_connectors_tools.shared.email.send_email.adapters import responses

    kind, result = on_thread(stack, lambda: getattr(responses, function)(BODIES[body]()))
    assert kind == "raised" and type(result) is RecursionError, result


# ------------------------------------------------------------------ deallocations put off


DROPPED_DEEP = '''
import threading
from tarvo_connectors_tools.tools.base import BaseTool

class Pause:
    def __await__(self):
        return (yield "paused")

class Leaf(BaseTool):
    name = "leaf"
    def _run(self, **kwargs):
        return 1
    async def _arun(self, **kwargs):
        try:
            await Pause()
        finally:
            print("finalized", threading.current_thread().name, flush=True)

class Deep(BaseTool):
    name = "deep"
    def _run(self, **kwargs):
        try:
            return self.run()
        except RecursionError:
            if holder:
                holder.clear()  # the last reference, dropped with the stack nearly spent
                print("dropped", flush=True)
            raise

def body():
    try:
        Deep().run()
    except RecursionError:
        print("recursion error", flush=True)

coro = Leaf().arun()
coro.send(None)
holder = [coro]
del coro
threading.stack_size(256 << 10)
thread = threading.Thread(target=body, name="worker")
thread.start()
thread.join()
print("exiting", flush=True)
'''


def test_a_coroutine_dropped_short_of_stack_is_finalized_on_its_thread_as_the_stack_allows():
    # Dropped where the stack is nearly spent, a suspended coroutine's
    # deallocation is put off; it is finalized (its `finally` runs) on the
    # thread that dropped it, as soon as a call of the package returns with
    # the stack to do it: while the RecursionError goes back up.
    import subprocess

    done = subprocess.run([sys.executable, "-c", DROPPED_DEEP], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["dropped", "finalized", "worker", "recursion", "error", "exiting"]
