import abc
import asyncio
import inspect
import threading
import typing

import pydantic
import pytest
from pydantic import BaseModel

from tarvo_connectors_tools.tools.base import BaseTool


class XInput(BaseModel):
    x: int


NOT_IMPL = "Tool 'echo' must implement either 'run' or '_run' method"


def make_tool(**defs):
    """A tool class named echo with the given operations (each records its call)."""
    calls = []

    def rec(label, value=None):
        def op(self, **kwargs):
            calls.append((label, kwargs))
            return value if value is not None else (label, kwargs)

        return op

    def arec(label):
        async def op(self, **kwargs):
            calls.append((label, kwargs))
            return (label, kwargs)

        return op

    ns = {"name": "echo", "description": "echoes"}
    for op in defs:
        ns[op] = arec(op) if op in ("arun", "_arun") else rec(op)
    cls = type("Echo", (BaseTool,), ns)
    return cls(), calls


# The dispatch table: what the class defines -> what run and awaited arun reach.
@pytest.mark.parametrize(
    "defines, run_reaches, arun_reaches",
    [
        (("run",), "run", "run"),
        (("_run",), "_run", "_run"),
        (("run", "_arun"), "run", "_arun"),
        (("_run", "_arun"), "_run", "_arun"),
        (("_arun",), None, "_arun"),
        (("arun", "run"), "run", "arun"),
        (("arun", "_run"), "_run", "arun"),
        ((), None, None),
    ],
)
def test_dispatch(defines, run_reaches, arun_reaches):
    tool, calls = make_tool(**dict.fromkeys(defines))
    if run_reaches:
        assert tool.run(x=1) == (run_reaches, {"x": 1})
        assert calls == [(run_reaches, {"x": 1})]
    else:
        with pytest.raises(NotImplementedError) as ei:
            tool.run(x=1)
        assert str(ei.value) == NOT_IMPL and ei.value.__cause__ is None
    calls.clear()
    if arun_reaches:
        assert asyncio.run(tool.arun(x=1)) == (arun_reaches, {"x": 1})
        assert calls == [(arun_reaches, {"x": 1})]
    else:
        with pytest.raises(NotImplementedError, match=NOT_IMPL):
            asyncio.run(tool.arun(x=1))


def test_base_tool_itself():
    assert type(BaseTool) is abc.ABCMeta and BaseTool.__bases__ == (abc.ABC,)
    assert not BaseTool.__abstractmethods__
    tool = BaseTool()
    with pytest.raises(TypeError):
        BaseTool(1)
    assert not tool._has_custom_run() and not tool._has_custom_arun()
    with pytest.raises(AttributeError, match="'BaseTool' object has no attribute 'name'"):
        tool.run()
    with pytest.raises(AttributeError, match="'description'"):
        tool.description  # noqa: B018
    with pytest.raises(AttributeError, match="'name'"):
        tool.get_input_schema()
    assert not isinstance(tool, BaseModel)
    assert vars(tool) == {}


def test_class_attributes_annotations_and_members():
    model_t = type[BaseModel] | None
    assert BaseTool.__annotations__ == {
        "name": str,
        "description": str,
        "input_schema": model_t,
        "args_schema": model_t,
    }
    assert list(BaseTool.__annotations__) == ["name", "description", "input_schema", "args_schema"]
    assert typing.get_type_hints(BaseTool)["input_schema"] == model_t
    assert BaseTool.input_schema is None and BaseTool.args_schema is None
    assert "name" not in vars(BaseTool) and "description" not in vars(BaseTool)
    ops = [k for k, v in vars(BaseTool).items() if callable(v)]
    assert ops == [
        "get_input_schema",
        "run",
        "_run",
        "_has_custom_run",
        "_has_custom_arun",
        "arun",
        "_arun",
        "validate_input",
    ]
    for op in ops:
        assert not isinstance(vars(BaseTool)[op], (classmethod, staticmethod, property))
        assert not getattr(vars(BaseTool)[op], "__isabstractmethod__", False)
    assert BaseTool.__module__ == "tarvo_connectors_tools.tools.base"
    assert BaseTool.__qualname__ == "BaseTool"


