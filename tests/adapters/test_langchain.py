import asyncio
import inspect
import threading
import types

import pytest
from adapters_support import Bare, Nameless, RecordingTool, XInput
from langchain_core.messages import ToolMessage
from langchain_core.tools import BaseTool as LangChainBaseTool
from langchain_core.tools import StructuredTool
from langchain_core.utils.function_calling import convert_to_openai_tool
from pydantic import BaseModel, Field

from tarvo_connectors_tools import BaseTool
from tarvo_connectors_tools.adapters.langchain import (
    LangChainToolWrapper,
    from_langchain_tool,
    from_langchain_tools,
    to_langchain_tool,
    to_langchain_tools,
)

MODULE = "tarvo_connectors_tools.adapters.langchain"


def add(a: int, b: int) -> int:
    """Adds two numbers."""
    return a + b


async def add_async(a: int, b: int) -> int:
    return a + b + 100


class Shout(LangChainBaseTool):
    name: str = "shout"
    description: str = "Shouts."

    def _run(self, text: str = "", **kwargs) -> str:
        return text.upper()


def lc_like(*members, **attributes):
    """An object with the given LangChain-style members only; every call is recorded.

    `members` are methods (ainvoke and _arun are coroutine functions); keyword
    arguments become plain attributes, a string value standing for a recording
    function of that label (`func` and `coroutine` are read as attributes).
    """
    calls = []

    def method(label):
        def m(self, *args, **kwargs):
            calls.append((label, args, kwargs, threading.get_ident()))
            return label

        return m

    def coroutine_method(label):
        async def m(self, *args, **kwargs):
            calls.append((label, args, kwargs, threading.get_ident()))
            return label

        return m

    ns = {"name": "probe", "description": "A probe."}
    for m in members:
        ns[m] = coroutine_method(m) if m in ("ainvoke", "_arun") else method(m)
    obj = type("LangChainLike", (), ns)()
    for attr, value in attributes.items():
        if isinstance(value, str) and value:
            value = (coroutine_method if attr == "coroutine" else method)(value).__get__(obj)
        setattr(obj, attr, value)
    return obj, calls


# ---------------------------------------------------------------- to LangChain


def test_structured_tool_calls_the_tools_own_run_and_arun(recording_tool):
    st = to_langchain_tool(recording_tool)

    assert isinstance(st, StructuredTool)
    assert (st.name, st.description, st.args_schema) == ("recorder", "Records its calls.", XInput)
    # The tool's bound methods themselves, no wrapper between.
    assert st.func.__self__ is recording_tool and st.func.__func__ is BaseTool.run
    assert st.coroutine.__self__ is recording_tool and st.coroutine.__func__ is BaseTool.arun

    assert st.invoke({"x": 2}) == {"sync": {"x": 2}}
    assert asyncio.run(st.ainvoke({"x": 3})) == {"async": {"x": 3}}
    assert [c[:2] for c in recording_tool.calls] == [("_run", {"x": 2}), ("_arun", {"x": 3})]


def test_langchain_builds_the_tool_calling_schema_from_the_input_model():
    class SearchInput(BaseModel):
        query: str = Field(description="What to look for")
        limit: int = 10

    class Search(BaseTool):
        name = "search"
        description = "Searches the index."
        input_schema = SearchInput

        def run(self, **kwargs):
            return f"found {kwargs['query']}"

    st = to_langchain_tool(Search())
    function = convert_to_openai_tool(st)["function"]
    assert function["name"] == "search"
    assert function["description"] == "Searches the index."
    assert function["parameters"]["properties"]["query"] == {"description": "What to look for", "type": "string"}
    assert function["parameters"]["required"] == ["query"]

    # A model's tool call runs the tool and answers with a tool message.
    message = st.invoke({"name": "search", "args": {"query": "cats"}, "id": "call-1", "type": "tool_call"})
    assert isinstance(message, ToolMessage)
    assert (message.tool_call_id, message.content) == ("call-1", "found cats")


