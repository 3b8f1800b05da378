"""OpenAPI operation objects, and REST argument values of every location."""

import asyncio

import pytest
from hypothesis import given
from hypothesis import strategies as st
from local_server import no_proxy, server  # noqa: F401 - fixtures
from strategies import ODD_OBJECTS, identifiers, json_values, kwargs, outcome, secret_forms, secret_texts, texts, values

from tarvo_connectors_tools.predefined.rest_api_tool import AuthConfig, RestApiTool

pytestmark = pytest.mark.usefixtures("no_proxy")

LOCATIONS = ["path", "query", "header", "cookie", "body"]
TYPES = ["string", "integer", "number", "boolean", "array", "object", "String", None, 5]

# ---------------------------------------------------------------- OpenAPI operations

maybe = lambda strategy: st.one_of(strategy, values)  # noqa: E731 - a well-formed part, or anything
schemas = st.fixed_dictionaries({}, optional={"type": maybe(st.sampled_from(TYPES)), "default": json_values})
parameter_entries = st.one_of(
    st.fixed_dictionaries(
        {},
        optional={
            "name": maybe(st.one_of(identifiers, texts)),
            "in": maybe(st.sampled_from(LOCATIONS + ["Path", "form"])),
            "required": maybe(st.booleans()),
            "description": maybe(texts),
            "schema": maybe(schemas),
            "$ref": texts,
        },
    ),
    values,
)
body_schemas = st.fixed_dictionaries(
    {"type": maybe(st.just("object"))},
    optional={
        "properties": maybe(st.dictionaries(st.one_of(identifiers, texts), maybe(schemas), max_size=4)),
        "required": maybe(st.lists(st.one_of(identifiers, texts), max_size=3)),
    },
)
request_bodies = st.one_of(
    st.fixed_dictionaries(
        {}, optional={"content": maybe(st.dictionaries(texts, maybe(st.fixed_dictionaries({}, optional={"schema": maybe(body_schemas)})), max_size=2))}
    ),
    values,
)
operations = st.fixed_dictionaries(
    {},
    optional={
        "operationId": maybe(st.one_of(identifiers, texts)),
        "summary": maybe(texts),
        "description": maybe(texts),
        "parameters": maybe(st.lists(parameter_entries, max_size=5)),
        "requestBody": request_bodies,
    },
)
path_templates = st.one_of(
    st.sampled_from(["/x", "/{id}", "/a/{id}/b", "/v{id}", "{id}", "/{{id}}", "/{", "/}", "/{}", "/{a}{b}"]), texts
)


@given(operation=operations, path=path_templates, call=kwargs)
def test_fuzz_openapi_operations(operation, path, call):
    endpoint = {"base_url": "http://127.0.0.1:9", "path": path}
    tool = outcome(RestApiTool.from_openapi_operation, operation, endpoint)
    if isinstance(tool, RestApiTool):
        outcome(str, tool)
        outcome(repr, tool)
        outcome(lambda: tool.get_input_schema().model_json_schema())
        arguments = dict(call)
        for p in tool._parameters:
            arguments.setdefault(p.py_name, p.default)
        outcome(tool._prepare_request, arguments)


# ---------------------------------------------------------------- argument values

PARAMETERS = [
    {"name": "id", "py_name": "id", "location": "path"},
    {"name": "ver", "py_name": "ver", "location": "path"},
    {"name": "q", "py_name": "q", "location": "query"},
    {"name": "X-Value", "py_name": "x_value", "location": "header"},
    {"name": "sid", "py_name": "sid", "location": "cookie"},
    {"name": "b", "py_name": "b", "location": "body"},
]
auth_configs = st.one_of(
    st.builds(lambda t: {"auth_type": "bearer", "token": t}, secret_texts),
    st.builds(lambda t: {"auth_type": "api_key", "token": t}, secret_texts),
    st.builds(lambda u, p: {"auth_type": "basic", "username": u, "password": p}, identifiers, secret_texts),
)
arguments = st.fixed_dictionaries(
    {}, optional={p["py_name"]: st.one_of(texts, values, st.sampled_from(ODD_OBJECTS)) for p in PARAMETERS}
)


def configured_secrets(auth):
    return secret_forms(auth.get("token"), auth.get("password"), username=auth.get("username"))


@given(auth=auth_configs, call=arguments)
def test_fuzz_argument_values(server, auth, call):
    tool = RestApiTool(
        "t", "d", {"base_url": server, "path": "/items/{id}/files/v{ver}.json"}, PARAMETERS, auth_config=auth
    )
    secrets = configured_secrets(auth)
    request = outcome(tool._prepare_request, call, secrets=secrets, check_result=False)
    if isinstance(request, dict):
        # the request stays at the configured origin, addresses no other
        # resource through dot segments, and cookie values cannot split
        assert request["url"].startswith(server + "/items/")
        assert not {".", ".."} & set(request["url"].split("?")[0].split("/"))
        for value in request.get("cookies", {}).values():
            assert all(0x20 < ord(c) < 0x7F and c not in '",;\\' for c in value)
    outcome(tool.run, **call, secrets=secrets, check_result=False)
    outcome(lambda: asyncio.run(tool.arun(**call)), secrets=secrets, check_result=False)


@given(auth=auth_configs, extra=st.dictionaries(texts, values, max_size=3))
def test_fuzz_auth_settings(auth, extra):
    secrets = configured_secrets(auth)
    config = outcome(AuthConfig.model_validate, {**auth, **extra}, secrets=secrets, check_result=False)
    if isinstance(config, AuthConfig):
        outcome(str, config, secrets=secrets)
        outcome(repr, config, secrets=secrets)
    tool = outcome(RestApiTool, "t", "d", {"base_url": "http://127.0.0.1:9", "path": "/"}, auth_config={**auth, **extra},
                   secrets=secrets, check_result=False)
    if isinstance(tool, RestApiTool):
        outcome(tool._prepare_auth_headers, secrets=secrets, check_result=False)
        outcome(tool._prepare_request, {}, secrets=secrets, check_result=False)
