"""Tools shared by the adapter tests."""

import threading

from pydantic import BaseModel

from tarvo_connectors_tools import BaseTool


class XInput(BaseModel):
    x: int


class RecordingTool(BaseTool):
    """A tool in LangChain's style: `_run` and `_arun`, each recording its calls."""

    name = "recorder"
    description = "Records its calls."
    input_schema = XInput

    def __init__(self):
        self.calls = []

    def _run(self, **kwargs):
        self.calls.append(("_run", kwargs, threading.get_ident()))
        return {"sync": kwargs}

    async def _arun(self, **kwargs):
        self.calls.append(("_arun", kwargs, threading.get_ident()))
        return {"async": kwargs}


class Nameless(BaseTool):
    """A tool without name; asking it for its input model is a fault."""

    description = "No name."

    def get_input_schema(self):
        raise AssertionError("the input model must not be asked for")


class Bare(BaseTool):
    """A tool without input model."""

    name = "bare"
    description = "No input model."