def test_results_and_errors_pass_through_langchain_unchanged():
    result = object()
    error = LookupError("missing")

    class Lookup(BaseTool):
        name = "lookup"
        description = "Looks up."
        input_schema = XInput

        def run(self, **kwargs):
            if kwargs["x"] < 0:
                raise error
            return result

    st = to_langchain_tool(Lookup())
    assert st.invoke({"x": 1}) is result
    assert asyncio.run(st.ainvoke({"x": 1})) is result
    with pytest.raises(LookupError) as caught:
        st.invoke({"x": -1})
    assert caught.value is error


@pytest.mark.parametrize(
    "make, error, message",
    [
        (Nameless, AttributeError, "'Nameless' object has no attribute 'name'"),
        (Bare, ValueError, "Tool 'bare' must define either 'input_schema' or 'args_schema'"),
        (
            lambda: LangChainToolWrapper(StructuredTool.from_function(add)),
            AttributeError,
            "'LangChainToolWrapper' object has no attribute 'get_input_schema'",
        ),
    ],
)
def test_to_langchain_tool_lets_the_tools_own_errors_through(make, error, message):
    with pytest.raises(error) as caught:
        to_langchain_tool(make())
    assert str(caught.value) == message


# ---------------------------------------------------------------- from LangChain


def test_structured_tool_from_a_function_becomes_a_tool():
    st = StructuredTool.from_function(func=add, coroutine=add_async)
    tool = from_langchain_tool(st)
    cls = type(tool)

    assert isinstance(tool, BaseTool) and cls.__bases__ == (BaseTool,)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (
        "ConvertedTool",
        "from_langchain_tool.<locals>.ConvertedTool",
        MODULE,
    )
    assert cls.__doc__ is None
    assert cls.__annotations__ == {"name": str, "description": str}
    assert [k for k in vars(cls) if not k.startswith("_")] == ["name", "description", "input_schema", "run", "arun"]
    assert cls.run.__qualname__ == "from_langchain_tool.<locals>.ConvertedTool.run"
    assert inspect.iscoroutinefunction(cls.arun) and not inspect.iscoroutinefunction(cls.run)
    assert "__init__" in vars(cls)

    assert (tool.name, tool.description) == ("add", "Adds two numbers.")
    assert tool.get_input_schema() is st.args_schema and cls.args_schema is None
    assert vars(tool) == {"_lc_tool": st}

    assert tool.run(a=1, b=2) == 3
    assert asyncio.run(tool.arun(a=1, b=2)) == 103
    assert tool.validate_input(a="4", b=5).a == 4


def test_a_langchain_tool_without_argument_model_gets_a_fresh_empty_one():
    first, second = from_langchain_tool(Shout()), from_langchain_tool(Shout())

    model = first.input_schema
    assert issubclass(model, BaseModel) and model.__name__ == "EmptyInput"
    assert model.model_fields == {}
    assert model.__module__ == MODULE
    assert second.input_schema is not model
    assert type(first) is not type(second)

    assert first.run(text="hi") == "HI"
    assert asyncio.run(first.arun(text="hi")) == "HI"


@pytest.mark.parametrize("args_schema", [0, "", {}, XInput])
def test_an_argument_model_other_than_none_is_used_as_it_is(args_schema):
    obj, _ = lc_like("invoke", args_schema=args_schema)
    assert from_langchain_tool(obj).input_schema is args_schema


@pytest.mark.parametrize(
    "members, attributes, reached, as_mapping",
    [
        (("invoke", "_run"), {"func": "func"}, "invoke", True),
        (("_run",), {"func": "func"}, "_run", False),
        ((), {"func": "func"}, "func", False),
    ],
)
def test_run_forwards_to_the_first_member_present(members, attributes, reached, as_mapping):
    obj, calls = lc_like(*members, **attributes)
    assert from_langchain_tool(obj).run(a=1) == reached
    expected = (({"a": 1},), {}) if as_mapping else ((), {"a": 1})
    assert [c[:3] for c in calls] == [(reached, *expected)]


