import asyncio
import inspect
from typing import Any, Optional, Union

import pytest
from hostile import OddSignature
from pydantic import BaseModel, ValidationError

from tarvo_connectors_tools.predefined import function_tool
from tarvo_connectors_tools.predefined.function_tool import (
    FunctionTool,
    _create_schema_from_function,
    _get_type_annotation,
)
from tarvo_connectors_tools.tools import BaseTool


def add(a: int, b: int = 2):
    """Add two numbers.

    Args:
        a: The first number.
        b: The second
            number.

    Returns:
        The sum.
    """
    return a + b


def get_weather(city: str, unit: str = "metric"):
    """Get the weather.

    Args:
        city: The city.
        unit: The unit system.
    """
    return {"city": city, "unit": unit}


class Point(BaseModel):
    x: int
    y: int


def fields_of(model):
    return {
        name: (f.annotation, f.is_required(), f.default if not f.is_required() else ..., f.description)
        for name, f in model.model_fields.items()
    }


# ---------------------------------------------------------------- module


def test_module_binds_its_imports_and_definitions():
    public = {k for k in vars(function_tool) if not k.startswith("__")}
    assert public == {
        "annotations", "inspect", "Any", "Callable", "Union", "get_args", "get_origin",
        "BaseModel", "Field", "create_model", "BaseTool",
        "_get_type_annotation", "_create_schema_from_function", "FunctionTool",
    }
    assert function_tool.BaseTool is BaseTool
    assert issubclass(FunctionTool, BaseTool) and FunctionTool.__bases__ == (BaseTool,)


def test_class_declarations_and_signatures():
    assert FunctionTool.__annotations__ == {
        "name": "str",
        "description": "str",
        "input_schema": "type[BaseModel] | None",
        "_func": "Callable[..., Any]",
        "_ignore_params": "list[str]",
    }
    assert (FunctionTool.name, FunctionTool.description, FunctionTool.input_schema) == ("", "", None)
    assert FunctionTool._ignore_params == ["tool_context"]
    assert not hasattr(FunctionTool, "_func")
    own = [k for k, v in vars(FunctionTool).items() if inspect.isroutine(v)]
    assert own == ["__init__", "_preprocess_args", "_get_mandatory_args", "run", "arun"]
    sigs = {
        "__init__": "(self, func: 'Callable[..., Any]', *, name: 'str | None' = None, "
        "description: 'str | None' = None) -> 'None'",
        "_preprocess_args": "(self, args: 'dict[str, Any]') -> 'dict[str, Any]'",
        "_get_mandatory_args": "(self) -> 'list[str]'",
        "run": "(self, **kwargs: 'Any') -> 'Any'",
        "arun": "(self, **kwargs: 'Any') -> 'Any'",
    }
    for method, text in sigs.items():
        assert str(inspect.signature(getattr(FunctionTool, method))) == text
    assert inspect.iscoroutinefunction(FunctionTool.arun)
    assert str(inspect.signature(_create_schema_from_function)) == "(func: 'Callable[..., Any]') -> 'type[BaseModel]'"
    assert str(inspect.signature(_get_type_annotation)) == "(annotation: 'type') -> 'type'"


# ---------------------------------------------------------------- input model


def test_model_from_signature_and_args_section():
    model = _create_schema_from_function(add)
    assert model.__name__ == "AddInput"
    assert model.__module__ == "tarvo_connectors_tools.predefined.function_tool"
    assert fields_of(model) == {
        "a": (int, True, ..., "The first number."),
        "b": (int, False, 2, "The second number."),
    }
    assert _create_schema_from_function(add) is not model  # a new class on every call


def test_model_without_docstring():
    def add(a: int, b: int = 2): ...

    model = _create_schema_from_function(add)
    assert fields_of(model) == {"a": (int, True, ..., None), "b": (int, False, 2, "")}


def test_unannotated_and_variadic_parameters_are_required_any_fields():
    def f(x, *args, **kwargs): ...

    assert fields_of(_create_schema_from_function(f)) == {
        "x": (Any, True, ..., None),
        "args": (Any, True, ..., None),
        "kwargs": (Any, True, ..., None),
    }


def test_self_cls_and_tool_context_never_become_fields():
    def f(self, a, cls=None, *, tool_context=None, b: int = 1): ...

    assert list(_create_schema_from_function(f).model_fields) == ["a", "b"]


def fetchURL(): ...


def get2fa_code(): ...


