import inspect
import ssl
from enum import Enum
from typing import Any, Literal

import httpx
import pytest
from pydantic import BaseModel, ValidationError

from tarvo_connectors_tools.predefined import rest_api_tool
from tarvo_connectors_tools.predefined.rest_api_tool import (
    ApiParameter,
    AuthConfig,
    HttpMethod,
    ParameterLocation,
    RestApiEndpoint,
    RestApiTool,
    _create_schema_from_parameters,
    _type_str_to_python,
)
from tarvo_connectors_tools.tools import BaseTool


def test_module_binds_its_imports_and_definitions():
    public = [k for k in vars(rest_api_tool) if not k.startswith("__")]
    assert set(public) == {
        "annotations", "re", "ssl", "Enum", "Any", "Callable", "Literal", "httpx",
        "BaseModel", "Field", "create_model", "BaseTool",
        "HttpMethod", "ParameterLocation", "ApiParameter", "RestApiEndpoint", "AuthConfig",
        "_python_safe_name", "_to_snake_case", "_type_str_to_python", "_create_schema_from_parameters",
        "RestApiTool",
    }
    defined = [k for k in public if getattr(getattr(rest_api_tool, k), "__module__", None) == rest_api_tool.__name__]
    assert defined == [
        "HttpMethod", "ParameterLocation", "ApiParameter", "RestApiEndpoint", "AuthConfig",
        "_python_safe_name", "_to_snake_case", "_type_str_to_python", "_create_schema_from_parameters",
        "RestApiTool",
    ]
    assert rest_api_tool.httpx is httpx and rest_api_tool.ssl is ssl


def test_enumerations():
    assert HttpMethod.__bases__ == (str, Enum) and ParameterLocation.__bases__ == (str, Enum)
    assert [(m.name, m.value) for m in HttpMethod] == [
        (n, n) for n in ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"]
    ]
    assert [(m.name, m.value) for m in ParameterLocation] == [
        ("PATH", "path"), ("QUERY", "query"), ("HEADER", "header"), ("COOKIE", "cookie"), ("BODY", "body"),
    ]
    assert HttpMethod.POST == "POST" and ParameterLocation("query") is ParameterLocation.QUERY


def _table(model):
    return [
        (name, f.annotation, f.default if not f.is_required() else ..., f.description)
        for name, f in model.model_fields.items()
    ]


def test_model_fields_and_descriptions():
    assert _table(ApiParameter) == [
        ("name", str, ..., "Original parameter name in the API"),
        ("py_name", str, ..., "Python-safe parameter name"),
        ("location", ParameterLocation, ..., "Where the parameter goes"),
        ("required", bool, False, "Whether the parameter is required"),
        ("description", str, "", "Parameter description"),
        ("param_type", str, "string", "Parameter type"),
        ("default", Any, None, "Default value if any"),
    ]
    assert _table(RestApiEndpoint) == [
        ("base_url", str, ..., "Base URL for the API"),
        ("path", str, ..., "Path template (e.g., '/users/{user_id}')"),
        ("method", HttpMethod, HttpMethod.GET, "HTTP method"),
    ]
    assert _table(AuthConfig) == [
        ("auth_type", Literal["none", "bearer", "api_key", "basic"], "none", "Type of authentication"),
        ("token", str | None, None, "Bearer token or API key"),
        ("api_key_header", str, "X-API-Key", "Header name for API key auth"),
        ("username", str | None, None, "Username for basic auth"),
        ("password", str | None, None, "Password for basic auth"),
    ]
    for model in (ApiParameter, RestApiEndpoint, AuthConfig):
        assert model.__bases__ == (BaseModel,) and model.__pydantic_complete__
        assert model.__doc__ is None or "description" not in model.model_json_schema()


def test_model_validation():
    assert RestApiEndpoint(base_url="u", path="/p").method is HttpMethod.GET
    assert RestApiEndpoint(base_url="u", path="/p", method="POST").method is HttpMethod.POST
    with pytest.raises(ValidationError):
        RestApiEndpoint.model_validate({"base_url": "u", "path": "/p", "method": "post"})
    assert ApiParameter(name="a", py_name="a", location="query").location is ParameterLocation.QUERY
    auth = AuthConfig()
    assert (auth.auth_type, auth.token, auth.api_key_header, auth.username, auth.password) == (
        "none", None, "X-API-Key", None, None,
    )
    with pytest.raises(ValidationError):
        AuthConfig(auth_type="oauth")


def test_auth_secrets_stay_out_of_text_forms():
    auth = AuthConfig(auth_type="basic", token="tok-123", username="ann", password="pw-456")
    for text in (str(auth), repr(auth), repr([auth])):
        assert "tok-123" not in text and "pw-456" not in text
        assert "ann" in text and "basic" in text
    assert (auth.token, auth.password) == ("tok-123", "pw-456")
    assert auth.model_dump()["token"] == "tok-123"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("string", str), ("integer", int), ("number", float), ("boolean", bool), ("array", list),
        ("object", dict), ("String", str), ("INTEGER", str), ("null", str), (None, str),
    ],
)
def test_type_str_to_python(text, expected):
    assert _type_str_to_python(text) is expected


def _param(py_name, **kw):
    return ApiParameter(name=kw.pop("name", py_name), py_name=py_name, location=kw.pop("location", "query"), **kw)


