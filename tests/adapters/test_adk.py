import asyncio
import copy
import importlib.util
import inspect
import json
import types
import typing
from pathlib import Path

import pytest
from adapters_support import Bare, Nameless, RecordingTool, XInput
from google.genai import types as genai_types
from pydantic import BaseModel, Field, create_model

from tarvo_connectors_tools import BaseTool
from tarvo_connectors_tools.adapters.adk import (
    _build_input_schema,
    _dereference_defs,
    _json_schema_type_to_python,
    from_adk_function,
    from_adk_functions,
    to_adk_function,
    to_adk_functions,
)

MODULE = "tarvo_connectors_tools.adapters.adk"

# The benchmark's plain-Python inlining is the reference the native one must equal.
_spec = importlib.util.spec_from_file_location(
    "bench_adapters", Path(__file__).resolve().parents[2] / "benchmarks" / "bench_adapters.py"
)
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)


class Address(BaseModel):
    street: str
    city: str = Field(description="City name")


class Person(BaseModel):
    """Somebody."""

    name: str
    home: Address = Field(description="Where they live")
    work: Address | None = None
    past: list[Address] = []


class Team(BaseModel):
    lead: Person
    members: list[Person] = []


class Flat(BaseModel):
    text: str
    count: int = 3


def tool_for(model, name="team"):
    class ModelTool(BaseTool):
        description = "Works on the model."
        input_schema = model

        def run(self, **kwargs):
            return ("ran", kwargs)

    ModelTool.name = name
    return ModelTool()


def outcome(call):
    try:
        return ("result", call())
    except Exception as exc:
        return ("raised", type(exc), str(exc))


# ---------------------------------------------------------------- to ADK


def test_nested_models_reach_a_real_function_declaration():
    tool = tool_for(Team)
    declaration, func = to_adk_function(tool)

    assert isinstance(declaration, genai_types.FunctionDeclaration)
    assert (declaration.name, declaration.description) == ("team", "Works on the model.")
    dumped = json.dumps(declaration.model_dump(mode="json", exclude_none=True))
    assert "$ref" not in dumped and '"defs"' not in dumped
    home = declaration.parameters.properties["lead"].properties["home"]
    assert home.description == "Where they live"
    assert home.properties["city"].description == "City name"
    assert declaration.parameters.properties["members"].items.properties["past"].items.required == ["street", "city"]

    # The callable is the tool's own bound run.
    assert func.__self__ is tool and func.__func__ is type(tool).run
    assert func(lead=1) == ("ran", {"lead": 1})


def test_the_declaration_gets_exactly_the_inlined_schema(monkeypatch):
    seen = []
    monkeypatch.setattr(genai_types, "FunctionDeclaration", lambda *args, **kwargs: seen.append((args, kwargs)))
    to_adk_function(tool_for(Team))

    [(args, kwargs)] = seen
    assert args == () and list(kwargs) == ["name", "description", "parameters"]
    expected = bench.dereference_defs_python(Team.model_json_schema())
    assert json.dumps(kwargs["parameters"]) == json.dumps(expected)


@pytest.mark.parametrize("schema", [Team.model_json_schema, Flat.model_json_schema, bench.large_schema])
def test_inlining_equals_the_python_algorithm_with_its_key_order(schema):
    native = _dereference_defs(schema())
    assert json.dumps(native) == json.dumps(bench.dereference_defs_python(schema()))
    assert "$ref" not in json.dumps(native)


def test_dict_subclasses_and_other_keys_take_the_same_rules():
    from collections import OrderedDict

    def schema():
        return OrderedDict(
            [
                ("$defs", {"A": OrderedDict([("type", "object"), (1, {"$ref": "#/$defs/B"})]), "B": {"type": "string"}}),
                ("properties", OrderedDict([("a", OrderedDict([(2, "two"), ("$ref", "#/$defs/A"), ("title", "T")]))])),
            ]
        )

    native = _dereference_defs(schema())
    assert json.dumps(native) == json.dumps(bench.dereference_defs_python(schema()))
    assert type(native) is dict and type(native["properties"]) is dict


def test_converter_annotations():
    callable_any = typing.Callable[..., typing.Any]
    assert to_adk_function.__annotations__ == {"tool": "BaseTool", "return": tuple[typing.Any, callable_any]}
    assert from_adk_function.__annotations__ == {
        "function_declaration": "FunctionDeclaration",
        "func": callable_any,
        "return": "BaseTool",
    }
    assert _dereference_defs.__annotations__ == {"schema": dict, "return": dict}