class Adder:
    def __call__(self, a: int, b: int):
        return a + b


@pytest.mark.parametrize(
    "func, model_name",
    [
        (get_weather, "GetWeatherInput"),
        (fetchURL, "FetchurlInput"),
        (get2fa_code, "Get2FaCodeInput"),
        (lambda: 0, "<Lambda>Input"),
        (Adder(), "FunctionInput"),  # an instance has no __name__
    ],
)
def test_model_names(func, model_name):
    assert _create_schema_from_function(func).__name__ == model_name


def test_model_name_is_joined_with_plus_not_formatted(name_with_own_format):
    def get_user(): ...

    get_user.__name__ = name_with_own_format("get_user")
    assert _create_schema_from_function(get_user).__name__ == "GetUserInput"


def _described(doc, *names):
    """Field descriptions of a function of parameters `names` with docstring `doc`."""
    ns = {}
    exec(f"def f({', '.join(names)}): pass", ns)
    ns["f"].__doc__ = doc
    model = _create_schema_from_function(ns["f"])
    return {n: f.description for n, f in model.model_fields.items()}


@pytest.mark.parametrize(
    "doc, names, expected",
    [
        # ARGS: in capitals starts the section; Arguments: does not.
        ("X.\n\nARGS:\n    x: The x.", ["x"], {"x": "The x."}),
        ("X.\n\nArguments:\n    x: The x.", ["x"], {"x": None}),
        # Examples:, Yields:, Note:, Attributes: are entries, not section ends.
        ("Args:\n  x: one\n  Note: n\n  y: two", ["x", "y"], {"x": "one", "y": "two"}),
        ("Args:\n  x: one\nExamples:\n  y: two", ["x", "y"], {"x": "one", "y": "two"}),
        # Returns:, Raises: and Example: end the section.
        ("Args:\n  x: one\nReturns:\n  y: two", ["x", "y"], {"x": "one", "y": None}),
        ("Args:\n  x: one\nRaises:\n  y: two", ["x", "y"], {"x": "one", "y": None}),
        ("Args:\n  x: one\nExample:\n  y: two", ["x", "y"], {"x": "one", "y": None}),
        # An empty text after the colon is the first joined piece.
        ("Args:\n  x:\n    The value.", ["x"], {"x": " The value."}),
        ("Args:\n  x:", ["x"], {"x": None}),
        # A continuation line holding a colon begins a new entry.
        ("Args:\n  x: The x.\n    Defaults to: 5", ["x"], {"x": "The x."}),
        # "args:" is taken for a section start; its continuation extends the entry before it.
        ("Args:\n  x: The x.\n  args: more\n    words", ["x", "*args"], {"x": "The x. words", "args": None}),
        ("Args:\n  *args: stars", ["*args"], {"args": None}),
        # Lines without a colon before the first entry, and an entry with an empty name, are ignored.
        ("Args:\n  loose words\n  : nameless\n    more\n  x: The x.", ["x"], {"x": "The x."}),
        # A type in parentheses becomes part of the entry's name.
        ("Args:\n  x (int): The x.", ["x"], {"x": None}),
        # An empty line ends neither the section nor an entry.
        ("Args:\n  x: The\n\n    x.", ["x"], {"x": "The x."}),
        # A second section is parsed like the first; the later text wins.
        ("Args:\n  x: first\nReturns:\n  r\nArgs:\n  x: second", ["x"], {"x": "second"}),
    ],
)
def test_docstring_args_section(doc, names, expected):
    assert _described(doc, *names) == expected


def test_text_annotations_are_handed_to_pydantic_as_text():
    def f(a: "int"): ...

    assert _create_schema_from_function(f).model_fields["a"].annotation is int


@pytest.mark.parametrize(
    "annotation, expected",
    [
        (Optional[Point], Point),
        (Union[Point, None], Point),
        (Point | None, Point | None),
        (Union[Point, int], Union[Point, int]),
        (Union[Point, int, None], Union[Point, int, None]),
        (list[Point], list[Point]),
        ("Point", "Point"),
        (Point, Point),
    ],
)
def test_get_type_annotation(annotation, expected):
    assert _get_type_annotation(annotation) == expected


def test_schema_errors_propagate():
    with pytest.raises(TypeError):
        _create_schema_from_function(42)
    with pytest.raises(ValueError):
        _create_schema_from_function(next)  # no signature


# ---------------------------------------------------------------- construction


