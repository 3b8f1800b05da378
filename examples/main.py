"""The package's main roads, offline: a tool written once and run every way."""

import asyncio
import logging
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
    # The package reports skills it leaves out or fails to install as records on
    # the root logger. Some of the example's skills fail on purpose, so their
    # records are expected: this format marks them as such (with the logger's
    # name: under `-X dev` asyncio may add its own records on a busy machine).
    logging.basicConfig(format="  (expected log record) %(name)s %(levelname)s: %(message)s")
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
    email_example()
    skills_catalogue()
    skill_installation()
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


def email_example() -> None:
    print("== an e-mail through a lent connectors client and a local fake service")
    from email_service import ExampleConnectorsClient, FakeConnectorsService, provide_client_library

    from tarvo_connectors_tools.shared.email import SendEmailTool

    if provide_client_library():
        print("(the connectors client library is not installed: the example's own client stands in)")
    with FakeConnectorsService() as service:
        client = ExampleConnectorsClient(service.url)  # lent: the tool never closes it
        with SendEmailTool(service.url, "user-token", "gmail", connector=client) as tool:
            print("description:", tool.description)
            result = tool.run(to=["ada@example.com"], subject="Weekly report", body_html="<p>All green.</p>")
            print("result:", result)
        sent = service.requests[0]
        print("the service got:", sent["connector"], sent["action"], sent["authorization"], sorted(sent["params"]))
        client.close()
def skills_catalogue() -> None:
    print("== the catalogue of the example skills")
    print("(broken-skill is broken on purpose: one WARNING record about it follows)")
    xml, diagnostics = build_skill_catalog(Path(__file__).parent / "skills")
    print(xml)
    for diagnostic in diagnostics:
        print("left out:", Path(diagnostic.directory).name, "-", diagnostic.error)


def skill_installation() -> None:
    """Installs skills from a small ClawHub-style registry that runs on 127.0.0.1."""
    import io
    import json
    import logging
    import tempfile
    import threading
    import zipfile
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    from urllib.parse import parse_qs, urlsplit

    from tarvo_connectors_tools.skills.factory import SkillFactory

    print("== installing skills from a local registry")
    print("(two of the batch's requests fail on purpose: one ERROR record for each follows)")
    logging.getLogger().setLevel(logging.ERROR)  # the registry's advisory notices stay quiet here
    archives = {}
    for folder in (Path(__file__).parent / "skills").iterdir():
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as zf:
            for file in folder.rglob("*"):
                if file.is_file():
                    zf.write(file, file.relative_to(folder).as_posix())
        archives[folder.name] = buffer.getvalue()

    class Registry(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            url = urlsplit(self.path)
            slug = parse_qs(url.query).get("slug", [""])[0] or url.path.split("/")[4]
            status, body, kind = 404, b'{"message": "Not Found"}', "application/json"
            if slug in archives:
                if url.path == "/api/v1/download":
                    status, body, kind = 200, archives[slug], "application/zip"
                elif url.path.endswith("/scan"):
                    status, body = 200, json.dumps({"security": {"status": "clean"}}).encode()
                else:
                    status, body = 200, json.dumps({"skill": {"slug": slug}}).encode()
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Registry)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    registry = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        with tempfile.TemporaryDirectory() as target:
            paths = asyncio.run(_await(SkillFactory.from_clawhub("pdf-tools", [target], api_base=registry)))
            print("installed:", [Path(p).name for p in paths])
            batch = asyncio.run(_await(SkillFactory.create_multiple(
                SkillFactory.from_clawhub("release-notes", [target], zipped=True, api_base=registry),
                SkillFactory.from_clawhub("broken-skill", [target], checking="strict", api_base=registry),
                SkillFactory.from_clawhub("no-such-skill", [target], api_base=registry),
            )))
            print("batch:", batch)
            for result in batch:
                outcome = [Path(p).name for p in result.paths] if result.ok else type(result.error).__name__
                print(" ", result.request.source, "->", outcome)
    finally:
        server.shutdown()
        server.server_close()


async def _await(awaitable):
    return await awaitable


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
