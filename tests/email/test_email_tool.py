import asyncio
import base64
import inspect
import json
import sys

import pytest
from email_support import RecordingClient, envelope
from pydantic import ValidationError

from tarvo_connectors_tools.shared.email import (
    EmailProvider,
    GmailEmailAdapter,
    OutlookEmailAdapter,
    SendEmailInput,
    SendEmailResult,
    SendEmailTool,
)
from tarvo_connectors_tools.shared.exceptions import OptionalDependencyError
from tarvo_connectors_tools.tools import BaseTool

TOKEN = "user-token-42"
ARGS = {"to": ["ada@example.com"], "subject": "Report", "body_html": "<b>done</b>"}


def test_class_attributes():
    assert SendEmailTool.__bases__ == (BaseTool,)
    assert SendEmailTool.name == "send_email"
    assert SendEmailTool.description == "Send an email through a Tarvo Zirezazuve-backed provider"
    assert SendEmailTool.input_schema is SendEmailInput and SendEmailTool.args_schema is None
    assert SendEmailTool._ADAPTERS == {EmailProvider.GMAIL: GmailEmailAdapter, EmailProvider.OUTLOOK: OutlookEmailAdapter}
    assert type(SendEmailTool._ADAPTERS) is dict
    assert list(inspect.signature(SendEmailTool).parameters) == [
        "tarvo_connectors_api_base_url", "tarvo_connectors_token", "provider", "integration_identifier", "connector"
    ]
    for op in ("aclose", "__aenter__", "__aexit__", "arun"):
        assert inspect.iscoroutinefunction(getattr(SendEmailTool, op))


@pytest.mark.parametrize(
    "provider, description, adapter",
    [
        ("gmail", "Send an email through gmail", GmailEmailAdapter),
        (EmailProvider.GMAIL, "Send an email through gmail", GmailEmailAdapter),
        ("outlook", "Send an email through outlook (attachments are not supported)", OutlookEmailAdapter),
    ],
)
def test_owned_client_and_adapter(sdk, provider, description, adapter):
    from tarvo_connectors_sdk import TarvoConnectors

    tool = SendEmailTool("http://127.0.0.1:1/api", TOKEN, provider, integration_identifier="int-7")
    assert list(vars(tool)) == ["_connector", "_owns_connector", "_adapter", "description"]
    client = tool._connector
    assert type(client) is TarvoConnectors and tool._owns_connector is True
    assert (client.api_base_url, client.api_key) == ("http://127.0.0.1:1/api", None)
    assert type(tool._adapter) is adapter
    assert vars(tool._adapter) == {"_connector": client, "_integration_identifier": "int-7", "_token": TOKEN}
    assert tool.description == description and tool.name == "send_email"
    assert SendEmailTool.description == "Send an email through a Tarvo Zirezazuve-backed provider"
    assert tool.get_input_schema() is SendEmailInput


@pytest.mark.parametrize("provider", ["Gmail", "outlook ", "smtp", None])
def test_provider_must_be_a_member_or_its_exact_value(sdk, provider):
    with pytest.raises(ValueError) as ei:
        SendEmailTool("http://x", TOKEN, provider)
    assert "is not a valid EmailProvider" in str(ei.value)


@pytest.mark.parametrize("lent", [RecordingClient(), []], ids=["client", "falsy"])
def test_lent_client_is_borrowed(sdk, lent):
    tool = SendEmailTool("ignored", TOKEN, "outlook", connector=lent)
    assert tool._connector is lent and tool._owns_connector is False
    assert tool._adapter._connector is lent


def test_lent_client_is_never_closed(sdk):
    lent = RecordingClient()
    tool = SendEmailTool("ignored", TOKEN, "gmail", connector=lent)
    tool.close()
    with tool as entered:
        assert entered is tool

    async def main():
        await tool.aclose()
        async with tool as entered:
            assert entered is tool

    asyncio.run(main())
    assert lent.calls == []


