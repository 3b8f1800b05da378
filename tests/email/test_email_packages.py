"""Package names and import side effects, each checked in a fresh interpreter."""

import json

import pytest

NAMES = [
    "EmailAdapter",
    "EmailAttachment",
    "EmailProvider",
    "GmailEmailAdapter",
    "OutlookEmailAdapter",
    "SendEmailInput",
    "SendEmailResult",
    "SendEmailTool",
]
E = "tarvo_connectors_tools.shared.email"
S = E + ".send_email"


def loaded(fresh_python, code):
    out = fresh_python(
        "import sys\nsys.modules['tarvo_connectors_sdk'] = None\n"  # the client library cannot be imported
        + code
        + "\nimport json; print(json.dumps(sorted(m for m, v in sys.modules.items() if m.startswith('tarvo') and v is not None)))"
    )
    return json.loads(out.strip().splitlines()[-1])


def test_shared_package_imports_nothing(fresh_python):
    mods = loaded(
        fresh_python,
        "import tarvo_connectors_tools.shared as s\n"
        "assert not hasattr(s, '__all__')\n"
        "assert [n for n in vars(s) if not n.startswith('__')] == [], vars(s)\n"
        "assert s.__doc__",
    )
    assert "tarvo_connectors_tools.shared" in mods
    assert not any(m.startswith("tarvo_connectors_tools.shared.") for m in mods)


@pytest.mark.parametrize("package", [E, S])
def test_email_packages_export_eight_names_without_the_client_library(fresh_python, package):
    mods = loaded(
        fresh_python,
        f"import {package} as p\n"
        f"assert p.__all__ == {NAMES!r}, p.__all__\n"
        f"import {S} as s\n"
        "assert all(getattr(p, n) is getattr(s, n) for n in p.__all__)\n"
        f"from {package} import *",
    )
    for module in ("adapter", "models", "tool", "adapters", "adapters.gmail", "adapters.outlook", "adapters.responses"):
        assert f"{S}.{module}" in mods
    assert "tarvo_connectors_tools.shared.exceptions" in mods
    assert not any(m.startswith("tarvo_connectors_sdk") for m in mods)


def test_gmail_module_first_loads_the_adapters_package(fresh_python):
    mods = loaded(
        fresh_python,
        f"import {S}.adapters.gmail\n"
        f"import {S}.adapters as a\n"
        "assert a.__all__ == ['GmailEmailAdapter', 'OutlookEmailAdapter']\n"
        "assert a.GmailEmailAdapter.__module__.endswith('.gmail')",
    )
    assert f"{S}.adapters.outlook" in mods


def test_module_namespaces_hold_what_their_imports_and_definitions_bind(fresh_python):
    out = fresh_python(
        "import importlib, json\n"
        f"names = {{m: sorted(n for n in vars(importlib.import_module('{S}.' + m)) if not n.startswith('__'))\n"
        "         for m in ['models', 'adapter', 'adapters.responses', 'adapters.gmail', 'adapters.outlook', 'tool']}\n"
        "names['exceptions'] = sorted(n for n in vars(importlib.import_module('tarvo_connectors_tools.shared.exceptions'))"
        " if not n.startswith('__'))\n"
        "print(json.dumps(names))"
    )
    names = json.loads(out)
    assert names["models"] == sorted(
        ["Enum", "Literal", "BaseModel", "Field", "EmailProvider", "EmailAttachment", "SendEmailInput", "SendEmailResult"]
    )
    assert names["adapter"] == sorted(
        ["ABC", "abstractmethod", "Any", "SendEmailInput", "SendEmailResult", "EmailAdapter"]
    )
    assert names["adapters.responses"] == sorted(
        ["SendEmailResult", "MAX_ERROR_LENGTH", "is_success", "_redact", "summarize", "extract_message_id",
         "extract_internet_message_id", "to_send_result"]
    )
    assert names["adapters.gmail"] == sorted(
        ["base64", "Any", "EmailAdapter", "summarize", "to_send_result", "EmailAttachment", "SendEmailInput",
         "SendEmailResult", "SERVICE", "SEND_EMAIL_ACTION", "GmailEmailAdapter"]
    )
    assert names["adapters.outlook"] == sorted(
        ["Any", "EmailAdapter", "extract_internet_message_id", "extract_message_id", "is_success", "summarize",
         "SendEmailInput", "SendEmailResult", "SERVICE", "CREATE_DRAFT_ACTION", "SEND_ACTION",
         "ATTACHMENTS_UNSUPPORTED_ERROR", "MISSING_DRAFT_ID_ERROR", "OutlookEmailAdapter"]
    )
    assert set(names["tool"]) >= {
        "EmailAdapter", "GmailEmailAdapter", "OutlookEmailAdapter", "EmailProvider", "SendEmailInput",
        "SendEmailResult", "OptionalDependencyError", "BaseTool", "SendEmailTool",
    }
    assert "TarvoConnectors" not in names["tool"]
    assert names["exceptions"] == ["OptionalDependencyError"]


def test_without_the_client_library_the_tool_says_so_and_the_rest_works(fresh_python):
    out = fresh_python(
        "import sys, asyncio\n"
        "sys.modules['tarvo_connectors_sdk'] = None\n"
        f"from {E} import SendEmailTool, GmailEmailAdapter, SendEmailInput, OutlookEmailAdapter\n"
        "from tarvo_connectors_tools.shared.exceptions import OptionalDependencyError\n"
        "for provider in ('gmail', 'not a provider'):\n"
        "    for lent in (None, object()):\n"
        "        try:\n"
        "            SendEmailTool('http://127.0.0.1:9', 'tok', provider, connector=lent)\n"
        "        except OptionalDependencyError as e:\n"
        "            assert type(e.__cause__) is ModuleNotFoundError and e.__cause__ is e.__context__, repr(e.__cause__)\n"
        "            assert str(e).endswith('Original error: ModuleNotFoundError: ' + str(e.__cause__)), str(e)\n"
        "        else:\n"
        "            raise AssertionError('constructed')\n"
        "class Client:\n"
        "    def connect(self, service): return self\n"
        "    def action(self, a): return self\n"
        "    def identifier(self, i): return self\n"
        "    def token(self, t): return self\n"
        "    def params(self, p): return self\n"
        "    def execute(self): return {'data': {'id': 'm-1'}}, 200\n"
        "email = SendEmailInput(to=['a@example.com'], subject='s', body_html='b')\n"
        "print(GmailEmailAdapter(Client()).send(email).message_id)\n"
        "print(OutlookEmailAdapter(Client()).send(email).status)\n"
        "with_file = SendEmailInput(to=[], subject='s', body_html='b',\n"
        "    attachments=[{'filename': 'f', 'content_base64': '', 'mime_type': 'text/plain'}])\n"
        "try:\n"
        "    GmailEmailAdapter(Client()).send(with_file)\n"
        "except ImportError as e:\n"
        "    assert type(e) is ModuleNotFoundError, type(e)\n"
        "    print('file type import failed unchanged')\n"
    )
    assert out.split("\n")[:3] == ["m-1", "sent", "file type import failed unchanged"]
