import asyncio
import inspect
import sys
import types
import typing

import pytest
from adapters_support import Bare, RecordingTool, XInput

from tarvo_connectors_tools import BaseTool
from tarvo_connectors_tools.adapters.brenlo import (
    from_brenlo_tool,
    from_brenlo_tools,
    to_brenlo_tool,
    to_brenlo_tools,
)

MODULE = "tarvo_connectors_tools.adapters.brenlo"


def make_tool(**operations):
    """A tool class named echo whose operations (given as functions) echo their call."""
    cls = type("Echo", (BaseTool,), {"name": "echo", "description": "Echoes.", "input_schema": XInput, **operations})
    return cls()


def run(self, **kwargs):
    return ("run", kwargs)


def _run(self, **kwargs):
    return ("_run", kwargs)


async def arun(self, **kwargs):
    return ("arun", kwargs)


async def _arun(self, **kwargs):
    return ("_arun", kwargs)


def plain_arun(self, **kwargs):
    return ("plain arun", kwargs)


class OwnAsync(BaseTool):
    name = "own_async"
    description = "Defines a coroutine arun."
    input_schema = XInput

    def run(self, **kwargs):
        return ("run", kwargs)

    async def arun(self, **kwargs):
        return ("arun", kwargs)


class InheritsAsync(OwnAsync):
    pass


# ---------------------------------------------------------------- to Brenlo Core


@pytest.mark.parametrize(
    "tool, is_async, method",
    [
        (make_tool(run=run, arun=arun), True, "arun"),
        (InheritsAsync(), True, "arun"),
        (make_tool(run=run), False, "run"),
        (make_tool(_run=_run), False, "run"),
        (make_tool(_run=_run, _arun=_arun), False, "run"),
        (make_tool(run=run, arun=plain_arun), False, "run"),
    ],
    ids=["own-arun", "inherited-arun", "run", "_run", "_arun", "ordinary-arun"],
)
def test_the_asynchrony_test_picks_the_callable(brenlo_standin, tool, is_async, method):
    from brenlo_core.schema.tool import Tool

    converted = to_brenlo_tool(tool)
    assert type(converted) is Tool
    assert (converted.name, converted.description) == (tool.name, tool.description)
    assert converted.input_schema is XInput
    assert converted.is_async is is_async
    assert converted.func.__self__ is tool
    assert converted.func.__func__ is getattr(type(tool), method)


def test_a_tool_with_only_arun_hook_hands_over_run(brenlo_standin):
    converted = to_brenlo_tool(make_tool(_arun=_arun))
    assert converted.is_async is False and converted.func.__func__ is BaseTool.run
    with pytest.raises(NotImplementedError, match="Tool 'echo' must implement either 'run' or '_run' method"):
        converted.func(x=1)


def test_a_tool_without_input_model_builds_nothing(brenlo_standin):
    with pytest.raises(ValueError, match="^Tool 'bare' must define either 'input_schema' or 'args_schema'$"):
        to_brenlo_tool(Bare())


def test_without_brenlo_core_the_import_error_comes_before_the_tool_is_read():
    assert "brenlo_core" not in sys.modules
    touched = []

    class Watched(BaseTool):
        @property
        def name(self):
            touched.append("name")
            return "watched"

    with pytest.raises(ModuleNotFoundError) as caught:
        to_brenlo_tool(Watched())
    assert (str(caught.value), caught.value.name) == ("No module named 'brenlo_core'", "brenlo_core")
    assert caught.value.__context__ is None
    assert touched == []
    with pytest.raises(ModuleNotFoundError):
        to_brenlo_tools([Watched()])
    assert to_brenlo_tools([]) == []


# ---------------------------------------------------------------- from Brenlo Core


def brenlo_like(func, is_async, name="b_tool"):
    return types.SimpleNamespace(name=name, description="A Brenlo tool.", input_schema=XInput, func=func, is_async=is_async)


def sync_func(**kwargs):
    return ("sync", kwargs)


async def async_func(**kwargs):
    return ("async", kwargs)


def test_converted_class_is_made_anew_with_the_captured_metadata():
    b_tool = brenlo_like(sync_func, False)
    tool = from_brenlo_tool(b_tool)
    cls = type(tool)

    assert isinstance(tool, BaseTool) and cls.__bases__ == (BaseTool,)
    assert (cls.__qualname__, cls.__module__) == ("from_brenlo_tool.<locals>.ConvertedTool", MODULE)
    assert cls.__annotations__ == {"name": str, "description": str}
    assert [k for k in vars(cls) if not k.startswith("_")] == ["name", "description", "input_schema", "run", "arun"]
    assert cls.__init__.__annotations__ == {"b_tool": "BrenloTool", "return": None}
    assert cls.run.__annotations__ == {"kwargs": typing.Any, "return": typing.Any}
    assert inspect.iscoroutinefunction(cls.arun)
    assert vars(tool) == {"_b_tool": b_tool}
    assert (tool.name, tool.description, tool.get_input_schema()) == ("b_tool", "A Brenlo tool.", XInput)
    assert tool.validate_input(x="7").x == 7
    assert type(from_brenlo_tool(b_tool)) is not cls


