import json

import tarvo_connectors_tools
from tarvo_connectors_tools import tools
from tarvo_connectors_tools.tools import base


def test_root_exports_base_tool_and_version():
    assert tarvo_connectors_tools.__version__ == "0.1.0"
    assert tarvo_connectors_tools.__all__ == ["BaseTool"]
    assert tools.__all__ == ["BaseTool"]
    assert tarvo_connectors_tools.BaseTool is tools.BaseTool is base.BaseTool


def test_module_namespaces_hold_only_what_their_imports_and_definitions_bind():
    def public(m):
        return sorted(k for k in vars(m) if not k.startswith("__"))

    assert public(base) == ["ABC", "Any", "BaseModel", "BaseTool"]
    assert public(tools) == ["BaseTool", "base"]
    # Submodules appear on the root only once imported.
    assert set(public(tarvo_connectors_tools)) >= {"BaseTool", "tools"}


def test_import_loads_only_the_tool_core(fresh_python):
    out = fresh_python(
        "import sys, json\n"
        "before = set(sys.modules)\n"
        "import tarvo_connectors_tools\n"
        "ns = {}\n"
        "exec('from tarvo_connectors_tools import *', ns)\n"
        "print(json.dumps({'ours': sorted(m for m in sys.modules if m.startswith('tarvo')),\n"
        "  'star': sorted(k for k in ns if k != '__builtins__'),\n"
        "  'attrs': sorted(k for k in vars(tarvo_connectors_tools) if not k.startswith('__')),\n"
        "  'heavy': sorted(m for m in ('asyncio', 'logging', 'httpx', 'yaml', 'langchain_core', 'google.genai')\n"
        "                   if m in sys.modules and m not in before)}))\n"
    )
    data = json.loads(out)
    assert data["ours"] == [
        "tarvo_connectors_tools",
        "tarvo_connectors_tools.tools",
        "tarvo_connectors_tools.tools.base",
    ]
    assert data["star"] == ["BaseTool"]
    assert data["attrs"] == ["BaseTool", "tools"]
    assert data["heavy"] == []


def test_package_layout_is_ordinary():
    import importlib.resources
    import pkgutil

    names = {m.name for m in pkgutil.iter_modules(tarvo_connectors_tools.__path__)}
    assert "tools" in names
    assert not any(n.startswith("lib") for n in names)
    assert importlib.resources.files("tarvo_connectors_tools").is_dir()
    assert tarvo_connectors_tools.__spec__.submodule_search_locations == tarvo_connectors_tools.__path__
    assert tarvo_connectors_tools.__package__ == "tarvo_connectors_tools"
