"""The e-mail example's own pieces: a local fake of the connectors service and a
small client that offers what SendEmailTool needs of one, so the example sends an
e-mail without leaving the machine."""

import asyncio
import importlib.util
import json
import sys
import threading
import types
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeConnectorsService:
    """Answers each connector action (POST /connectors/<service>/actions/<action>) with
    the service's envelope {"data": ..., "meta": ...} and keeps what it was sent."""

    def __init__(self):
        self.requests = []
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                params = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                _, connector, _, action = self.path.strip("/").split("/")
                service.requests.append(
                    {"connector": connector, "action": action, "integration": self.headers.get("X-Integration"),
                     "authorization": self.headers.get("Authorization"), "params": params}
                )
                n = len(service.requests)
                raw = json.dumps({"data": {"id": f"msg-{n}"}, "meta": {"request": n}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://%s:%d" % self._server.server_address
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


class ExampleConnectorsClient:
    """Any object with these operations can be lent to SendEmailTool: connect / aconnect
    return a request builder (action, identifier, token, params), whose executor's
    execute / aexecute return (body, status); close / aclose release the client."""

    def __init__(self, api_base_url, api_key=None):
        self.api_base_url = api_base_url.rstrip("/")

    def connect(self, service):
        return _Request(self.api_base_url, service)

    async def aconnect(self, service):
        return self.connect(service)

    def close(self):
        pass

    async def aclose(self):
        pass


class _Request:
    def __init__(self, base, service):
        self.base, self.service = base, service
        self.headers = {"Content-Type": "application/json"}

    def action(self, name):
        self.name = name
        return self

    def identifier(self, integration):
        if integration is not None:
            self.headers["X-Integration"] = integration
        return self

    def token(self, token):
        if token is not None:
            self.headers["Authorization"] = f"Bearer {token}"
        return self

    def params(self, params):
        self.body = json.dumps(params).encode()
        return self

    def execute(self):
        url = f"{self.base}/connectors/{self.service}/actions/{self.name}"
        request = urllib.request.Request(url, data=self.body, headers=self.headers, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return json.loads(response.read()), response.status
        except urllib.error.HTTPError as error:
            with error:
                return json.loads(error.read() or b"null"), error.code

    async def aexecute(self):
        return await asyncio.to_thread(self.execute)


def provide_client_library():
    """SendEmailTool checks that the connectors client library (the "email" extra) is
    installed even when a client is lent. Where it is not, this offline example stands
    in for it with its own client; returns whether it did."""
    if importlib.util.find_spec("tarvo_connectors_sdk") is not None:
        return False
    module = types.ModuleType("tarvo_connectors_sdk", "The example's stand-in for the connectors client library.")
    module.TarvoConnectors = ExampleConnectorsClient
    sys.modules["tarvo_connectors_sdk"] = module
    return True
