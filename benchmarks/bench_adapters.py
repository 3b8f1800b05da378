"""Adapter benchmarks: python benchmarks/bench_adapters.py

Each path is compared with its twin, the same conversion written in plain
Python below, step for step as the package states it:

1. the run and arun forwarding of a tool converted from LangChain, to a
   trivial `invoke` / `ainvoke` (fixed work: that call made directly; peer:
   a real LangChain StructuredTool invoked directly, which does far more);
2. building the converted class (`from_langchain_tool`, `from_brenlo_tool`),
   with and without an argument model (fixed work: the metaclass making the
   class from a ready namespace and the instance, and without an argument
   model pydantic's `create_model` of the empty model);
3. the conversions to the frameworks (`to_langchain_tool`, `to_adk_function`,
   `to_brenlo_tool`; fixed work: the framework's own constructor, and for ADK
   the model's JSON-schema export as well);
4. schema inlining (`_dereference_defs`) of a chain of nested definitions at
   depth 50, 200 and 800, and of a large schema of 50 definitions.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from harness import Table, awaited, drive  # noqa: E402
from pydantic import BaseModel  # noqa: E402

from tarvo_connectors_tools import BaseTool  # noqa: E402
from tarvo_connectors_tools.adapters import (  # noqa: E402
    from_brenlo_tool,
    from_langchain_tool,
    to_adk_function,
    to_brenlo_tool,
    to_langchain_tool,
)
from tarvo_connectors_tools.adapters.adk import _dereference_defs  # noqa: E402

REF_PREFIX = "#/$defs/"


# ---------------------------------------------------------------- the twins
def py_from_langchain_tool(langchain_tool):
    from pydantic import BaseModel, create_model

    from tarvo_connectors_tools.tools.base import BaseTool

    args_schema = getattr(langchain_tool, "args_schema", None)
    if args_schema is None:
        args_schema = create_model("EmptyInput", __base__=BaseModel)

    class ConvertedTool(BaseTool):
        name: str = langchain_tool.name
        description: str = langchain_tool.description
        input_schema = args_schema

        def __init__(self, lc_tool):
            self._lc_tool = lc_tool

        def run(self, **kwargs):
            if hasattr(self._lc_tool, "invoke"):
                return self._lc_tool.invoke(kwargs)
            if hasattr(self._lc_tool, "_run"):
                return self._lc_tool._run(**kwargs)
            if hasattr(self._lc_tool, "func") and self._lc_tool.func:
                return self._lc_tool.func(**kwargs)
            raise NotImplementedError(f"LangChain tool '{self.name}' has no callable method")

        async def arun(self, **kwargs):
            if hasattr(self._lc_tool, "ainvoke"):
                return await self._lc_tool.ainvoke(kwargs)
            if hasattr(self._lc_tool, "_arun"):
                return await self._lc_tool._arun(**kwargs)
            if hasattr(self._lc_tool, "coroutine") and self._lc_tool.coroutine:
                return await self._lc_tool.coroutine(**kwargs)
            return self.run(**kwargs)

    return ConvertedTool(langchain_tool)


def py_to_langchain_tool(tool):
    from langchain_core.tools import StructuredTool

    return StructuredTool.from_function(
        func=tool.run,
        coroutine=tool.arun,
        name=tool.name,
        description=tool.description,
        args_schema=tool.get_input_schema(),
    )


def dereference_defs_python(schema):
    """The inlining in plain Python, with the same guard against a definition
    that refers to itself: a set of the definitions being expanded."""
    defs = schema.pop("$defs", {})
    open_defs = []
    open_set = set()

    def resolve(value):
        if isinstance(value, dict):
            if "$ref" in value:
                ref = value["$ref"]
                if ref.startswith(REF_PREFIX):
                    name = ref[len(REF_PREFIX) :]
                    if name in open_set:
                        path = " -> ".join(map(str, open_defs[open_defs.index(name) :] + [name]))
                        raise ValueError(f"Schema definition {name!r} refers to itself and cannot be inlined ({path})")
                    definition = defs[name]
                    open_defs.append(name)
                    open_set.add(name)
                    resolved = resolve(definition)
                    open_set.discard(open_defs.pop())
                    siblings = {k: v for k, v in value.items() if k != "$ref"}
                    return {**resolved, **resolve(siblings)}
                return value
            return {k: resolve(v) for k, v in value.items()}
        if isinstance(value, list):
            return [resolve(item) for item in value]
        return value

    return resolve(schema)


def py_to_adk_function(tool):
    from google.genai.types import FunctionDeclaration

    name, description = tool.name, tool.description
    schema = tool.get_input_schema().model_json_schema()
    declaration = FunctionDeclaration(name=name, description=description, parameters=dereference_defs_python(schema))
    return declaration, tool.run


def py_to_brenlo_tool(tool):
    import asyncio

    from brenlo_core.schema.tool import Tool as BrenloTool

    from tarvo_connectors_tools.tools.base import BaseTool

    is_async = (
        asyncio.iscoroutinefunction(tool.arun)
        and hasattr(tool.arun, "__func__")
        and tool.arun.__func__ is not BaseTool.arun
    )
    return BrenloTool(
        name=tool.name,
        description=tool.description,
        input_schema=tool.get_input_schema(),
        func=tool.arun if is_async else tool.run,
        is_async=is_async,
    )


def py_from_brenlo_tool(brenlo_tool):
    from tarvo_connectors_tools.tools.base import BaseTool

    class ConvertedTool(BaseTool):
        name: str = brenlo_tool.name
        description: str = brenlo_tool.description
        input_schema = brenlo_tool.input_schema

        def __init__(self, b_tool):
            self._b_tool = b_tool

        def run(self, **kwargs):
            if not self._b_tool.func:
                raise NotImplementedError(f"Brenlo tool '{self.name}' has no callable function")
            if self._b_tool.is_async:
                raise RuntimeError(f"Brenlo tool '{self.name}' is async-only. Use arun() instead.")
            return self._b_tool.func(**kwargs)

        async def arun(self, **kwargs):
            if not self._b_tool.func:
                raise NotImplementedError(f"Brenlo tool '{self.name}' has no callable function")
            if self._b_tool.is_async:
                return await self._b_tool.func(**kwargs)
            return self._b_tool.func(**kwargs)

    return ConvertedTool(brenlo_tool)


# ---------------------------------------------------------------- inputs
class TrivialLangChainTool:
    """The least a LangChain tool can be: `invoke` and `ainvoke` hand back their input."""

    name = "echo"
    description = "Hands back its input."

    def __init__(self, args_schema=None):
        if args_schema is not None:
            self.args_schema = args_schema

    def invoke(self, tool_input):
        return tool_input

    async def ainvoke(self, tool_input):
        return tool_input


class Leaf(BaseModel):
    id: int
    label: str


class Order(BaseModel):
    leaf: Leaf
    more: list[Leaf]
    note: str = ""


class OrderTool(BaseTool):
    name = "order"
    description = "Places an order."
    input_schema = Order

    def _run(self, **kwargs):
        return kwargs


def chain_schema(depth):
    """A chain of `depth` nested definitions: Def0 holds Def1, ... holds Def<depth-1>."""
    defs = {}
    for i in range(depth):
        props = {"value": {"title": "Value", "type": "integer"}}
        if i + 1 < depth:
            props["next"] = {"$ref": f"{REF_PREFIX}Def{i + 1}", "description": f"Level {i + 1}"}
        defs[f"Def{i}"] = {"title": f"Def{i}", "type": "object", "properties": props, "required": ["value"]}
    return {"$defs": defs, "title": "Chain", "type": "object", "properties": {"root": {"$ref": f"{REF_PREFIX}Def0"}}}


def large_schema():
    """50 definitions in three levels (30 leaves, 15 middles, 5 tops), 200 references."""

    def ref(name, **siblings):
        return {"$ref": REF_PREFIX + name, **siblings}

    def leaf(i):
        return {
            "title": f"Leaf{i}",
            "type": "object",
            "properties": {
                "id": {"title": "Id", "type": "integer"},
                "label": {"title": "Label", "type": "string", "description": f"Label of leaf {i}"},
                "score": {"title": "Score", "type": "number", "default": 0.5},
                "tags": {"title": "Tags", "type": "array", "items": {"type": "string"}},
                "active": {"title": "Active", "type": "boolean", "default": True},
            },
            "required": ["id", "label"],
        }

    def middle(i):
        leaves = [f"Leaf{(i * 2 + k) % 30}" for k in range(6)]
        return {
            "title": f"Middle{i}",
            "type": "object",
            "properties": {
                "main": ref(leaves[0], description="The main leaf"),
                "other": ref(leaves[1]),
                "many": {"title": "Many", "type": "array", "items": ref(leaves[2])},
                "maybe": {"anyOf": [ref(leaves[3]), {"type": "null"}], "default": None},
                "pair": {"type": "array", "prefixItems": [ref(leaves[4]), ref(leaves[5])]},
                "name": {"title": "Name", "type": "string"},
            },
            "required": ["main", "other"],
        }

    def top(i):
        middles = [f"Middle{(i * 3 + k) % 15}" for k in range(8)]
        props = {f"m{k}": ref(name, description=f"Middle {k}") for k, name in enumerate(middles[:6])}
        props["list"] = {"type": "array", "items": ref(middles[6])}
        props["opt"] = {"anyOf": [ref(middles[7]), {"type": "null"}]}
        return {"title": f"Top{i}", "type": "object", "properties": props}

    defs = {}
    defs.update({f"Leaf{i}": leaf(i) for i in range(30)})
    defs.update({f"Middle{i}": middle(i) for i in range(15)})
    defs.update({f"Top{i}": top(i) for i in range(5)})
    root_refs = [f"Top{i % 5}" for i in range(10)] + [f"Middle{i % 15}" for i in range(20)]
    root_refs += [f"Leaf{i % 30}" for i in range(40)]
    properties = {f"field{n}": ref(name, description=f"Field {n}") for n, name in enumerate(root_refs)}
    schema = {"$defs": defs, "title": "Big", "type": "object", "properties": properties, "required": ["field0"]}
    assert len(defs) == 50 and str(schema).count("'$ref'") == 200
    return schema


# ---------------------------------------------------------------- the runs
def bench_forwarding():
    from langchain_core.tools import StructuredTool

    lc = TrivialLangChainTool()
    native, twin = from_langchain_tool(lc), py_from_langchain_tool(lc)

    def echo(x: int) -> int:
        """Hands back x."""
        return x

    structured = StructuredTool.from_function(echo)
    t = Table("Tool converted from LangChain, forwarding to a trivial invoke (fixed work: that call made directly)")
    t.compare("from_langchain_tool(lc).run(x=1)", lambda: native.run(x=1), lambda: twin.run(x=1),
              fixed=lambda: lc.invoke({"x": 1}), fixed_label="lc.invoke({'x': 1}):",
              peer=lambda: structured.invoke({"x": 1}), peer_label="LangChain StructuredTool.invoke")
    t.compare("await from_langchain_tool(lc).arun(x=1)", lambda: drive(native.arun(x=1)),
              lambda: drive(twin.arun(x=1)), fixed=lambda: drive(lc.ainvoke({"x": 1})),
              fixed_label="await lc.ainvoke(...):")
    t.compare("the same awaited inside the caller's coroutine", awaited(lambda: native.arun(x=1)),
              awaited(lambda: twin.arun(x=1)), fixed=awaited(lambda: lc.ainvoke({"x": 1})),
              fixed_label="await lc.ainvoke(...):")


def bench_building():
    # Brenlo Core is modelled by the tests' stand-in.
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "standins"))
    from langchain_core.tools import StructuredTool
    from pydantic import create_model

    from brenlo_core.schema.tool import Tool as BrenloTool

    class Args(BaseModel):
        x: int

    with_schema, without_schema = TrivialLangChainTool(Args), TrivialLangChainTool()
    for lc in (with_schema, without_schema):
        a, b = from_langchain_tool(lc), py_from_langchain_tool(lc)
        assert (a.name, a.description, a.run(x=1)) == (b.name, b.description, b.run(x=1))
    b_tool = BrenloTool(name="echo", description="Hands back x.", input_schema=Args, func=lambda **kw: kw)

    def echo(x: int) -> int:
        """Hands back x."""
        return x

    tool = OrderTool()

    # The class statement's own work, which both sides do alike: the
    # metaclass making the class from a ready namespace, and the instance.
    def method(self, **kwargs):
        return kwargs

    def init(self, wrapped):
        self._lc_tool = wrapped

    async def amethod(self, **kwargs):
        return kwargs

    def class_statement():
        namespace = {
            "__module__": __name__,
            "__qualname__": "from_langchain_tool.<locals>.ConvertedTool",
            "__annotations__": {"name": str, "description": str},
            "name": with_schema.name,
            "description": with_schema.description,
            "input_schema": Args,
            "__init__": init,
            "run": method,
            "arun": amethod,
        }
        return type(BaseTool)("ConvertedTool", (BaseTool,), namespace)(with_schema).name

    t = Table("Conversions (fixed work: the framework's or pydantic's own part)")
    t.compare("from_langchain_tool(lc), lc with args_schema", lambda: from_langchain_tool(with_schema).name,
              lambda: py_from_langchain_tool(with_schema).name,
              fixed=class_statement, fixed_label="class + instance:",
              peer=lambda: StructuredTool.from_function(echo), peer_label="StructuredTool.from_function")
    t.compare("from_langchain_tool(lc), lc without args_schema", lambda: from_langchain_tool(without_schema).name,
              lambda: py_from_langchain_tool(without_schema).name,
              fixed=lambda: (create_model("EmptyInput", __base__=BaseModel), class_statement()),
              fixed_label="create_model, class + instance:")
    t.compare("from_brenlo_tool(b)", lambda: from_brenlo_tool(b_tool).name, lambda: py_from_brenlo_tool(b_tool).name,
              fixed=class_statement, fixed_label="class + instance:")

    def same_structured(a, b):
        return (a.name, a.description, a.args_schema, a.func, a.coroutine) == (
            b.name, b.description, b.args_schema, b.func, b.coroutine)

    assert same_structured(to_langchain_tool(tool), py_to_langchain_tool(tool))
    t.compare("to_langchain_tool(tool)", lambda: to_langchain_tool(tool).name, lambda: py_to_langchain_tool(tool).name,
              fixed=lambda: StructuredTool.from_function(func=tool.run, coroutine=tool.arun, name=tool.name,
                                                         description=tool.description, args_schema=Order),
              fixed_label="StructuredTool.from_function:")

    from google.genai.types import FunctionDeclaration

    parameters = _dereference_defs(Order.model_json_schema())
    assert to_adk_function(tool) == py_to_adk_function(tool)
    t.compare("to_adk_function(tool), one nested model",
              lambda: to_adk_function(tool)[0], lambda: py_to_adk_function(tool)[0],
              fixed=lambda: (Order.model_json_schema(),
                             FunctionDeclaration(name=tool.name, description=tool.description, parameters=parameters)),
              fixed_label="json schema + declaration:")

    def brenlo_fields(b):
        return (b.name, b.description, b.input_schema, b.func, b.is_async)

    assert brenlo_fields(to_brenlo_tool(tool)) == brenlo_fields(py_to_brenlo_tool(tool))
    t.compare("to_brenlo_tool(tool)", lambda: brenlo_fields(to_brenlo_tool(tool)),
              lambda: brenlo_fields(py_to_brenlo_tool(tool)),
              fixed=lambda: BrenloTool(name=tool.name, description=tool.description, input_schema=Order,
                                       func=tool.run, is_async=False),
              fixed_label="BrenloTool(...):")


def bench_inlining():
    # The chains nest a few frames per level on the twin's side; the native
    # side stops at the same limit.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10_000))
    t = Table("Schema inlining, _dereference_defs (fixed work: none)")
    for depth in (50, 200, 800):
        schema = chain_schema(depth)
        t.compare(f"chain of nested definitions, depth {depth}", lambda: _dereference_defs(dict(schema)),
                  lambda: dereference_defs_python(dict(schema)))
    schema = large_schema()
    t.compare("50 definitions, 200 references", lambda: _dereference_defs(dict(schema)),
              lambda: dereference_defs_python(dict(schema)))


def main():
    bench_forwarding()
    bench_building()
    bench_inlining()


if __name__ == "__main__":
    main()
