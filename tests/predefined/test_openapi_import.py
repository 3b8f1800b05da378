import asyncio
import json
from pathlib import Path

import pytest
from pydantic import ValidationError

from tarvo_connectors_tools.predefined.rest_api_tool import (
    ApiParameter,
    AuthConfig,
    ParameterLocation,
    RestApiEndpoint,
    RestApiTool,
    _python_safe_name,
    _to_snake_case,
)

DOC = json.loads((Path(__file__).parent / "shop_openapi.json").read_text())
ENDPOINT = {"base_url": "https://shop.example.com/v1", "path": "/"}


def operation(path, method):
    return DOC["paths"][path][method]


def param(name, location, py_name=None, **kw):
    return ApiParameter(name=name, py_name=py_name or name, location=location, **kw)


def from_op(op, **kwargs):
    return RestApiTool.from_openapi_operation(op, kwargs.pop("endpoint", ENDPOINT), **kwargs)


@pytest.mark.parametrize(
    "operation_id, tool_name",
    [
        ("getUserById", "get_user_by_id"),
        ("listPets", "list_pets"),
        ("XMLParserConfig", "xml_parser_config"),
        ("getJSONData", "get_json_data"),
        ("getV2Users", "get_v2_users"),
        ("user.id", "user_id"),
        ("get_User", "get__user"),
        ("get_URL", "get_url"),
        ("X-Request-ID", "x__request_id"),
        ("2faVerify", "param_2fa_verify"),
    ],
)
def test_tool_names(operation_id, tool_name):
    assert _to_snake_case(_python_safe_name(operation_id)) == tool_name
    assert from_op({"operationId": operation_id}).name == tool_name


@pytest.mark.parametrize(
    "api_name, py_name",
    [
        ("user-id", "user_id"),
        ("X-Request-ID", "X_Request_ID"),
        ("page size", "page_size"),
        ("a.b-c d", "a_b_c_d"),
        ("1st", "param_1st"),
        ("²nd", "param_²nd"),
        ("filter[name]", "filter[name]"),
        ("a/b", "a/b"),
        ("", ""),
    ],
)
def test_python_safe_names(api_name, py_name):
    assert _python_safe_name(api_name) == py_name


def test_query_header_and_cookie_parameters():
    tool = from_op(operation("/pets", "get"))
    assert (tool.name, tool.description) == ("list_pets", "List all pets")
    assert tool._parameters == [
        param("limit", "query", description="How many items to return at one time", param_type="integer",
              default=20),
        param("page size", "query", "page_size", param_type="integer"),
        param("X-Request-ID", "header", "X_Request_ID", description="Correlation id"),
        param("session-id", "cookie", "session_id"),
    ]
    fields = tool.input_schema.model_fields
    assert tool.input_schema.__name__ == "ListPetsInput"
    assert list(fields) == ["limit", "page_size", "X_Request_ID", "session_id"]
    assert (fields["limit"].annotation, fields["limit"].default) == (int | None, 20)


def test_request_body_properties():
    tool = from_op(operation("/pets", "post"))
    assert (tool.name, tool.description) == ("create_pet", "Create a pet")
    assert tool._parameters == [
        param("name", "body", required=True, description="The pet's name"),
        param("tag", "body"),  # only the schema's own "required" list counts
        param("age", "body", param_type="integer", default=1),
        param("vaccinated", "body", param_type="boolean"),
        param("owner-id", "body", "owner_id"),
    ]
    assert tool.input_schema.model_fields["name"].is_required()


def test_path_parameter_and_unresolved_reference():
    tool = from_op(operation("/pets/{petId}", "get"))
    assert tool.description == "Info for a specific pet"
    assert tool._parameters == [
        param("petId", "path", required=True, description="The id of the pet to retrieve"),
        param("", "query"),  # a reference object is read as it is
    ]


def test_missing_operation_id():
    tool = from_op(operation("/pets/{petId}", "delete"))
    assert (tool.name, tool.description) == ("api_call", "")
    assert tool.input_schema.__name__ == "ApiCallInput"


@pytest.mark.parametrize(
    "path, method",
    [("/pets/{petId}/photo", "put"), ("/pets/{petId}/owner", "patch")],
)
def test_only_an_object_schema_of_the_first_media_type_adds_body_parameters(path, method):
    tool = from_op(operation(path, method))
    assert [p.name for p in tool._parameters] == ["petId"]


def test_operation_without_parameters():
    tool = from_op(operation("/health", "get"))
    assert (tool.name, tool._parameters) == ("xml_parser_config", [])
    assert list(tool.input_schema.model_fields) == ["placeholder"]


def test_shared_python_name_keeps_both_parameters():
    tool = from_op(operation("/pets/{petId}/tags", "post"))
    assert [(p.name, p.location) for p in tool._parameters] == [
        ("pet.id", ParameterLocation.PATH), ("pet_id", ParameterLocation.BODY), ("tags", ParameterLocation.BODY),
    ]
    fields = tool.input_schema.model_fields
    assert list(fields) == ["pet_id", "tags"] and fields["pet_id"].is_required()


