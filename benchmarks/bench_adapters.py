"""Adapter benchmarks: python benchmarks/bench_adapters.py

1. Schema inlining (`adk._dereference_defs`) on a large schema, against the
   same algorithm written in plain Python below.
2. Per-call overhead of a tool converted from LangChain
   (`from_langchain_tool(...).run`) against calling the LangChain tool's
   `invoke` directly.

Both figures are ratios measured in this one process.
"""

import statistics
import timeit

REF_PREFIX = "#/$defs/"


def dereference_defs_python(schema: dict) -> dict:
    """The inlining in plain Python: the baseline of the first benchmark."""
    defs = schema.pop("$defs", {})

    def resolve(value):
        if isinstance(value, dict):
            if "$ref" in value:
                ref = value["$ref"]
                if ref.startswith(REF_PREFIX):
                    resolved = resolve(defs[ref[len(REF_PREFIX) :]])
                    siblings = {k: v for k, v in value.items() if k != "$ref"}
                    return {**resolved, **resolve(siblings)}
                return value
            return {k: resolve(v) for k, v in value.items()}
        if isinstance(value, list):
            return [resolve(item) for item in value]
        return value

    return resolve(schema)


def large_schema() -> dict:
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
    # 15 * 6 + 5 * 8 = 130 references among the definitions; 70 more at the root.
    root_refs = [f"Top{i % 5}" for i in range(10)] + [f"Middle{i % 15}" for i in range(20)]
    root_refs += [f"Leaf{i % 30}" for i in range(40)]
    properties = {f"field{n}": ref(name, description=f"Field {n}") for n, name in enumerate(root_refs)}
    schema = {"$defs": defs, "title": "Big", "type": "object", "properties": properties, "required": ["field0"]}
    assert len(defs) == 50 and str(schema).count("'$ref'") == 200
    return schema


def best_time(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def bench_inlining():
    from tarvo_connectors_tools.adapters.adk import _dereference_defs

    schema = large_schema()
    assert _dereference_defs(dict(schema)) == dereference_defs_python(dict(schema))
    native = best_time(lambda: _dereference_defs(dict(schema)), number=20)
    python = best_time(lambda: dereference_defs_python(dict(schema)), number=20)
    return native, python


def bench_langchain_call_overhead():
    from langchain_core.tools import StructuredTool

    from tarvo_connectors_tools.adapters import from_langchain_tool

    def multiply(x: int, y: int) -> int:
        """Multiplies two numbers."""
        return x * y

    lc_tool = StructuredTool.from_function(multiply)
    converted = from_langchain_tool(lc_tool)
    assert converted.run(x=3, y=4) == lc_tool.invoke({"x": 3, "y": 4}) == 12

    # Interleaved rounds, so that drift of the machine affects both alike.
    ratios, direct_times = [], []
    for _ in range(15):
        direct = best_time(lambda: lc_tool.invoke({"x": 3, "y": 4}), number=300, repeat=3)
        through = best_time(lambda: converted.run(x=3, y=4), number=300, repeat=3)
        ratios.append(through / direct)
        direct_times.append(direct)
    return statistics.median(ratios), statistics.median(direct_times)


def main():
    native, python = bench_inlining()
    print(
        f"_dereference_defs, 50 definitions / 200 references: native {native * 1e3:.3f} ms, "
        f"plain Python {python * 1e3:.3f} ms -> native is {python / native:.1f}x faster"
    )
    ratio, direct = bench_langchain_call_overhead()
    print(
        f"from_langchain_tool(...).run vs LangChain invoke ({direct * 1e6:.1f} us per direct call): "
        f"ratio {ratio:.3f} -> overhead {(ratio - 1) * 100:+.1f}%"
    )


if __name__ == "__main__":
    main()