def test_owned_client_closed_by_close_and_blocks(sdk):
    tool = SendEmailTool("http://x", TOKEN, "gmail")
    client = tool._connector
    assert tool.close() is None
    tool.close()
    assert (client.close_calls, client.aclose_calls) == (2, 0)
    with pytest.raises(RuntimeError, match="inside"):
        with tool as entered:
            assert entered is tool
            raise RuntimeError("inside")
    assert (client.close_calls, client.aclose_calls) == (3, 0)

    async def main():
        assert await tool.aclose() is None
        with pytest.raises(KeyError):
            async with tool as entered:
                assert entered is tool
                raise KeyError("inside")

    asyncio.run(main())
    assert (client.close_calls, client.aclose_calls) == (3, 2)
    assert list(vars(tool)) == ["_connector", "_owns_connector", "_adapter", "description"]


def test_exit_uses_the_instances_close_and_close_errors_propagate(sdk):
    class Tool(SendEmailTool):
        closed = 0

        def close(self):
            type(self).closed += 1
            raise OSError("close failed")

    tool = Tool("http://x", TOKEN, "gmail")
    with pytest.raises(OSError, match="close failed"):
        with tool:
            pass
    assert Tool.closed == 1


def test_owned_client_close_errors_propagate_from_async_exit(sdk):
    tool = SendEmailTool("http://x", TOKEN, "gmail")

    async def failing():
        raise OSError("aclose failed")

    tool._connector.aclose = failing

    async def main():
        async with tool:
            pass

    with pytest.raises(OSError, match="aclose failed"):
        asyncio.run(main())


def test_run_validates_before_sending(sdk):
    client = RecordingClient()
    tool = SendEmailTool("x", TOKEN, "gmail", connector=client)
    with pytest.raises(ValidationError):
        tool.run()
    with pytest.raises(ValidationError):
        asyncio.run(tool.arun(to=["a@b"], subject="s"))
    with pytest.raises(TypeError):
        tool.run({"to": []})
    coroutine = tool.arun()  # nothing runs before the await
    with pytest.raises(ValidationError):
        asyncio.run(coroutine)
    assert client.calls == []


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_run_hands_the_input_to_the_adapter_read_at_each_call(sdk, mode):
    tool = SendEmailTool("x", TOKEN, "gmail", connector=RecordingClient())
    seen = []

    class Adapter:
        def send(self, email):
            seen.append(email)
            return "sent as is"

        async def asend(self, email):
            seen.append(email)
            return "sent as is"

    tool._adapter = Adapter()
    result = tool.run(**ARGS) if mode == "sync" else asyncio.run(tool.arun(**ARGS))
    assert result == "sent as is"
    assert seen == [SendEmailInput(**ARGS)]


# ------------------------------------------------------------------ failed constructions


class Closing:
    """A client class for the tool to build: records the closes, optionally failing them."""

    instances = []

    def __init__(self, api_base_url, api_key, fail_close=False):
        self.closes = 0
        self.fail_close = fail_close
        Closing.instances.append(self)

    def close(self):
        self.closes += 1
        if self.fail_close:
            raise OSError("close failed too")

    async def aclose(self):
        raise AssertionError("aclose is not the clean-up")


@pytest.fixture
def closing_sdk(sdk, monkeypatch):
    import tarvo_connectors_sdk

    Closing.instances = []
    monkeypatch.setattr(tarvo_connectors_sdk, "TarvoConnectors", Closing)
    return Closing


class NoOutlook(SendEmailTool):
    _ADAPTERS = {EmailProvider.GMAIL: GmailEmailAdapter}


def test_missing_adapter_raises_from_none_and_closes_the_owned_client(closing_sdk):
    with pytest.raises(ValueError) as ei:
        NoOutlook("http://x", TOKEN, "outlook")
    assert str(ei.value) == "No adapter registered for provider <EmailProvider.OUTLOOK: 'outlook'>"
    assert ei.value.__cause__ is None and ei.value.__suppress_context__ is True
    assert [c.closes for c in closing_sdk.instances] == [1]
    assert NoOutlook("http://x", TOKEN, "gmail")._adapter.__class__ is GmailEmailAdapter


def test_close_failure_never_replaces_the_construction_error(closing_sdk, monkeypatch):
    import tarvo_connectors_sdk

    class FailingClose(Closing):
        def __init__(self, api_base_url, api_key):
            super().__init__(api_base_url, api_key, fail_close=True)

    monkeypatch.setattr(tarvo_connectors_sdk, "TarvoConnectors", FailingClose)
    with pytest.raises(ValueError, match="^No adapter registered for provider ") as ei:
        NoOutlook("http://x", TOKEN, "outlook")
    assert ei.value.__cause__ is None and ei.value.__suppress_context__ is True
    assert [c.closes for c in closing_sdk.instances] == [1]


