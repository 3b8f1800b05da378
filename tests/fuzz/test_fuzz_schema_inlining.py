"""JSON schemas given to the inlining of `$defs` references."""

import copy
import importlib.util
from pathlib import Path

from hypothesis import given
from hypothesis import strategies as st
from strategies import json_values, outcome, texts

from tarvo_connectors_tools.adapters.adk import _dereference_defs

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