def test_inlining_copies_what_it_expands_and_shares_the_rest():
    title = "A text shared with the input"
    elsewhere = {"$ref": "other.json#/X", "note": {"$ref": "#/$defs/B"}}
    schema = {
        "$defs": {
            "A": {"type": "object", "description": "definition text", "properties": {"b": {"$ref": "#/$defs/B"}}},
            "B": {"type": "string", "enum": ["x"]},
        },
        "title": title,
        "properties": {
            "one": {"$ref": "#/$defs/A", "description": "field text", "default": None},
            "two": {"$ref": "#/$defs/A"},
            "alts": {"anyOf": [{"$ref": "#/$defs/B"}, {"type": "null"}]},
            "elsewhere": elsewhere,
            "deeper": {"$defs": {"Z": {"$ref": "#/$defs/B"}}},
        },
    }
    defs = schema["$defs"]
    defs_before = copy.deepcopy(defs)
    out = _dereference_defs(schema)

    assert "$defs" not in schema and defs == defs_before
    props = out["properties"]
    # Sibling entries follow the definition's; a shared key keeps the definition's place.
    assert list(props["one"].items()) == [
        ("type", "object"),
        ("description", "field text"),
        ("properties", {"b": {"type": "string", "enum": ["x"]}}),
        ("default", None),
    ]
    assert props["two"]["description"] == "definition text"
    # Every use is a copy of its own, down to the lists.
    assert props["one"]["properties"] is not props["two"]["properties"]
    assert props["one"]["properties"]["b"]["enum"] is not defs["B"]["enum"]
    assert props["alts"] == {"anyOf": [{"type": "string", "enum": ["x"]}, {"type": "null"}]}
    # A reference of another form is passed on as it is, with what it holds.
    assert props["elsewhere"] is elsewhere
    # Only the top-level "$defs" supplies definitions.
    assert props["deeper"] == {"$defs": {"Z": {"type": "string", "enum": ["x"]}}}
    assert out["title"] is title


@pytest.mark.parametrize(
    "schema",
    [
        {"properties": {"a": {"$ref": "#/$defs/Missing"}}},
        {"properties": {"a": {"$ref": 5}}},
        {"$defs": {"L": ["not", "a", "mapping"]}, "properties": {"a": {"$ref": "#/$defs/L"}}},
        {"$defs": {"S": "text"}, "properties": {"a": {"$ref": "#/$defs/S", "x": {"$ref": "#/$defs/Gone"}}}},
        # the message cuts the type's name at 200 bytes, inside a character
        {"$defs": {"S": type("a" + "é" * 150, (), {})()}, "properties": {"a": {"$ref": "#/$defs/S"}}},
    ],
    ids=["missing-definition", "ref-not-text", "definition-a-list", "definition-text-before-siblings",
         "definition-of-a-long-named-type"],
)
def test_inlining_fails_as_the_python_algorithm_does(schema):
    native = outcome(lambda: _dereference_defs(copy.deepcopy(schema)))
    assert native[0] == "raised"
    assert native == outcome(lambda: bench.dereference_defs_python(copy.deepcopy(schema)))


class Node(BaseModel):
    value: int
    children: list["Node"] = []


class Ping(BaseModel):
    pong: typing.Optional["Pong"] = None


class Pong(BaseModel):
    ping: Ping | None = None


@pytest.mark.parametrize(
    "model, message",
    [
        (Node, "Schema definition 'Node' refers to itself and cannot be inlined (Node -> Node)"),
        (Ping, "Schema definition 'Ping' refers to itself and cannot be inlined (Ping -> Pong -> Ping)"),
    ],
)
def test_a_recursive_input_model_is_refused(model, message):
    with pytest.raises(ValueError) as caught:
        to_adk_function(tool_for(model))
    assert str(caught.value) == message


def test_a_definition_used_again_beside_its_own_reference_is_no_cycle():
    schema = {
        "$defs": {"A": {"type": "integer"}},
        "properties": {"p": {"$ref": "#/$defs/A", "examples": [{"$ref": "#/$defs/A"}]}},
    }
    assert _dereference_defs(schema) == {"properties": {"p": {"type": "integer", "examples": [{"type": "integer"}]}}}


