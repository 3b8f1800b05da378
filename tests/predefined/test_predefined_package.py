import json
import subprocess
import sys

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
