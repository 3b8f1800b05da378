"""The package's main roads, offline: a tool written once and run every way."""

import asyncio

from pydantic import BaseModel, Field

from tarvo_connectors_tools import BaseTool


class AddInput(BaseModel):
    a: int = Field(description="First addend")
    b: int = Field(description="Second addend")


class AddTool(BaseTool):
    name = "add"
    description = "Adds two integers."
    input_schema = AddInput

    def _run(self, **kwargs):
        args = self.validate_input(**kwargs)
        return args.a + args.b


def main() -> None:
    tool = AddTool()
    print("sync run:", tool.run(a=2, b=3))
    print("async run:", asyncio.run(tool.arun(a=20, b=22)))
    print("validated input:", repr(tool.validate_input(a="7", b=8)))
    try:
        tool.run(a="seven", b=8)
    except ValueError as exc:
        print("rejected input:", type(exc).__name__, exc.errors()[0]["msg"])


if __name__ == "__main__":
    main()
