import asyncio
import base64
import binascii
import inspect
import json
import re
from urllib.parse import quote

import pytest
from email_support import RecordingClient, envelope

from tarvo_connectors_tools.shared.email.send_email import (
    EmailAdapter,
    GmailEmailAdapter,
    OutlookEmailAdapter,
    SendEmailInput,
    SendEmailResult,
)

TOKEN = "tok-SECRET-0123456789"


def email(**fields):
    values = {"to": ["ada@example.com"], "subject": "Hello", "body_html": "<p>Hi</p>"}
    values.update(fields)
    return SendEmailInput(**values)


def attachment(name="a.txt", content="aGVsbG8=", mime="text/plain"):
    return {"filename": name, "content_base64": content, "mime_type": mime}


def send(adapter, message, mode):
    if mode == "sync":
        return adapter.send(message)
    return asyncio.run(adapter.asend(message))


MODES = ["sync", "async"]


# ------------------------------------------------------------------ contract


def test_contract_is_abstract():
    with pytest.raises(TypeError):
        EmailAdapter(object())

    class OnlySend(EmailAdapter):
        def send(self, email):
            return None

    with pytest.raises(TypeError):
        OnlySend(object())

    class NoConstructor(EmailAdapter):
        def send(self, email):
            return None

        async def asend(self, email):
            return None

    with pytest.raises(NotImplementedError) as ei:
        NoConstructor(object())
    assert ei.value.args == () and str(ei.value) == ""
    assert EmailAdapter.__bases__ == (__import__("abc").ABC,)
    assert EmailAdapter.__abstractmethods__ == frozenset({"send", "asend"})
    assert inspect.iscoroutinefunction(EmailAdapter.asend)
    assert list(inspect.signature(EmailAdapter.__init__).parameters) == [
        "self", "connector", "integration_identifier", "token"
    ]


@pytest.mark.parametrize("cls", [GmailEmailAdapter, OutlookEmailAdapter])
def test_adapters_keep_their_three_fields_and_touch_nothing(cls):
    client = RecordingClient()
    adapter = cls(client)
    assert vars(adapter) == {"_connector": client, "_integration_identifier": None, "_token": None}
    adapter = cls(client, integration_identifier="int-1", token=TOKEN)
    assert list(vars(adapter).items()) == [("_connector", client), ("_integration_identifier", "int-1"), ("_token", TOKEN)]
    assert client.calls == []
    assert cls.__bases__ == (EmailAdapter,)
    assert inspect.iscoroutinefunction(cls.asend) and inspect.iscoroutinefunction(cls._aexecutor)


# ------------------------------------------------------------------ Gmail


def gmail_params(message, **extra):
    params = {
        "mail_to": message.to,
        "mail_cc": message.cc,
        "mail_bcc": message.bcc,
        "mail_subject": message.subject,
        "mail_body": message.body_html,
    }
    params.update(extra)
    return params


@pytest.mark.parametrize("mode", MODES)
def test_gmail_one_request_with_exact_chain(mode):
    client = RecordingClient((envelope({"id": "gm-1"}), 200))
    message = email(to=["a@example.com", "a@example.com"], cc=[], bcc=["b@example.com"])
    result = send(GmailEmailAdapter(client), message, mode)
    assert result == SendEmailResult(status="sent", message_id="gm-1")
    connect, execute = ("connect", "execute") if mode == "sync" else ("aconnect", "aexecute")
    assert client.calls == [
        (connect, "google_mail"),
        ("action", "send_email"),
        ("identifier", None),
        ("token", None),
        ("params", gmail_params(message)),
        (execute,),
    ]
    params = client.executed[0]
    assert list(params) == ["mail_to", "mail_cc", "mail_bcc", "mail_subject", "mail_body"]
    assert params["mail_cc"] == [] and params["mail_to"] == ["a@example.com", "a@example.com"]


def test_gmail_passes_identifier_and_token():
    client = RecordingClient((envelope({"id": "gm-1"}), 200))
    GmailEmailAdapter(client, integration_identifier="work", token=TOKEN).send(email())
    assert ("identifier", "work") in client.calls and ("token", TOKEN) in client.calls


def test_gmail_attachments_as_connector_files(sdk):
    from tarvo_connectors_sdk.models.file import ConnectorFile

    client = RecordingClient((envelope({"id": "gm-1"}), 200))
    message = email(attachments=[attachment("r.pdf", base64.b64encode(b"%PDF").decode(), "application/pdf"),
                                 attachment("empty.txt", "", "text/plain")])
    assert GmailEmailAdapter(client).send(message).status == "sent"
    files = client.executed[0]["mail_attachments"]
    assert files == [ConnectorFile(file=b"%PDF", filename="r.pdf", content_type="application/pdf"),
                     ConnectorFile(file=b"", filename="empty.txt", content_type="text/plain")]
    assert list(client.executed[0])[-1] == "mail_attachments"


