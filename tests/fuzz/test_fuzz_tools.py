"""Keyword arguments and values given to tools, directly and through the adapters."""

import asyncio
from typing import Optional

from hypothesis import given
from hypothesis import strategies as st
from langchain_core.tools import StructuredTool
from pydantic import BaseModel
from strategies import kwargs, outcome, texts, values

from tarvo_connectors_tools import BaseTool
from tarvo_connectors_tools.adapters import from_langchain_tool, to_adk_function, to_langchain_tool
from tarvo_connectors_tools.predefined import FunctionTool, TimeTool


class Point(BaseModel):
    x: int
    y: int = 0


class PointTool(BaseTool):
    name = "point"
    description = "Validates its input."
    input_schema = Point

    def _run(self, **kw):
        return self.validate_input(**kw)

    async def _arun(self, **kw):
        return self.validate_input(**kw)


def located(city: str, point: Optional[Point] = None, *, tool_context=None, **extra):
    """Somewhere.

    Args:
        city: The city.
        point: Where in it.
    """
    return city, point, extra


async def located_later(city: str, point: Point | None = None):
    return city, point


TOOLS = [PointTool(), FunctionTool(located), FunctionTool(located_later), TimeTool()]
# Names the tools know, mixed with any text.
call_kwargs = st.one_of(
    kwargs,
    st.dictionaries(
        st.sampled_from(["x", "y", "city", "point", "tool_context", "extra", "timezone", "datetime_format", "self"]),
        st.one_of(values, texts, st.fixed_dictionaries({"x": values}, optional={"y": values})),
        max_size=4,
    ),
)


@given(tool=st.sampled_from(TOOLS), call=call_kwargs)
def test_fuzz_tool_keywords(tool, call):
    outcome(tool.run, **call)
    outcome(lambda: asyncio.run(tool.arun(**call)))


@given(tool=st.sampled_from(TOOLS[:3]), call=call_kwargs)
def test_fuzz_keywords_through_the_adapters(tool, call):
    lc = to_langchain_tool(tool)
    outcome(lc.invoke, call)
    outcome(lambda: asyncio.run(lc.ainvoke(call)))
    _declaration, run = to_adk_function(tool)
    outcome(run, **call)


def _lc_function(x: int, label: str = "") -> str:
    """A LangChain tool."""
    return f"{label}{x}"


LC_TOOL = StructuredTool.from_function(_lc_function, name="lc", description="A LangChain tool.")


@given(call=call_kwargs)
def test_fuzz_keywords_to_a_converted_langchain_tool(call):
    tool = from_langchain_tool(LC_TOOL)
    outcome(tool.run, **call)
    outcome(lambda: asyncio.run(tool.arun(**call)))
