"""Speed of the predefined tools, measured in one process.

    python benchmarks/bench_predefined.py

Each path is compared with its twin, the same algorithm written in plain
Python below:

- `FunctionTool.run` on a function of three annotated parameters with a
  docstring. The twin reads the callable's signature once per call, as the
  package does (fixed work: that one `inspect.signature` read plus the direct
  call of the function). LangChain's `StructuredTool.invoke` on the same
  function is shown as the peer a user would pick instead: it validates the
  arguments and runs callbacks, so it does different and heavier work.
- `TimeTool().run` with no zone, with an offset zone and with a named zone
  (fixed work: `datetime.now(tz).strftime(format)`, plus the zone look-up of
  python-dateutil for a named zone).
- `RestApiTool._prepare_request` for a tool with a path, a query, a header and
  a body parameter and bearer authentication; both sides check that the
  filled URL stays on the base URL's origin the same way: the base URL is
  parsed with httpx (fixed work), the request URL only when its path could
  change the origin.
"""

import inspect
import os
import re
import sys
from datetime import datetime, timedelta, timezone
from typing import Any, Union, get_args, get_origin
from urllib.parse import quote

import httpx
from dateutil import tz
from langchain_core.tools import StructuredTool
from pydantic import BaseModel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Table  # noqa: E402

from tarvo_connectors_tools import BaseTool  # noqa: E402
from tarvo_connectors_tools.predefined import FunctionTool, TimeTool  # noqa: E402
from tarvo_connectors_tools.predefined.rest_api_tool import ParameterLocation, RestApiTool  # noqa: E402


# ---------------------------------------------------------------- function tool
def convert(amount: float, currency: str, rounding: int = 2) -> str:
    """Convert an amount of money into a currency.

    Args:
        amount: The amount to convert.
        currency: The ISO code of the target currency.
        rounding: How many decimals to keep.
    """
    return f"{round(amount * 1.1, rounding)} {currency}"


ARGS = {"amount": 12.5, "currency": "EUR", "rounding": 1}


def _get_type_annotation(annotation):
    if get_origin(annotation) is Union:
        non_none_types = [t for t in get_args(annotation) if t is not type(None)]
        if len(non_none_types) == 1:
            return non_none_types[0]
    return annotation


class PyFunctionTool(BaseTool):
    """FunctionTool's call path in plain Python, the signature read once per call."""

    _ignore_params = ["tool_context"]

    def __init__(self, func):
        self.name = func.__name__
        self.description = inspect.cleandoc(func.__doc__)
        self._func = func

    def _preprocess_args(self, args, signature):
        converted_args = args.copy()
        for param_name, param in signature.parameters.items():
            if param_name in args and param.annotation != inspect.Parameter.empty:
                target_type = _get_type_annotation(param.annotation)
                if inspect.isclass(target_type) and issubclass(target_type, BaseModel):
                    value = args[param_name]
                    if value is None or isinstance(value, target_type):
                        continue
                    try:
                        converted_args[param_name] = target_type.model_validate(value)
                    except Exception:
                        pass
        return converted_args

    def _get_mandatory_args(self, signature):
        return [
            param_name
            for param_name, param in signature.parameters.items()
            if param_name not in self._ignore_params
            and param_name not in ("self", "cls")
            and param.default == inspect.Parameter.empty
            and param.kind != inspect.Parameter.VAR_POSITIONAL
            and param.kind != inspect.Parameter.VAR_KEYWORD
        ]

    def run(self, **kwargs):
        func = self._func
        signature = inspect.signature(func)
        args_to_call = self._preprocess_args(kwargs, signature)
        valid_params = signature.parameters
        args_to_call = {k: v for k, v in args_to_call.items() if k in valid_params}
        missing = [n for n in self._get_mandatory_args(signature) if n not in args_to_call]
        if missing:
            return {"error": f"Invoking `{self.name}()` failed. Missing mandatory parameters: {', '.join(missing)}"}
        return func(**args_to_call)


# ---------------------------------------------------------------- time tool
FORMAT_STRING = "%m/%d/%y %H:%M:%S"
DEFAULT_TIMEZONE = "UTC+7"