@pytest.mark.parametrize(
    "members, attributes, reached, as_mapping",
    [
        (("ainvoke", "_arun", "invoke"), {"coroutine": "coroutine"}, "ainvoke", True),
        (("_arun", "invoke"), {"coroutine": "coroutine"}, "_arun", False),
        (("invoke",), {"coroutine": "coroutine"}, "coroutine", False),
        # Nothing asynchronous: the tool's own run, on the loop's thread.
        (("invoke",), {"coroutine": None}, "invoke", True),
        ((), {"coroutine": 0, "func": "func"}, "func", False),
    ],
)
def test_arun_forwards_to_the_first_member_present(members, attributes, reached, as_mapping):
    obj, calls = lc_like(*members, **attributes)

    async def main():
        return await from_langchain_tool(obj).arun(a=1), threading.get_ident()

    result, loop_thread = asyncio.run(main())
    assert result == reached
    expected = (({"a": 1},), {}) if as_mapping else ((), {"a": 1})
    assert [c[:3] for c in calls] == [(reached, *expected)]
    assert calls[0][3] == loop_thread


@pytest.mark.parametrize("falsy", [None, 0, ""])
def test_nothing_to_call_names_the_name_captured_at_conversion(falsy):
    obj, _ = lc_like(func=falsy)
    tool = from_langchain_tool(obj)
    obj.name = "renamed"
    message = "LangChain tool 'probe' has no callable method"

    with pytest.raises(NotImplementedError) as caught:
        tool.run(a=1)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    # The asynchronous form reaches the same error through run.
    with pytest.raises(NotImplementedError, match=f"^{message}$"):
        asyncio.run(tool.arun(a=1))
    assert tool.name == "probe"


@pytest.mark.parametrize("failure, absent", [(RuntimeError, False), (AttributeError, True)])
def test_a_failing_probe_counts_as_absent_only_for_attribute_errors(failure, absent):
    class Flaky:
        name = "flaky"
        description = "Its invoke cannot be read."

        @property
        def invoke(self):
            raise failure("cannot read invoke")

        def _run(self, **kwargs):
            return "ran"

    tool = from_langchain_tool(Flaky())
    if absent:
        assert tool.run(a=1) == "ran"
    else:
        with pytest.raises(failure, match="cannot read invoke"):
            tool.run(a=1)


class CountingFetches:
    """A LangChain-like object that records every attribute fetched from it."""

    name = "counting"
    description = "Records what is fetched."

    def __init__(self):
        object.__setattr__(self, "fetched", [])

    def __getattribute__(self, attr):
        if attr != "fetched":
            object.__getattribute__(self, "fetched").append(attr)
        return object.__getattribute__(self, attr)

    async def ainvoke(self, tool_input):
        return ("ainvoke", tool_input)


@pytest.mark.parametrize("make", [from_langchain_tool, LangChainToolWrapper])
def test_arun_fetches_the_wrapped_members_as_the_python_forwarding_does(make):
    obj = CountingFetches()
    tool = make(obj)
    obj.fetched.clear()
    coro = tool.arun(a=1)
    assert obj.fetched == []  # calling arun reads nothing yet
    assert asyncio.run(coro) == ("ainvoke", {"a": 1})
    # The presence test fetches `ainvoke`, then the call fetches it again.
    assert obj.fetched == ["ainvoke", "ainvoke"]


@pytest.mark.parametrize("make", [from_langchain_tool, LangChainToolWrapper])
def test_an_instance_attribute_shadows_the_classs_method(make):
    class Shadowed:
        name = "shadowed"
        description = "Its instance has its own ainvoke."

        async def ainvoke(self, tool_input):
            return "class"

    obj = Shadowed()

    async def own(tool_input):
        return ("instance", tool_input)

    obj.ainvoke = own
    assert asyncio.run(make(obj).arun(a=1)) == ("instance", {"a": 1})


def test_the_wrapped_object_is_read_afresh_for_each_call():
    obj, _ = lc_like("invoke")
    tool = from_langchain_tool(obj)
    replacement, calls = lc_like("_run")
    tool._lc_tool = replacement
    assert tool.run(a=1) == "_run"
    assert [c[:3] for c in calls] == [("_run", (), {"a": 1})]


