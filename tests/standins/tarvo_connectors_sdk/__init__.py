"""Stand-in for the connectors client library, for the tests.

It offers what the e-mail tool relies on: ``TarvoConnectors`` with ``connect`` /
``aconnect``, the request builder chain ``action`` / ``identifier`` / ``token`` /
``params``, executors whose ``execute`` / ``aexecute`` perform one HTTP request and
return ``(body, status)``, and ``close`` / ``aclose``. Every request is a JSON POST
to ``<base>/connectors/<service>/actions/<action>`` carrying the integration
identifier in ``X-Integration`` and the token as a bearer credential; the answer is
the service's JSON envelope, whatever its status.
"""

import asyncio
import base64
import json
import urllib.error
import urllib.request

from tarvo_connectors_sdk.models.file import ConnectorFile

__all__ = ["ConnectorFile", "TarvoConnectors"]


class TarvoConnectors:
    def __init__(self, api_base_url, api_key=None, timeout=10.0):
        self.api_base_url = api_base_url.rstrip("/")
        self.api_key = api_key
        self.timeout = timeout
        self.close_calls = 0
        self.aclose_calls = 0

    def connect(self, service):
        return RequestBuilder(self, service)

    async def aconnect(self, service):
        return RequestBuilder(self, service)

    def close(self):
        self.close_calls += 1

    async def aclose(self):
        self.aclose_calls += 1


class RequestBuilder:
    def __init__(self, client, service):
        self._client = client
        self._service = service
        self._action = None
        self._identifier = None
        self._token = None

    def action(self, name):
        self._action = name
        return self

    def identifier(self, integration):
        self._identifier = integration
        return self

    def token(self, token):
        self._token = token
        return self

    def params(self, params):
        return Executor(self._client, self._service, self._action, self._identifier, self._token, params)


def _wire(value):
    if isinstance(value, ConnectorFile):
        return {
            "filename": value.filename,
            "content_type": value.content_type,
            "content_base64": base64.b64encode(value.file).decode("ascii"),
        }
    if isinstance(value, dict):
        return {key: _wire(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_wire(item) for item in value]
    return value


class Executor:
    def __init__(self, client, service, action, identifier, token, params):
        self._client = client
        self._service = service
        self._action = action
        self._identifier = identifier
        self._token = token
        self._params = params

    def execute(self):
        client = self._client
        url = f"{client.api_base_url}/connectors/{self._service}/actions/{self._action}"
        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        if client.api_key is not None:
            headers["X-Api-Key"] = client.api_key
        if self._identifier is not None:
            headers["X-Integration"] = self._identifier
        if self._token is not None:
            headers["Authorization"] = f"Bearer {self._token}"
        data = json.dumps(_wire(self._params)).encode("utf-8")
        request = urllib.request.Request(url, data=data, headers=headers, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=client.timeout) as response:
                status, raw = response.status, response.read()
        except urllib.error.HTTPError as error:
            with error:
                status, raw = error.code, error.read()
        body = json.loads(raw) if raw else None
        return body, status

    async def aexecute(self):
        return await asyncio.to_thread(self.execute)
