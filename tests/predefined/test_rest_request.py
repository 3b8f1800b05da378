import base64

import pytest
from pydantic import ValidationError

from tarvo_connectors_tools.predefined.rest_api_tool import (
    ApiParameter,
    AuthConfig,
    HttpMethod,
    RestApiEndpoint,
    RestApiTool,
)

BASE = "https://api.example.com"


def make(path="/items", params=(), **kwargs):
    """A tool on BASE + path; params are (api name, location) or (api name, location, py name)."""
    parameters = [
        {"name": p[0], "py_name": p[2] if len(p) > 2 else p[0], "location": p[1]} for p in params
    ]
    return RestApiTool("t", "d", {"base_url": BASE, "path": path}, parameters, **kwargs)


# ---------------------------------------------------------------- construction


def test_constructor_stores_the_configuration():
    endpoint = RestApiEndpoint(base_url=BASE, path="/x")
    provider = lambda: {}  # noqa: E731
    headers = {"A": "1"}
    tool = RestApiTool(
        "n" * 70, "desc", endpoint, None,
        default_headers=headers, ssl_verify="/ca.pem", timeout=5, header_provider=provider,
    )
    assert list(vars(tool)) == [
        "name", "description", "_endpoint", "_parameters", "_auth_config", "_default_headers",
        "_ssl_verify", "_timeout", "_header_provider", "input_schema",
    ]
    assert tool.name == "n" * 60
    assert tool.input_schema.__name__ == "N" + "n" * 69 + "Input"
    assert tool._endpoint is endpoint and tool._parameters == []
    assert tool._auth_config == AuthConfig()
    assert tool._default_headers is headers
    assert (tool._ssl_verify, tool._timeout, tool._header_provider) == ("/ca.pem", 5, provider)
    assert tool.get_input_schema() is tool.input_schema


def test_constructor_accepts_mappings():
    kept = ApiParameter(name="b", py_name="b", location="query")
    auth = AuthConfig(auth_type="bearer", token="x")
    tool = RestApiTool(
        "t", "d", {"base_url": BASE, "path": "/x", "method": "POST"},
        [{"name": "a", "py_name": "a", "location": "path"}, kept], auth_config={"auth_type": "api_key"},
        default_headers={},
    )
    assert tool._endpoint == RestApiEndpoint(base_url=BASE, path="/x", method="POST")
    assert tool._parameters[0] == ApiParameter(name="a", py_name="a", location="path")
    assert tool._parameters[1] is kept
    assert tool._auth_config == AuthConfig(auth_type="api_key")
    assert tool._default_headers == {} and tool._timeout == 30.0 and tool._ssl_verify is None
    assert RestApiTool("t", "d", {"base_url": BASE, "path": "/"}, auth_config=auth)._auth_config is auth
    with pytest.raises(ValidationError):
        RestApiTool("t", "d", {"base_url": BASE})
    with pytest.raises(ValidationError):
        RestApiTool("t", "d", {"base_url": BASE, "path": "/"}, [{"name": "a"}])


def test_text_forms():
    tool = RestApiTool(
        "get_user", "Fetch one user", {"base_url": BASE + "/", "path": "/users/{id}"},
        [{"name": "id", "py_name": "id", "location": "path"}],
        auth_config={"auth_type": "bearer", "token": "secret-token"}, default_headers={"X-Secret": "hidden"},
    )
    assert str(tool) == (
        'RestApiTool(name="get_user", description="Fetch one user...", endpoint="https://api.example.com//users/{id}")'
    )
    assert repr(tool) == (
        f"RestApiTool(name='get_user', description='Fetch one user', endpoint={tool._endpoint!r}, "
        f"parameters={tool._parameters!r})"
    )
    tool.description = "x" * 80
    assert 'description="' + "x" * 50 + '..."' in str(tool)
    for text in (str(tool), repr(tool)):
        assert "secret-token" not in text and "hidden" not in text


def test_set_auth_and_default_headers_apply_to_the_next_request():
    tool = make()
    tool.set_auth({"auth_type": "bearer", "token": "a"})
    assert isinstance(tool._auth_config, AuthConfig)
    assert tool._prepare_request({})["headers"] == {"Authorization": "Bearer a"}
    headers = {"X-One": "1"}
    tool.set_default_headers(headers)
    assert tool._default_headers is headers
    headers["X-Two"] = "2"  # the caller's mapping itself is used
    assert tool._prepare_request({})["headers"] == {"X-One": "1", "X-Two": "2", "Authorization": "Bearer a"}