@pytest.mark.parametrize("missing", ["name", "description"])
def test_an_object_without_name_or_description_is_refused(missing):
    obj = types.SimpleNamespace(name="n", description="d", invoke=lambda x: x)
    delattr(obj, missing)
    with pytest.raises(AttributeError, match=missing):
        from_langchain_tool(obj)
    with pytest.raises(AttributeError, match=missing):
        LangChainToolWrapper(obj)


def test_list_forms_keep_order_and_stop_at_the_first_error():
    tools = [RecordingTool(), RecordingTool()]
    converted = to_langchain_tools(t for t in tools)
    assert [st.func.__self__ for st in converted] == tools

    back = from_langchain_tools(iter(converted))
    assert [t._lc_tool for t in back] == converted
    assert type(back[0]) is not type(back[1])

    assert to_langchain_tools([]) == [] and from_langchain_tools([]) == []
    with pytest.raises(ValueError, match="Tool 'bare'"):
        to_langchain_tools([RecordingTool(), Bare()])
    with pytest.raises(AttributeError):
        from_langchain_tools([Shout(), object()])


# ---------------------------------------------------------------- LangChainToolWrapper


def test_wrapper_copies_metadata_and_forwards_to_a_real_tool():
    st = StructuredTool.from_function(func=add, coroutine=add_async)
    wrapper = LangChainToolWrapper(st)

    assert list(vars(wrapper).items()) == [
        ("_lc_tool", st),
        ("name", "add"),
        ("description", "Adds two numbers."),
        ("input_schema", st.args_schema),
    ]
    assert LangChainToolWrapper.__bases__ == (object,) and not isinstance(wrapper, BaseTool)
    for member in ("get_input_schema", "args_schema", "_run", "_arun", "validate_input"):
        assert not hasattr(wrapper, member)
    assert wrapper.run(a=2, b=3) == 5
    assert asyncio.run(wrapper.arun(a=2, b=3)) == 105

    shout = LangChainToolWrapper(Shout())
    assert (shout.name, shout.input_schema) == ("shout", None)
    assert shout.run(text="hi") == "HI"
    assert asyncio.run(shout.arun(text="hey")) == "HEY"

    bare, _ = lc_like("invoke")
    assert LangChainToolWrapper(bare).input_schema is None


def test_wrapper_supplies_config_to_a_real_tools_private_hooks():
    # A LangChain tool's _run and _arun demand `config`: the first call fails
    # with TypeError and the retry passes an empty one.
    st = StructuredTool.from_function(func=add, coroutine=add_async)
    hooks_only = types.SimpleNamespace(name=st.name, description=st.description, _run=st._run, _arun=st._arun)
    wrapper = LangChainToolWrapper(hooks_only)
    assert wrapper.run(a=1, b=2) == 3
    assert asyncio.run(wrapper.arun(a=1, b=2)) == 103


class ReferenceWrapper:
    """The wrapper's forwarding written in Python: what its exceptions must look like."""

    def __init__(self, lc_tool):
        self._lc_tool = lc_tool

    def run(self, **kwargs):
        if hasattr(self._lc_tool, "invoke"):
            return self._lc_tool.invoke(kwargs)
        if hasattr(self._lc_tool, "_run"):
            try:
                return self._lc_tool._run(**kwargs)
            except TypeError:
                return self._lc_tool._run(**kwargs, config={})
        raise NotImplementedError("LangChain tool has no _run or invoke method")

    async def arun(self, **kwargs):
        if hasattr(self._lc_tool, "ainvoke"):
            return await self._lc_tool.ainvoke(kwargs)
        if hasattr(self._lc_tool, "_arun"):
            try:
                return await self._lc_tool._arun(**kwargs)
            except TypeError:
                return await self._lc_tool._arun(**kwargs, config={})
        return self.run(**kwargs)


class PickyTypeError(TypeError):
    pass