@pytest.mark.parametrize(
    "func, is_async, run_gives, arun_gives",
    [
        (sync_func, False, ("sync", {"a": 1}), ("sync", {"a": 1})),
        (async_func, True, RuntimeError, ("async", {"a": 1})),
        (None, True, NotImplementedError, NotImplementedError),
        (0, False, NotImplementedError, NotImplementedError),
        ("", 1, NotImplementedError, NotImplementedError),
    ],
)
def test_run_and_arun_follow_func_and_is_async(func, is_async, run_gives, arun_gives):
    tool = from_brenlo_tool(brenlo_like(func, is_async))
    messages = {
        NotImplementedError: "Brenlo tool 'b_tool' has no callable function",
        RuntimeError: "Brenlo tool 'b_tool' is async-only. Use arun() instead.",
    }
    for call, expected in ((lambda: tool.run(a=1), run_gives), (lambda: asyncio.run(tool.arun(a=1)), arun_gives)):
        if isinstance(expected, type):
            with pytest.raises(expected) as caught:
                call()
            assert str(caught.value) == messages[expected]
            assert caught.value.__cause__ is None and caught.value.__context__ is None
        else:
            assert call() == expected


def test_a_coroutine_function_flagged_synchronous_is_not_awaited():
    tool = from_brenlo_tool(brenlo_like(async_func, False))
    for returned in (tool.run(a=1), asyncio.run(tool.arun(a=1))):
        assert inspect.iscoroutine(returned)
        returned.close()


def test_func_and_is_async_are_read_at_each_call_but_the_name_is_not():
    b_tool = brenlo_like(sync_func, False)
    tool = from_brenlo_tool(b_tool)
    b_tool.name = "renamed"
    b_tool.func = lambda **kwargs: ("replaced", kwargs)
    assert tool.run(a=1) == ("replaced", {"a": 1})
    b_tool.is_async = True
    with pytest.raises(RuntimeError, match="^Brenlo tool 'b_tool' is async-only"):
        tool.run(a=1)
    assert tool.name == "b_tool"


def test_arun_calls_a_synchronous_func_on_the_loops_thread():
    import threading

    threads = []
    tool = from_brenlo_tool(brenlo_like(lambda **kw: threads.append(threading.get_ident()), False))

    async def main():
        await tool.arun()
        return threading.get_ident()

    assert [asyncio.run(main())] == threads


@pytest.mark.parametrize("missing", ["func", "is_async"])
def test_missing_attributes_surface_at_the_call(missing):
    b_tool = brenlo_like(sync_func, False)
    tool = from_brenlo_tool(b_tool)
    delattr(b_tool, missing)
    with pytest.raises(AttributeError, match=missing):
        tool.run()


# ---------------------------------------------------------------- both ways


def test_round_trip_of_a_synchronous_tool(brenlo_standin):
    tool = RecordingTool()
    back = from_brenlo_tool(to_brenlo_tool(tool))
    assert back.run(x=1) == tool.run(x=1) == {"sync": {"x": 1}}
    assert asyncio.run(back.arun(x=2)) == {"sync": {"x": 2}}


def test_round_trip_of_an_asynchronous_tool(brenlo_standin):
    back = from_brenlo_tool(to_brenlo_tool(OwnAsync()))
    with pytest.raises(RuntimeError, match="^Brenlo tool 'own_async' is async-only. Use arun\\(\\) instead.$"):
        back.run(x=1)
    assert asyncio.run(back.arun(x=1)) == ("arun", {"x": 1})


def test_list_forms_keep_order_and_take_any_iterable(brenlo_standin):
    tools = [RecordingTool(), OwnAsync()]
    converted = to_brenlo_tools(t for t in tools)
    assert [c.func.__self__ for c in converted] == tools
    back = from_brenlo_tools(iter(converted))
    assert [t.name for t in back] == ["recorder", "own_async"]
    assert type(back[0]) is not type(back[1])
    assert from_brenlo_tools([]) == [] and to_brenlo_tools([]) == []
    with pytest.raises(AttributeError):
        from_brenlo_tools([converted[0], object()])


def test_converter_annotations_are_forward_references():
    assert to_brenlo_tool.__annotations__ == {"tool": "BaseTool", "return": "BrenloTool"}
    assert from_brenlo_tool.__annotations__ == {"brenlo_tool": "BrenloTool", "return": "BaseTool"}
    assert to_brenlo_tools.__annotations__ == {"tools": list["BaseTool"], "return": list["BrenloTool"]}
    assert from_brenlo_tools.__annotations__ == {"brenlo_tools": list["BrenloTool"], "return": list["BaseTool"]}
