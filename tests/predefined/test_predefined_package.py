import json
import subprocess
import sys
from datetime import timedelta

import pytest
from pydantic import BaseModel

import tarvo_connectors_tools.predefined as predefined
from tarvo_connectors_tools.predefined import function_tool, rest_api_tool, time_tool

NAMES = [
    "ApiParameter", "AuthConfig", "FunctionTool", "HttpMethod", "ParameterLocation",
    "RestApiEndpoint", "RestApiTool", "TimeTool", "TimeToolInput",
]


def test_interface():
    assert type(predefined.__all__) is list and predefined.__all__ == NAMES
    namespace = {}
    exec("from tarvo_connectors_tools.predefined import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == NAMES
    homes = {"FunctionTool": function_tool, "TimeTool": time_tool, "TimeToolInput": time_tool}
    for name in NAMES:
        assert getattr(predefined, name) is getattr(homes.get(name, rest_api_tool), name)
    own = {k for k in vars(predefined) if not k.startswith("__")}
    assert own == set(NAMES) | {"function_tool", "rest_api_tool", "time_tool"}
    assert not hasattr(predefined, "FORMAT_STRING")


def test_import_order_and_no_framework_libraries():
    code = (
        "import json, sys\n"
        "import tarvo_connectors_tools.predefined\n"
        "print(json.dumps(list(sys.modules)))\n"
    )
    out = subprocess.run([sys.executable, "-X", "dev", "-c", code], capture_output=True, text=True, check=True)
    loaded = json.loads(out.stdout)
    mine = [m for m in loaded if m.startswith("tarvo_connectors_tools.predefined.")]
    assert mine == [
        "tarvo_connectors_tools.predefined.function_tool",
        "tarvo_connectors_tools.predefined.rest_api_tool",
        "tarvo_connectors_tools.predefined.time_tool",
    ]
    assert {"pydantic", "httpx", "dateutil"} <= set(loaded)
    assert not [m for m in loaded if m.split(".")[0] in {"langchain_core", "google", "brenlo_core"}]
    assert "tarvo_connectors_tools.adapters" not in loaded


class _Point(BaseModel):
    x: int


def _takes_point(p: _Point):
    return p


_ENDPOINT = {"base_url": "https://api.example.com", "path": "/items"}
_OPERATION = {
    "operationId": "getItem",
    "parameters": [{"name": "item-id", "in": "query"}],
    "requestBody": {"content": {"application/json": {"schema": {"type": "object", "properties": {"note.text": {}}}}}},
}


@pytest.mark.parametrize(
    "module, helper, action, calls",
    [
        (time_tool, "_parse_timezone", lambda: time_tool.TimeTool().run(), [(("UTC+7",), {})]),
        (time_tool, "timedelta", lambda: time_tool._parse_timezone("UTC-05:30"), [((), {"hours": 5, "minutes": 30})]),
        (time_tool, "timezone", lambda: time_tool._parse_timezone("UTC-05:30"), [((-timedelta(hours=5, minutes=30),), {})]),
        (function_tool, "_get_type_annotation", lambda: function_tool.FunctionTool(_takes_point).run(p={"x": 1}),
         [((_Point,), {})]),
        (rest_api_tool, "_python_safe_name", lambda: rest_api_tool.RestApiTool.from_openapi_operation(_OPERATION, _ENDPOINT),
         [(("getItem",), {}), (("item-id",), {}), (("note.text",), {})]),
        (rest_api_tool, "_to_snake_case", lambda: rest_api_tool.RestApiTool.from_openapi_operation(_OPERATION, _ENDPOINT),
         [(("getItem",), {})]),
        (rest_api_tool, "_type_str_to_python",
         lambda: rest_api_tool.RestApiTool("t", "d", _ENDPOINT, [{"name": "n", "py_name": "n", "location": "query",
                                                                   "param_type": "integer"}]),
         [(("integer",), {})]),
    ],
)
def test_module_names_are_looked_up_when_called(monkeypatch, module, helper, action, calls):
    """A module's functions reach its other names as Python code does: at call time, so a replaced binding is used."""
    original = getattr(module, helper)
    seen = []

    def spy(*args, **kwargs):
        seen.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(module, helper, spy)
    action()
    assert seen == calls