def hook_behaviours():
    """LangChain-like objects whose private hooks fail in the ways the retry meets."""

    def make(asynchronous, body):
        calls = []
        hook_name = "_arun" if asynchronous else "_run"

        def hook(self, **kwargs):
            calls.append(dict(kwargs))
            return body(kwargs)

        async def ahook(self, **kwargs):
            calls.append(dict(kwargs))
            return body(kwargs)

        ns = {"name": "picky", "description": "Picky.", hook_name: ahook if asynchronous else hook}
        return type("Picky", (), ns)(), calls

    def needs_config(kwargs):
        if "config" not in kwargs:
            raise TypeError("missing config")
        return ("done", kwargs)

    def always_type_error(kwargs):
        raise PickyTypeError(f"refused {sorted(kwargs)}")

    def value_error(kwargs):
        raise ValueError("bad value")

    return {
        "needs-config": lambda a: make(a, needs_config),
        "fails-twice": lambda a: make(a, always_type_error),
        "value-error": lambda a: make(a, value_error),
        "not-callable": lambda a: (type("Odd", (), {"name": "odd", "description": "d", "_arun" if a else "_run": 5})(), []),
        # For the coroutine form: an ordinary function whose result cannot be awaited.
        "not-awaitable": lambda a: (
            type("Odd", (), {"name": "odd", "description": "d", "_arun" if a else "_run": lambda self, **kw: 7})(),
            [],
        ),
    }


def outcome(call):
    """The result, or the exception with its chain of contexts and causes."""
    try:
        return ("result", call())
    except Exception as exc:
        chain = []
        while exc is not None:
            chain.append((type(exc), str(exc), exc.__cause__ is not None))
            exc = exc.__context__
        return ("raised", chain)


@pytest.mark.parametrize("behaviour", list(hook_behaviours()))
@pytest.mark.parametrize("asynchronous", [False, True], ids=["run", "arun"])
@pytest.mark.parametrize("kwargs", [{"a": 1}, {"a": 1, "config": {"x": 1}}], ids=["plain", "with-config"])
def test_wrapper_retry_matches_the_python_forwarding(behaviour, asynchronous, kwargs):
    def attempt(wrapper_class):
        obj, calls = hook_behaviours()[behaviour](asynchronous)
        wrapper = wrapper_class(obj)
        if asynchronous:
            result = outcome(lambda: asyncio.run(wrapper.arun(**kwargs)))
        else:
            result = outcome(lambda: wrapper.run(**kwargs))
        return result, calls

    assert attempt(LangChainToolWrapper) == attempt(ReferenceWrapper)


def test_wrapper_retry_reaches_the_hook_once_more_with_an_empty_config():
    obj, calls = hook_behaviours()["needs-config"](False)
    assert LangChainToolWrapper(obj).run(a=1) == ("done", {"a": 1, "config": {}})
    assert calls == [{"a": 1}, {"a": 1, "config": {}}]

    obj, calls = hook_behaviours()["value-error"](True)
    with pytest.raises(ValueError):
        asyncio.run(LangChainToolWrapper(obj).arun(a=1))
    assert calls == [{"a": 1}]


def test_duplicate_config_is_the_interpreters_error():
    obj, _ = hook_behaviours()["fails-twice"](False)
    with pytest.raises(TypeError) as caught:
        LangChainToolWrapper(obj).run(config=1)
    hook = obj._run
    assert str(caught.value) == f"{hook.__module__}.{hook.__qualname__}() got multiple values for keyword argument 'config'"
    assert type(caught.value.__context__) is PickyTypeError


@pytest.mark.parametrize("asynchronous", [False, True], ids=["run", "arun"])
def test_wrapper_never_retries_invoke(asynchronous):
    calls = []

    class Strict:
        name = "strict"
        description = "d"

        def invoke(self, mapping):
            calls.append(mapping)
            raise TypeError("invoke refused")

        async def ainvoke(self, mapping):
            calls.append(mapping)
            raise TypeError("ainvoke refused")

    wrapper = LangChainToolWrapper(Strict())
    with pytest.raises(TypeError, match="invoke refused"):
        asyncio.run(wrapper.arun(a=1)) if asynchronous else wrapper.run(a=1)
    assert calls == [{"a": 1}]


def test_wrapper_arun_falls_back_to_run():
    obj, calls = lc_like("invoke")
    assert asyncio.run(LangChainToolWrapper(obj).arun(a=1)) == "invoke"
    assert [c[:3] for c in calls] == [("invoke", ({"a": 1},), {})]

    nothing, _ = lc_like()
    with pytest.raises(NotImplementedError) as caught:
        asyncio.run(LangChainToolWrapper(nothing).arun(a=1))
    assert str(caught.value) == "LangChain tool has no _run or invoke method"