def _parse_timezone(timezone_value):
    if timezone_value is None:
        return None
    text = timezone_value.strip()
    if not text:
        return None
    match = re.fullmatch(r"UTC([+-])(\d{1,2})(?::?(\d{2}))?$", text.upper())
    if match:
        sign, hours_text, minutes_text = match.groups()
        hours = int(hours_text)
        minutes = int(minutes_text) if minutes_text else 0
        MAX_HOURS_OFFSET = 12
        MINUTES_OFFSETS = [0, 30, 45]
        if hours > MAX_HOURS_OFFSET or minutes not in MINUTES_OFFSETS:
            raise ValueError(f"Invalid timezone offset: {timezone_value}")
        offset = timedelta(hours=hours, minutes=minutes)
        if sign == "-":
            offset = -offset
        return timezone(offset)
    zone = tz.gettz(text)
    if zone is None:
        raise ValueError(f"Unknown timezone: {timezone_value}")
    return zone


class PyTimeTool(BaseTool):
    name = "time_tool"

    def run(self, datetime_format=FORMAT_STRING, timezone=DEFAULT_TIMEZONE):
        return datetime.now(tz=_parse_timezone(timezone)).strftime(datetime_format)


# ---------------------------------------------------------------- REST request preparation
def _prepare_auth_headers(tool):
    headers = {}
    auth = tool._auth_config
    if auth.auth_type == "bearer" and auth.token:
        headers["Authorization"] = f"Bearer {auth.token}"
    elif auth.auth_type == "api_key" and auth.token:
        headers[auth.api_key_header] = auth.token
    return headers


# A placeholder that is a whole path segment (after "/", before the end, "/", "?" or "#").
WHOLE_SEGMENT = re.compile(r"(?<=/)\{([^{}]*)\}(?=$|[/?#])")
# RFC 6265's cookie-octets that are not unreserved: a cookie value keeps them.
COOKIE_SAFE = "".join(chr(c) for c in range(0x21, 0x7F) if chr(c) not in '",;\\')


def py_prepare_request(tool, kwargs):
    """RestApiTool._prepare_request in plain Python, same-origin check included."""
    endpoint = tool._endpoint
    method = endpoint.method.value
    by_py_name = {}
    for param in tool._parameters:
        by_py_name.setdefault(param.py_name, []).append(param)
    path_args, query_args, header_args, body_args, cookie_args = {}, {}, {}, {}, {}
    for arg_name, value in kwargs.items():
        params = by_py_name.get(arg_name)
        if params is None or value is None:
            continue
        for param in params:
            location = param.location
            if location == ParameterLocation.PATH:
                path_args[param.name] = value
            elif location == ParameterLocation.QUERY:
                query_args[param.name] = value
            elif location == ParameterLocation.HEADER:
                header_args[param.name] = str(value)
            elif location == ParameterLocation.BODY:
                body_args[param.name] = value
            elif location == ParameterLocation.COOKIE:
                cookie_args[param.name] = quote(str(value), safe=COOKIE_SAFE)
    base_url = endpoint.base_url.rstrip("/")
    encoded = {k: quote(str(v), safe="") for k, v in path_args.items()}
    try:
        path = endpoint.path.format(**encoded)
    except KeyError as e:
        raise ValueError(f"Missing required path parameter: {e}") from e
    for match in WHOLE_SEGMENT.finditer(endpoint.path):
        if encoded[match[1]] in ("", ".", ".."):
            raise ValueError(f"Path parameter {match[1]!r} must not be empty, '.' or '..'")
    url = base_url + path
    base = httpx.URL(base_url)
    # A path that begins a path ("/", not "//") without control characters
    # keeps the base's scheme, host and port: only then is the URL not parsed.
    keeps_origin = (
        path.startswith("/")
        and not path.startswith("//")
        and len(url) <= 65536
        and not any(c < " " or c == "\x7f" for c in path)
    )
    if not keeps_origin:
        target = httpx.URL(url)
        if (base.scheme, base.host, base.port) != (target.scheme, target.host, target.port):
            raise ValueError(f"Request URL '{url}' leaves the origin of the base URL '{base_url}'")
    headers = tool._default_headers.copy()
    headers.update(header_args)
    headers.update(_prepare_auth_headers(tool))
    if tool._header_provider:
        headers.update(tool._header_provider())
    request = {"method": method, "url": url, "headers": headers, "timeout": tool._timeout}
    if query_args:
        request["params"] = query_args
    if body_args:
        request["json"] = body_args
        if "Content-Type" not in headers:
            headers["Content-Type"] = "application/json"
    if cookie_args:
        request["cookies"] = cookie_args
    if tool._ssl_verify is not None:
        request["verify"] = tool._ssl_verify
    return request


