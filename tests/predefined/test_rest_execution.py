import asyncio
import base64
import threading

import httpx
import pytest

from tarvo_connectors_tools.predefined.rest_api_tool import AuthConfig, RestApiTool

pytestmark = pytest.mark.usefixtures("no_proxy")


def call(tool, mode, **kwargs):
    if mode == "sync":
        return tool.run(**kwargs)
    return asyncio.run(tool.arun(**kwargs))


both = pytest.mark.parametrize("mode", ["sync", "async"])


def tool_for(server, path="/echo", params=(), method="GET", name="get_user", **kwargs):
    parameters = [
        {"name": p[0], "py_name": p[2] if len(p) > 2 else p[0], "location": p[1]} for p in params
    ]
    return RestApiTool(name, "d", {"base_url": server, "path": path, "method": method}, parameters, **kwargs)


# ---------------------------------------------------------------- against a real server


@both
@pytest.mark.parametrize(
    "path, result",
    [
        ("/list", [1, 2, 3]),
        ("/text", {"text": "plain words"}),
        ("/empty", {"text": ""}),
    ],
)
def test_answers(server, mode, path, result):
    assert call(tool_for(server, path), mode) == result


@both
def test_request_shape(server, mode):
    tool = tool_for(
        server,
        "/users/{user id}/items",
        [("user id", "path", "user_id"), ("page", "query"), ("tag", "query"), ("X-Trace", "header", "trace"),
         ("title", "body"), ("count", "body")],
        method="POST",
        default_headers={"X-Default": "yes"},
    )
    echo = call(tool, mode, user_id="ann lee", page=2, tag="a&b", trace=7, title="T", count=3)
    assert echo["method"] == "POST"
    assert echo["path"] == "/users/ann%20lee/items"
    assert echo["query"] == {"page": ["2"], "tag": ["a&b"]}
    assert echo["body"] == {"title": "T", "count": 3}
    assert echo["headers"]["x-trace"] == "7"
    assert echo["headers"]["x-default"] == "yes"
    assert echo["headers"]["content-type"] == "application/json"


@both
@pytest.mark.parametrize(
    "auth, header, value",
    [
        ({"auth_type": "bearer", "token": "t0k"}, "authorization", "Bearer t0k"),
        ({"auth_type": "api_key", "token": "k3y"}, "x-api-key", "k3y"),
        ({"auth_type": "api_key", "token": "k3y", "api_key_header": "X-Key"}, "x-key", "k3y"),
        ({"auth_type": "basic", "username": "ann", "password": "s3cret"}, "authorization",
         "Basic " + base64.b64encode(b"ann:s3cret").decode()),
        ({"auth_type": "none", "token": "t0k"}, "authorization", None),
    ],
)
def test_authentication(server, mode, auth, header, value):
    echo = call(tool_for(server, auth_config=auth), mode)
    assert echo["headers"].get(header) == value


@both
def test_cookie_parameters_are_sent_as_cookies(server, mode):
    tool = tool_for(server, params=[("session", "cookie"), ("theme", "cookie")])
    echo = call(tool, mode, session="abc", theme="dark")
    assert sorted(echo["headers"]["cookie"].split("; ")) == ["session=abc", "theme=dark"]
    assert "cookie" not in call(tool, mode)["headers"]


@both
def test_error_status(server, mode):
    assert call(tool_for(server, "/status/404"), mode) == {
        "error": "Tool get_user execution failed. Status Code: 404, not found"
    }
    long_name = "a" * 70
    result = call(tool_for(server, "/status/500", name=long_name), mode)
    assert result == {"error": f"Tool {'a' * 60} execution failed. Status Code: 500, not found"}


@both
def test_refused_connection(closed_port, mode):
    result = call(tool_for(f"http://127.0.0.1:{closed_port}"), mode)
    assert list(result) == ["error"] and result["error"].startswith("Request failed: ")


@both
def test_preparation_errors_become_results(server, mode):
    tool = tool_for(server, "/users/{user_id}", [("user_id", "path")])
    assert call(tool, mode) == {"error": "Missing required path parameter: 'user_id'"}

    def provider():
        raise ValueError("no token available")

    assert call(tool_for(server, header_provider=provider), mode) == {"error": "no token available"}

    def broken():
        raise TypeError("broken provider")

    with pytest.raises(TypeError, match="broken provider"):
        call(tool_for(server, header_provider=broken), mode)


