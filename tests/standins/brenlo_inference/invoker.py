"""An LM invoker of the stand-in: answers from a script and remembers what it was sent."""

from dataclasses import dataclass


@dataclass
class LMOutput:
    """The current output form: the answer in `text`."""

    text: str = ""


class LMInvoker:
    def __init__(self, model_id: str, credentials=None, config=None):
        self.model_id = model_id
        self.credentials = credentials
        self.config = dict(config or {})
        self.answers = list(self.config.get("answers", []))
        self.received = []

    async def invoke(self, messages):
        self.received.append(list(messages))
        answer = self.answers.pop(0) if self.answers else ""
        return answer if not isinstance(answer, str) else LMOutput(text=answer)
