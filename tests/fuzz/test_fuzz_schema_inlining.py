"""JSON schemas given to the inlining of `$defs` references, and to the model built for a declaration."""

import copy
import importlib.util
from pathlib import Path

from hypothesis import given
from hypothesis import strategies as st
from strategies import json_values, outcome, texts

from tarvo_connectors_tools.adapters.adk import _build_input_schema, _dereference_defs, _json_schema_type_to_python

_spec = importlib.util.spec_from_file_location(
    "bench_adapters", Path(__file__).resolve().parents[2] / "benchmarks" / "bench_adapters.py"
)
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)

DEF_NAMES = ["A", "B", "C", "", "a/b", "~0", "é"]
refs = st.one_of(
    st.sampled_from(DEF_NAMES).map(lambda n: "#/$defs/" + n),
    st.sampled_from(["#/definitions/A", "#/$defs", "#", "", "http://127.0.0.1/x#/$defs/A"]),
    texts,
    json_values,  # a reference that is no text
)
ref_objects = st.builds(
    lambda ref, siblings: {"$ref": ref, **siblings}, refs, st.dictionaries(texts, json_values, max_size=2)
)
nodes = st.recursive(
    st.one_of(json_values, ref_objects),
    lambda inner: st.one_of(
        st.dictionaries(st.sampled_from(["type", "properties", "items", "anyOf", "title", "$ref"]) | texts, inner, max_size=4),
        st.lists(inner, max_size=3),
        st.builds(lambda ref, inner: {"$ref": ref, "x": inner}, refs, inner),
    ),
    max_leaves=20,
)
schemas = st.builds(
    lambda root, defs: {**root, "$defs": defs} if defs is not None else root,
    st.dictionaries(texts | st.just("properties"), nodes, max_size=4),
    st.one_of(st.none(), st.dictionaries(st.sampled_from(DEF_NAMES), nodes, max_size=4), json_values),
)


@given(schema=schemas)
def test_fuzz_inlining(schema):
    native = outcome(_dereference_defs, copy.deepcopy(schema))
    python = outcome(bench.dereference_defs_python, copy.deepcopy(schema))
    # Where the plain algorithm gives a result, the native one gives the same.
    if not isinstance(python, Exception):
        assert native == python


TYPE_NAMES = ["string", "integer", "number", "boolean", "array", "object", "null", "String", ""]
property_schemas = st.fixed_dictionaries(
    {},
    optional={
        "type": st.one_of(st.sampled_from(TYPE_NAMES), st.lists(st.sampled_from(TYPE_NAMES), max_size=2), json_values),
        "description": st.one_of(texts, json_values),
        "default": json_values,
        "items": nodes,
    },
)
declaration_schemas = st.one_of(
    st.none(),
    json_values,
    st.fixed_dictionaries(
        {},
        optional={
            "properties": st.one_of(st.dictionaries(texts, st.one_of(property_schemas, json_values), max_size=4), json_values),
            "required": st.one_of(st.lists(texts, max_size=3), json_values),
            "type": st.sampled_from(TYPE_NAMES),
        },
    ),
)


def _declared(**kwargs):
    return kwargs


@given(schema=declaration_schemas, tool_name=texts, json_type=st.one_of(st.sampled_from(TYPE_NAMES), json_values))
def test_fuzz_declaration_schemas(schema, tool_name, json_type):
    model = outcome(_build_input_schema, schema, tool_name, _declared)
    if isinstance(model, type):
        outcome(model.model_json_schema)
    outcome(_json_schema_type_to_python, json_type)