# ---------------------------------------------------------------- authentication


@pytest.mark.parametrize(
    "auth, headers",
    [
        (None, {}),
        ({"auth_type": "bearer", "token": "abc"}, {"Authorization": "Bearer abc"}),
        ({"auth_type": "bearer", "token": ""}, {}),
        ({"auth_type": "bearer"}, {}),
        ({"auth_type": "api_key", "token": "k1"}, {"X-API-Key": "k1"}),
        ({"auth_type": "api_key", "token": "k1", "api_key_header": "X-Token"}, {"X-Token": "k1"}),
        ({"auth_type": "api_key", "token": None}, {}),
        ({"auth_type": "none", "token": "abc"}, {}),
        (
            {"auth_type": "basic", "username": "ann", "password": "pä:ss"},
            {"Authorization": "Basic " + base64.b64encode("ann:pä:ss".encode()).decode()},
        ),
        ({"auth_type": "basic", "username": "ann", "password": ""}, {"Authorization": "Basic YW5uOg=="}),
        ({"auth_type": "basic", "username": "ann"}, {}),
        ({"auth_type": "basic", "password": "pw"}, {}),
    ],
)
def test_auth_headers(auth, headers):
    tool = make(auth_config=auth)
    assert tool._prepare_auth_headers() == headers
    assert tool._prepare_request({})["headers"] == headers


# ---------------------------------------------------------------- request description


def test_minimal_request():
    assert make()._prepare_request({}) == {
        "method": "GET", "url": BASE + "/items", "headers": {}, "timeout": 30.0,
    }


def test_arguments_are_placed_by_location():
    tool = make(
        "/items/{item-id}",
        [("item-id", "path", "item_id"), ("q", "query"), ("X-Trace", "header", "trace"), ("note", "body"),
         ("tags", "body")],
        ssl_verify=False,
        timeout=2.5,
    )
    tool._endpoint = RestApiEndpoint(base_url=BASE, path="/items/{item-id}", method="PATCH")
    request = tool._prepare_request(
        {"tags": ["a"], "trace": 5, "q": 3, "item_id": "a b/é", "note": None, "unknown": 1}
    )
    assert request == {
        "method": "PATCH",
        "url": BASE + "/items/a%20b%2F%C3%A9",
        "headers": {"X-Trace": "5", "Content-Type": "application/json"},
        "timeout": 2.5,
        "params": {"q": 3},
        "json": {"tags": ["a"]},
        "verify": False,
    }
    assert list(request) == ["method", "url", "headers", "timeout", "params", "json", "verify"]


@pytest.mark.parametrize(
    "defaults, expected",
    [
        ({}, {"Content-Type": "application/json"}),
        ({"Content-Type": "text/x"}, {"Content-Type": "text/x"}),
        ({"content-type": "text/x"}, {"content-type": "text/x", "Content-Type": "application/json"}),
    ],
)
def test_body_sets_the_content_type_unless_present(defaults, expected):
    tool = make(params=[("b", "body")], default_headers=defaults)
    assert tool._prepare_request({"b": 1})["headers"] == expected


def test_header_precedence():
    calls = []

    def provider():
        calls.append(1)
        return {"H": "provider"}

    params = [("H", "header", "h")]
    auth = {"auth_type": "api_key", "token": "auth", "api_key_header": "H"}
    tool = make(params=params, default_headers={"H": "default", "D": "d"}, auth_config=auth, header_provider=provider)
    assert calls == []
    assert tool._prepare_request({"h": "arg"})["headers"] == {"H": "provider", "D": "d"}
    assert calls == [1]
    tool._header_provider = None
    assert tool._prepare_request({"h": "arg"})["headers"]["H"] == "auth"
    tool.set_auth(AuthConfig())
    assert tool._prepare_request({"h": "arg"})["headers"]["H"] == "arg"
    assert tool._prepare_request({})["headers"]["H"] == "default"
    assert tool._default_headers == {"H": "default", "D": "d"}  # copied, never changed


@pytest.mark.parametrize(
    "base, path, url",
    [
        (BASE + "//", "/x", BASE + "/x"),
        (BASE, "", BASE),
        (BASE + "/v1", "/x/{id}", BASE + "/v1/x/42"),
        ("http://127.0.0.1:8080", "/x/{id}", "http://127.0.0.1:8080/x/42"),
    ],
)
def test_url(base, path, url):
    tool = RestApiTool("t", "d", {"base_url": base, "path": path}, [{"name": "id", "py_name": "id", "location": "path"}])
    assert tool._prepare_request({"id": 42})["url"] == url


