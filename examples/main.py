"""The package's main roads, offline: a tool written once and run every way."""

import asyncio
from pathlib import Path

from pydantic import BaseModel, Field

from tarvo_connectors_tools import BaseTool
from tarvo_connectors_tools.adapters import from_langchain_tool, to_adk_function, to_langchain_tool
from tarvo_connectors_tools.predefined import FunctionTool, TimeTool
from tarvo_connectors_tools.skills.catalog import build_skill_catalog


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


def convert(amount: float, rate: float = 1.1) -> dict:
    """Converts an amount of money at an exchange rate.

    Args:
        amount: The amount to convert.
        rate: Units of the target currency per unit of the source currency.
    """
    return {"converted": round(amount * rate, 2)}


def main() -> None:
    print("== a tool written against BaseTool")
    tool = AddTool()
    print("sync run:", tool.run(a=2, b=3))
    print("async run:", asyncio.run(tool.arun(a=20, b=22)))
    print("validated input:", repr(tool.validate_input(a="7", b=8)))
    try:
        tool.run(a="seven", b=8)
    except ValueError as exc:
        print("rejected input:", type(exc).__name__, exc.errors()[0]["msg"])

    print("== any callable as a tool")
    fn_tool = FunctionTool(convert)
    print("name:", fn_tool.name, "| model:", fn_tool.input_schema.__name__)
    print("fields:", {k: f.description for k, f in fn_tool.input_schema.model_fields.items()})
    print("run:", fn_tool.run(amount=10))
    print("missing argument:", fn_tool.run(rate=2.0))

    print("== the time")
    time_tool = TimeTool()
    print("UTC+7 (default):", time_tool.run())
    print("Asia/Tokyo, ISO date:", asyncio.run(time_tool.arun(datetime_format="%Y-%m-%d", timezone="Asia/Tokyo")))

    frameworks(tool)
    skills_catalogue()
    skills_environment()


def frameworks(tool: BaseTool) -> None:
    print("== handed to LangChain")
    lc_tool = to_langchain_tool(tool)
    print("LangChain invoke:", lc_tool.invoke({"a": 1, "b": 2}))
    print("LangChain ainvoke:", asyncio.run(lc_tool.ainvoke({"a": 3, "b": 4})))
    print("LangChain schema:", lc_tool.tool_call_schema.model_json_schema()["properties"])
    back = from_langchain_tool(lc_tool)
    print("and back:", type(back).__qualname__, back.run(a=5, b=6))

    print("== handed to Google ADK")
    declaration, func = to_adk_function(tool)
    print("declaration:", declaration.name, sorted(declaration.parameters.properties))
    print("call:", func(a=7, b=8))


def skills_catalogue() -> None:
    print("== the catalogue of the example skills")
    xml, diagnostics = build_skill_catalog(Path(__file__).parent / "skills")
    print(xml)
    for diagnostic in diagnostics:
        print("left out:", Path(diagnostic.directory).name, "-", diagnostic.error)


def skills_environment() -> None:
    """Checks what the example skills need, with an extractor that asks no model."""
    import json
    import re

    from tarvo_connectors_tools.skills import parse_requirements_response, validate_environment
    from tarvo_connectors_tools.skills.exceptions.exception import SkillEnvironmentException

    class KeywordExtractor:
        """Stands in for an LLM: answers the JSON an LLM would give, from known words of the declaration."""

        PROGRAMS = {"git", "gh", "docker", "node", "python3", "pdftotext", "uv"}

        def extract(self, skill_name, compatibility):
            words = re.findall(r"[A-Za-z0-9_.+-]+", compatibility)
            answer = {
                "programs": [{"name": w, "evidence": compatibility} for w in words if w in self.PROGRAMS],
                "env_vars": [{"name": w} for w in words if w.isupper() and "_" in w],
            }
            return parse_requirements_response(json.dumps(answer), skill_name)

    class EmptyEnvironment:
        """A probe for an environment that offers nothing (say, a bare container)."""

        def which(self, program):
            return None

        def getenv(self, name):
            return None

    print("== environment checks of the example skills")
    skills_dir = Path(__file__).parent / "skills"
    reports = validate_environment(skills_dir, extractor=KeywordExtractor(), default_action="none")
    for key, report in reports.items():
        state = "skipped" if report.skipped else ("ok" if report.ok else "unmet")
        print(f"{key}: {state}", [r.detail for r in report.requirements])
    try:
        validate_environment(skills_dir, "release-notes", extractor=KeywordExtractor(), probe=EmptyEnvironment())
    except SkillEnvironmentException as exc:
        print("in an empty environment:", exc)


if __name__ == "__main__":
    main()