def test_name_description_and_model_of_a_function():
    tool = FunctionTool(get_weather)
    assert tool.name == "get_weather"
    assert tool.description == inspect.cleandoc(get_weather.__doc__)
    assert tool.input_schema.__name__ == "GetWeatherInput"
    assert fields_of(tool.input_schema) == {
        "city": (str, True, ..., "The city."),
        "unit": (str, False, "metric", "The unit system."),
    }
    assert tool.get_input_schema() is tool.input_schema
    assert list(vars(tool)) == ["name", "description", "_func", "input_schema"]
    assert tool._func is get_weather


def test_given_name_and_description():
    tool = FunctionTool(get_weather, name="weather", description="Weather now.")
    assert (tool.name, tool.description) == ("weather", "Weather now.")
    assert tool.input_schema.__name__ == "GetWeatherInput"
    assert FunctionTool(get_weather, name="", description="").name == "get_weather"
    with pytest.raises(TypeError):
        FunctionTool(get_weather, "weather")


class DocumentedAdder:
    """Adds numbers."""

    def __call__(self, a: int):
        return a


@pytest.mark.parametrize(
    "func, kwargs, name, description",
    [
        # Functions get the call operator's generic docstring.
        (lambda: 0, {}, "<lambda>", "Call self as a function."),
        (Adder(), {}, "Adder", "Executes the Adder function."),
        (Adder(), {"name": "add"}, "add", "Executes the add function."),
        (DocumentedAdder(), {}, "DocumentedAdder", "Adds numbers."),
    ],
)
def test_derived_name_and_description(func, kwargs, name, description):
    tool = FunctionTool(func, **kwargs)
    assert (tool.name, tool.description) == (name, description)


def test_a_value_without_signature_fails_when_the_model_is_built():
    tool = FunctionTool.__new__(FunctionTool)
    with pytest.raises(TypeError, match="not a callable object"):
        tool.__init__(42)
    assert (tool.name, tool.description) == ("int", inspect.cleandoc(int.__doc__))
    assert "input_schema" not in vars(tool)


def test_blank_docstring_is_cleaned_not_replaced():
    def f(): ...

    f.__doc__ = "   "
    assert FunctionTool(f).description == ""


def test_adder_instance_model_is_function_input():
    assert FunctionTool(Adder()).input_schema.__name__ == "FunctionInput"


# ---------------------------------------------------------------- run


def test_run_passes_known_keywords_only():
    tool = FunctionTool(get_weather)
    assert tool.run(city="Oslo", mood="happy") == {"city": "Oslo", "unit": "metric"}
    assert tool.run(city=None) == {"city": None, "unit": "metric"}


def test_missing_mandatory_parameters_give_error_mapping():
    calls = []

    def f(a, b, c=1):
        calls.append(1)

    assert FunctionTool(get_weather).run() == {
        "error": "Invoking `get_weather()` failed. Missing mandatory parameters: city"
    }
    tool = FunctionTool(f, name="pair")
    assert tool.run(c=3) == {"error": "Invoking `pair()` failed. Missing mandatory parameters: a, b"}
    tool.name = 42  # read when the message is built
    assert tool.run()["error"].startswith("Invoking `42()`")
    assert calls == []


def test_positional_arguments_are_refused():
    class Py:
        def run(self, **kwargs): ...

    with pytest.raises(TypeError) as expected:
        Py().run(1)
    with pytest.raises(TypeError) as got:
        FunctionTool(add).run(1)
    assert str(got.value) == str(expected.value).replace("test_positional_arguments_are_refused.<locals>.Py", "FunctionTool")


def test_variadic_keywords_are_filled_only_by_their_own_name():
    def f(a, **options):
        return options

    tool = FunctionTool(f)
    assert tool.run(a=1, b=2) == {}
    assert tool.run(a=1, options=3) == {"options": 3}


def test_callable_errors_propagate_unchanged():
    error = KeyError("boom")

    def f():
        raise error

    with pytest.raises(KeyError) as info:
        FunctionTool(f).run()
    assert info.value is error and info.value.__context__ is None


def test_positional_only_parameter_passed_by_keyword_fails_in_the_call():
    def f(a, /):
        return a

    with pytest.raises(TypeError, match="positional-only"):
        FunctionTool(f).run(a=1)


