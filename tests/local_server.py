"""A real HTTP server on 127.0.0.1 for the REST tool's tests (fixtures imported by conftest files)."""

import json
import re
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, urlsplit

import pytest


def _percent(headers, lower=False):
    pairs = "&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in headers.items())
    return re.sub(r"%[0-9A-F]{2}", lambda m: m[0].lower(), pairs) if lower else pairs


def _escaped(headers):
    """JSON whose values have every character written as an upper-case \\uXXXX escape."""
    values = ("".join(f"\\u{ord(c):04X}" for c in v) for v in headers.values())
    return "{" + ", ".join(f'{json.dumps(k)}: "{v}"' for k, v in zip(headers, values)) + "}"


REFLECTIONS = {
    "json": json.dumps,
    "php": lambda headers: json.dumps(headers).replace("/", "\\/"),
    "escaped": _escaped,
    "percent": _percent,
    "percent-lower": lambda headers: _percent(headers, lower=True),
}


class _Handler(BaseHTTPRequestHandler):
    """Answers by route:

    /status/<code>  that status with the body "not found"
    /reflect/<code>[/<form>] that status with the request's headers as the body, as JSON
                    ("json", the default), as JSON with "/" escaped as PHP's encoder writes it
                    ("php"), JSON with every character escaped ("escaped"), or as
                    percent-encoded pairs with upper- or lower-case hex ("percent", "percent-lower")
    /text           a plain-text body
    /empty          an empty body
    /list           the JSON list [1, 2, 3]
    anything else   a JSON echo of the request (method, raw path, query, headers, body)
    """

    def _answer(self, status, body, content_type):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw_body = self.rfile.read(length).decode()
        route = urlsplit(self.path).path
        if route.startswith("/reflect/"):
            _, _, code, *form = route.split("/")
            shown = REFLECTIONS[form[0] if form else "json"]({k.lower(): v for k, v in self.headers.items()})
            self._answer(int(code), shown, "application/json")
        elif route.startswith("/status/"):
            self._answer(int(route.rsplit("/", 1)[1]), "not found", "text/plain")
        elif route == "/text":
            self._answer(200, "plain words", "text/plain")
        elif route == "/empty":
            self._answer(200, "", "text/plain")
        elif route == "/list":
            self._answer(200, "[1, 2, 3]", "application/json")
        else:
            echo = {
                "method": self.command,
                "path": urlsplit(self.path).path,
                "query": parse_qs(urlsplit(self.path).query),
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": json.loads(raw_body) if raw_body else None,
            }
            self._answer(200, json.dumps(echo), "application/json")

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _handle

    def log_message(self, format, *args):
        pass


@pytest.fixture(scope="session")
def server():
    """Base URL of a local echo server (see _Handler for its routes)."""
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{httpd.server_address[1]}"
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join()


@pytest.fixture
def no_proxy(monkeypatch):
    """Keeps proxy settings of the environment away from requests to 127.0.0.1."""
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        monkeypatch.delenv(var, raising=False)


@pytest.fixture
def closed_port():
    """A port on 127.0.0.1 on which nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