def test_deep_input_ends_in_recursion_error_not_a_crash(fresh_python):
    out = fresh_python(
        """
from tarvo_connectors_tools.adapters.adk import _dereference_defs

def deep_dict(n):
    d = {"type": "string"}
    for _ in range(n):
        d = {"properties": {"x": d}}
    return d

def deep_list(n):
    v = []
    for _ in range(n):
        v = [v]
    return {"anyOf": v}

def long_chain(n):
    defs = {f"D{i}": {"properties": {"x": {"$ref": f"#/$defs/D{i + 1}"}}} for i in range(n)}
    defs[f"D{n}"] = {"type": "string"}
    return {"$defs": defs, "$ref": "#/$defs/D0"}

for build in (deep_dict, deep_list, long_chain):
    try:
        _dereference_defs(build(100_000))
    except RecursionError as e:
        print(build.__name__, "RecursionError", e)
print(_dereference_defs(deep_dict(200)) == deep_dict(200))
"""
    )
    lines = out.splitlines()
    assert [line.split()[:2] for line in lines[:3]] == [
        ["deep_dict", "RecursionError"],
        ["deep_list", "RecursionError"],
        ["long_chain", "RecursionError"],
    ]
    assert "while inlining schema definitions" in lines[0]
    assert lines[3] == "True"


@pytest.mark.parametrize(
    "tool, error, message",
    [
        (Nameless(), AttributeError, "'Nameless' object has no attribute 'name'"),
        (Bare(), ValueError, "Tool 'bare' must define either 'input_schema' or 'args_schema'"),
    ],
)
def test_to_adk_function_lets_the_tools_errors_through(tool, error, message):
    with pytest.raises(error) as caught:
        to_adk_function(tool)
    assert str(caught.value) == message


def test_the_callable_is_always_run_even_for_an_asynchronous_tool():
    class AsyncOnly(BaseTool):
        name = "async_only"
        description = "Has _arun only."
        input_schema = XInput

        async def _arun(self, **kwargs):
            return kwargs

    tool = AsyncOnly()
    _, func = to_adk_function(tool)
    assert func.__func__ is BaseTool.run and func.__self__ is tool
    with pytest.raises(NotImplementedError, match="Tool 'async_only' must implement"):
        func(x=1)


def test_to_adk_functions_keeps_order():
    tools = [RecordingTool(), tool_for(Flat, "flat")]
    pairs = to_adk_functions(t for t in tools)
    assert [(d.name, f.__self__) for d, f in pairs] == [("recorder", tools[0]), ("flat", tools[1])]
    assert to_adk_functions([]) == []
    with pytest.raises(ValueError, match="Tool 'bare'"):
        to_adk_functions([RecordingTool(), Bare()])


# ---------------------------------------------------------------- from ADK


def greet(who, tone=None):
    return f"hello {who}"


def test_a_real_declaration_with_a_json_schema_becomes_a_tool():
    declaration = genai_types.FunctionDeclaration(
        name="greet",
        description="Greets someone.",
        parameters_json_schema={
            "type": "object",
            "properties": {"who": {"type": "string", "description": "ignored"}, "tone": {}},
            "required": ["who"],
        },
    )
    tool = from_adk_function(declaration, greet)
    cls = type(tool)

    assert isinstance(tool, BaseTool) and cls.__bases__ == (BaseTool,)
    assert (cls.__qualname__, cls.__module__) == ("from_adk_function.<locals>.ConvertedTool", MODULE)
    assert cls.__annotations__ == {"name": str, "description": str}
    assert [k for k in vars(cls) if not k.startswith("_")] == ["name", "description", "input_schema", "run", "arun"]
    assert inspect.signature(cls.__init__).parameters["fn"].annotation == typing.Callable[..., typing.Any]
    assert vars(tool) == {"_func": greet}
    assert (tool.name, tool.description) == ("greet", "Greets someone.")

    model = tool.get_input_schema()
    assert (model.__name__, model.__module__) == ("greet_input", MODULE)
    assert {n: (f.annotation, f.is_required()) for n, f in model.model_fields.items()} == {
        "who": (str, True),
        "tone": (str, False),
    }
    assert model(who="Ann").tone is None
    assert tool.run(who="Ann") == "hello Ann"
    assert from_adk_function(declaration, greet).get_input_schema() is not model


def test_missing_name_and_description_get_defaults():
    declaration = genai_types.FunctionDeclaration(name=None, description=None)
    tool = from_adk_function(declaration, greet)
    assert (tool.name, tool.description) == ("unnamed_tool", "")
    assert tool.input_schema.__name__ == "unnamed_tool_input"


@pytest.mark.parametrize(
    "json_type, expected",
    [
        ("string", str),
        ("NUMBER", float),
        ("Integer", int),
        ("boolean", bool),
        ("array", list),
        ("object", dict),
        ("null", typing.Any),
        (" string", typing.Any),
    ],
)
def test_json_schema_types_map_to_python_types(json_type, expected):
    assert _json_schema_type_to_python(json_type) is expected


