"""Runs one Python block of the README, as written, against local stand-ins of the services it names.

Usage: python readme_harness.py BLOCK_FILE FIRST_LINE, in a working directory of its own.

Before the block runs, the stand-ins start on 127.0.0.1 and take the places the README's
readers would use: GitHub's API origin and the ClawHub registry's default origin (the
sources' class settings), the example origins the block spells out (``*.example.com``, each
replaced by a stand-in's URL), LiteLLM's OpenAI origin and the tokens the blocks read from
the environment. The block runs as the main module, with tracebacks naming README.md and
its lines. Afterwards one line ``SEEN <json>`` tells the test what every stand-in received.
"""

import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
TOKENS = {"GITHUB_TOKEN": "readme-github-token", "COMPANY_GITHUB_TOKEN": "readme-company-token",
          "CONNECTORS_USER_TOKEN": "readme-user-token", "OPENAI_API_KEY": "readme-openai-key"}
EXTRACTOR_ANSWER = '{"programs": [{"name": "git"}], "env_vars": []}'


class JsonEcho:
    """A REST endpoint (any path, any method): records each request and answers with its JSON body."""

    def __init__(self, answer=None):
        self.requests = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def _any(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                body = json.loads(raw) if raw else None
                owner.requests.append({"method": self.command, "path": self.path, "body": body,
                                       "authorization": self.headers.get("Authorization")})
                data = json.dumps(answer(body) if answer else body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _any

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()


def chat_completion(body):
    """An OpenAI chat completion that proposes what EXTRACTOR_ANSWER says."""
    return {"id": "chatcmpl-readme", "object": "chat.completion", "created": int(time.time()),
            "model": body.get("model"),
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": EXTRACTOR_ANSWER}}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}


def seen(server):
    return [{"path": s.path, "authorization": s.headers.get("Authorization")} for s in server.seen]


def main():
    block_file, first_line = sys.argv[1], int(sys.argv[2])
    # The stand-ins of the tests, and the connectors client's stand-in in place of the `email` extra.
    sys.path[:0] = [str(TESTS / "skills"), str(TESTS / "email"), str(TESTS / "standins")]
    from connectors_service import FakeConnectorsService
    from fake_remotes import SKILL_MD, Answer, FakeClawHub, FakeGitHub

    from tarvo_connectors_tools.skills.sources import ClawHubSource, GitHubSource

    skill = SKILL_MD.format
    github = FakeGitHub().add("acme", "agent-skills", "main", {
        "skills/pdf/SKILL.md": skill(name="pdf"), "skills/pdf/forms.md": "# Forms\n",
        "skills/csv/SKILL.md": "---\nname: csv\ndescription: The main branch's csv.\n---\n",
    }).add("acme", "agent-skills", "v1.2", {"skills/csv/SKILL.md": skill(name="csv")}).start()
    company = FakeGitHub().add("tools", "review-skills", "main", {"review/SKILL.md": skill(name="review")}).start()
    clawhub = FakeClawHub().add("release-notes").start()
    flagged = Answer(200, {"moderation": {"isSuspicious": True}, "security": {"status": "suspicious"}})
    company_clawhub = FakeClawHub().add("release-notes", scan=flagged).start()
    connectors = FakeConnectorsService().start()
    pets = JsonEcho()
    openai = JsonEcho(chat_completion)

    GitHubSource.API_BASE = github.url
    ClawHubSource.DEFAULT_API_BASE = clawhub.url
    os.environ.update(TOKENS, OPENAI_BASE_URL=openai.url + "/v1", LITELLM_LOCAL_MODEL_COST_MAP="True")
    origins = {"https://github.example.com/api/v3": company.url, "https://clawhub.example.com": company_clawhub.url,
               "https://connectors.example.com": connectors.url, "https://pets.example.com": pets.url}
    text = Path(block_file).read_text()
    for origin, url in origins.items():
        text = text.replace(origin, url)
    code = compile("\n" * (first_line - 1) + text, "README.md", "exec")
    exec(code, {"__name__": "__main__", "__builtins__": __builtins__})

    report = {
        "github": seen(github), "company": seen(company), "clawhub": seen(clawhub),
        "company_clawhub": seen(company_clawhub),
        "connectors": [{"action": r.action, "authorization": r.authorization} for r in connectors.requests],
        "pets": pets.requests, "openai": openai.requests,
    }
    sys.stdout.flush()
    print("SEEN " + json.dumps(report))


if __name__ == "__main__":
    main()
