"""Fuzzing of the e-mail tool: tool-call arguments and connector answers.

Property: a result or the exception the tool documents (validation errors, the
invalid-base64 ValueError, value/type errors of an answer that is no pair);
never a crash, a hang, or the user token in a text.
"""

import asyncio
import base64
import sys
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st
from pydantic import ValidationError

from tarvo_connectors_tools.shared.email import (
    GmailEmailAdapter,
    OutlookEmailAdapter,
    SendEmailInput,
    SendEmailResult,
    SendEmailTool,
)
from tarvo_connectors_tools.shared.email.send_email.adapters.responses import (
    extract_internet_message_id,
    extract_message_id,
    is_success,
    summarize,
    to_send_result,
)

STANDINS = Path(__file__).resolve().parent.parent / "standins"
TOKEN = "tok-9f8e7d6c5b4a"


@pytest.fixture(scope="module", autouse=True)
def client_library():
    sys.path.insert(0, str(STANDINS))
    yield
    sys.path.remove(str(STANDINS))
    for mod in [m for m in sys.modules if m.startswith("tarvo_connectors_sdk")]:
        del sys.modules[mod]


class Client:
    """An in-memory client: every request gets the next scripted answer."""

    def __init__(self, answers):
        self.answers = list(answers)

    def connect(self, service):
        return self

    async def aconnect(self, service):
        return self

    def action(self, name):
        return self

    def identifier(self, value):
        return self

    def token(self, value):
        return self

    def params(self, params):
        return self

    def _next(self):
        answer = self.answers.pop(0) if self.answers else ({"data": {"id": "m"}}, 200)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def execute(self):
        return self._next()

    async def aexecute(self):
        return self._next()


# ------------------------------------------------------------------ strategies
with_token = st.one_of(
    st.text(max_size=30),
    st.just(TOKEN),
    st.builds(lambda a, b: a + TOKEN + b, st.text(max_size=600), st.text(max_size=20)),
)
scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), with_token)
json_bodies = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.dictionaries(st.one_of(with_token, st.sampled_from(["data", "id", "input", "internet_message_id", "meta"])),
                        inner, max_size=4),
    ),
    max_leaves=20,
)
envelopes = st.one_of(
    json_bodies,
    st.builds(lambda data, meta: {"data": data, "meta": meta}, json_bodies, json_bodies),
    st.builds(lambda i, n: {"data": {"id": i, "internet_message_id": n}, "meta": {}}, scalars, scalars),
)
statuses = st.one_of(st.integers(min_value=100, max_value=599), st.integers())
failures = st.builds(
    lambda kind, text: kind(text),
    st.sampled_from([RuntimeError, ConnectionError, LookupError, OSError, TimeoutError, ValueError, TypeError,
                     AttributeError]),
    with_token,
)
answers = st.one_of(st.tuples(envelopes, statuses), failures, st.just(("a", "b", "c")), st.just(None))


def check_result(result, bound=None):
    assert isinstance(result, SendEmailResult)
    assert result.status in ("sent", "error")
    if result.status == "error":
        assert isinstance(result.error, str) and TOKEN not in result.error
        if bound is not None:
            assert len(result.error) <= bound
    else:
        assert result.error is None


def raised_as_documented(exc):
    # Only value, type and attribute errors of running a request are raised
    # (the client's own exception, unchanged, or the unpacking's).
    assert isinstance(exc, (ValueError, TypeError, AttributeError)), repr(exc)


# ------------------------------------------------------------------ response reading


@given(body=envelopes, status=statuses)
def test_response_reading_never_fails(body, status):
    assert is_success(status) is (200 <= status < 300)
    assert extract_message_id(body) is None or isinstance(extract_message_id(body), str)
    assert extract_internet_message_id(body) is None or isinstance(extract_internet_message_id(body), str)
    text = summarize(body)
    assert isinstance(text, str) and len(text) <= 503
    assert "'input'" not in summarize({"input": body})
    result = to_send_result(body, status)
    assert isinstance(result, SendEmailResult)
    assert (result.status == "sent") == (is_success(status) and extract_message_id(body) is not None)


# ------------------------------------------------------------------ adapters


