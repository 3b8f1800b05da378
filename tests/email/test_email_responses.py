import json

import pytest

from tarvo_connectors_tools.shared.email.send_email.adapters import responses
from tarvo_connectors_tools.shared.email.send_email.adapters.responses import (
    MAX_ERROR_LENGTH,
    _redact,
    extract_internet_message_id,
    extract_message_id,
    is_success,
    summarize,
    to_send_result,
)
from tarvo_connectors_tools.shared.email.send_email.models import SendEmailResult


@pytest.mark.parametrize("code, ok", [(199, False), (200, True), (250, True), (299, True), (300, False), (-1, False)])
def test_is_success(code, ok):
    assert is_success(code) is ok


def test_is_success_refuses_what_cannot_be_ordered():
    for value in (None, "200"):
        with pytest.raises(TypeError):
            is_success(value)
    with pytest.raises(TypeError):
        to_send_result({}, None)


def test_redact_walks_mappings_and_lists_only():
    body = {
        "input": {"token": "t"},
        "data": {"input": 1, "id": "m"},
        "items": [{"input": 2, "keep": 3}, ({"input": 4},)],
        1: "numeric key kept",
    }
    snapshot = json.loads(json.dumps(body, default=list))
    redacted = _redact(body)
    assert redacted == {"data": {"id": "m"}, "items": [{"keep": 3}, ({"input": 4},)], 1: "numeric key kept"}
    assert list(redacted) == ["data", "items", 1]
    assert json.loads(json.dumps(body, default=list)) == snapshot  # the argument is untouched
    assert redacted is not body and redacted["data"] is not body["data"]
    tup = ({"input": 1},)
    assert _redact(tup) is tup
    assert _redact("input") == "input"


def test_redact_turns_mapping_and_list_subclasses_into_plain_copies():
    class Mapping(dict):
        pass

    class Items(list):
        pass

    redacted = _redact(Mapping(input=1, a=Items([Mapping(input=2, b=3)])))
    assert type(redacted) is dict and type(redacted["a"]) is list and type(redacted["a"][0]) is dict
    assert redacted == {"a": [{"b": 3}]}


@pytest.mark.parametrize(
    "value, text",
    [
        ({"input": "secret", "data": None, "meta": {"a": "b"}}, "{'data': None, 'meta': {'a': 'b'}}"),
        (RuntimeError("connection refused"), "connection refused"),
        (RuntimeError(), ""),
        (None, "None"),
        ("x" * 500, "x" * 500),
        ("é" * 501, "é" * 500 + "..."),
    ],
)
def test_summarize(value, text):
    assert summarize(value) == text


def test_summarize_bound():
    assert MAX_ERROR_LENGTH == 500
    long = summarize({"error": "y" * 2000})
    assert len(long) == 503 and long.endswith("...") and long.startswith("{'error': 'yyy")


@pytest.mark.parametrize(
    "body, message_id, internet_id",
    [
        ({"data": {"id": "m-1", "internet_message_id": "<i@x>"}}, "m-1", "<i@x>"),
        ({"data": {"id": ""}}, "", None),
        ({"data": {"id": 7}}, None, None),
        ({"id": "top", "internet_message_id": "<top>"}, None, "<top>"),
        ({"data": None, "internet_message_id": "<top>"}, None, "<top>"),
        ({"data": {}, "internet_message_id": "<top>"}, None, None),
        ({"data": {"internet_message_id": 5}}, None, None),
        (None, None, None),
        ([{"data": {"id": "m"}}], None, None),
        ("text", None, None),
    ],
)
def test_extract_ids(body, message_id, internet_id):
    assert extract_message_id(body) == message_id
    assert extract_internet_message_id(body) == internet_id


@pytest.mark.parametrize(
    "body, status, expected",
    [
        ({"data": {"id": "m-1"}}, 201, SendEmailResult(status="sent", message_id="m-1")),
        ({"data": {"id": ""}}, 200, SendEmailResult(status="sent", message_id="")),
        ({"data": {"id": "m-1"}, "input": "x"}, 404, SendEmailResult(status="error", error="{'data': {'id': 'm-1'}}")),
        ({"data": {}}, 200, SendEmailResult(status="error", error="send succeeded without a message id")),
        (None, 500, SendEmailResult(status="error", error="None")),
    ],
)
def test_to_send_result(body, status, expected):
    assert to_send_result(body, status) == expected


def test_signatures():
    import inspect

    assert str(inspect.signature(to_send_result)).startswith("(data")
    assert list(inspect.signature(to_send_result).parameters) == ["data", "status_code"]
    assert not hasattr(responses, "__all__")