def test_parameters_model():
    model = _create_schema_from_parameters(
        [
            _param("a", required=True, description="The a.", param_type="integer"),
            _param("b", required=True),
            _param("c", required=True, default=5, param_type="number"),
            _param("d", description="", param_type="array"),
            _param("e", param_type="object", description="An e."),
            _param("f", param_type="Integer"),
        ],
        "list_pets",
    )
    assert model.__name__ == "ListPetsInput"
    assert model.__module__ == rest_api_tool.__name__
    assert _table(model) == [
        ("a", int, ..., "The a."),
        ("b", str, ..., None),
        ("c", float | None, 5, ""),
        ("d", list | None, None, ""),
        ("e", dict | None, None, "An e."),
        ("f", str | None, None, ""),
    ]


def test_empty_parameters_give_the_placeholder_model():
    model = _create_schema_from_parameters([], "ping")
    assert _table(model) == [("placeholder", str | None, None, "No parameters")]
    assert model().placeholder is None


def test_a_later_parameter_with_the_same_name_replaces_the_earlier_in_place():
    model = _create_schema_from_parameters(
        [_param("x", param_type="integer"), _param("y"), _param("x", name="X", required=True)], "t"
    )
    assert _table(model) == [("x", str, ..., None), ("y", str | None, None, "")]


@pytest.mark.parametrize(
    "tool_name, model_name",
    [
        ("list_pets", "ListPetsInput"),
        ("get_user_by_id", "GetUserByIdInput"),
        ("api_v2_users", "ApiV2UsersInput"),
        ("get_2fa_code", "Get2FaCodeInput"),
        ("getUser", "GetuserInput"),
        ("get_user", "GetUserInput"),
        ("list-pets", "List-PetsInput"),
    ],
)
def test_model_names(tool_name, model_name):
    assert _create_schema_from_parameters([], tool_name).__name__ == model_name


def test_model_name_is_joined_with_plus_not_formatted(name_with_own_format):
    assert _create_schema_from_parameters([], name_with_own_format("list_pets")).__name__ == "ListPetsInput"


def test_parameters_must_have_the_attributes():
    with pytest.raises(AttributeError):
        _create_schema_from_parameters([{"py_name": "a"}], "t")


def test_class_declarations():
    assert RestApiTool.__bases__ == (BaseTool,)
    assert RestApiTool.__annotations__ == {
        "name": "str",
        "description": "str",
        "input_schema": "type[BaseModel] | None",
        "_endpoint": "RestApiEndpoint",
        "_parameters": "list[ApiParameter]",
        "_auth_config": "AuthConfig",
        "_default_headers": "dict[str, str]",
        "_ssl_verify": "bool | str | ssl.SSLContext | None",
        "_timeout": "float",
        "_header_provider": "Callable[[], dict[str, str]] | None",
    }
    assert (RestApiTool.name, RestApiTool.description, RestApiTool.input_schema) == ("", "", None)
    assert "args_schema" not in vars(RestApiTool)
    assert [k for k, v in vars(RestApiTool).items() if inspect.isroutine(v) or isinstance(v, classmethod)] == [
        "__init__", "from_openapi_operation", "_prepare_auth_headers", "_prepare_request", "run", "arun",
        "set_auth", "set_default_headers", "__str__", "__repr__",
    ]
    assert isinstance(vars(RestApiTool)["from_openapi_operation"], classmethod)
    assert inspect.iscoroutinefunction(RestApiTool.arun)
    sigs = {
        "__init__": "(self, name: 'str', description: 'str', endpoint: 'RestApiEndpoint | dict[str, Any]', "
        "parameters: 'list[ApiParameter] | list[dict[str, Any]] | None' = None, *, "
        "auth_config: 'AuthConfig | dict[str, Any] | None' = None, default_headers: 'dict[str, str] | None' = None, "
        "ssl_verify: 'bool | str | ssl.SSLContext | None' = None, timeout: 'float' = 30.0, "
        "header_provider: 'Callable[[], dict[str, str]] | None' = None) -> 'None'",
        "set_auth": "(self, auth_config: 'AuthConfig | dict[str, Any]') -> 'None'",
        "set_default_headers": "(self, headers: 'dict[str, str]') -> 'None'",
        "__str__": "(self) -> 'str'",
        "__repr__": "(self) -> 'str'",
        "_prepare_auth_headers": "(self) -> 'dict[str, str]'",
        "_prepare_request": "(self, kwargs: 'dict[str, Any]') -> 'dict[str, Any]'",
        "run": "(self, **kwargs: 'Any') -> 'dict[str, Any]'",
        "arun": "(self, **kwargs: 'Any') -> 'dict[str, Any]'",
    }
    for method, text in sigs.items():
        assert str(inspect.signature(getattr(RestApiTool, method))) == text
    assert str(inspect.signature(RestApiTool.from_openapi_operation)) == (
        "(operation: 'dict[str, Any]', endpoint: 'dict[str, Any]', *, "
        "auth_config: 'AuthConfig | dict[str, Any] | None' = None, **kwargs: 'Any') -> 'RestApiTool'"
    )


@pytest.mark.parametrize(
    "data",
    [
        {"auth_type": "bearer", "token": ["s3cr3t-tok"]},
        {"auth_type": "basic", "username": "ann", "password": {"p": "s3cr3t-pw"}},
        "s3cr3t-tok",
    ],
)
def test_auth_validation_errors_show_no_secret(data):
    builds = [AuthConfig.model_validate]
    if isinstance(data, dict):  # the constructor validates mappings only
        builds.append(lambda d: RestApiTool("t", "d", {"base_url": "http://127.0.0.1:9", "path": "/"}, auth_config=d))
    for build in builds:
        with pytest.raises(ValidationError) as info:
            build(data)
        assert "s3cr3t" not in str(info.value) and "s3cr3t" not in repr(info.value)