@given(answer=answers, asynchronous=st.booleans())
def test_gmail_adapter_answers(answer, asynchronous):
    adapter = GmailEmailAdapter(Client([answer]), token=TOKEN)
    email = SendEmailInput(to=["a@example.com"], subject="s", body_html="b")
    try:
        result = asyncio.run(adapter.asend(email)) if asynchronous else adapter.send(email)
    except Exception as exc:  # noqa: BLE001 - the raised kinds are the property
        raised_as_documented(exc)
        assert answer is exc or not isinstance(answer, BaseException)
        return
    check_result(result, bound=503)


@given(first=answers, second=answers, asynchronous=st.booleans())
def test_outlook_adapter_answers(first, second, asynchronous):
    adapter = OutlookEmailAdapter(Client([first, second]), token=TOKEN)
    email = SendEmailInput(to=["a@example.com"], subject="s", body_html="b")
    try:
        result = asyncio.run(adapter.asend(email)) if asynchronous else adapter.send(email)
    except Exception as exc:  # noqa: BLE001
        raised_as_documented(exc)
        return
    check_result(result)


# ------------------------------------------------------------------ tool-call arguments
addresses = st.lists(st.one_of(st.emails(), st.text(max_size=20), with_token), max_size=3)
base64_text = st.one_of(
    st.binary(max_size=40).map(lambda b: base64.b64encode(b).decode()),
    st.text(alphabet="ABCabc019+/=-_ \n\té", max_size=24),
    st.text(max_size=10),
)
attachment = st.fixed_dictionaries(
    {"filename": st.text(max_size=15), "content_base64": base64_text, "mime_type": st.text(max_size=15)}
)
maybe_broken_attachment = st.one_of(attachment, st.dictionaries(st.sampled_from(["filename", "mime_type"]), st.text()),
                                    st.integers())
tool_args = st.fixed_dictionaries(
    {},
    optional={
        "to": st.one_of(addresses, st.text(max_size=5), st.none()),
        "cc": addresses,
        "bcc": addresses,
        "subject": st.one_of(with_token, st.integers()),
        "body_html": st.text(max_size=200),
        "attachments": st.lists(st.one_of(attachment, maybe_broken_attachment), max_size=3),
    },
)


@given(args=tool_args, provider=st.sampled_from(["gmail", "outlook"]), asynchronous=st.booleans())
def test_tool_call_arguments(args, provider, asynchronous):
    tool = SendEmailTool("http://127.0.0.1:9", TOKEN, provider, connector=Client([]))
    try:
        result = asyncio.run(tool.arun(**args)) if asynchronous else tool.run(**args)
    except ValidationError:
        return
    except ValueError as exc:
        assert provider == "gmail" and str(exc).startswith("invalid base64 in attachment ")
        assert isinstance(exc.__cause__, ValueError) and TOKEN not in str(exc)
        return
    check_result(result)
    if provider == "outlook" and args.get("attachments"):
        assert result.error == "attachments are not supported by the outlook adapter yet"
    else:
        assert result == SendEmailResult(status="sent", message_id="m")


# ------------------------------------------------------------------ any token
# Tokens and answers over a small alphabet, so that the token often sits inside
# the answer, inside the adapters' own texts, or across the joins between them.
small_text = st.text(alphabet="*+,.;ad y", max_size=40)
small_answers = st.one_of(
    st.tuples(st.one_of(small_text, st.dictionaries(small_text, small_text, max_size=3)),
              st.sampled_from([200, 201, 400, 500])),
    st.tuples(st.just({"data": {"id": "d"}}), st.just(201)),
    st.builds(RuntimeError, small_text),
)


@given(token=st.text(alphabet="*+,.;ad y", min_size=1, max_size=4), provider=st.sampled_from(["gmail", "outlook"]),
       first=small_answers, second=small_answers, attach=st.booleans(), asynchronous=st.booleans())
def test_no_token_survives_in_an_error_text(token, provider, first, second, attach, asynchronous):
    tool = SendEmailTool("http://127.0.0.1:9", token, provider, connector=Client([first, second]))
    args = {"to": ["a@example.com"], "subject": "s", "body_html": "b"}
    if attach:
        args["attachments"] = [{"filename": "f", "content_base64": "aGk=", "mime_type": "text/plain"}]
    result = asyncio.run(tool.arun(**args)) if asynchronous else tool.run(**args)
    assert result.error is None or token not in result.error