def test_operations_look_like_python_functions():
    for op in ("arun", "_arun"):
        fn = getattr(BaseTool, op)
        assert inspect.iscoroutinefunction(fn) and asyncio.iscoroutinefunction(fn)
        assert inspect.iscoroutinefunction(getattr(BaseTool(), op))
    for op in ("run", "_run", "get_input_schema", "validate_input", "_has_custom_run"):
        assert not inspect.iscoroutinefunction(getattr(BaseTool, op))

    tool, _ = make_tool(_run=None)
    assert tool.arun.__func__ is BaseTool.arun
    assert BaseTool.run is vars(BaseTool)["run"]
    assert BaseTool.run.__qualname__ == "BaseTool.run"
    assert BaseTool.run.__name__ == "run"
    assert BaseTool.run.__module__ == "tarvo_connectors_tools.tools.base"

    sigs = {op: str(inspect.signature(getattr(BaseTool, op))) for op, v in vars(BaseTool).items() if callable(v)}
    assert sigs["run"] == sigs["_run"] == sigs["arun"] == sigs["_arun"] == "(self, **kwargs: Any) -> Any"
    assert sigs["validate_input"] == "(self, **kwargs: Any) -> pydantic.main.BaseModel"
    assert sigs["get_input_schema"] == "(self) -> type[pydantic.main.BaseModel]"
    assert sigs["_has_custom_run"] == sigs["_has_custom_arun"] == "(self) -> bool"
    assert str(inspect.signature(tool.run)) == "(**kwargs: Any) -> Any"
    assert typing.get_type_hints(BaseTool.validate_input) == {"kwargs": typing.Any, "return": BaseModel}


# The same binding rules, checked against a def written in Python.
class PyTwin:
    def run(self, **kwargs):
        pass

    def get_input_schema(self):
        pass


TwinTool = type("BaseTool", (), {"run": PyTwin.run, "get_input_schema": PyTwin.get_input_schema})
PyTwin.run.__qualname__ = "BaseTool.run"
PyTwin.get_input_schema.__qualname__ = "BaseTool.get_input_schema"


@pytest.mark.parametrize(
    "call",
    [
        lambda T, t: T.run(t, 1),
        lambda T, t: T.run(),
        lambda T, t: T.run(t, self=t),
        lambda T, t: t.run(1, 2),
        lambda T, t: t.get_input_schema(1),
        lambda T, t: t.get_input_schema(x=1),
        lambda T, t: T.get_input_schema(),
    ],
)
def test_refusals_match_the_interpreter(call):
    with pytest.raises(TypeError) as ours:
        call(BaseTool, BaseTool())
    with pytest.raises(TypeError) as theirs:
        call(TwinTool, TwinTool())
    assert str(ours.value) == str(theirs.value)


def test_async_refusal_happens_at_call_time():
    with pytest.raises(TypeError, match=r"BaseTool.arun\(\) takes 1 positional argument but 2 were given"):
        BaseTool().arun(1)
    with pytest.raises(TypeError, match=r"BaseTool._arun\(\) takes 1 positional argument"):
        BaseTool()._arun(1)
    with pytest.raises(TypeError, match=r"BaseTool.validate_input\(\) takes 1 positional argument"):
        BaseTool().validate_input(1)
    # self may come by keyword, as for a def
    tool, _ = make_tool(run=None)
    coro = BaseTool.arun(self=tool)
    coro.close()


def test_input_schema_resolution():
    class M(BaseModel):
        pass

    class N(BaseModel):
        pass

    class Both(BaseTool):
        name = "both"
        input_schema = M
        args_schema = N

    class ArgsOnly(BaseTool):
        name = "args"
        args_schema = N

    class OnInstance(BaseTool):
        name = "inst"
        input_schema = M

        def __init__(self):
            self.input_schema = N

    class FalsyInput(BaseTool):
        name = "falsy"
        input_schema = 0
        args_schema = "schema"

    assert Both().get_input_schema() is M
    assert ArgsOnly().get_input_schema() is N
    assert OnInstance().get_input_schema() is N
    assert FalsyInput().get_input_schema() == "schema"

    tool, _ = make_tool()
    with pytest.raises(ValueError) as ei:
        tool.get_input_schema()
    assert str(ei.value) == "Tool 'echo' must define either 'input_schema' or 'args_schema'"
    with pytest.raises(ValueError, match="must define either"):
        tool.validate_input(x=1)

    class Named(BaseTool):
        name = 42

    with pytest.raises(ValueError, match="^Tool '42' must define"):
        Named().get_input_schema()


def test_validate_input():
    tool, _ = make_tool(_run=None)
    type(tool).input_schema = XInput
    model = tool.validate_input(x="5")
    assert isinstance(model, XInput) and model.x == 5
    with pytest.raises(pydantic.ValidationError) as ei:
        tool.validate_input()
    assert ei.value.__cause__ is None and ei.value.__context__ is None


