import builtins
import gc
import importlib
import json
import sys
import threading
import types
import weakref

import pytest
from adapters_support import XInput

import tarvo_connectors_tools.adapters as adapters
from tarvo_connectors_tools.adapters import adk, brenlo, langchain

ALL = [
    "to_brenlo_tool",
    "to_brenlo_tools",
    "from_brenlo_tool",
    "from_brenlo_tools",
    "to_langchain_tool",
    "to_langchain_tools",
    "from_langchain_tool",
    "from_langchain_tools",
    "LangChainToolWrapper",
    "to_adk_function",
    "to_adk_functions",
    "from_adk_function",
    "from_adk_functions",
]


def test_all_lists_the_thirteen_names_in_order():
    assert type(adapters.__all__) is list
    assert adapters.__all__ == ALL
    namespace = {}
    exec("from tarvo_connectors_tools.adapters import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(ALL)


def test_each_name_is_the_adapter_modules_own_object():
    for name in ALL:
        owner = next(m for m in (adk, brenlo, langchain) if name in vars(m))
        assert getattr(adapters, name) is getattr(owner, name)
    assert [k for k in vars(adapters) if not k.startswith("__")] == [
        "adk",
        "from_adk_function",
        "from_adk_functions",
        "to_adk_function",
        "to_adk_functions",
        "brenlo",
        "from_brenlo_tool",
        "from_brenlo_tools",
        "to_brenlo_tool",
        "to_brenlo_tools",
        "langchain",
        "LangChainToolWrapper",
        "from_langchain_tool",
        "from_langchain_tools",
        "to_langchain_tool",
        "to_langchain_tools",
    ]


@pytest.mark.parametrize(
    "module, names",
    [
        (
            adk,
            [
                "TYPE_CHECKING",
                "Any",
                "Callable",
                "_dereference_defs",
                "to_adk_function",
                "to_adk_functions",
                "from_adk_function",
                "from_adk_functions",
                "_json_schema_type_to_python",
                "_build_input_schema",
            ],
        ),
        (brenlo, ["asyncio", "Any", "to_brenlo_tool", "to_brenlo_tools", "from_brenlo_tool", "from_brenlo_tools"]),
        (
            langchain,
            [
                "Any",
                "to_langchain_tool",
                "to_langchain_tools",
                "from_langchain_tool",
                "from_langchain_tools",
                "LangChainToolWrapper",
            ],
        ),
    ],
)
def test_an_adapter_module_holds_its_imports_and_definitions_only(module, names):
    assert [k for k in vars(module) if not k.startswith("__")] == names
    assert not hasattr(module, "__all__")


def test_loading_the_package_loads_no_framework(fresh_python):
    out = fresh_python(
        """
import json, sys
import tarvo_connectors_tools.adapters
prefixes = ("tarvo_connectors_tools", "langchain", "google", "brenlo_core")
print(json.dumps(sorted(m for m in sys.modules if m.startswith(prefixes))))
"""
    )
    assert json.loads(out) == [
        "tarvo_connectors_tools",
        "tarvo_connectors_tools.adapters",
        "tarvo_connectors_tools.adapters.adk",
        "tarvo_connectors_tools.adapters.brenlo",
        "tarvo_connectors_tools.adapters.langchain",
        "tarvo_connectors_tools.tools",
        "tarvo_connectors_tools.tools.base",
    ]


def test_without_the_frameworks_only_the_conversions_to_them_fail(fresh_python):
    # langchain-core and google-genai are made unimportable; Brenlo Core is not
    # installed at all. Each conversion to a framework must raise exactly what
    # its import statement raises, before the tool is read.
    out = fresh_python(
        """
import json, sys, types
sys.modules["langchain_core"] = None
sys.modules["google.genai"] = None

import tarvo_connectors_tools.adapters as A
from pydantic import BaseModel
from tarvo_connectors_tools import BaseTool

touched = []

class XInput(BaseModel):
    x: int

class Watched(BaseTool):
    input_schema = XInput
    @property
    def name(self):
        touched.append("name")
        return "watched"

def failure(call):
    try:
        call()
    except Exception as e:
        return [type(e).__name__, str(e), e.name, repr(e.__context__), repr(e.__cause__)]

tool = Watched()
report = {}
for convert, many, statement in [
    (A.to_langchain_tool, A.to_langchain_tools, "from langchain_core.tools import StructuredTool"),
    (A.to_adk_function, A.to_adk_functions, "from google.genai.types import FunctionDeclaration"),
    (A.to_brenlo_tool, A.to_brenlo_tools, "from brenlo_core.schema.tool import Tool"),
]:
    report[convert.__name__] = [
        failure(lambda: convert(tool)),
        failure(lambda: many([tool])),
        failure(lambda: exec(statement, {})),
        many([]),
    ]
plain = types.SimpleNamespace(name="p", description="d", input_schema=XInput, func=lambda **k: k, is_async=False,
                              invoke=lambda mapping: mapping)
report["from"] = [
    A.from_langchain_tool(plain).run(a=1),
    A.LangChainToolWrapper(plain).run(a=2),
    A.from_brenlo_tool(plain).run(a=3),
    A.from_adk_function(types.SimpleNamespace(name="f", description="", parameters_json_schema=None,
                                              parameters=None), lambda **k: k).run(a=4),
]
report["touched"] = touched
print(json.dumps(report))
"""
    )
    report = json.loads(out)
    for convert, module in [
        ("to_langchain_tool", "langchain_core.tools"),
        ("to_adk_function", "google.genai"),
        ("to_brenlo_tool", "brenlo_core"),
    ]:
        single, many, statement, empty = report[convert]
        assert single == many == statement, convert
        assert single[0] == "ModuleNotFoundError" and single[2].startswith(module)
        assert empty == []
    assert report["from"] == [{"a": 1}, {"a": 2}, {"a": 3}, {"a": 4}]
    assert report["touched"] == []


def test_pydantic_is_needed_only_where_a_conversion_imports_it(fresh_python):
    # The root package has loaded pydantic; then its import is blocked. The
    # adapter modules still load, the Brenlo conversion (which imports no
    # pydantic) still works, and the conversions that import pydantic fail
    # exactly as their import statement does.
    out = fresh_python(
        """
import json, sys, types
import tarvo_connectors_tools
sys.modules["pydantic"] = None
import tarvo_connectors_tools.adapters as A

def failure(call):
    try:
        call()
    except Exception as e:
        return [type(e).__name__, str(e)]

plain = types.SimpleNamespace(name="p", description="d", input_schema=None, func=lambda **k: k, is_async=False,
                              parameters_json_schema=None, parameters=None)
print(json.dumps([
    A.from_brenlo_tool(plain).run(a=1),
    failure(lambda: A.from_langchain_tool(plain)),
    failure(lambda: A.from_adk_function(plain, plain.func)),
    failure(lambda: exec("from pydantic import BaseModel", {})),
]))
"""
    )
    converted, langchain_error, adk_error, statement_error = json.loads(out)
    assert converted == {"a": 1}
    assert langchain_error == adk_error == statement_error
    assert statement_error[0] == "ModuleNotFoundError"


@pytest.mark.parametrize(
    "module, many, single",
    [
        (langchain, "to_langchain_tools", "to_langchain_tool"),
        (langchain, "from_langchain_tools", "from_langchain_tool"),
        (brenlo, "to_brenlo_tools", "to_brenlo_tool"),
        (brenlo, "from_brenlo_tools", "from_brenlo_tool"),
        (adk, "to_adk_functions", "to_adk_function"),
    ],
)
def test_list_forms_look_up_the_single_form_for_each_element(monkeypatch, module, many, single):
    monkeypatch.setattr(module, single, lambda item: ("patched", item))
    assert getattr(module, many)(iter([1, 2])) == [("patched", 1), ("patched", 2)]


def test_the_single_form_is_read_afresh_however_the_module_namespace_changes(monkeypatch):
    ns = langchain.__dict__
    monkeypatch.setitem(ns, "to_langchain_tool", langchain.to_langchain_tool)  # restored afterwards
    many = langchain.to_langchain_tools
    tagged = lambda tag: lambda item: (tag, item)  # noqa: E731
    changes = [
        lambda: setattr(langchain, "to_langchain_tool", tagged(1)),
        lambda: ns.update(to_langchain_tool=tagged(2)),
        lambda: exec("to_langchain_tool = lambda item: (3, item)", ns),
        lambda: ns.__setitem__("to_langchain_tool", tagged(4)),
    ]
    for tag, change in enumerate(changes, 1):
        change()
        assert many([0]) == [(tag, 0)]
        assert many([0]) == [(tag, 0)]  # read again, unchanged
    del langchain.to_langchain_tool
    with pytest.raises(NameError, match="name 'to_langchain_tool' is not defined"):
        many([0])
    monkeypatch.setattr(builtins, "to_langchain_tool", tagged("builtin"), raising=False)
    assert many([0]) == [("builtin", 0)]  # as Python falls back to the builtins
    langchain.to_langchain_tool = tagged(5)
    assert many([0]) == [(5, 0)]
    assert importlib.reload(langchain) is langchain
    langchain.to_langchain_tool = tagged(6)
    assert many([0]) == langchain.to_langchain_tools([0]) == [(6, 0)]


def test_a_module_global_another_thread_rebinds_is_read_afresh(monkeypatch):
    monkeypatch.setattr(langchain, "to_langchain_tool", lambda item: (0, item))
    stop = threading.Event()

    def writer():
        i = 0
        while not stop.is_set():
            i += 1
            langchain.to_langchain_tool = lambda item, i=i: (i, item)  # the one it replaces is freed

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(20_000):
            ((seen, item),) = langchain.to_langchain_tools([7])
            assert type(seen) is int and item == 7
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(old)
    # Rebound by a thread that has finished: seen at once.
    done = threading.Thread(target=setattr, args=(langchain, "to_langchain_tool", lambda item: ("done", item)))
    done.start()
    done.join()
    assert langchain.to_langchain_tools([7]) == [("done", 7)]


def test_from_adk_functions_looks_up_from_adk_function_for_each_pair(monkeypatch):
    monkeypatch.setattr(adk, "from_adk_function", lambda d, f: (d, f))
    assert adk.from_adk_functions([(1, 2), (3, 4)]) == [(1, 2), (3, 4)]


@pytest.mark.parametrize(
    "convert",
    [
        lambda obj: langchain.from_langchain_tool(obj),
        lambda obj: brenlo.from_brenlo_tool(obj),
        lambda obj: adk.from_adk_function(obj, obj.func),
    ],
    ids=["langchain", "brenlo", "adk"],
)
def test_converted_classes_go_away_with_their_tools(convert):
    obj = types.SimpleNamespace(
        name="n",
        description="d",
        input_schema=XInput,
        func=lambda **k: k,
        is_async=False,
        invoke=lambda mapping: mapping,
        parameters_json_schema={"properties": {"a": {}}},
    )
    tool = convert(obj)
    assert tool.run(a=1) == {"a": 1}
    cls = weakref.ref(type(tool))
    model = weakref.ref(tool.get_input_schema()) if obj is not tool.get_input_schema() else None
    del tool
    gc.collect()
    assert cls() is None
    if model is not None and model() is not XInput:
        assert model() is None
