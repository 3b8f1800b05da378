"""Helpers of the e-mail tests: a recording connectors client whose answers are scripted."""

import asyncio


class RecordingClient:
    """Any object offering the client operations serves the adapters; this one records
    every call (``("connect", service)``, ``("action", name)``, ..., ``("execute",)``)
    and answers each request from ``answers`` in order: a (body, status) pair, an
    exception to raise, or any other value returned as it is."""

    def __init__(self, *answers, record=None):
        self.answers = list(answers)
        self.calls = [] if record is None else record
        self.executed = []  # the wire parameters of every executed request

    def connect(self, service):
        self.calls.append(("connect", service))
        return _Builder(self)

    async def aconnect(self, service):
        self.calls.append(("aconnect", service))
        await asyncio.sleep(0)
        return _Builder(self)

    def close(self):
        self.calls.append(("close",))
        return "ignored"

    async def aclose(self):
        self.calls.append(("aclose",))
        return "ignored"

    def _answer(self):
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def actions(self):
        return [call[1] for call in self.calls if call[0] == "action"]


class _Builder:
    def __init__(self, client):
        self._client = client

    def action(self, name):
        self._client.calls.append(("action", name))
        return self

    def identifier(self, integration):
        self._client.calls.append(("identifier", integration))
        return self

    def token(self, token):
        self._client.calls.append(("token", token))
        return self

    def params(self, params):
        self._client.calls.append(("params", params))
        return _Executor(self._client, params)


class _Executor:
    def __init__(self, client, params):
        self._client = client
        self._params = params

    def execute(self):
        self._client.calls.append(("execute",))
        self._client.executed.append(self._params)
        return self._client._answer()

    async def aexecute(self):
        self._client.calls.append(("aexecute",))
        self._client.executed.append(self._params)
        await asyncio.sleep(0)
        return self._client._answer()


def envelope(data, **meta):
    return {"data": data, "meta": meta}