def test_run_passes_results_and_exceptions_unchanged():
    sentinel = object()

    class Tool(BaseTool):
        name = "t"

        def _run(self, **kwargs):
            if kwargs.get("fail"):
                raise KeyError("boom") from ValueError("root")
            return sentinel if kwargs else None

    t = Tool()
    assert t.run(a=1) is sentinel
    assert t.run() is None
    assert asyncio.run(t.arun()) is None
    with pytest.raises(KeyError) as ei:
        t.run(fail=True)
    assert isinstance(ei.value.__cause__, ValueError)
    with pytest.raises(KeyError) as ei:
        asyncio.run(t.arun(fail=True))
    assert isinstance(ei.value.__cause__, ValueError)


def test_arun_fallback_runs_inline_on_the_loop_thread():
    seen = []

    class Tool(BaseTool):
        name = "t"

        def run(self, a):
            seen.append(threading.get_ident())
            return a * 2

    async def main():
        seen.append(threading.get_ident())
        return await Tool().arun(a=21)

    assert asyncio.run(main()) == 42
    assert seen[0] == seen[1]


def test_override_tests():
    class Base(BaseTool):
        name = "b"

        def _run(self, **kwargs):
            return "base"

    class Child(Base):
        pass

    class Rebound(BaseTool):
        name = "r"
        _run = BaseTool._run
        _arun = BaseTool._arun

    assert Child()._has_custom_run() and Child().run() == "base"
    rebound = Rebound()
    assert not rebound._has_custom_run() and not rebound._has_custom_arun()
    rebound._run = lambda **kw: "instance"
    assert not rebound._has_custom_run()
    with pytest.raises(NotImplementedError):
        rebound.run()

    class ForcedCustom(BaseTool):
        name = "f"

        def _has_custom_run(self):
            return True

        def _run(self, **kwargs):
            return "ran"

    assert ForcedCustom().run() == "ran"

    # The instance's own attribute answers the test too, and its answer is
    # taken for its truth value, as `if self._has_custom_run():` does.
    class Plain(BaseTool):
        name = "p"

        def _run(self, **kwargs):
            return "ran"

        async def _arun(self, **kwargs):
            return "awaited"

    shadowed = Plain()
    shadowed._has_custom_run = lambda: []
    with pytest.raises(NotImplementedError, match="Tool 'p' must implement either 'run' or '_run' method"):
        shadowed.run()
    shadowed._has_custom_run = lambda: "yes"
    assert shadowed.run() == "ran"
    shadowed._has_custom_arun = lambda: 0
    assert asyncio.run(shadowed.arun()) == "ran"  # run inline, not _arun
    del shadowed._has_custom_run, shadowed._has_custom_arun
    assert shadowed.run() == "ran" and asyncio.run(shadowed.arun()) == "awaited"


def test_arun_does_nothing_until_awaited():
    calls = []

    class Tool(BaseTool):
        name = "t"

        def _has_custom_arun(self):
            calls.append("test")
            return False

        def run(self, **kwargs):
            calls.append("run")

    coro = Tool().arun(x=1)
    assert calls == []
    assert asyncio.iscoroutine(coro)
    coro.close()
    assert calls == []


def test_arun_awaiting_something_not_awaitable():
    class Tool(BaseTool):
        name = "t"

        def _arun(self, **kwargs):
            return 5

    async def twin():
        await 5

    with pytest.raises(TypeError) as theirs:
        asyncio.run(twin())
    with pytest.raises(TypeError) as ours:
        asyncio.run(Tool().arun())
    assert str(ours.value) == str(theirs.value)


def test_underscored_arun_default_calls_run():
    class Tool(BaseTool):
        name = "t"

        def run(self, **kwargs):
            return kwargs

    assert asyncio.run(Tool()._arun(q=1)) == {"q": 1}


def test_messages_carry_any_text_of_the_name():
    class Odd(BaseTool):
        name = "caf\u00e9 \ud800"

    with pytest.raises(NotImplementedError) as ei:
        Odd().run()
    assert str(ei.value) == "Tool 'caf\u00e9 \ud800' must implement either 'run' or '_run' method"
    with pytest.raises(ValueError) as ei:
        Odd().get_input_schema()
    assert str(ei.value) == "Tool 'caf\u00e9 \ud800' must define either 'input_schema' or 'args_schema'"
