"""Local stand-ins for the remote services the skill sources talk to.

FakeGitHub serves the repository contents API and raw files; FakeClawHub serves
the registry's lookup, scan and download routes. Both run a threaded HTTP
server on 127.0.0.1, record every request (path with query, headers) and let a
test replace any route with a fixed answer (status, JSON or bytes, headers).
"""

from __future__ import annotations

import io
import json
import threading
import zipfile
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote, urlsplit, parse_qs


@dataclass
class Answer:
    status: int = 200
    body: bytes | str | object = b""
    headers: dict = field(default_factory=dict)

    def payload(self) -> tuple[bytes, str]:
        if isinstance(self.body, bytes):
            return self.body, "application/octet-stream"
        if isinstance(self.body, str):
            return self.body.encode(), "text/plain"
        return json.dumps(self.body).encode(), "application/json"


@dataclass
class Seen:
    path: str
    headers: dict


class _Server:
    """A threaded HTTP server whose handler asks `self.answer(path)`."""

    def __init__(self, port=0, reuse_port=False):
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):  # quiet
                pass

            def do_GET(self):
                owner._record(self.path, dict(self.headers.items()))
                try:
                    answer = owner.routes.get(self.path) or owner.answer(self.path)
                except Exception as exc:  # a fault of the stand-in shows as a 599
                    answer = Answer(599, {"message": f"stand-in failed: {exc!r}"})
                if callable(answer):
                    answer = answer(self)
                    if answer is None:
                        return
                data, ctype = answer.payload()
                self.send_response(answer.status)
                headers = {"Content-Type": ctype, "Content-Length": str(len(data)), **answer.headers}
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

        class Server(ThreadingHTTPServer):
            allow_reuse_port = reuse_port  # several processes may serve one port

        self.httpd = Server(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.routes: dict[str, object] = {}
        self.seen: list[Seen] = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def _record(self, path, headers):
        with self._lock:
            self.seen.append(Seen(path, headers))

    def paths(self):
        return [s.path for s in self.seen]

    def answer(self, path: str) -> Answer:
        return Answer(404, {"message": "Not Found"})


class FakeGitHub(_Server):
    """Repositories: {(owner, repo): {ref: {path: bytes}}}; the first ref is the default."""

    def __init__(self):
        super().__init__()
        self.repos: dict[tuple[str, str], dict[str, dict[str, bytes]]] = {}

    def add(self, owner, repo, ref, files: dict[str, bytes | str]):
        refs = self.repos.setdefault((owner, repo), {})
        refs[ref] = {p: (v.encode() if isinstance(v, str) else v) for p, v in files.items()}
        return self

    def contents_url(self, owner, repo, path, ref):
        tail = f"/{quote(path)}" if path else ""
        return f"{self.url}/repos/{owner}/{repo}/contents{tail}?ref={quote(ref, safe='')}"

    def _entry(self, owner, repo, ref, path, files):
        name = path.rsplit("/", 1)[-1]
        if path in files:
            return {
                "type": "file",
                "name": name,
                "path": path,
                "size": len(files[path]),
                "url": self.contents_url(owner, repo, path, ref),
                "download_url": f"{self.url}/raw/{owner}/{repo}/{ref}/{path}",
            }
        return {"type": "dir", "name": name, "path": path, "url": self.contents_url(owner, repo, path, ref)}

    def answer(self, raw_path: str) -> Answer:
        parts = urlsplit(raw_path)
        path = parts.path
        if path.startswith("/raw/"):
            for (owner, repo), refs in self.repos.items():
                for ref, files in refs.items():
                    prefix = f"/raw/{owner}/{repo}/{ref}/"
                    if unquote(path).startswith(prefix):
                        rel = unquote(path)[len(prefix):]
                        if rel in files:
                            return Answer(200, files[rel])
            return Answer(404, {"message": "Not Found"})
        bits = path.split("/")
        if len(bits) < 5 or bits[1] != "repos" or bits[4] != "contents":
            return Answer(404, {"message": "Not Found"})
        owner, repo = bits[2], bits[3]
        directory = unquote("/".join(bits[5:]))
        refs = self.repos.get((owner, repo))
        if refs is None:
            return Answer(404, {"message": "Not Found"})
        query = parse_qs(parts.query)
        ref = query["ref"][0] if "ref" in query else next(iter(refs))
        files = refs.get(ref)
        if files is None:
            return Answer(404, {"message": f"No commit found for the ref {ref}"})
        if directory in files:
            return Answer(200, self._entry(owner, repo, ref, directory, files))
        prefix = f"{directory}/" if directory else ""
        children = []
        for p in files:
            if p.startswith(prefix):
                child = prefix + p[len(prefix):].split("/", 1)[0]
                if child not in children:
                    children.append(child)
        if not children:
            return Answer(404, {"message": "Not Found"})
        return Answer(200, [self._entry(owner, repo, ref, c, files) for c in children])


def make_zip(entries: dict[str, bytes | str] | list[tuple], *, compression=zipfile.ZIP_DEFLATED) -> bytes:
    """A ZIP archive in memory; list items may be (ZipInfo or name, data)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        items = entries.items() if isinstance(entries, dict) else entries
        for name, data in items:
            zf.writestr(name, data)
    return buf.getvalue()


SKILL_MD = "---\nname: {name}\ndescription: A test skill named {name}.\n---\n\n# {name}\n"


class FakeClawHub(_Server):
    """Skills: slug -> {"lookup": Answer, "scan": Answer, "zip": Answer}."""

    def __init__(self, port=0, reuse_port=False):
        super().__init__(port, reuse_port)
        self.skills: dict[str, dict[str, Answer]] = {}

    def add(self, slug, *, files=None, scan=None, lookup=None, archive=None):
        files = files if files is not None else {"SKILL.md": SKILL_MD.format(name=slug), "notes/readme.txt": "hi"}
        self.skills[slug] = {
            "lookup": lookup or Answer(200, {"skill": {"slug": slug}}),
            "scan": scan or Answer(200, {"moderation": {}, "security": {"status": "clean"}}),
            "zip": archive or Answer(200, make_zip(files)),
        }
        return self

    def answer(self, raw_path: str) -> Answer:
        parts = urlsplit(raw_path)
        path = parts.path
        if path == "/api/v1/download":
            slug = parse_qs(parts.query).get("slug", [""])[0]
            entry = self.skills.get(slug)
            return entry["zip"] if entry else Answer(404, {"message": "Not Found"})
        prefix = "/api/v1/skills/"
        if path.startswith(prefix):
            rest = path[len(prefix):]
            kind = "lookup"
            if rest.endswith("/scan"):
                rest, kind = rest[: -len("/scan")], "scan"
            entry = self.skills.get(unquote(rest))
            return entry[kind] if entry else Answer(404, {"message": "Not Found"})
        return Answer(404, {"message": "Not Found"})