@pytest.mark.parametrize(
    "declaration",
    [
        # An empty JSON schema counts as none: `parameters` is read instead.
        types.SimpleNamespace(
            name="n",
            description="d",
            parameters_json_schema={},
            parameters={"properties": {"n": {"type": "integer"}, "tags": {"type": "array"}}, "required": ["n"]},
        ),
        genai_types.FunctionDeclaration(
            name="n",
            parameters_json_schema={"properties": {"n": {"type": "INTEGER"}, "tags": {"type": "array"}}, "required": ["n"]},
        ),
    ],
    ids=["parameters", "parameters_json_schema"],
)
def test_the_json_schema_path_reads_types_and_required_fields_only(declaration):
    model = from_adk_function(declaration, greet).input_schema
    assert {n: (f.annotation, f.is_required()) for n, f in model.model_fields.items()} == {
        "n": (int, True),
        "tags": (list, False),
    }


def test_without_a_json_schema_the_model_follows_the_callables_signature():
    def work(a: int, b=5, *args, **kwargs):
        return (a, b, args, kwargs)

    declaration = genai_types.FunctionDeclaration(
        name="work", parameters=genai_types.Schema(type="OBJECT", properties={"ignored": {"type": "STRING"}})
    )
    model = from_adk_function(declaration, work).input_schema
    fields = {n: (f.annotation, f.is_required(), f.default) for n, f in model.model_fields.items()}
    assert list(fields) == ["a", "b", "args", "kwargs"]
    assert fields["a"][:2] == (int, True)
    assert fields["b"] == (typing.Any, False, 5)
    assert fields["args"][:2] == fields["kwargs"][:2] == (typing.Any, True)


def test_run_and_arun_call_the_callable_with_the_keywords_unchecked():
    def plain(**kwargs):
        return ("plain", kwargs)

    async def coroutine_function(**kwargs):
        return ("awaited", kwargs)

    def returns_coroutine(**kwargs):
        return coroutine_function(**kwargs)

    declaration = genai_types.FunctionDeclaration(name="t", parameters_json_schema={"properties": {"a": {}}})
    tool = from_adk_function(declaration, plain)
    assert tool.run(unknown=1) == ("plain", {"unknown": 1})
    assert asyncio.run(tool.arun(a=1)) == ("plain", {"a": 1})

    # The test is made at each call, on the callable held then.
    tool._func = coroutine_function
    assert asyncio.run(tool.arun(a=2)) == ("awaited", {"a": 2})

    tool._func = returns_coroutine
    returned = asyncio.run(tool.arun(a=3))
    assert inspect.iscoroutine(returned)
    returned.close()


@pytest.mark.parametrize(
    "item",
    [("decl", greet, "extra"), ("decl",), 5],
    ids=["three-values", "one-value", "not-iterable"],
)
def test_from_adk_functions_unpacks_pairs_as_the_interpreter_does(item):
    def python_unpacking():
        for declaration, func in [item]:
            pass

    with pytest.raises((ValueError, TypeError)) as caught:
        from_adk_functions([(genai_types.FunctionDeclaration(name="ok"), greet), item])
    expected = outcome(python_unpacking)
    assert ("raised", type(caught.value), str(caught.value)) == expected


def test_from_adk_functions_converts_in_order():
    pairs = [(genai_types.FunctionDeclaration(name=n), greet) for n in ("a", "b")]
    tools = from_adk_functions(iter(pairs))
    assert [t.name for t in tools] == ["a", "b"] and type(tools[0]) is not type(tools[1])
    assert from_adk_functions([]) == []


def test_model_building_failures_are_the_python_ones():
    # "required" without membership test
    assert outcome(lambda: _build_input_schema({"properties": {"a": {}}, "required": 5}, "t", greet)) == outcome(
        lambda: "a" in 5
    )
    # a field whose type is not text
    with pytest.raises(AttributeError, match="'list' object has no attribute 'lower'"):
        _build_input_schema({"properties": {"a": {"type": ["string", "null"]}}}, "t", greet)
    # a field that claims create_model's own keyword
    assert outcome(lambda: _build_input_schema({"properties": {"__base__": {}}}, "t", greet)) == outcome(
        lambda: create_model("t_input", __base__=BaseModel, **{"__base__": (str, None)})
    )


def test_round_trip_through_a_real_declaration():
    tool = tool_for(Flat, "flat")
    declaration, func = to_adk_function(tool)
    back = from_adk_function(declaration, func)
    assert (back.name, back.description) == ("flat", "Works on the model.")
    assert back.run(text="a") == tool.run(text="a") == ("ran", {"text": "a"})
    assert asyncio.run(back.arun(text="b")) == ("ran", {"text": "b"})
    # The declaration keeps a schema object, not JSON: the model follows run's signature.
    assert list(back.input_schema.model_fields) == ["kwargs"]