@pytest.mark.parametrize("table", [None, {}], ids=["not a mapping", "empty"])
def test_other_lookup_failures_pass_unchanged_and_close(closing_sdk, table):
    class Tool(SendEmailTool):
        _ADAPTERS = table

    with pytest.raises(TypeError if table is None else ValueError):
        Tool("http://x", TOKEN, "gmail")
    assert [c.closes for c in closing_sdk.instances] == [1]


def test_failing_adapter_constructor_closes_only_an_owned_client(closing_sdk):
    class Broken(GmailEmailAdapter):
        def __init__(self, connector, integration_identifier=None, token=None):
            raise RuntimeError("adapter refused")

    class Tool(SendEmailTool):
        _ADAPTERS = {EmailProvider.GMAIL: Broken}

    with pytest.raises(RuntimeError, match="adapter refused") as ei:
        Tool("http://x", TOKEN, "gmail")
    assert ei.value.__context__ is None
    assert [c.closes for c in closing_sdk.instances] == [1]
    lent = RecordingClient()
    with pytest.raises(RuntimeError):
        Tool("http://x", TOKEN, "gmail", connector=lent)
    assert lent.calls == []


def test_client_constructor_failure_propagates(sdk, monkeypatch):
    import tarvo_connectors_sdk

    def refuse(**kwargs):
        raise ConnectionError("no service")

    monkeypatch.setattr(tarvo_connectors_sdk, "TarvoConnectors", refuse)
    with pytest.raises(ConnectionError, match="no service"):
        SendEmailTool("http://x", TOKEN, "gmail")


# ------------------------------------------------------------------ the client library cannot be loaded


@pytest.fixture
def broken_sdk(tmp_path, monkeypatch):
    """A client library whose import fails with the given module body."""

    def make(body):
        package = tmp_path / "tarvo_connectors_sdk"
        package.mkdir(exist_ok=True)
        (package / "__init__.py").write_text(body)
        monkeypatch.syspath_prepend(str(tmp_path))

    yield make
    for mod in [m for m in sys.modules if m.startswith("tarvo_connectors_sdk")]:
        del sys.modules[mod]


@pytest.mark.parametrize(
    "body, cause",
    [
        ("raise OSError('libssl.so: cannot open shared object file')", OSError),
        ("Other = 1", ImportError),  # the client class is missing
        ("import a_module_that_does_not_exist_here", ModuleNotFoundError),
    ],
)
def test_unusable_library_raises_optional_dependency_error(broken_sdk, body, cause):
    broken_sdk(body)
    with pytest.raises(OptionalDependencyError) as ei:
        SendEmailTool("http://x", TOKEN, "no such provider", connector=RecordingClient())
    assert type(ei.value.__cause__) is cause and ei.value.__cause__ is ei.value.__context__
    assert str(ei.value).startswith("'tarvo-connectors-sdk' is required")
    assert f"Original error: {cause.__name__}: " in str(ei.value)
    assert isinstance(ei.value, ImportError)


def test_other_import_failures_pass_unchanged(broken_sdk):
    broken_sdk("raise RuntimeError('broken at import')")
    with pytest.raises(RuntimeError, match="broken at import"):
        SendEmailTool("http://x", TOKEN, "gmail")


# ------------------------------------------------------------------ end to end: stand-in client, fake service