def test_arun_runs_on_the_callers_loop(server):
    seen = []
    tool = tool_for(server, header_provider=lambda: seen.append(threading.get_ident()) or {})

    async def main():
        coro = tool.arun()
        assert seen == []  # nothing runs before it is awaited
        result = await coro
        return result, threading.get_ident()

    result, loop_thread = asyncio.run(main())
    assert result["method"] == "GET" and seen == [loop_thread]


# ---------------------------------------------------------------- with patched clients


class Fakes:
    """Stand-ins for httpx.Client and httpx.AsyncClient that record what they are given."""

    def __init__(self, response=None, error=None):
        self.response = response
        self.error = error
        self.exit_error = None  # raised by the client's exit when set
        self.clients = []

    def _send(self, client, kwargs):
        client.requests.append(kwargs)
        if self.error is not None:
            raise self.error
        return self.response

    @property
    def Client(self):
        fakes = self

        class Client:
            def __init__(self, **kwargs):
                self.kwargs, self.requests, self.closed = kwargs, [], False
                fakes.clients.append(self)

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self.closed, self.exit_type = True, exc[0]
                if fakes.exit_error is not None:
                    raise fakes.exit_error

            def request(self, **kwargs):
                return fakes._send(self, kwargs)

        return Client

    @property
    def AsyncClient(self):
        fakes = self

        class AsyncClient:
            def __init__(self, **kwargs):
                self.kwargs, self.requests, self.closed = kwargs, [], False
                fakes.clients.append(self)

            async def __aenter__(self):
                return self

            async def __aexit__(self, *exc):
                await asyncio.sleep(0)
                self.closed, self.exit_type = True, exc[0]
                if fakes.exit_error is not None:
                    raise fakes.exit_error

            async def request(self, **kwargs):
                await asyncio.sleep(0)
                return fakes._send(self, kwargs)

        return AsyncClient


def response(status=200, **kwargs):
    return httpx.Response(status, request=httpx.Request("GET", "https://api.example.com/x"), **kwargs)


@pytest.fixture
def fakes(monkeypatch):
    fakes = Fakes(response(json={"a": 1}))
    monkeypatch.setattr(httpx, "Client", fakes.Client)
    monkeypatch.setattr(httpx, "AsyncClient", fakes.AsyncClient)
    return fakes


def api_tool(**kwargs):
    return RestApiTool(
        "t", "d", {"base_url": "https://api.example.com", "path": "/x", "method": "PUT"},
        [{"name": "q", "py_name": "q", "location": "query"}, {"name": "b", "py_name": "b", "location": "body"}],
        **kwargs,
    )


@both
def test_client_and_request_arguments(fakes, mode):
    assert call(api_tool(timeout=3.0), mode, q=1, b=[2]) == {"a": 1}
    (client,) = fakes.clients
    assert client.kwargs == {}
    assert client.requests == [{
        "method": "PUT",
        "url": "https://api.example.com/x",
        "headers": {"Content-Type": "application/json"},
        "timeout": 3.0,
        "params": {"q": 1},
        "json": {"b": [2]},
    }]
    assert client.closed


@both
@pytest.mark.parametrize("verify", [False, "/etc/ca.pem"])
def test_verify_goes_to_the_client(fakes, mode, verify):
    call(api_tool(ssl_verify=verify), mode)
    (client,) = fakes.clients
    assert client.kwargs == {"verify": verify}
    assert "verify" not in client.requests[0]


@both
def test_cookies_go_to_the_client(fakes, mode):
    tool = RestApiTool("t", "d", {"base_url": "https://a.example", "path": "/"},
                       [{"name": "sid", "py_name": "sid", "location": "cookie"}])
    call(tool, mode, sid=1)
    (client,) = fakes.clients
    assert client.kwargs == {"cookies": {"sid": "1"}}
    assert "cookies" not in client.requests[0]