class SlowPicky:
    """A LangChain-like object whose `_arun` suspends, and refuses a call without `config`."""

    name = "slow-picky"
    description = "d"

    async def _arun(self, **kwargs):
        await asyncio.sleep(0)
        if "config" not in kwargs:
            raise TypeError("missing config")
        return sorted(kwargs)


@pytest.mark.parametrize("ending", ["result", "thrown", "closed"])
def test_wrapper_retry_suspends_and_ends_as_the_python_forwarding_does(ending):
    def trace(wrapper_class):
        coro = wrapper_class(SlowPicky()).arun(a=1)
        seen = []
        for _ in range(2):  # suspended in the first attempt, then in the retry
            coro.send(None)
            awaited = coro.cr_await
            seen.append((coro.cr_suspended, coro.cr_running, type(awaited).__name__, awaited.__qualname__))
        if ending == "result":
            seen.append(outcome(lambda: coro.send(None)))
        elif ending == "thrown":
            seen.append(outcome(lambda: coro.throw(KeyError("late"))))
        else:
            seen.append(outcome(coro.close))
        seen.append((coro.cr_suspended, coro.cr_await))
        return seen

    assert trace(LangChainToolWrapper) == trace(ReferenceWrapper)


class Holder:
    pass


@pytest.mark.parametrize(
    "make, steps",
    [
        (from_langchain_tool, 0),
        (from_langchain_tool, 1),
        (LangChainToolWrapper, 0),
        (LangChainToolWrapper, 1),
        (LangChainToolWrapper, 2),  # suspended in the retry, the first TypeError held meanwhile
    ],
    ids=["converted-never-awaited", "converted-suspended", "wrapper-never-awaited", "wrapper-first-attempt", "wrapper-retry"],
)
def test_cycles_through_a_forwarding_coroutine_are_collected(make, steps):
    import gc
    import warnings
    import weakref

    def cycle():
        h = Holder()
        h.c = make(SlowPicky()).arun(h=h)
        for _ in range(steps):
            h.c.send(None)
        return weakref.ref(h)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        refs = [cycle() for _ in range(20)]
        gc.collect()
    assert [r for r in refs if r() is not None] == []


class ChangesThrownError(SlowPicky):
    """Its `_arun` answers an error thrown into it with an error of its own."""

    async def _arun(self, **kwargs):
        try:
            return await super()._arun(**kwargs)
        except KeyError:
            raise LookupError("own")


class WaitsInRetry:
    """A LangChain-like object whose `_arun` refuses a call without `config`, then waits."""

    name = "waits"
    description = "d"

    async def _arun(self, **kwargs):
        if "config" not in kwargs:
            raise TypeError("missing config")
        await asyncio.sleep(10)


def context_chain(exc):
    chain = []
    while exc is not None:
        chain.append((type(exc), str(exc)))
        exc = exc.__context__
    return chain


def test_cancelling_the_retry_gives_the_first_type_error_as_context():
    def cancelled(wrapper_class):
        async def main():
            task = asyncio.ensure_future(wrapper_class(WaitsInRetry()).arun(a=1))
            await asyncio.sleep(0)  # the task now waits in the retry
            task.cancel()
            try:
                await task
            except asyncio.CancelledError as e:
                return context_chain(e)

        return asyncio.run(main())

    assert (TypeError, "missing config") in cancelled(ReferenceWrapper)
    assert cancelled(LangChainToolWrapper) == cancelled(ReferenceWrapper)


@pytest.mark.parametrize("picky", [SlowPicky, ChangesThrownError])
def test_an_error_thrown_into_the_retry_gets_the_first_type_error_as_context(picky):
    def thrown(wrapper_class):
        coro = wrapper_class(picky()).arun(a=1)
        coro.send(None)
        coro.send(None)
        return outcome(lambda: coro.throw(KeyError("late")))

    assert thrown(LangChainToolWrapper) == thrown(ReferenceWrapper)