@pytest.mark.parametrize("content", ["aGVsbG8=\n", "aGVs bG8=", "a-_b", "aGVsbG8", "=aGVsbG8", "aGVsbG8==", "aGVsbG8=x", "aGVsbG8é"])
@pytest.mark.parametrize("mode", MODES)
def test_gmail_refuses_content_that_is_not_strict_base64(sdk, content, mode):
    client = RecordingClient((envelope({"id": "gm-1"}), 200))
    message = email(attachments=[attachment("ok.txt"), attachment("it's.pdf", content), attachment("c.txt", "!!")])
    with pytest.raises(ValueError) as ei:
        send(GmailEmailAdapter(client), message, mode)
    assert str(ei.value) == "invalid base64 in attachment \"it's.pdf\""
    assert isinstance(ei.value.__cause__, ValueError) and ei.value.__cause__ is ei.value.__context__
    assert isinstance(ei.value.__cause__, binascii.Error) or "ASCII" in str(ei.value.__cause__)
    assert client.actions() == ["send_email"]
    assert [c[0] for c in client.calls][-1] == "token"  # the chain stopped before params: no executor


def test_gmail_invalid_base64_names_the_file_with_repr(sdk):
    with pytest.raises(ValueError, match=r"^invalid base64 in attachment 'report\.pdf'$"):
        GmailEmailAdapter(RecordingClient()).send(email(attachments=[attachment("report.pdf", "###")]))


class Boom(Exception):
    pass


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "answer, error",
    [
        (RuntimeError("connection refused"), "connection refused"),
        (LookupError("no such integration"), "no such integration"),
        (Boom(), ""),
        (ConnectionError("x" * 600), "x" * 500 + "..."),
        ((envelope({"id": "gm-1"}) | {"input": {"mail_to": ["a"]}}, 404), "{'data': {'id': 'gm-1'}, 'meta': {}}"),
        ((envelope({"threadId": "t"}), 200), "send succeeded without a message id"),
        ((None, 502), "None"),
    ],
)
def test_gmail_failures_returned_as_error_results(mode, answer, error):
    result = send(GmailEmailAdapter(RecordingClient(answer)), email(), mode)
    assert result == SendEmailResult(status="error", error=error)


RAISED = [
    ValueError("bad value"),
    TypeError("bad type"),
    AttributeError("no attr"),
    json.JSONDecodeError("Expecting value", "<html>", 0),
    KeyboardInterrupt(),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("exc", RAISED, ids=lambda e: type(e).__name__)
def test_gmail_value_type_attribute_errors_and_base_exceptions_are_raised(mode, exc):
    with pytest.raises(type(exc)) as ei:
        send(GmailEmailAdapter(RecordingClient(exc)), email(), mode)
    assert ei.value is exc


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("answer, raised", [(("a", "b", "c"), ValueError), ((1,), ValueError), (5, TypeError)])
def test_gmail_answer_that_is_not_a_pair_is_raised(mode, answer, raised):
    with pytest.raises(raised, match="unpack"):
        send(GmailEmailAdapter(RecordingClient(answer)), email(), mode)


def test_gmail_chain_failures_propagate():
    class Refusing(RecordingClient):
        def connect(self, service):
            raise RuntimeError("cannot connect")

    with pytest.raises(RuntimeError, match="cannot connect"):
        GmailEmailAdapter(Refusing()).send(email())


@pytest.mark.parametrize("cls", [GmailEmailAdapter, OutlookEmailAdapter])
def test_cancellation_while_executing_propagates(cls):
    async def main():
        started = asyncio.Event()
        client = RecordingClient()

        class Executor:
            async def aexecute(self):
                started.set()
                await asyncio.Event().wait()

        class Builder:
            def action(self, a): return self
            def identifier(self, i): return self
            def token(self, t): return self
            def params(self, p): return Executor()

        async def aconnect(service):
            return Builder()

        client.aconnect = aconnect
        task = asyncio.ensure_future(cls(client).asend(email()))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())


# ------------------------------------------------------------------ Outlook


def graph(message):
    return OutlookEmailAdapter._graph_message(message)


def test_outlook_graph_message_shapes():
    assert graph(email()) == {
        "subject": "Hello",
        "body": {"contentType": "html", "content": "<p>Hi</p>"},
        "toRecipients": [{"emailAddress": {"address": "ada@example.com"}}],
    }
    assert list(graph(email())["body"]) == ["contentType", "content"]
    with_bcc = graph(email(to=[], bcc=[" B@example.com "]))
    assert list(with_bcc) == ["subject", "body", "toRecipients", "bccRecipients"]
    assert with_bcc["toRecipients"] == [] and with_bcc["bccRecipients"] == [{"emailAddress": {"address": " B@example.com "}}]
    both = graph(email(to=["x@y", "x@y"], cc=["c@y"], bcc=["b@y"]))
    assert list(both) == ["subject", "body", "toRecipients", "ccRecipients", "bccRecipients"]
    assert both["toRecipients"] == [{"emailAddress": {"address": "x@y"}}] * 2