@both
@pytest.mark.parametrize(
    "error, expected",
    [
        (httpx.ConnectTimeout("timed out"), {"error": "Request failed: timed out"}),
        (httpx.ReadError("reset"), {"error": "Request failed: reset"}),
    ],
)
def test_transport_failures(fakes, mode, error, expected):
    fakes.error = error
    assert call(api_tool(), mode) == expected
    assert fakes.clients[0].closed


@both
def test_status_error_and_non_json(fakes, mode):
    fakes.response = response(503, text="try later")
    assert call(api_tool(), mode) == {"error": "Tool t execution failed. Status Code: 503, try later"}
    fakes.response = response(200, text="{not json")
    assert call(api_tool(), mode) == {"text": "{not json"}
    assert all(c.closed for c in fakes.clients)


@both
def test_other_exceptions_propagate_after_the_client_is_closed(fakes, mode):
    error = RuntimeError("unexpected")
    fakes.error = error
    with pytest.raises(RuntimeError) as info:
        call(api_tool(), mode)
    assert info.value is error
    assert fakes.clients[0].closed


@both
def test_an_error_of_the_clients_exit_has_the_body_error_as_context(fakes, mode):
    fakes.error = RuntimeError("unexpected")
    fakes.exit_error = OSError("close failed")
    with pytest.raises(OSError) as info:
        call(api_tool(), mode)
    assert info.value is fakes.exit_error and info.value.__context__ is fakes.error


class _StopsOnStatusCheck:
    def raise_for_status(self):
        raise StopIteration("odd")


@both
def test_a_stop_iteration_in_the_block_reaches_the_clients_exit_unchanged(fakes, mode):
    # Raised by plain code inside `with` / `async with`: the exit sees it as
    # it is; only the coroutine's own boundary turns it into RuntimeError.
    fakes.response = _StopsOnStatusCheck()
    expected = StopIteration if mode == "sync" else RuntimeError
    with pytest.raises(expected) as info:
        call(api_tool(), mode)
    assert fakes.clients[0].exit_type is StopIteration
    if mode == "async":
        assert type(info.value.__cause__) is StopIteration and str(info.value.__cause__) == "odd"


@both
def test_no_client_when_preparation_fails(fakes, mode):
    tool = RestApiTool("t", "d", {"base_url": "https://a.example", "path": "/{id}"},
                       [{"name": "id", "py_name": "id", "location": "path"}])
    assert call(tool, mode) == {"error": "Missing required path parameter: 'id'"}
    assert fakes.clients == []


@both
def test_json_values_of_every_kind(fakes, mode):
    for body in ["[1, 2]", '"s"', "3.5", "true", "null"]:
        fakes.response = response(content=body.encode())
        assert call(api_tool(), mode) == httpx.Response(200, content=body.encode()).json()


def test_overridden_preparation_is_used(fakes):
    class Tool(RestApiTool):
        def _prepare_request(self, kwargs):
            return {"method": "GET", "url": "https://other.example/" + kwargs["p"], "verify": False}

    tool = Tool("t", "d", {"base_url": "https://a.example", "path": "/"})
    assert tool.run(p="z") == {"a": 1}
    assert asyncio.run(tool.arun(p="z")) == {"a": 1}
    assert [(c.kwargs, c.requests) for c in fakes.clients] == [
        ({"verify": False}, [{"method": "GET", "url": "https://other.example/z"}])
    ] * 2


# ---------------------------------------------------------------- secrets and cookies

SECRET = "s3cr3t-tok"
BASIC = base64.b64encode(f"ann:{SECRET}".encode()).decode()


@both
@pytest.mark.parametrize(
    "auth, path",
    [
        # a token read from a file keeps its line break: the header is refused
        ({"auth_type": "bearer", "token": SECRET + "\n"}, "/echo"),
        ({"auth_type": "api_key", "token": SECRET + "\r\n"}, "/echo"),
        ({"auth_type": "bearer", "token": SECRET + " "}, "/echo"),
        # the server's error answer repeats what it was sent
        ({"auth_type": "bearer", "token": SECRET}, "/reflect/401"),
        ({"auth_type": "api_key", "token": SECRET, "api_key_header": "X-Key"}, "/reflect/403"),
        ({"auth_type": "basic", "username": "ann", "password": SECRET}, "/reflect/401"),
    ],
)
def test_error_results_show_no_configured_secret(server, mode, auth, path):
    result = call(tool_for(server, path=path, auth_config=auth), mode)
    assert list(result) == ["error"]
    assert SECRET not in result["error"] and BASIC not in result["error"]
    assert "***" in result["error"]


