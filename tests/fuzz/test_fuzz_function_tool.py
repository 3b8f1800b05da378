"""Docstrings, signatures and call arguments given to the function tool."""

import asyncio
import inspect
from typing import Any, Optional

from hypothesis import given
from hypothesis import strategies as st
from pydantic import BaseModel
from strategies import ODD_OBJECTS, Hostile, OddSignature, identifiers, kwargs, outcome, texts, values

from tarvo_connectors_tools.predefined.function_tool import (
    FunctionTool,
    _create_schema_from_function,
    _get_type_annotation,
)


class M(BaseModel):
    x: int = 0


P = inspect.Parameter
KINDS = [P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD, P.VAR_POSITIONAL, P.KEYWORD_ONLY, P.VAR_KEYWORD]
ANNOTATIONS = [P.empty, int, str, Any, M, Optional[M], M | None, "M", "not an annotation", list[int], dict, None, 5, Hostile()]
PARAM_NAMES = ["self", "cls", "tool_context", "args", "kwargs", "x", "model_config", "schema", "_private", "__dunder__"]

param_names = st.one_of(st.sampled_from(PARAM_NAMES), identifiers.filter(str.isidentifier))
defaults = st.one_of(st.just(P.empty), values)
parameters = st.builds(
    lambda name, kind, annotation, default: P(
        name, kind, annotation=annotation, default=P.empty if kind in (P.VAR_POSITIONAL, P.VAR_KEYWORD) else default
    ),
    param_names, st.sampled_from(KINDS), st.sampled_from(ANNOTATIONS), defaults,
)


def _signature(params, validate):
    """A signature as `def` makes it when it can be one, else one unchecked (duplicates, any order)."""
    if validate:
        try:
            return inspect.Signature(sorted(params, key=lambda p: p.kind))
        except ValueError:
            pass
    return inspect.Signature(params, __validate_parameters__=False)


odd_items = st.lists(
    st.one_of(
        st.tuples(param_names, st.one_of(parameters, st.sampled_from(ODD_OBJECTS))),
        st.tuples(param_names),
        st.tuples(param_names, parameters, parameters),
        st.sampled_from(["ab", "abc", b"xy", 5, None, Hostile(), (), [P("q", P.KEYWORD_ONLY)]]),
        st.lists(st.one_of(param_names, parameters), min_size=2, max_size=2),
    ),
    max_size=4,
)
signatures = st.one_of(
    st.builds(_signature, st.lists(parameters, max_size=6), st.booleans()),
    st.builds(OddSignature, odd_items),
)

DOC_LINES = ["Args:", "ARGS:", "Arguments:", "Returns:", "Raises:", "Example:", "x: The x.", "  cont",
             ":", ": lonely", "args: a", "*args: b", "self: me", "Defaults to: 5", "", "   "]
docstrings = st.one_of(
    st.none(),
    texts,
    st.lists(st.one_of(st.sampled_from(DOC_LINES), texts), max_size=10).map("\n".join),
    st.sampled_from([5, b"doc", Hostile(), ["Args:"]]),
)
func_names = st.one_of(identifiers, texts, st.sampled_from([5, None, b"n", Hostile()]))


def make_function(signature, doc, name):
    def f(*args, **kwargs):
        return args, kwargs

    f.__signature__ = signature
    f.__doc__ = doc
    try:
        f.__name__ = name
    except TypeError:
        pass  # only text is taken, as for every function
    return f


def _parameters_of(signature):
    if isinstance(signature, OddSignature):
        return []
    return list(signature.parameters.values())


@given(signature=signatures, doc=docstrings, name=func_names, call=kwargs)
def test_fuzz_function_tool(signature, doc, name, call):
    func = make_function(signature, doc, name)
    outcome(_create_schema_from_function, func)
    tool = outcome(FunctionTool, func)
    if isinstance(tool, FunctionTool):
        # the call names some of the signature's parameters, and any others
        arguments = {p.name: p.default for p in _parameters_of(signature)[::2]} | call
        outcome(tool.run, **arguments)
        outcome(tool._preprocess_args, arguments)
        outcome(tool._get_mandatory_args)
        outcome(lambda: asyncio.run(tool.arun(**arguments)))


@given(signature=signatures, call=kwargs)
def test_fuzz_async_function_tool(signature, call):
    async def f(*args, **kwargs):
        return args, kwargs

    f.__signature__ = signature
    tool = outcome(FunctionTool, f, name="t", description="d")
    if isinstance(tool, FunctionTool):
        outcome(lambda: asyncio.run(tool.arun(**call)))


@given(annotation=st.one_of(st.sampled_from(ANNOTATIONS), values))
def test_fuzz_type_annotations(annotation):
    outcome(_get_type_annotation, annotation)