@pytest.mark.parametrize("annotation", [Point, Optional[Point]])
def test_model_typed_arguments_are_converted(annotation):
    def f(q: annotation = None):
        return q

    tool = FunctionTool(f)
    assert tool.run(q={"x": 1, "y": 2}) == Point(x=1, y=2)
    assert isinstance(tool.run(q={"x": 1, "y": 2}), Point)
    assert tool.run(q={"x": "no"}) == {"x": "no"}  # refused: passed as it came
    p = Point(x=1, y=2)
    assert tool.run(q=p) is p
    assert tool.run(q=None) is None
    assert tool.run(q="text") == "text"


def test_pipe_optional_and_text_annotations_are_not_converted():
    def f(q: Point | None = None, r: "Point" = None):
        return q, r

    assert FunctionTool(f).run(q={"x": 1, "y": 2}, r={"x": 1, "y": 2}) == ({"x": 1, "y": 2}, {"x": 1, "y": 2})


def postponed_tools():
    import postponed_annotations as pa

    placer = pa.Placer()
    return {"function": pa.place, "coroutine function": pa.aplace, "callable object": placer,
            "bound method": placer.method, "wrapped": pa.wrapped, "partial": pa.bound_late}


@pytest.mark.parametrize("kind", list(postponed_tools()))
def test_postponed_annotations_resolve_in_the_functions_module(kind):
    import datetime as dt

    from postponed_annotations import Order

    tool = FunctionTool(postponed_tools()[kind])
    model = tool.input_schema
    schema = model.model_json_schema()
    assert (schema["properties"]["when"]["type"], schema["properties"]["when"]["format"]) == ("string", "date")
    assert schema["$defs"]["Order"]["required"] == ["item"]
    # The fields keep the texts; the model resolved them in the function's module.
    assert model.__annotations__["when"] == "dt.date" and model.model_fields["when"].annotation is dt.date
    parsed = model.model_validate({"order": {"item": "tea"}, "when": "2024-05-01"})
    assert parsed.order == Order(item="tea") and parsed.when == dt.date(2024, 5, 1)
    # A text annotation is never converted: the arguments reach the function as given.
    args = {"order": {"item": "tea"}, "when": "2024-05-01"}
    assert tool._preprocess_args(args) == args


def test_postponed_annotations_through_the_framework_conversions():
    import datetime as dt

    from postponed_annotations import Literal, place

    from tarvo_connectors_tools.adapters.adk import to_adk_function
    from tarvo_connectors_tools.adapters.langchain import to_langchain_tool

    tool = FunctionTool(place)
    assert tool.input_schema.model_fields["mode"].annotation == Literal["fast", "slow"]
    out = to_langchain_tool(tool).invoke({"order": {"item": "tea"}, "when": "2024-05-01", "mode": "slow"})
    assert out["when"] == dt.date(2024, 5, 1) and out["mode"] == "slow" and out["order"].item == "tea"
    declaration, func = to_adk_function(tool)
    assert set(declaration.parameters.properties) == {"order", "when", "mode", "note"}
    assert declaration.parameters.properties["mode"].enum == ["fast", "slow"]
    assert declaration.parameters.required == ["order", "when"]


@pytest.mark.parametrize("name, error", [("unknown", "is not fully defined"),
                                         ("opaque", "Unable to generate pydantic-core schema")])
def test_a_model_that_cannot_be_completed_is_built_and_fails_where_it_is_used(name, error):
    # A name the function's module does not define, or a class pydantic has no
    # schema for: the tool is built and runs as before; the model fails on use.
    import postponed_annotations
    from pydantic.errors import PydanticUserError

    tool = FunctionTool(getattr(postponed_annotations, name))
    for _ in range(2):
        with pytest.raises(PydanticUserError, match=error):
            tool.input_schema.model_json_schema()
    assert tool.run(x=1) == 1


def test_preprocess_leaves_its_argument_unchanged():
    def f(q: Point):
        return q

    tool = FunctionTool(f)
    args = {"q": {"x": 1, "y": 2}, "extra": 1}
    out = tool._preprocess_args(args)
    assert args == {"q": {"x": 1, "y": 2}, "extra": 1}
    assert out == {"q": Point(x=1, y=2), "extra": 1}


def test_only_ordinary_exceptions_of_validation_are_swallowed():
    class Strict(BaseModel):
        @classmethod
        def model_validate(cls, value):
            raise SystemExit

    def f(q: Strict):
        return q

    with pytest.raises(SystemExit):
        FunctionTool(f).run(q={})