class _Formatted(str):
    def __format__(self, spec):
        return "https://formatted.example"


class _BaseUrl(str):
    def rstrip(self, chars=None):
        return _Formatted(str.rstrip(self, chars))


def test_url_joins_base_and_path_with_plus():
    # An endpoint stored as given (not a mapping): its base URL's own rstrip
    # gives a text whose f-string form differs; `base + path` uses the characters.
    endpoint = RestApiEndpoint.model_construct(base_url=_BaseUrl(BASE + "/"), path="/x", method=HttpMethod.GET)
    tool = RestApiTool("t", "d", endpoint)
    assert tool._prepare_request({})["url"] == BASE + "/x"


def test_missing_path_argument():
    tool = make("/users/{user_id}", [("user_id", "path")])
    for args in ({}, {"user_id": None}):
        with pytest.raises(ValueError) as info:
            tool._prepare_request(args)
        assert str(info.value) == "Missing required path parameter: 'user_id'"
        assert isinstance(info.value.__cause__, KeyError) and info.value.__cause__.args == ("user_id",)


# ---------------------------------------------------------------- rulings


@pytest.mark.parametrize("value", ["", ".", ".."])
@pytest.mark.parametrize("path", ["/files/{name}/raw", "/files/{name}", "/files/{name}?x=1", "/files/{name}#top"])
def test_dot_segments_are_refused_where_the_value_is_a_whole_segment(path, value):
    tool = make(path, [("name", "path")])
    with pytest.raises(ValueError) as info:
        tool._prepare_request({"name": value})
    assert str(info.value) == "Path parameter 'name' must not be empty, '.' or '..'"
    assert tool.run(name=value) == {"error": "Path parameter 'name' must not be empty, '.' or '..'"}
    assert tool._prepare_request({"name": "..."})["url"] == BASE + path.replace("{name}", "...")
    assert tool._prepare_request({"name": "a/.."})["url"] == BASE + path.replace("{name}", "a%2F..")


@pytest.mark.parametrize("value", ["", ".", ".."])
@pytest.mark.parametrize("path", ["/files/v{name}", "/files/{name}.json", "/files/{name}{other}", "/{{{name}"])
def test_dot_values_inside_a_segment_are_ordinary_text(path, value):
    tool = make(path, [("name", "path"), ("other", "path")])
    url = tool._prepare_request({"name": value, "other": "o"})["url"]
    assert url == BASE + path.format(name=value, other="o")


@pytest.fixture
def no_client(monkeypatch):
    """A refused request never reaches the HTTP client."""
    import httpx

    def refuse(*args, **kwargs):
        raise AssertionError("no client may be created")

    monkeypatch.setattr(httpx, "Client", refuse)


ONE = "Path parameter 'a' must not be empty, '.' or '..'"
BOTH = "Path parameters 'a', 'b' must not together make a segment empty, '.' or '..'"


@pytest.mark.parametrize(
    "base, path, a, b, refusal",
    [
        # Several placeholders that together fill a segment with a dot segment.
        (BASE, "/reports/{a}.{b}/raw", ".", "", BOTH),
        (BASE, "/reports/{a}.{b}/raw", "", "", BOTH),
        (BASE, "/files/{a}{b}/meta", ".", ".", BOTH),
        (BASE, "/files/{a}{b}/meta", "", "", BOTH),
        (BASE, "/files/{a}{b}", "..", "", BOTH),
        (BASE, "/files/{a}{a}/meta", ".", "x", ONE),
        (BASE, "/files/{a}.", ".", "", ONE),
        (BASE, "/files/.{a}?x={b}", "", "", ONE),
        # "%2E" is a dot to a server that decodes it; the template's "%" meets the value's text.
        (BASE, "/files/{a}%2E/meta", ".", "", ONE),
        (BASE, "/files/%{a}/meta", "2e", "", ONE),
        (BASE, "/files/%2{a}%2e/meta", "e", "", ONE),
        # The template's first segment continues the base URL's last one.
        (BASE + "/files/.", "{a}/raw", ".", "", ONE),
        # Segments that stay inside the operation.
        (BASE, "/reports/{a}.{b}/raw", ".", "json", None),
        (BASE, "/files/{a}{b}/meta", "...", "", None),
        (BASE, "/files/{a}{b}/meta", "%2e", ".", None),
        (BASE, "/files/{a}%2/meta", "", "", None),
        (BASE, "/files/x?q={a}{b}", "", "", None),
        (BASE, "/files/x#{a}{b}", ".", ".", None),
        (BASE + "/v1", "{a}{b}/raw", ".", ".", None),
    ],
)
def test_a_segment_filled_by_placeholders_is_never_a_dot_segment(base, path, a, b, refusal, no_client):
    params = [{"name": n, "py_name": n, "location": "path"} for n in ("a", "b")]
    tool = RestApiTool("t", "d", {"base_url": base, "path": path}, params)
    if refusal is None:
        url = tool._prepare_request({"a": a, "b": b})["url"]
        encoded = {k: v.replace("%", "%25") for k, v in {"a": a, "b": b}.items()}
        assert url == base + path.format(**encoded)
        return
    with pytest.raises(ValueError) as info:
        tool._prepare_request({"a": a, "b": b})
    assert str(info.value) == refusal
    assert info.value.__cause__ is None
    assert tool.run(a=a, b=b) == {"error": refusal}


