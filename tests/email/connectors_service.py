"""A small fake of the connectors service on 127.0.0.1, for the tests.

Each request is one connector action: ``POST /connectors/<service>/actions/<action>``
with the wire parameters as JSON, the integration in ``X-Integration`` and the
user token as ``Authorization: Bearer``. The service records every request and
answers with the JSON envelope ``{"data": ..., "meta": ...}``: a scripted answer
when one is queued for the action, else the connector's ordinary success.
"""

import json
import threading
from collections import defaultdict, deque
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class Request:
    service: str
    action: str
    integration: str | None
    authorization: str | None
    params: object


@dataclass
class FakeConnectorsService:
    requests: list = field(default_factory=list)
    _scripted: dict = field(default_factory=lambda: defaultdict(deque))
    _counter: int = 0

    def start(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                params = json.loads(self.rfile.read(length) or b"null")
                parts = self.path.strip("/").split("/")
                if len(parts) != 4 or parts[0] != "connectors" or parts[2] != "actions":
                    self._answer(404, {"data": None, "meta": {}, "error": "unknown route"})
                    return
                request = Request(parts[1], parts[3], self.headers.get("X-Integration"),
                                  self.headers.get("Authorization"), params)
                service.requests.append(request)
                status, body = service._answer_for(request)
                self._answer(status, body)

            def _answer(self, status, body):
                raw = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    @property
    def url(self):
        host, port = self._server.server_address
        return f"http://{host}:{port}"

    def script(self, service, action, status, body):
        """Queues one answer (status, JSON body or raw bytes) for the next request of an action."""
        self._scripted[(service, action)].append((status, body))

    def _answer_for(self, request):
        queue = self._scripted[(request.service, request.action)]
        if queue:
            return queue.popleft()
        self._counter += 1
        n = self._counter
        meta = {"request_id": f"req-{n}"}
        if (request.service, request.action) == ("google_mail", "send_email"):
            return 200, {"data": {"id": f"gm-{n}", "threadId": f"th-{n}"}, "meta": meta}
        if (request.service, request.action) == ("microsoft_outlook", "create_draft_message"):
            return 201, {"data": {"id": f"draft-{n}", "internet_message_id": f"<msg-{n}@outlook.test>"}, "meta": meta}
        if (request.service, request.action) == ("microsoft_outlook", "send"):
            return 202, {"data": None, "meta": meta}
        return 404, {"data": None, "meta": meta, "error": f"no action {request.action!r}"}
