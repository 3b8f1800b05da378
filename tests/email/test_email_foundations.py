import inspect
import json

import pytest
from pydantic import ValidationError

from tarvo_connectors_tools.shared.email.send_email.models import (
    EmailAttachment,
    EmailProvider,
    SendEmailInput,
    SendEmailResult,
)
from tarvo_connectors_tools.shared.exceptions import OptionalDependencyError

# ------------------------------------------------------------------ OptionalDependencyError


def test_optional_dependency_error_message_and_nothing_else():
    cause = ModuleNotFoundError("No module named 'tarvo_connectors_sdk'", name="tarvo_connectors_sdk")
    err = OptionalDependencyError("email", "tarvo-connectors-sdk", cause)
    expected = (
        "'tarvo-connectors-sdk' is required for this feature but is not usable in this environment.\n"
        "Install it with:\n"
        "    uv add 'tarvo-connectors-tools[email]'\n"
        "Original error: ModuleNotFoundError: No module named 'tarvo_connectors_sdk'"
    )
    assert str(err) == expected
    assert err.args == (expected,)
    assert err.name is None and err.path is None
    assert err.__cause__ is None and err.__context__ is None and not err.__suppress_context__
    for attr in ("extra", "package", "cause"):
        assert not hasattr(err, attr)
    with pytest.raises(ImportError):
        raise err


def test_optional_dependency_error_keywords_and_empty_cause_text():
    err = OptionalDependencyError(extra="llm", package="some-lib", cause=OSError())
    lines = str(err).split("\n")
    assert lines[0] == "'some-lib' is required for this feature but is not usable in this environment."
    assert lines[2] == "    uv add 'tarvo-connectors-tools[llm]'"
    assert lines[3] == "Original error: OSError: "
    assert list(inspect.signature(OptionalDependencyError).parameters) == ["extra", "package", "cause"]
    with pytest.raises(TypeError):
        OptionalDependencyError("email", "tarvo-connectors-sdk")


# ------------------------------------------------------------------ EmailProvider


@pytest.mark.parametrize(
    "value, member",
    [("gmail", EmailProvider.GMAIL), ("outlook", EmailProvider.OUTLOOK), (EmailProvider.OUTLOOK, EmailProvider.OUTLOOK)],
)
def test_provider_conversion(value, member):
    assert EmailProvider(value) is member


@pytest.mark.parametrize("value", ["Gmail", "GMAIL", "outlook ", " gmail", "", None, 1])
def test_provider_conversion_is_exact(value):
    with pytest.raises(ValueError):
        EmailProvider(value)


def test_provider_members_are_texts_shown_by_name():
    assert [m.name for m in EmailProvider] == ["GMAIL", "OUTLOOK"]
    assert EmailProvider.GMAIL == "gmail" and hash(EmailProvider.GMAIL) == hash("gmail")
    assert isinstance(EmailProvider.OUTLOOK, str)
    assert {"gmail": 1}[EmailProvider.GMAIL] == 1
    assert str(EmailProvider.GMAIL) == "EmailProvider.GMAIL"
    assert f"{EmailProvider.OUTLOOK}" == format(EmailProvider.OUTLOOK) == "EmailProvider.OUTLOOK"
    assert EmailProvider.GMAIL.value == "gmail"
    assert EmailProvider.__mro__[1:3] == (str, __import__("enum").Enum)


# ------------------------------------------------------------------ models


def test_input_defaults_are_fresh_lists():
    one = SendEmailInput(to=["a@example.com"], subject="Hi", body_html="<p>x</p>")
    two = SendEmailInput(to=["b@example.com"], subject="Hi", body_html="<p>y</p>")
    assert one.cc == one.bcc == one.attachments == []
    one.cc.append("c@example.com")
    assert two.cc == [] and SendEmailInput(to=[], subject="", body_html="").cc == []


@pytest.mark.parametrize("missing", ["to", "subject", "body_html"])
def test_input_requires_to_subject_and_body(missing):
    fields = {"to": ["a@example.com"], "subject": "s", "body_html": "b"}
    del fields[missing]
    with pytest.raises(ValidationError):
        SendEmailInput(**fields)


def test_input_checks_types_only_and_takes_attachment_mappings():
    email = SendEmailInput(
        to=[],
        subject="s",
        body_html="b",
        attachments=[{"filename": "a.pdf", "content_base64": "not base64!", "mime_type": "whatever"}],
    )
    assert email.to == []
    assert isinstance(email.attachments[0], EmailAttachment)
    assert email.attachments[0].content_base64 == "not base64!"
    with pytest.raises(ValidationError):
        SendEmailInput(to=[], subject="s", body_html="b", attachments=[{"filename": "a", "content_base64": ""}])
    with pytest.raises(ValidationError):
        SendEmailInput(to="a@example.com", subject="s", body_html="b")


def test_result_fields():
    sent = SendEmailResult(status="sent")
    assert (sent.status, sent.message_id, sent.error) == ("sent", None, None)
    assert list(SendEmailResult(status="error", error="x").model_dump()) == ["status", "message_id", "error"]
    for status in ("failed", "SENT", None):
        with pytest.raises(ValidationError):
            SendEmailResult(status=status)


def test_input_json_schema_is_what_an_llm_sees():
    schema = SendEmailInput.model_json_schema()
    assert schema["description"] == "Input schema for SendEmailTool."
    assert list(schema["properties"]) == ["to", "cc", "bcc", "subject", "body_html", "attachments"]
    assert schema["required"] == ["to", "subject", "body_html"]
    descriptions = {name: prop["description"] for name, prop in schema["properties"].items()}
    assert descriptions == {
        "to": "Recipient email addresses",
        "cc": "CC email addresses",
        "bcc": "BCC email addresses",
        "subject": "Email subject",
        "body_html": "Email body, as HTML",
        "attachments": "Files to attach to the email",
    }
    assert schema["properties"]["to"]["items"] == {"type": "string"}
    assert schema["properties"]["attachments"]["items"] == {"$ref": "#/$defs/EmailAttachment"}
    attachment = schema["$defs"]["EmailAttachment"]
    assert attachment["description"] == "A single file attachment, encoded for wire transport."
    assert attachment["required"] == ["filename", "content_base64", "mime_type"]
    assert [p["description"] for p in attachment["properties"].values()] == [
        "Name of the attached file",
        "Base64-encoded file content",
        "MIME type of the attached file, e.g. application/pdf",
    ]
    json.dumps(schema)


def test_result_json_schema():
    schema = SendEmailResult.model_json_schema()
    assert schema["description"] == "Normalized result of a send attempt, common across all providers."
    assert schema["required"] == ["status"]
    props = schema["properties"]
    assert props["status"]["enum"] == ["sent", "error"]
    assert props["status"]["description"] == "Whether the email was sent"
    assert props["message_id"]["description"] == (
        "Id of the sent message, populated when status is sent and the provider returns one"
    )
    assert props["error"]["description"] == "Error message, populated when status is error"
    assert props["message_id"]["default"] is None and props["error"]["default"] is None