def test_tool_context_is_never_missing_but_passed_when_given():
    def f(x, tool_context):
        return x, tool_context

    tool = FunctionTool(f)
    assert "tool_context" not in tool.input_schema.model_fields
    assert tool._get_mandatory_args() == ["x"]
    assert tool.run() == {"error": "Invoking `f()` failed. Missing mandatory parameters: x"}
    assert tool.run(x=1, tool_context="ctx") == (1, "ctx")


def test_self_and_cls_are_never_reported_missing():
    class C:
        def method(self, x):
            return x

        def other(cls, y): ...

    tool = FunctionTool(C.method)
    assert tool._get_mandatory_args() == ["x"]
    assert tool.run() == {"error": "Invoking `method()` failed. Missing mandatory parameters: x"}
    assert FunctionTool(C.other)._get_mandatory_args() == ["y"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'self'"):
        tool.run(x=5)  # the callable's own error, not an error mapping asking for self


def test_overridden_hooks_are_used():
    class Tool(FunctionTool):
        def _preprocess_args(self, args):
            return {**args, "a": 10}

        def _get_mandatory_args(self):
            return ["a", "zzz"]

    tool = Tool(add)
    assert tool.run(b=1) == {"error": "Invoking `add()` failed. Missing mandatory parameters: zzz"}
    tool._get_mandatory_args = lambda: []
    assert tool.run(b=1) == 11


def test_signature_changes_after_construction_affect_the_call():
    def f(a):
        return a

    tool = FunctionTool(f)
    f.__signature__ = inspect.Signature([inspect.Parameter("b", inspect.Parameter.KEYWORD_ONLY)])
    assert tool.run(a=1) == {"error": "Invoking `f()` failed. Missing mandatory parameters: b"}
    assert list(tool.input_schema.model_fields) == ["a"]


# ---------------------------------------------------------------- arun


def test_arun_awaits_coroutine_functions():
    async def fetch(x: int):
        await asyncio.sleep(0)
        return x * 2

    tool = FunctionTool(fetch)
    assert asyncio.run(tool.arun(x=4)) == 8
    coro = tool.run(x=4)
    assert inspect.iscoroutine(coro)
    coro.close()
    assert asyncio.run(tool.arun()) == {"error": "Invoking `fetch()` failed. Missing mandatory parameters: x"}


def test_arun_calls_synchronous_callables_inline():
    import threading

    async def main():
        return await FunctionTool(lambda: threading.get_ident()).arun(), threading.get_ident()

    seen, loop_thread = asyncio.run(main())
    assert seen == loop_thread


def test_arun_returns_a_coroutine_of_a_synchronous_function_unawaited():
    async def inner():
        return 1

    def f():
        return inner()

    result = asyncio.run(FunctionTool(f).arun())
    assert inspect.iscoroutine(result)
    result.close()


def test_arun_awaits_objects_with_async_call():
    class Service:
        async def __call__(self, x: int):
            return x + 1

    assert asyncio.run(FunctionTool(Service()).arun(x=1)) == 2


def test_arun_does_nothing_until_awaited():
    calls = []
    tool = FunctionTool(lambda: calls.append(1))
    coro = tool.arun()
    assert calls == []
    coro.close()


def test_validation_errors_of_base_validate_input_pass_through():
    tool = FunctionTool(add)
    with pytest.raises(ValidationError):
        tool.validate_input(b=1)


# ---------------------------------------------------------------- signatures of any shape


@pytest.mark.parametrize(
    "item, error, message",
    [
        (5, TypeError, "^cannot unpack non-iterable int object$"),
        (None, TypeError, "^cannot unpack non-iterable NoneType object$"),
        ("abc", ValueError, r"^too many values to unpack \(expected 2\)$"),
        (("a",), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        (("a", inspect.Parameter("a", inspect.Parameter.KEYWORD_ONLY), 3), ValueError, r"^too many values"),
    ],
)
def test_parameters_that_are_not_pairs_fail_as_unpacking_does(item, error, message):
    def f(a):
        return a

    tool = FunctionTool(f)
    f.__signature__ = OddSignature([item])
    calls = [
        lambda: FunctionTool(f),
        lambda: _create_schema_from_function(f),
        lambda: tool._preprocess_args({}),
        tool._get_mandatory_args,
        lambda: tool.run(a=1),
        lambda: asyncio.run(tool.arun(a=1)),
    ]
    for call in calls:
        with pytest.raises(error, match=message):
            call()