@pytest.mark.parametrize("mode", MODES)
def test_outlook_refuses_attachments_before_any_request(mode):
    client = RecordingClient()
    result = send(OutlookEmailAdapter(client), email(attachments=[attachment()]), mode)
    assert result == SendEmailResult(status="error", error="attachments are not supported by the outlook adapter yet")
    assert client.calls == []


DRAFT = envelope({"id": "D-1", "internet_message_id": "<m-1@outlook>"}, request="r1")


@pytest.mark.parametrize("mode", MODES)
def test_outlook_draft_then_send_with_exact_chains(mode):
    client = RecordingClient((DRAFT, 201), ({}, 202))
    message = email(to=[])
    result = send(OutlookEmailAdapter(client, integration_identifier="int", token=TOKEN), message, mode)
    assert result == SendEmailResult(status="sent", message_id="<m-1@outlook>")
    connect, execute = ("connect", "execute") if mode == "sync" else ("aconnect", "aexecute")
    chain = lambda action, params: [  # noqa: E731
        (connect, "microsoft_outlook"), ("action", action), ("identifier", "int"), ("token", TOKEN),
        ("params", params), (execute,),
    ]
    assert client.calls == chain("create_draft_message", {"body": graph(message)}) + chain(
        "send", {"path": {"message_id": "D-1"}}
    )


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "answers, error, actions",
    [
        # the draft step
        ([(envelope({"id": "D-1"}, x=1), 400)], "{'data': {'id': 'D-1'}, 'meta': {'x': 1}}", 1),
        ([({"error": "bad", "input": {"body": "..."}}, 422)], "{'error': 'bad'}", 1),
        ([(envelope({}), 200)], "draft creation succeeded without a message id; a draft may be left in Drafts", 1),
        ([(envelope({"id": 5}), 201)], "draft creation succeeded without a message id; a draft may be left in Drafts", 1),
        ([RuntimeError("connection reset")], "connection reset; a draft may be left in Drafts", 1),
        ([ConnectionError("z" * 700)], "z" * 500 + "...; a draft may be left in Drafts", 1),
        ([Boom()], "; a draft may be left in Drafts", 1),
        # the send step
        ([(DRAFT, 201), ({"error": "x"}, 500)], "{'error': 'x'}; draft D-1 left in Drafts", 2),
        ([(DRAFT, 201), RuntimeError("timed out")], "timed out; draft D-1 left in Drafts", 2),
        ([(envelope({"id": ""}), 200), (None, 503)], "None; a draft may be left in Drafts", 2),
    ],
)
def test_outlook_failures(mode, answers, error, actions):
    client = RecordingClient(*answers)
    result = send(OutlookEmailAdapter(client), email(), mode)
    assert result == SendEmailResult(status="error", error=error)
    assert len(client.actions()) == actions


def test_outlook_empty_draft_id_goes_on_to_send():
    client = RecordingClient((envelope({"id": ""}), 200), ({}, 202))
    assert OutlookEmailAdapter(client).send(email()) == SendEmailResult(status="sent", message_id=None)
    assert client.executed[1] == {"path": {"message_id": ""}}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("step", [0, 1])
@pytest.mark.parametrize("exc", RAISED[:4] + [("a", "b", "c")], ids=lambda e: type(e).__name__)
def test_outlook_raises_value_type_attribute_errors_at_either_step(mode, step, exc):
    answers = [(DRAFT, 201), ({}, 202)]
    answers[step] = exc
    with pytest.raises(ValueError if isinstance(exc, tuple) else type(exc)):
        send(OutlookEmailAdapter(RecordingClient(*answers)), email(), mode)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((None, "R"), {"draft_may_exist": False}, "R"),
        ((None, "R"), {}, "R; a draft may be left in Drafts"),
        (("D", "R"), {"draft_may_exist": False}, "R; draft D left in Drafts"),
        (("", "R"), {}, "R; a draft may be left in Drafts"),
        (("", "R", 0), {}, "R"),
    ],
)
def test_outlook_draft_failure_texts(args, kwargs, error):
    assert OutlookEmailAdapter._draft_failure(*args, **kwargs) == SendEmailResult(status="error", error=error)


def test_outlook_is_success_asked_for_each_use(monkeypatch):
    from tarvo_connectors_tools.shared.email.send_email.adapters import outlook

    seen = []
    real = outlook.is_success
    monkeypatch.setattr(outlook, "is_success", lambda code: seen.append(code) or real(code))
    OutlookEmailAdapter(RecordingClient((envelope({}), 200))).send(email())
    assert seen == [200, 200, 200]