def files(*contents):
    return [
        {"filename": f"f{i}.bin", "content_base64": base64.b64encode(c).decode(), "mime_type": "application/octet-stream"}
        for i, c in enumerate(contents)
    ]


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_gmail_end_to_end(sdk, service, mode):
    tool = SendEmailTool(service.url, TOKEN, "gmail", integration_identifier="work-mail")
    args = dict(ARGS, cc=["c@example.com"], attachments=files(b"\x00\x01binary", b""))
    if mode == "sync":
        with tool:
            result = tool.run(**args)
    else:

        async def main():
            async with tool:
                return await tool.arun(**args)

        result = asyncio.run(main())
    assert result == SendEmailResult(status="sent", message_id="gm-1")
    [request] = service.requests
    assert (request.service, request.action) == ("google_mail", "send_email")
    assert (request.integration, request.authorization) == ("work-mail", f"Bearer {TOKEN}")
    assert request.params == {
        "mail_to": ["ada@example.com"],
        "mail_cc": ["c@example.com"],
        "mail_bcc": [],
        "mail_subject": "Report",
        "mail_body": "<b>done</b>",
        "mail_attachments": [
            {"filename": "f0.bin", "content_type": "application/octet-stream",
             "content_base64": base64.b64encode(b"\x00\x01binary").decode()},
            {"filename": "f1.bin", "content_type": "application/octet-stream", "content_base64": ""},
        ],
    }
    assert (tool._connector.close_calls, tool._connector.aclose_calls) == ((1, 0) if mode == "sync" else (0, 1))


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_outlook_end_to_end(sdk, service, mode):
    tool = SendEmailTool(service.url, TOKEN, EmailProvider.OUTLOOK)
    args = dict(ARGS, bcc=["b@example.com"])
    result = tool.run(**args) if mode == "sync" else asyncio.run(tool.arun(**args))
    assert result == SendEmailResult(status="sent", message_id="<msg-1@outlook.test>")
    draft, sent = service.requests
    assert (draft.service, draft.action, sent.service, sent.action) == (
        "microsoft_outlook", "create_draft_message", "microsoft_outlook", "send"
    )
    assert draft.integration is None and draft.authorization == sent.authorization == f"Bearer {TOKEN}"
    assert draft.params == {
        "body": {
            "subject": "Report",
            "body": {"contentType": "html", "content": "<b>done</b>"},
            "toRecipients": [{"emailAddress": {"address": "ada@example.com"}}],
            "bccRecipients": [{"emailAddress": {"address": "b@example.com"}}],
        }
    }
    assert sent.params == {"path": {"message_id": "draft-1"}}


def test_error_answers_through_the_service(sdk, service):
    service.script("google_mail", "send_email", 401,
                   {"data": None, "meta": {"request_id": "r"}, "input": {"token": TOKEN}, "error": f"bad {TOKEN}"})
    tool = SendEmailTool(service.url, TOKEN, "gmail")
    result = tool.run(**ARGS)
    assert result == SendEmailResult(status="error", error="{'data': None, 'meta': {'request_id': 'r'}, 'error': 'bad ***'}")

    service.script("microsoft_outlook", "send", 500, {"data": None, "meta": {}, "error": "mailbox full"})
    outlook = SendEmailTool(service.url, TOKEN, "outlook")
    result = asyncio.run(outlook.arun(**ARGS))
    assert result.error == "{'data': None, 'meta': {}, 'error': 'mailbox full'}; draft draft-1 left in Drafts"

    service.script("google_mail", "send_email", 502, b"<html>bad gateway</html>")
    with pytest.raises(json.JSONDecodeError):
        tool.run(**ARGS)


def test_unreachable_service_is_an_error_result(sdk):
    import socket

    with socket.socket() as probe:  # a port on 127.0.0.1 that nothing listens on once it is closed
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    result = SendEmailTool(f"http://127.0.0.1:{port}", TOKEN, "gmail").run(**ARGS)
    assert result.status == "error" and "refused" in result.error.lower()
    assert TOKEN not in result.error


def test_framework_conversion_shows_the_instance_description(sdk):
    pytest.importorskip("langchain_core")
    from tarvo_connectors_tools.adapters import to_langchain_tool

    client = RecordingClient((envelope({"id": "gm-9"}), 200))
    lc_tool = to_langchain_tool(SendEmailTool("x", TOKEN, "gmail", connector=client))
    assert lc_tool.name == "send_email" and lc_tool.description == "Send an email through gmail"
    assert lc_tool.invoke(ARGS) == SendEmailResult(status="sent", message_id="gm-9")


def test_an_interrupt_while_the_owned_client_closes_is_raised(closing_sdk, monkeypatch):
    import tarvo_connectors_sdk

    class InterruptedClose(Closing):
        def close(self):
            self.closes += 1
            raise KeyboardInterrupt

    monkeypatch.setattr(tarvo_connectors_sdk, "TarvoConnectors", InterruptedClose)
    with pytest.raises(KeyboardInterrupt) as ei:
        NoOutlook("http://x", TOKEN, "outlook")
    assert isinstance(ei.value.__context__, ValueError)
    assert [c.closes for c in closing_sdk.instances] == [1]