@pytest.mark.parametrize(
    "base, path, value",
    [
        (BASE, "{sub}/x", ".evil.example"),
        ("https://api.example.com:8443", "{port}", "0"),
        (BASE, "@evil.example/{x}", "y"),
        (BASE, "{x}", "evil"),
        # A path that starts an authority where the base has none.
        ("https:", "//evil.example/{x}", "y"),
    ],
)
def test_urls_that_leave_the_base_origin_are_refused(base, path, value, no_client):
    params = [{"name": n, "py_name": n, "location": "path"} for n in ("sub", "port", "x")]
    tool = RestApiTool("t", "d", {"base_url": base, "path": path}, params)
    args = {"sub": value, "port": value, "x": value}
    with pytest.raises(ValueError, match="leaves the origin of the base URL") as info:
        tool._prepare_request(args)
    assert str(info.value).startswith("Request URL '")
    assert tool.run(**args) == {"error": str(info.value)}


@pytest.mark.parametrize(
    "path, url",
    [
        ("/f/{filter.name}/{ids[0]}/{a:b}", BASE + "/f/N/I/C"),
        ("/lit/{{x}}/{{{ids[0]}}}", BASE + "/lit/{x}/{I}"),
    ],
)
def test_placeholders_are_substituted_by_exact_name(path, url):
    tool = make(path, [("filter.name", "path", "filter_name"), ("ids[0]", "path", "ids"), ("a:b", "path", "ab")])
    assert tool._prepare_request({"filter_name": "N", "ids": "I", "ab": "C"})["url"] == url


@pytest.mark.parametrize(
    "path, message",
    [
        ("/x}", "Single '}' encountered in format string"),
        ("/x{", "Single '{' encountered in format string"),
        ("/x{id", "expected '}' before end of string"),
        ("/x{i{d}", "unexpected '{' in field name"),
    ],
)
def test_malformed_templates(path, message):
    tool = make(path, [("id", "path")])
    with pytest.raises(ValueError) as info:
        tool._prepare_request({"id": 1})
    assert str(info.value) == message
    assert tool.run(id=1) == {"error": message}


def test_a_shared_python_name_reaches_every_location():
    tool = make("/u/{user-id}", [("user-id", "path", "user_id"), ("user.id", "query", "user_id"),
                                 ("user_id", "body")])
    assert len(tool.input_schema.model_fields) == 1
    request = tool._prepare_request({"user_id": 7})
    assert (request["url"], request["params"], request["json"]) == (BASE + "/u/7", {"user.id": 7}, {"user_id": 7})


def test_cookie_parameters_go_to_the_cookies_entry():
    tool = make(params=[("session", "cookie"), ("n", "cookie")], ssl_verify=True)
    request = tool._prepare_request({"session": "abc", "n": 5})
    assert list(request) == ["method", "url", "headers", "timeout", "cookies", "verify"]
    assert request["cookies"] == {"session": "abc", "n": "5"}
    assert "cookies" not in tool._prepare_request({})


def test_header_provider_errors_propagate_from_preparation():
    def provider():
        raise TypeError("bad provider")

    with pytest.raises(TypeError, match="bad provider"):
        make(header_provider=provider)._prepare_request({})