# ------------------------------------------------------------------ the token stays out of error texts


def leaky_body():
    return {
        "data": None,
        "meta": {"authorization": f"Bearer {TOKEN}", TOKEN: [TOKEN + "!"]},
        "input": {"token": TOKEN},
        "error": f"token {TOKEN!r} was refused",
    }


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "answer",
    [
        (leaky_body(), 401),
        RuntimeError(f"POST failed with Authorization: Bearer {TOKEN}"),
        ("p" * 490 + TOKEN, 500),  # the token straddles the point where the summary is cut
        (("q" * 100 + TOKEN + "q" * 100,), 500),  # inside a display form that is not walked
    ],
)
def test_gmail_error_texts_never_hold_the_token(mode, answer):
    result = send(GmailEmailAdapter(RecordingClient(answer), token=TOKEN), email(), mode)
    assert result.status == "error"
    assert TOKEN[:6] not in result.error and len(result.error) <= 503


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "answers",
    [
        [(leaky_body(), 403)],
        [RuntimeError(f"token={TOKEN}")],
        [(envelope({"id": TOKEN}), 201), ({}, 500)],  # a draft id that happens to be the token
        [(DRAFT, 201), (leaky_body(), 500)],
        [(DRAFT, 201), RuntimeError("x" * 495 + TOKEN)],
    ],
)
def test_outlook_error_texts_never_hold_the_token(mode, answers):
    result = send(OutlookEmailAdapter(RecordingClient(*answers), token=TOKEN), email(), mode)
    assert result.status == "error"
    assert TOKEN[:6] not in result.error


def test_masking_keeps_everything_else():
    body = {"error": "quota exceeded", "input": {"token": TOKEN}, "meta": {"n": 1}}
    with_token = GmailEmailAdapter(RecordingClient((body, 429)), token=TOKEN).send(email())
    without = GmailEmailAdapter(RecordingClient((body, 429))).send(email())
    assert with_token == without == SendEmailResult(status="error", error="{'error': 'quota exceeded', 'meta': {'n': 1}}")
    masked = GmailEmailAdapter(RecordingClient(RuntimeError(f"bad {TOKEN} here")), token=TOKEN).send(email())
    assert masked.error == "bad *** here"


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "adapter, token, message, answers, error",
    [
        # a mask made of the token's own characters would form the token again
        (GmailEmailAdapter, "*", email(), [RuntimeError("a*b")], "a+++b"),
        (GmailEmailAdapter, "***", email(), [RuntimeError("a***")], "a+++"),
        (GmailEmailAdapter, "*+", email(), [RuntimeError("**+")], "*,,,"),
        (OutlookEmailAdapter, "*", email(), [RuntimeError("x*")], "x+++; a draft may be left in Drafts"),
        # the token inside one of the adapters' own texts
        (GmailEmailAdapter, "id", email(), [(envelope({}), 200)], "send succeeded without a message ***"),
        (
            OutlookEmailAdapter,
            "yet",
            email(attachments=[attachment()]),
            [],
            "attachments are not supported by the outlook adapter ***",
        ),
    ],
)
def test_unusual_tokens_never_survive_in_error_texts(mode, adapter, token, message, answers, error):
    result = send(adapter(RecordingClient(*answers), token=token), message, mode)
    assert result == SendEmailResult(status="error", error=error)
    assert token not in result.error


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("adapter", [GmailEmailAdapter, OutlookEmailAdapter])
@pytest.mark.parametrize(
    "token", ["tok\tCORE", "tok'CORE", "tok\\CORE", "tok\u200bCORE", "tok'\"CORE", "tok/CORE+=", "tok\U0001f600CORE"]
)
@pytest.mark.parametrize(
    "error",
    [
        lambda t: RuntimeError("refused", t),  # several arguments: each shown as its repr
        lambda t: RuntimeError((t,)),
        lambda t: RuntimeError(repr("it's " + t)),  # quoted the other way inside a longer text
        lambda t: RuntimeError({"headers": {"authorization": t.encode()}}),
        # echoed by a peer: JSON-escaped ("/" too, as some encoders write it) or percent-encoded
        lambda t: RuntimeError(json.dumps({"token": t}).replace("/", "\\/")),
        lambda t: RuntimeError("GET /?token=" + re.sub("%[0-9A-F]{2}", lambda m: m[0].lower(), quote(t, safe=""))),
    ],
)
def test_escaped_forms_of_the_token_never_survive(mode, adapter, token, error):
    result = send(adapter(RecordingClient(error(token)), token=token), email(), mode)
    assert result.status == "error" and "CORE" not in result.error