def rest_tool():
    parameters = [
        {"name": "user_id", "py_name": "user_id", "location": "path"},
        {"name": "page", "py_name": "page", "location": "query"},
        {"name": "X-Trace", "py_name": "x_trace", "location": "header"},
        {"name": "note", "py_name": "note", "location": "body"},
    ]
    return RestApiTool(
        "update_user", "Updates a user.",
        {"base_url": "https://api.example.com/v1/", "path": "/users/{user_id}", "method": "PUT"},
        parameters, auth_config={"auth_type": "bearer", "token": "secret"}, default_headers={"Accept": "application/json"},
    )


REST_ARGS = {"user_id": "ab c/1", "page": 2, "x_trace": 7, "note": "hello"}


def main():
    # ------------------------------------------------ function tool
    tool, twin = FunctionTool(convert), PyFunctionTool(convert)
    lc_tool = StructuredTool.from_function(convert)
    assert tool.run(**ARGS) == twin.run(**ARGS) == lc_tool.invoke(ARGS) == convert(**ARGS)
    assert tool.run() == twin.run()
    t = Table("Function tool (fixed work: one inspect.signature read and the function itself)")
    t.compare("FunctionTool.run, 3 parameters", lambda: tool.run(**ARGS), lambda: twin.run(**ARGS),
              fixed=lambda: (inspect.signature(convert), convert(**ARGS)), fixed_label="signature + call:",
              peer=lambda: lc_tool.invoke(ARGS), peer_label="LangChain StructuredTool.invoke")
    t.compare("FunctionTool.run, a mandatory parameter missing", lambda: tool.run(currency="EUR"),
              lambda: twin.run(currency="EUR"), fixed=lambda: inspect.signature(convert),
              fixed_label="signature:")

    # ------------------------------------------------ time tool
    time_tool, py_time_tool = TimeTool(), PyTimeTool()
    for zone in (None, "UTC+7", "UTC-04:30", "Asia/Jakarta"):
        assert time_tool.run("%Y-%m-%d %z", timezone=zone) == py_time_tool.run("%Y-%m-%d %z", timezone=zone)
    jakarta, plus7 = tz.gettz("Asia/Jakarta"), timezone(timedelta(hours=7))
    t = Table("Time tool (fixed work: datetime.now(tz).strftime(format), and dateutil's look-up of a zone name)")
    t.compare("TimeTool().run(timezone=None)", lambda: time_tool.run(timezone=None),
              lambda: py_time_tool.run(timezone=None), check=False,
              fixed=lambda: datetime.now(None).strftime(FORMAT_STRING), fixed_label="now + strftime:")
    t.compare("TimeTool().run() (zone UTC+7)", lambda: time_tool.run(), lambda: py_time_tool.run(), check=False,
              fixed=lambda: datetime.now(plus7).strftime(FORMAT_STRING), fixed_label="now + strftime:")
    t.compare("TimeTool().run(timezone='Asia/Jakarta')", lambda: time_tool.run(timezone="Asia/Jakarta"),
              lambda: py_time_tool.run(timezone="Asia/Jakarta"), check=False,
              fixed=lambda: (tz.gettz("Asia/Jakarta"), datetime.now(jakarta).strftime(FORMAT_STRING)),
              fixed_label="gettz + now + strftime:")

    # ------------------------------------------------ REST request preparation
    rest = rest_tool()
    assert rest._prepare_request(REST_ARGS) == py_prepare_request(rest, REST_ARGS)
    t = Table("REST request preparation (fixed work: httpx's parse of the base URL)")
    t.compare("RestApiTool._prepare_request, 4 parameters", lambda: rest._prepare_request(REST_ARGS),
              lambda: py_prepare_request(rest, REST_ARGS),
              fixed=lambda: httpx.URL("https://api.example.com/v1"), fixed_label="httpx.URL(base):")


if __name__ == "__main__":
    main()