# A base64 token holds "/" and "+", which encoders escape: the server echoes
# the rejected credential escaped as its JSON encoder or a URL writes it.
SLASHED = "AbC/dEf+GhI=="
SLASHED_BASIC = base64.b64encode(f"ann:{SLASHED}".encode()).decode()


@both
@pytest.mark.parametrize("form", ["json", "php", "escaped", "percent", "percent-lower"])
@pytest.mark.parametrize(
    "auth",
    [
        {"auth_type": "bearer", "token": SLASHED},
        {"auth_type": "api_key", "token": SLASHED, "api_key_header": "X-Key"},
        {"auth_type": "basic", "username": "ann", "password": SLASHED},
    ],
    ids=["bearer", "api_key", "basic"],
)
def test_a_secret_echoed_escaped_or_encoded_is_masked(server, mode, form, auth):
    result = call(tool_for(server, path=f"/reflect/401/{form}", auth_config=auth), mode)
    assert list(result) == ["error"] and "***" in result["error"]
    # whatever the encoding, no piece of the secret shows (each is 3+ characters of it)
    for piece in ("AbC", "dEf", "GhI", "YW5u"):
        assert piece not in result["error"], (piece, result["error"])
    assert SLASHED_BASIC[4:] not in result["error"]


class Unquotable(str):
    def __repr__(self):
        return ""


@both
def test_a_token_text_subclass_is_masked_by_its_characters(server, mode):
    # its own repr is never asked (an empty one once made the masking raise)
    auth = AuthConfig.model_construct(auth_type="bearer", token=Unquotable(SECRET))
    tool = tool_for(server, path="/reflect/401", auth_config=auth)
    result = call(tool, mode)
    assert list(result) == ["error"] and SECRET not in result["error"] and "***" in result["error"]


@both
def test_a_token_that_no_header_can_carry_is_an_error_result(server, mode):
    tool = tool_for(server, auth_config={"auth_type": "bearer", "token": SECRET + "é"})
    assert call(tool, mode) == {"error": "The configured token cannot be sent in a header: it is not ASCII text"}
    with pytest.raises(ValueError) as info:
        tool._prepare_auth_headers()
    assert SECRET not in repr(info.value) and info.value.__context__ is None


@both
@pytest.mark.parametrize(
    "value, sent",
    [
        ("a;b=c", "a%3Bb=c"),
        ('x y"z,\\', "x%20y%22z%2C%5C"),
        ("é\x00\x7f", "%C3%A9%00%7F"),
        ("!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~", "!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~"),
    ],
)
def test_cookie_values_are_encoded_outside_the_cookie_octets(server, mode, value, sent):
    tool = tool_for(server, params=[("sid", "cookie")])
    assert call(tool, mode, sid=value)["headers"]["cookie"] == "sid=" + sent


def test_a_cycle_through_an_abandoned_request_is_collected(monkeypatch):
    import gc
    import weakref

    class Pending:
        def __await__(self):
            yield  # never resumed: the request stays under way

    class AsyncClient:
        def __init__(self, **kwargs):
            pass

        async def __aenter__(self):
            return self

        async def __aexit__(self, *exc):
            return False

        def request(self, **kwargs):
            return Pending()

    class Holder:
        pass

    class Body(dict):  # sent as JSON, and pointing back at the holder
        pass

    monkeypatch.setattr(httpx, "AsyncClient", AsyncClient)
    tool = api_tool()
    refs = []
    for _ in range(20):
        holder, body = Holder(), Body(x=1)
        body.holder = holder
        holder.call = tool.arun(b=body)
        holder.call.send(None)  # suspended in the request, then abandoned
        refs.append(weakref.ref(holder))
        del holder, body
    gc.collect()
    assert [r for r in refs if r() is not None] == []