def test_body_parameter_declared_in_parameters():
    tool = from_op({"parameters": [{"name": "note", "in": "body", "schema": {"type": "object"}}]})
    assert tool._parameters == [param("note", "body", param_type="object")]


def test_settings_reach_the_constructor():
    class Tool(RestApiTool):
        pass

    auth = AuthConfig(auth_type="bearer", token="t")
    tool = Tool.from_openapi_operation(
        {"operationId": "ping"}, {"base_url": "https://a.example", "path": "/ping", "method": "HEAD"},
        auth_config=auth, timeout=4.0, default_headers={"X": "1"}, ssl_verify=False,
    )
    assert type(tool) is Tool
    assert tool._auth_config is auth
    assert (tool._timeout, tool._default_headers, tool._ssl_verify) == (4.0, {"X": "1"}, False)
    assert tool._endpoint == RestApiEndpoint(base_url="https://a.example", path="/ping", method="HEAD")
    endpoint = RestApiEndpoint(base_url="https://a.example", path="/")
    assert from_op({}, endpoint=endpoint)._endpoint is endpoint
    assert from_op({"operationId": "X" * 70}).input_schema.__name__ == "X" + "x" * 69 + "Input"


def test_keyword_conflicts_are_the_interpreters_errors():
    def python_form(cls, **kwargs):
        return cls(name="n", description="d", endpoint=ENDPOINT, parameters=[], auth_config=None, **kwargs)

    for extra in ({"name": "x"}, {"parameters": []}):
        with pytest.raises(TypeError) as expected:
            python_form(RestApiTool, **extra)
        with pytest.raises(TypeError) as got:
            from_op({}, **extra)
        assert str(got.value) == str(expected.value)
    with pytest.raises(TypeError, match="unexpected keyword argument 'retries'"):
        from_op({}, retries=3)


def _python_error(expression):
    """The exception that the same step written in Python raises."""
    try:
        expression()
    except Exception as e:
        return e
    raise AssertionError("no error")


@pytest.mark.parametrize(
    "op, python_form",
    [
        ({"operationId": None}, lambda: None.replace("-", "_")),
        ({"parameters": [{"name": "a", "in": "form"}]}, lambda: ParameterLocation("form")),
        ({"parameters": ["a"]}, lambda: "a".get("name", "")),
        ({"requestBody": {"content": {"application/json": {"schema": {"type": "object", "required": 5,
                                                                      "properties": {"a": {}}}}}}},
         lambda: "a" in 5),
        ({"requestBody": {"content": {"application/json": "text"}}}, lambda: "text".get("schema", {})),
    ],
)
def test_faults_are_the_interpreters_errors(op, python_form):
    expected = _python_error(python_form)
    with pytest.raises(type(expected)) as info:
        from_op(op)
    assert str(info.value) == str(expected)


@pytest.mark.parametrize(
    "op, endpoint",
    [
        ({"parameters": [{"name": "a", "description": None}]}, ENDPOINT),
        ({"parameters": [{"name": "a", "schema": {"type": ["string", "null"]}}]}, ENDPOINT),
        ({}, {"base_url": "https://a.example"}),
        ({}, {"base_url": "https://a.example", "path": "/", "method": "get"}),
    ],
)
def test_invalid_values_fail_validation(op, endpoint):
    with pytest.raises(ValidationError):
        from_op(op, endpoint=endpoint)


# ---------------------------------------------------------------- imported tools against a real server


@pytest.mark.usefixtures("no_proxy")
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_imported_tools_call_the_server(server, mode):
    def run(tool, **kwargs):
        return tool.run(**kwargs) if mode == "sync" else asyncio.run(tool.arun(**kwargs))

    listing = from_op(operation("/pets", "get"), endpoint={"base_url": server, "path": "/pets"})
    echo = run(listing, limit=5, page_size=2, X_Request_ID="r-1", session_id="s-9")
    assert echo["query"] == {"limit": ["5"], "page size": ["2"]}
    assert echo["headers"]["x-request-id"] == "r-1"
    assert echo["headers"]["cookie"] == "session-id=s-9"

    create = from_op(operation("/pets", "post"), endpoint={"base_url": server, "path": "/pets", "method": "POST"})
    echo = run(create, name="Rex", age=3, owner_id="o-1")
    assert (echo["method"], echo["body"]) == ("POST", {"name": "Rex", "age": 3, "owner-id": "o-1"})

    tag = from_op(operation("/pets/{petId}/tags", "post"),
                  endpoint={"base_url": server, "path": "/pets/{pet.id}/tags", "method": "POST"})
    echo = run(tag, pet_id="p 1", tags=["a"])
    assert (echo["path"], echo["body"]) == ("/pets/p%201/tags", {"pet_id": "p 1", "tags": ["a"]})
