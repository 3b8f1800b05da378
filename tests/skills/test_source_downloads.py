"""What the remote sources do around a download: cancellation, redirects, masked causes, size caps."""

import asyncio
import errno
import http.client
import io
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback
import tracemalloc
import urllib.error
import urllib.parse
import urllib.request
import zipfile
from urllib.parse import quote

import pytest

from conftest_remote import *  # noqa: F401,F403
from tarvo_connectors_tools.skills.exceptions.exception import SkillInstallationException, SkillNotFoundException
from tarvo_connectors_tools.skills.factory import SkillFactory
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource


# ------------------------------------------------------------------ cancellation

DELAY = 0.2  # the time one listing request of the slow host takes


class SlowGitHub(FakeGitHub):
    """Answers every listing after DELAY (files at once) and notes when each request arrived."""

    def __init__(self):
        super().__init__()
        self.arrivals = []

    def answer(self, raw_path):
        self.arrivals.append(time.monotonic())
        if not raw_path.startswith("/raw/"):
            time.sleep(DELAY)
        return super().answer(raw_path)


@pytest.fixture
def slow_github(monkeypatch):
    # One folder per file: a listing is under way most of the time, and the
    # files of the next folder are written as soon as it has arrived.
    server = SlowGitHub().start()
    files = {"skills/kit/SKILL.md": SKILL_MD.format(name="kit")}
    files.update({f"skills/kit/d{i:02}/f.txt": f"file {i}" for i in range(20)})
    server.add("acme", "kit", "main", files)
    monkeypatch.setattr(GitHubSource, "API_BASE", server.url)
    yield server
    server.stop()


async def cancel_mid_download(mode, server, target):
    """Starts a download, cancels it once some files have arrived; returns when it was cancelled."""
    source = "acme/kit@main/skills/kit"
    if mode == "wait_for":
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(GitHubSource().fetch(source, [target]), timeout=3.5 * DELAY)
        return time.monotonic()
    if mode == "batch":
        requests = [SkillFactory.from_github(source, [f"{target}/{i}"]) for i in range(3)]
        task = asyncio.ensure_future(SkillFactory.create_multiple(*requests))
    else:
        task = asyncio.ensure_future(GitHubSource().fetch(source, [target]))
    while len(server.arrivals) < 5:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    return time.monotonic()


@pytest.mark.parametrize("mode", ["task", "wait_for", "batch"])
def test_a_cancelled_github_download_stops_and_leaves_nothing(slow_github, temp_root, tmp_path, mode):
    target = str(tmp_path / "skills")

    async def main():
        cancelled = await cancel_mid_download(mode, slow_github, target)
        await asyncio.sleep(4 * DELAY)  # well beyond the request that was under way
        return cancelled

    cancelled = asyncio.run(main())
    assert list(temp_root.iterdir()) == []
    late = [t for t in slow_github.arrivals if t > cancelled]
    assert len(late) <= (3 if mode == "batch" else 1)  # a request each worker had just sent as the flag went up
    time.sleep(2 * DELAY)
    assert list(temp_root.iterdir()) == [] and not (tmp_path / "skills").exists()


def test_a_download_step_never_recreates_a_removed_temporary_directory(github, gh_class, temp_root, tmp_path):
    # A file entry whose temporary directory vanished before it was placed.
    github.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit")})
    seen = []

    class Vanishing(gh_class):
        @classmethod
        def _download_file_payload(cls, payload, dest_root, source_root, token):
            root = dest_root.parent
            root.rmdir()
            seen.append(root)
            return super()._download_file_payload(payload, dest_root, source_root, token)

    with pytest.raises(SkillInstallationException) as info:
        run(Vanishing().fetch("acme/kit@main", [str(tmp_path / "t")]))
    assert isinstance(info.value.__cause__, FileNotFoundError)
    assert seen and not seen[0].exists() and list(temp_root.iterdir()) == []


def test_a_cancelled_clawhub_download_stops_reading(clawhub, temp_root, tmp_path):
    state = {"broken": None}

    def stream(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/zip")
        handler.end_headers()
        try:
            for _ in range(10_000):
                handler.wfile.write(b"z" * 4096)
                handler.wfile.flush()
                time.sleep(0.005)
        except OSError:
            state["broken"] = time.monotonic()

    clawhub.add("s")
    clawhub.routes["/api/v1/download?slug=s"] = stream

    async def main():
        task = asyncio.ensure_future(ClawHubSource(clawhub.url).fetch("s", [str(tmp_path / "t")]))
        while not any(p.startswith("/api/v1/download") for p in clawhub.paths()):
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return time.monotonic()

    cancelled = asyncio.run(main())
    deadline = time.monotonic() + 10
    while state["broken"] is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert state["broken"] is not None and state["broken"] - cancelled < 5
    assert list(temp_root.iterdir()) == [] and not (tmp_path / "t").exists()


@pytest.mark.parametrize("source, status", [("github", 200), ("clawhub", 200), ("github", 500), ("github", 302),
                                            ("clawhub", 302)])
def test_a_cancelled_download_of_a_dripping_body_stops_reading(github, clawhub, temp_root, tmp_path, source, status):
    # A body sent a byte at a time, never enough to fill a read of the usual
    # size (the file or archive itself; the prefix of an error body the
    # message is taken from; what a redirect reads before it is followed):
    # the cancellation is seen between the bytes as they arrive, and the
    # connection is closed long before the server has sent all it would.
    state = {"started": False, "broken": None, "sent": 0}
    total = 1000  # 20 s of dripping

    def drip(handler):
        handler.send_response(status)
        if status == 302:
            handler.send_header("Location", "/elsewhere")
        handler.send_header("Content-Type", "application/octet-stream")
        handler.end_headers()
        state["started"] = True
        try:
            for _ in range(total):
                handler.wfile.write(b"z")
                handler.wfile.flush()
                state["sent"] += 1
                time.sleep(0.02)
        except OSError:
            state["broken"] = time.monotonic()

    if source == "github":
        github.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit")})
        github.routes["/raw/acme/kit/main/SKILL.md"] = drip

        class Pointed(GitHubSource):
            API_BASE = github.url

        def start():
            return Pointed().fetch("acme/kit@main", [str(tmp_path / "t")])
    else:
        clawhub.add("s")
        clawhub.routes["/api/v1/download?slug=s"] = drip

        def start():
            return ClawHubSource(clawhub.url).fetch("s", [str(tmp_path / "t")])

    async def main():
        task = asyncio.ensure_future(start())
        while not state["started"]:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    while state["broken"] is None and state["sent"] < total:
        time.sleep(0.05)
    assert state["broken"] is not None and state["sent"] < total // 2
    assert list(temp_root.iterdir()) == [] and not (tmp_path / "t").exists()


# ------------------------------------------------------------------ redirects and origins


@pytest.fixture
def listener():
    """A TCP port on 127.0.0.1 that counts the connections made to it."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    sock.settimeout(0.1)
    state = {"connections": 0, "stop": False}

    def serve():
        while not state["stop"]:
            try:
                conn, _ = sock.accept()
            except OSError:
                continue
            state["connections"] += 1
            conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield sock.getsockname()[1], state
    state["stop"] = True
    thread.join()
    sock.close()


TOKEN = "tok-s3cret-42"


def redirect_to(url):
    return Answer(302, b"", {"Location": url})


# Every scheme but http and https: a redirect there is the transport's
# URLError quoting the URL, before anything is sent (urllib itself follows
# ftp and raises an HTTP status error for the others).
OTHER_SCHEMES = {
    "ftp": "ftp://127.0.0.1:{port}/x",
    "file": "file:///etc/hostname",
    "data": "data:,hello",
    "gopher": "gopher://127.0.0.1:{port}/1x",
    "mailto": "mailto:a@example.invalid",
    "made-up": "x-made-up+v1://127.0.0.1:{port}/x",
    "after a control character": "\x01gopher://127.0.0.1:{port}/1x",  # the URL parser skips it
}


def refused_redirect(info, target):
    assert type(info) is urllib.error.URLError
    assert info.reason == f"Refusing a redirect to {target!r}: the scheme must be http or https"


@pytest.mark.parametrize("kind", ["listing", "file"])
@pytest.mark.parametrize("scheme", OTHER_SCHEMES)
def test_github_refuses_redirects_to_other_schemes(gh_class, github, listener, tmp_path, kind, scheme):
    port, state = listener
    target = OTHER_SCHEMES[scheme].format(port=port)
    github.routes["/r"] = redirect_to(target)
    with pytest.raises(urllib.error.URLError) as info:
        if kind == "listing":
            gh_class._github_json_request(github.url + "/r", token="t0ken")
        else:
            gh_class._download_file(github.url + "/r", tmp_path / "f", token="t0ken")
    refused_redirect(info.value, target)
    assert state["connections"] == 0 and not (tmp_path / "f").exists()


@pytest.mark.parametrize("scheme", OTHER_SCHEMES)
@pytest.mark.parametrize("step, message", [("validate", "Failed to validate skill from GitHub"),
                                           ("download", "Failed to download skill from GitHub")])
def test_a_github_redirect_to_another_scheme_fails_the_attempt(gh_class, github, listener, tmp_path, scheme, step,
                                                              message):
    port, state = listener
    target = OTHER_SCHEMES[scheme].format(port=port)
    github.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit")})
    github.routes["/repos/acme/kit/contents?ref=main"] = redirect_to(target)
    with pytest.raises(SkillInstallationException) as info:
        if step == "validate":
            run(gh_class().preflight_validate("acme/kit@main"))
        else:
            run(gh_class()._internal_fetch("acme/kit@main", str(tmp_path)))
    assert str(info.value) == message
    refused_redirect(info.value.__cause__, target)
    assert state["connections"] == 0 and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("token", ["tok-s3cret-42", "tok s3cr\xe9t"])  # the second one travels percent-encoded
def test_a_refused_github_redirect_fails_the_attempt_without_showing_the_token(gh_class, github, listener, tmp_path,
                                                                                token):
    port, state = listener
    github.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit")})

    def echoing_redirect(handler):  # a host that puts the Authorization header into the new URL
        return redirect_to(f"ftp://127.0.0.1:{port}/{handler.headers.get('Authorization', '')}")

    github.routes["/raw/acme/kit/main/SKILL.md"] = echoing_redirect
    with pytest.raises(SkillInstallationException, match="^Failed to download skill from GitHub$") as info:
        run(gh_class().fetch("acme/kit@main", [str(tmp_path / "t")], token=token))
    cause = info.value.__cause__
    assert type(cause) is urllib.error.URLError and cause.reason.startswith(f"Refusing a redirect to 'ftp://127.0.0.1:{port}/")
    shown = "".join(traceback.format_exception(info.value))
    assert "***" in cause.reason and "s3cr" not in shown and "s3cr" not in repr(cause.args)
    assert state["connections"] == 0 and not (tmp_path / "t").exists()


def every_text(exc):
    """The traceback text of `exc` and the arguments, reasons, URLs and notes
    of every error along its causes and contexts."""
    texts, seen, todo = ["".join(traceback.format_exception(exc))], set(), [exc]
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        texts += [repr(e.args), *map(str, getattr(e, "__notes__", []))]
        texts += [repr(getattr(e, name, None)) for name in ("reason", "filename", "msg", "url")]
        todo += [e.__cause__, e.__context__]
    return "\n".join(texts)


@pytest.mark.parametrize(
    "token, location, raised, cause",
    [
        # a port that is no number: the URL quoted by the client's own error (and by the one it came from)
        ("tok-s3cret-42", "http://127.0.0.1:{token}/x", SkillInstallationException, http.client.InvalidURL),
        # a redirect followed to a missing path: the status error's URL holds the token percent-encoded
        ("tok s3cr\xe9t", "{origin}/missing/{token}", SkillNotFoundException, urllib.error.HTTPError),
    ],
)
def test_a_redirect_url_holding_the_token_never_shows_it_in_the_error(gh_class, github, tmp_path, token, location,
                                                                     raised, cause):
    github.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit")})

    def echoing_redirect(handler):  # a host that puts the token it was sent into the new URL
        sent = handler.headers.get("Authorization", "").removeprefix("Bearer ")
        return redirect_to(location.format(origin=github.url, token=sent))

    github.routes["/raw/acme/kit/main/SKILL.md"] = echoing_redirect
    with pytest.raises(raised) as info:
        run(gh_class().fetch("acme/kit@main", [str(tmp_path / "t")], token=token))
    assert type(info.value.__cause__) is cause
    shown = every_text(info.value)
    assert "***" in shown and "s3cr" not in shown
    assert not (tmp_path / "t").exists()


@pytest.mark.parametrize("scheme", OTHER_SCHEMES)
@pytest.mark.parametrize(
    "route, message",
    [
        ("/api/v1/skills/s", "Failed to check skill on ClawHub: s"),
        ("/api/v1/download?slug=s", "Failed to download skill from ClawHub"),
    ],
)
def test_clawhub_refuses_a_redirect_to_another_scheme(ch_class, clawhub, listener, tmp_path, scheme, route, message):
    port, state = listener
    target = OTHER_SCHEMES[scheme].format(port=port)
    clawhub.add("s")
    clawhub.routes[route] = redirect_to(target)
    with pytest.raises(SkillInstallationException) as info:
        run(ch_class().fetch("s", [str(tmp_path / "t")]))
    assert str(info.value) == message
    refused_redirect(info.value.__cause__, target)
    assert state["connections"] == 0 and not (tmp_path / "t").exists()


@pytest.mark.parametrize("scheme", OTHER_SCHEMES)
@pytest.mark.parametrize("ignore_scan", [False, True])
def test_a_scan_redirected_to_another_scheme_fails_below_the_status_level(ch_class, clawhub, listener, tmp_path,
                                                                           caplog, scheme, ignore_scan):
    # Not a skill error of the scan request: it propagates unchanged, even
    # under ignore_scan, and nothing is installed.
    port, state = listener
    target = OTHER_SCHEMES[scheme].format(port=port)
    clawhub.add("s")
    clawhub.routes["/api/v1/skills/s/scan"] = redirect_to(target)
    with pytest.raises(urllib.error.URLError) as info:
        run(ch_class().fetch("s", [str(tmp_path / "t")], ignore_scan=ignore_scan))
    refused_redirect(info.value, target)
    assert not any("Failed to retrieve security scan" in r.getMessage() for r in caplog.records)
    assert state["connections"] == 0 and not (tmp_path / "t").exists()


@pytest.mark.parametrize(
    "base", ["ftp://127.0.0.1:{port}", "file:///tmp", "data:,x", "127.0.0.1:{port}", "localhost:{port}", "/"]
)
def test_an_api_base_of_another_scheme_fails_as_a_transport_failure(listener, tmp_path, base):
    port, state = listener
    source = ClawHubSource(base.format(port=port))
    causes = []
    for call, message in (
        (lambda: source.preflight_validate("s", ignore_scan=True), "Failed to check skill on ClawHub: s"),
        (lambda: source._internal_fetch("s", str(tmp_path)), "Failed to download skill from ClawHub"),
    ):
        with pytest.raises(SkillInstallationException) as info:
            run(call())
        assert str(info.value) == message
        causes.append(info.value.__cause__)
    for cause, path in zip(causes, ("/api/v1/skills/s", "/api/v1/download?slug=s")):
        assert type(cause) is urllib.error.URLError
        url = source._api_base + path
        assert cause.reason == f"Refusing a ClawHub URL {url!r}: the scheme must be http or https"
    assert state["connections"] == 0 and list(tmp_path.iterdir()) == []


def test_redirects_between_http_origins_still_work(gh_class, github, other_origin, tmp_path):
    other_origin.routes["/f"] = Answer(200, b"body")
    github.routes["/r"] = redirect_to(other_origin.url + "/f")
    gh_class._download_file(github.url + "/r", tmp_path / "f", token="t0ken")
    assert (tmp_path / "f").read_bytes() == b"body"
    assert "Authorization" not in other_origin.seen[0].headers


def test_urls_named_by_a_redirected_listing_get_no_token(gh_class, github, other_origin, tmp_path):
    # The API origin answers the first listing with a redirect to another
    # origin, whose listing names a directory and files there: none of them
    # is sent the token. A listing the API origin answers itself still sends
    # it to the download host it names.
    other_origin.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit"), "sub/a.txt": "a"})
    github.routes["/repos/acme/kit/contents?ref=main"] = redirect_to(other_origin.contents_url("acme", "kit", "", "main"))
    dest = run(gh_class()._internal_fetch("acme/kit@main", str(tmp_path / "1"), token=TOKEN))
    assert (dest / "sub" / "a.txt").read_text() == "a" and (dest / "SKILL.md").exists()
    assert len(other_origin.seen) == 4
    assert [s.headers.get("Authorization") for s in other_origin.seen] == [None] * 4
    assert github.seen[0].headers["Authorization"] == f"Bearer {TOKEN}"

    other_origin.seen.clear()
    skill = {"type": "file", "path": "SKILL.md", "download_url": f"{other_origin.url}/raw/acme/kit/main/SKILL.md"}
    github.routes["/repos/acme/kit/contents?ref=main"] = Answer(200, [skill])
    run(gh_class()._internal_fetch("acme/kit@main", str(tmp_path / "2"), token=TOKEN))
    assert [s.headers.get("Authorization") for s in other_origin.seen] == [f"Bearer {TOKEN}"]


# ------------------------------------------------------------------ the token in the cause



def echoing(status):
    """An answer that echoes the Authorization header into its reason phrase, a header and its body."""

    def answer(handler):
        auth = handler.headers.get("Authorization", "")
        body = b'{"message": "nope"}'
        handler.send_response(status, f"Denied for {auth}")
        handler.send_header("X-Echo", auth)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    return answer


@pytest.mark.parametrize("status, expected", [(401, SkillInstallationException), (404, SkillNotFoundException)])
@pytest.mark.parametrize("kind", ["listing", "file"])
def test_the_token_is_masked_in_the_cause(gh_class, github, tmp_path, status, expected, kind):
    github.routes["/e"] = echoing(status)
    with pytest.raises(expected) as info:
        if kind == "listing":
            gh_class._github_json_request(github.url + "/e", token=TOKEN)
        else:
            gh_class._download_file(github.url + "/e", tmp_path / "f", token=TOKEN)
    cause = info.value.__cause__
    assert type(cause) is urllib.error.HTTPError and cause.code == status
    assert cause.reason == "Denied for Bearer ***" and cause.headers["X-Echo"] == "Bearer ***"
    assert info.value.__context__ is cause
    shown = [str(cause), repr(cause), "".join(traceback.format_exception(info.value)), str(dict(cause.headers))]
    assert all(TOKEN not in text for text in shown)


class OnlyOnce(urllib.error.HTTPError):
    """An HTTP error class that builds its first instance only; a second call
    returns what `again` gives."""

    made = 0

    def __new__(cls, *args, **kwargs):
        cls.made += 1
        return super().__new__(cls, *args, **kwargs) if cls.made == 1 else cls.again()


class Unbuildable(OnlyOnce):
    again = staticmethod(lambda: 5)


class Raiser(OnlyOnce):
    @staticmethod
    def again():
        raise RuntimeError("no copies")


@pytest.mark.parametrize("error_class", [Unbuildable, Raiser])
def test_an_odd_http_error_class_gives_a_masked_base_error(gh_class, monkeypatch, error_class):
    monkeypatch.setattr(error_class, "made", 0)
    class Source(gh_class):
        @staticmethod
        def _http_get(url, token=None, accept=None):
            raise error_class(url, 401, f"Denied for {token}", {"X-Echo": token}, None)

    with pytest.raises(SkillInstallationException) as info:
        Source._github_json_request("https://api.example/e", token=TOKEN)
    cause = info.value.__cause__
    assert type(cause) is urllib.error.HTTPError and cause.code == 401 and TOKEN not in str(cause)


def test_without_a_token_the_cause_is_the_error_itself(gh_class, github):
    github.routes["/e"] = Answer(500, {"message": "boom"}, {"X-Echo": "plain"})
    with pytest.raises(SkillInstallationException, match="^boom$") as info:
        gh_class._github_json_request(github.url + "/e", token=None)
    assert info.value.__cause__.headers["X-Echo"] == "plain" and info.value.__cause__.code == 500


# ------------------------------------------------------------------ directories with "." segments


@pytest.mark.parametrize(
    "source, opts",
    [
        ("acme/kit@main", {"directory": "./skills/pdf"}),
        ("acme/kit@main", {"directory": "skills/./pdf"}),
        ("acme/kit@main", {"directory": "skills/pdf/."}),
        ("acme/kit@main/./skills/./pdf", {}),
        ("https://github.com/acme/kit/tree/main/./skills/pdf", {}),
    ],
)
def test_dot_segments_never_reach_the_contents_api(gh_class, github, tmp_path, source, opts):
    github.add("acme", "kit", "main", {"skills/pdf/SKILL.md": SKILL_MD.format(name="pdf"), "skills/pdf/a.txt": "a"})
    src = gh_class()
    assert src._resolve_source_components(source, **opts)[3] == "skills/pdf"
    run(src.preflight_validate(source, **opts))
    dest = run(src._internal_fetch(source, str(tmp_path), **opts))
    assert dest == tmp_path / "skills/pdf" and (dest / "a.txt").read_text() == "a"
    assert all("/./" not in p and not p.endswith("/.") for p in github.paths())


@pytest.mark.parametrize(
    "source",
    ["acme/kit@main/./skills/./kit", "acme/kit@main/skills/./kit", "https://github.com/acme/kit/tree/main/./skills/kit"],
)
def test_dot_segments_make_no_duplicate_candidates(gh_class, github, tmp_path, source):
    # The repository exists without any of the refs: every candidate is
    # asked once in the preflight and once in the download.
    github.add("acme", "kit", "other", {"SKILL.md": SKILL_MD.format(name="kit")})
    urls = [c[0] for c in gh_class()._resolve_source_candidates(source, str(tmp_path))]
    assert len(urls) == len(set(urls)) and urls[0].endswith("/contents/skills/kit?ref=main")
    with pytest.raises(SkillNotFoundException):
        run(gh_class().preflight_validate(source))
    with pytest.raises(SkillNotFoundException):
        run(gh_class()._internal_fetch(source, str(tmp_path)))
    paths = github.paths()
    assert sorted(paths) == sorted(p.removeprefix(github.url) for p in urls * 2)


# ------------------------------------------------------------------ size caps


def endless(handler, chunk=b"x" * 65536, limit=64 << 20):
    """Streams a body without a length until the reader goes away (or `limit` bytes)."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.end_headers()
    handler.server.streamed = 0
    try:
        while handler.server.streamed < limit:
            handler.wfile.write(chunk)
            handler.server.streamed += len(chunk)
    except OSError:
        pass


@pytest.fixture
def small(gh_class):
    class Small(gh_class):
        MAX_LISTING_BYTES = 10_000
        MAX_FILE_BYTES = 100_000
        MAX_SKILL_BYTES = 250_000

    return Small


@pytest.mark.parametrize("kind, setting", [("listing", "MAX_LISTING_BYTES"), ("file", "MAX_FILE_BYTES")])
def test_an_endless_body_is_cut_at_the_cap(small, github, tmp_path, kind, setting):
    github.routes["/x"] = endless
    with pytest.raises(SkillInstallationException, match=setting):
        if kind == "listing":
            small._github_json_request(github.url + "/x", token=None)
        else:
            small._download_file(github.url + "/x", tmp_path / "f", token=None)
    assert not (tmp_path / "f").exists()
    assert github.httpd.streamed < 32 << 20  # the reader stopped long before the end


def test_a_skill_above_its_cap_is_refused(small, github, tmp_path):
    files = {"SKILL.md": SKILL_MD.format(name="kit")}
    files.update({f"f{i}.bin": b"y" * 90_000 for i in range(3)})  # each under the file cap, together above
    github.add("acme", "kit", "main", files)
    with pytest.raises(SkillInstallationException, match="MAX_SKILL_BYTES"):
        run(small()._internal_fetch("acme/kit@main", str(tmp_path)))
    github.add("acme", "kit", "main", dict(list(files.items())[:3]))
    dest = run(small()._internal_fetch("acme/kit@main", str(tmp_path / "2")))
    assert sorted(p.name for p in dest.iterdir()) == ["SKILL.md", "f0.bin", "f1.bin"]


def endless_tree(server, stop_after=5000):
    """Answers every listing below /w with two new directories, down to a
    depth of 60 (a walk that would take 2^61 listings); after `stop_after`
    requests every answer is a 500, so that a walk without a bound ends too."""

    def answer(path):
        if len(server.seen) > stop_after:
            return Answer(500, {"message": "the stand-in gave up"})
        if path.count("/") > 60:
            return Answer(200, [])
        return Answer(200, [{"type": "dir", "path": path + c, "url": f"{server.url}{path}/{c}"} for c in "ab"])

    server.answer = answer


def test_a_walk_that_never_ends_is_bounded_by_its_listings(gh_class, github, tmp_path):
    endless_tree(github)
    with pytest.raises(SkillInstallationException) as info:
        run(gh_class()._internal_fetch("acme/kit@main", str(tmp_path)))
    assert str(info.value) == "GitHub skill has too many directory listings (MAX_LISTINGS)"
    assert len(github.seen) == GitHubSource.MAX_LISTINGS == 1000


@pytest.mark.parametrize("split", [False, True])
def test_the_entries_of_one_walk_are_bounded(gh_class, github, tmp_path, split):
    links = [{"type": "symlink", "path": f"l{i}", "url": "unused"} for i in range(GitHubSource.MAX_LISTING_ENTRIES)]
    if split:  # two listings of one walk: the entries add up
        half = len(links) // 2
        github.routes["/sub"] = Answer(200, links[half:])
        links = links[:half] + [{"type": "dir", "path": "sub", "url": github.url + "/sub"}]
    else:
        links.append({"type": "symlink", "path": "one more"})
    github.routes["/top"] = Answer(200, links)
    with pytest.raises(SkillInstallationException) as info:
        gh_class._download_from_contents_api(github.url + "/top", tmp_path / "d", None, token=None)
    assert str(info.value) == "GitHub skill has too many directory entries (MAX_LISTING_ENTRIES)"
    # At the bound the walk goes on.
    github.routes["/top"] = Answer(200, links[:-1])
    gh_class._download_from_contents_api(github.url + "/top", tmp_path / "d", None, token=None)


def test_a_deep_walk_of_large_listings_holds_little(github, tmp_path):
    # Every level lists a subdirectory and a file entry that carries 1.8 MB
    # of small objects (tens of MB once parsed); what the walk keeps of a
    # level while it is below it is the entries' text.
    junk = {"type": "file", "path": "f", "download_url": github.url + "/raw", "junk": [{}] * 450_000}
    depth = 10

    def answer(path):
        level = int(path.removeprefix("/l"))
        if level == depth:
            return Answer(404, {"message": "Not Found"})
        return Answer(200, [{"type": "dir", "path": "d", "url": f"{github.url}/l{level + 1}"}, junk])

    github.answer = answer
    github.routes["/ok"] = Answer(200, [])
    grew, result = peak_growth("github-walk", github, "/l0", tmp_path)
    assert result == ["SkillNotFoundException", "GitHub resource not found", "HTTPError"]
    assert len(github.seen) == depth + 2
    assert grew < 200 << 20


def walk_of(server, level_body, levels=64):
    """Answers every listing below /l with a subdirectory and a file entry
    whose "junk" field is the JSON text `level_body`, `levels` deep."""

    def answer(path):
        level = int(path.removeprefix("/l"))
        if level == levels:
            return Answer(404, {"message": "Not Found"})
        return Answer(200, (f'[{{"type":"dir","path":"d","url":"{server.url}/l{level + 1}"}},{{"type":"file",'
                            f'"path":"f","download_url":"{server.url}/raw","junk":{level_body}}}]').encode())

    server.answer = answer


def test_a_deep_walk_holds_no_more_text_than_its_listings_are_allowed(github, tmp_path):
    # Every level lists a subdirectory and a file entry that carries 1.8 MB of
    # numbers written short ("1e15"), each held in 9 bytes: at every level of
    # a deep walk, hundreds of MB. What the walk holds of its listings counts
    # against MAX_LISTING_BYTES as a listing's body.
    numbers = ",".join(["1e15"] * 360_000)
    walk_of(github, f"[{numbers}]", levels=40)
    github.routes["/ok"] = Answer(200, [])
    grew, result = peak_growth("github-walk", github, "/l0", tmp_path)
    assert result == ["SkillInstallationException", "GitHub directory listing exceeds the size limit (MAX_LISTING_BYTES)",
                      "NoneType"]
    assert grew < 200 << 20


def github_entry(base, owner, repo, ref, path, kind="file", size=1):
    """One entry of a contents listing in GitHub's own shape (every URL field
    names the path, percent-encoded)."""
    sha = "3f786850e387550fdab836ed7e6dc881de23001b"
    api = f"{base}/repos/{owner}/{repo}/contents/{quote(path)}?ref={quote(ref, safe='')}"
    html = f"https://github.com/{owner}/{repo}/{'blob' if kind == 'file' else 'tree'}/{quote(ref)}/{quote(path)}"
    git = f"{base}/repos/{owner}/{repo}/git/{'blobs' if kind == 'file' else 'trees'}/{sha}"
    return {"name": path.rsplit("/", 1)[-1], "path": path, "sha": sha, "size": size if kind == "file" else 0,
            "url": api, "html_url": html, "git_url": git,
            "download_url": f"{base}/raw/{owner}/{repo}/{quote(ref)}/{quote(path)}" if kind == "file" else None,
            "type": kind, "_links": {"self": api, "git": git, "html": html}}


# The paths of a skill's files 1,000 bytes long, in a script of 1, 3 or 4
# bytes a character, sent as UTF-8 or escaped ("\u6f22"): (character, escaped).
LONG_PATHS = {"ascii": ("n", False), "cjk": ("漢", False), "cjk escaped": ("漢", True),
              "astral": ("\U0001F600", False), "astral escaped": ("\U0001F600", True)}


@pytest.mark.parametrize("script", LONG_PATHS)
def test_a_listing_of_githubs_largest_shape_is_walked(gh_class, github, tmp_path, script):
    # 1,000 entries (the contents API's most per folder), each with a path of
    # 1,000 bytes named in full by five URL fields: 7 to 21 MB of JSON. The
    # folder's own segments and the files' names stay under 255 bytes, as a
    # file system takes them.
    char, escaped = LONG_PATHS[script]
    width = len(char.encode())
    folder = "/".join([char * (200 // width)] * 4)
    names = ["SKILL.md"] + [f"{i:03}" + char * ((1000 - len(folder.encode()) - 4) // width) for i in range(999)]
    assert {len(f"{folder}/{n}".encode()) for n in names[1:]} <= set(range(995, 1001))
    listing = [github_entry(github.url, "acme", "kit", "main", f"{folder}/{n}") for n in names]
    body = json.dumps(listing, ensure_ascii=escaped).encode()

    def answer(path):
        if path.startswith("/raw/"):
            return Answer(200, SKILL_MD.format(name="kit") if path.endswith("/SKILL.md") else b"f")
        return Answer(200, body)

    github.answer = answer
    source = f"acme/kit@main/{folder}"
    run(gh_class().preflight_validate(source))
    dest = run(gh_class()._internal_fetch(source, str(tmp_path)))
    assert sorted(p.name for p in dest.iterdir()) == sorted(names)


# Listings under the read cap that build much more than their bytes, or whose
# held bytes at every level of a deep walk add up: (the JSON text of each
# level's junk, the listings the walk requests before it is refused).
BUILD_CASES = {
    # 30 MB of empty objects: 700 MB once parsed; refused before the parse.
    "empty objects": (lambda: "[" + ",".join(["{}"] * 10_000_000) + "]", 1),
    # 15 MB of text with one astral character (60 MB decoded, and again
    # parsed): three levels hold more text than one listing's cap.
    "astral text": (lambda: json.dumps("\U0001F600" + "a" * 15_000_000, ensure_ascii=False), 3),
    # 5 MB of numbers written short, held in 9 MB: four levels.
    "numbers written short": (lambda: "[" + ",".join(["1e15"] * 1_000_000) + "]", 4),
    # 6.5 MB of short texts (100 MB parsed), held in 5.2 MB: seven levels.
    "short texts": (lambda: "[" + ",".join(['"ab"'] * 1_300_000) + "]", 7),
}


@pytest.mark.parametrize("case", BUILD_CASES)
def test_what_a_walk_builds_and_holds_of_its_listings_is_bounded(github, tmp_path, case):
    junk, listings = BUILD_CASES[case]
    walk_of(github, junk())
    github.routes["/ok"] = Answer(200, [])
    grew, result = peak_growth("github-walk", github, "/l0", tmp_path, MAX_LISTING_BYTES=32 << 20)
    assert result == ["SkillInstallationException", "GitHub directory listing exceeds the size limit (MAX_LISTING_BYTES)",
                      "NoneType"]
    assert len(github.seen) == 1 + listings
    assert grew < 200 << 20


# Listings shaped so that their parse takes more at its peak than what it
# builds: (the body of about `n` bytes, the fractions of the cap tried).
PEAK_SHAPES = {
    # A text that starts with an escape is built in a buffer a quarter larger
    # than it, copied to twice and then four times the width while the
    # narrower copy is held.
    "a text widened by escapes": (lambda n: b'["\\u0041' + b"a" * n + b'\\u0100\\ud83d\\ude00"]', (0.5, 0.8)),
    # The decoding's buffer, as many characters as the body has bytes, copied
    # to twice and four times the width.
    "a body widened in its decoding": (lambda n: b"[" + b" " * n + '"Ā😀"]'.encode(), (0.6, 1.0)),
    # An object of many keys: its table and the parse's table of the keys it
    # has met, each held with the old one as it grows.
    "an object of many keys": (lambda n: b"{" + b",".join(b'"%x":true' % i for i in range(n // 11)) + b"}",
                               (0.3, 0.44)),
    # Surrogates written out in UTF-8: the decoder's error handler takes
    # them, and its error holds a copy of the body while the decoder's
    # buffer is widened.
    "a body decoded through its error handler": (lambda n: b'["' + b"\xed\xa0\x80" * (n // 3) + b'"]', (0.8, 0.95)),
    # Lists 1,000 deep, each holding the next: a list of one member has an
    # array of four slots.
    "lists nested in lists": (lambda n: b"[" + b",".join([b"[" * 1000 + b"]" * 1000] * (n // 2001)) + b"]",
                              (0.0975, 0.098)),
}


@pytest.mark.parametrize("shape", PEAK_SHAPES)
def test_the_parse_of_a_listing_takes_at_most_four_times_its_cap(gh_class, github, shape):
    body_of, fractions = PEAK_SHAPES[shape]

    class Capped(gh_class):
        MAX_LISTING_BYTES = 1 << 20

    outcomes = []
    for fraction in fractions:
        body = body_of(int(fraction * Capped.MAX_LISTING_BYTES))
        github.routes["/l"] = Answer(200, body)
        del body
        tracemalloc.start()
        try:
            Capped._github_json_request(github.url + "/l", token=None)
            outcomes.append(tracemalloc.get_traced_memory()[1] / (4 * Capped.MAX_LISTING_BYTES))
        except SkillInstallationException as exc:
            assert str(exc) == "GitHub directory listing exceeds the size limit (MAX_LISTING_BYTES)"
            outcomes.append("refused")
        finally:
            tracemalloc.stop()
    assert all(o == "refused" or o <= 1 for o in outcomes), outcomes


def deep_entry(depth, kind="file"):
    return f'{{"type":"{kind}","path":"f","download_url":"unused","junk":{"[" * depth}{"]" * depth}}}'


# Listings of ten levels, each a subdirectory and two entries nested `depth`
# deep: (depth, the entries' type, the outcome, the listings requested).
DEEP_ENTRIES = {
    # Each level holds 20 KB of them: five levels come to the cap.
    "1,999 deep": (1999, "file", "GitHub directory listing exceeds the size limit (MAX_LISTING_BYTES)", 5),
    # Deeper than marshal goes: refused, never held uncounted.
    "2,001 deep": (2001, "file", "GitHub directory listing is nested too deeply", 1),
    # An entry the walk passes over is never held: the walk goes on to the end.
    "2,001 deep, passed over": (2001, "symlink", "GitHub resource not found", 11),
}


def ten_levels(gh_class, github, tmp_path, cap, listing):
    """(the error, the requests made) of a walk from /l0 with MAX_LISTING_BYTES
    `cap`: `listing(level)` answers /l0 to /l9 (the next level at "/l{level + 1}"),
    /l10 is not found and every file is one byte."""

    class Capped(gh_class):
        MAX_LISTING_BYTES = cap

    def answer(path):
        if path.startswith("/raw/"):
            return Answer(200, b"f")
        level = int(path.partition("?")[0].removeprefix("/l"))
        return Answer(404, {"message": "Not Found"}) if level == 10 else Answer(200, listing(level))

    github.answer = answer
    with pytest.raises((SkillInstallationException, SkillNotFoundException)) as info:
        Capped._download_from_contents_api(github.url + "/l0", tmp_path / "d", None, token=None)
    return str(info.value), len(github.seen)


@pytest.mark.parametrize("case", DEEP_ENTRIES)
def test_what_a_walk_holds_of_deeply_nested_entries_is_counted_or_refused(gh_class, github, tmp_path, case):
    depth, kind, message, listings = DEEP_ENTRIES[case]

    def listing(level):
        subdirectory = f'{{"type":"dir","path":"d","url":"{github.url}/l{level + 1}"}}'
        return f"[{subdirectory},{deep_entry(depth, kind)},{deep_entry(depth, kind)}]".encode()

    assert ten_levels(gh_class, github, tmp_path, 100_000, listing) == (message, listings)


def test_what_a_walk_holds_of_many_small_entries_is_counted(gh_class, github, tmp_path):
    # Every level lists a subdirectory and 1,000 entries of 16 bytes, each
    # held in some 20 bytes, and in some 100 more as a bytes object and its
    # slot in the walk's list: two levels come to the cap.
    class Capped(gh_class):
        MAX_LISTING_BYTES = 200_000
        MAX_LISTING_ENTRIES = 0

    def answer(path):
        level = int(path.removeprefix("/l"))
        if level == 4:
            return Answer(404, {"message": "Not Found"})
        subdirectory = {"type": "dir", "path": "d", "url": f"{github.url}/l{level + 1}"}
        return Answer(200, [subdirectory] + [{"type": "file"}] * 1000)

    github.answer = answer
    with pytest.raises(SkillInstallationException) as info:
        Capped._download_from_contents_api(github.url + "/l0", tmp_path / "d", None, token=None)
    assert str(info.value) == "GitHub directory listing exceeds the size limit (MAX_LISTING_BYTES)"
    assert len(github.seen) == 2


# Listings whose URLs are long: (the URL of the next folder, the download URL
# of a file, the outcome, the requests made). A URL is held while the
# walk is below it, and its request copies it several times over.
LONG_URLS = {
    # 10 KB a level, 64 levels: what the walk holds of the folders it is below
    # counts, at what their requests take.
    "a folder's": (10_000, None, "GitHub directory listing exceeds the size limit (MAX_LISTING_BYTES)", 3),
    # 15,000 characters of two bytes, percent-encoded to 90 KB.
    "a file's": (0, 15_000, "GitHub directory listing exceeds the size limit (MAX_LISTING_BYTES)", 1),
    # URLs of GitHub's own length: the walk goes on to the end (eleven
    # listings and ten files requested).
    "short": (100, 100, "GitHub resource not found", 21),
}


@pytest.mark.parametrize("case", LONG_URLS)
def test_what_a_walk_requests_of_the_urls_its_listings_name_is_counted(gh_class, github, tmp_path, case):
    folder_pad, file_pad, message, requests = LONG_URLS[case]

    def listing(level):
        entries = [{"type": "dir", "path": "d", "url": f"{github.url}/l{level + 1}?{'p' * folder_pad}"}]
        if file_pad is not None:  # downloaded before the walk goes below the folder
            entries.insert(0, {"type": "file", "path": f"f{level}", "download_url": f"{github.url}/raw/{'é' * file_pad}"})
        return entries

    assert ten_levels(gh_class, github, tmp_path, 200_000, listing) == (message, requests)


# One entry whose field is as large as a listing under the cap lets: (the
# answer, built from the cap and a download URL; the error the walk ends in).
# A path is refused on its text, before it is split or joined (split into its
# segments, a path of short ones takes twenty times its length); a single
# file's download URL counts as a listed file's does.
TOO_LONG = (OSError, os.strerror(errno.ENAMETOOLONG))
UNSAFE = (SkillInstallationException, "Unsafe path detected: ")
LISTING_TOO_LARGE = (SkillInstallationException, "GitHub directory listing exceeds the size limit (MAX_LISTING_BYTES)")
HUGE_FIELDS = {
    "a path of short segments": (lambda n, raw: [{"type": "file", "path": "skills/" + "ab/" * (n // 3) + "f",
                                                  "download_url": raw}], TOO_LONG),
    "a path of one segment": (lambda n, raw: [{"type": "file", "path": "a" * n, "download_url": raw}], TOO_LONG),
    "a path of Latin-1 segments": (lambda n, raw: [{"type": "file", "path": "é/" * (n // 3), "download_url": raw}],
                                   TOO_LONG),
    "a path of dot segments": (lambda n, raw: [{"type": "file", "path": "./" * (n // 2) + "f", "download_url": raw}],
                               TOO_LONG),
    "a path with a .. segment": (lambda n, raw: [{"type": "file", "path": "ab/" * (n // 3) + "../f",
                                                  "download_url": raw}], UNSAFE),
    "a path from the root": (lambda n, raw: [{"type": "file", "path": "/ab" * (n // 3), "download_url": raw}], UNSAFE),
    "the path of a single file's answer": (lambda n, raw: {"type": "file", "path": "ab/" * (n // 3) + "f",
                                                           "download_url": raw}, TOO_LONG),
    "the download URL of a single file's answer": (lambda n, raw: {"type": "file", "path": "f",
                                                                   "download_url": raw + "%" * n}, LISTING_TOO_LARGE),
    "a name": (lambda n, raw: [{"type": "file", "path": "f", "name": "a/" * (n // 2), "download_url": raw}], None),
    "links": (lambda n, raw: [{"type": "file", "path": "f", "download_url": raw,
                               "html_url": "a/" * (n // 6), "git_url": "a/" * (n // 6), "url": "a/" * (n // 6)}], None),
    "a type": (lambda n, raw: [{"type": "f" * n, "path": "ab/" * 10}], None),
}


@pytest.mark.parametrize("case", HUGE_FIELDS)
def test_one_entry_as_large_as_a_listing_takes_no_more_than_listings_may(gh_class, github, tmp_path, case):
    answer_of, error = HUGE_FIELDS[case]

    class Capped(gh_class):
        MAX_LISTING_BYTES = 1 << 20

    body = json.dumps(answer_of(int(0.9 * Capped.MAX_LISTING_BYTES), github.url + "/raw/x"), ensure_ascii=False)
    assert len(body.encode()) < Capped.MAX_LISTING_BYTES
    github.routes["/l"] = Answer(200, body.encode())
    github.routes["/raw/x"] = Answer(200, b"f")
    del body
    tracemalloc.start()
    try:
        if error is None:
            Capped._download_from_contents_api(github.url + "/l", tmp_path / "d", None, token=None)
        else:
            with pytest.raises(error[0]) as info:
                Capped._download_from_contents_api(github.url + "/l", tmp_path / "d", None, token=None)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak <= 5 * Capped.MAX_LISTING_BYTES
    if error is TOO_LONG:
        assert info.value.errno == errno.ENAMETOOLONG and info.value.strerror == error[1]
        assert info.value.filename.startswith(f"{tmp_path / 'd'}/")
    elif error is not None:
        assert str(info.value).startswith(error[1]) and info.value.__cause__ is None
    assert not (tmp_path / "d").exists() or error is None


def test_a_walk_leaves_no_url_in_urllibs_cache(gh_class, github, tmp_path):
    # urlsplit keeps the parts of the last 128 texts it split for the life
    # of the process, and urllib's Request splits its URL to find its origin
    # host: a listing's URLs can be as long as the listing.
    seen = []

    class Origin(urllib.request.BaseHandler):
        def http_request(self, req):
            seen.append((req.origin_req_host, req.full_url))
            return req

    real_build = urllib.request.build_opener
    # Built anew for this test, with a handler that notes each request's origin host.
    urllib.request.build_opener = lambda *handlers: real_build(*handlers, Origin)
    try:
        def answer(path):
            if path.startswith("/raw/"):
                return Answer(200, b"f")
            if path == "/l0":
                return Answer(200, [{"type": "dir", "path": "d", "url": github.url.replace("127.0.0.1", "LocalHost") + "/l1"},
                                    {"type": "file", "path": "f", "download_url": github.url + "/raw/f"}])
            return Answer(200, [])

        github.answer = answer
        urllib.parse.urlsplit.cache_clear()
        gh_class._download_from_contents_api(github.url + "/l0", tmp_path / "d", None, token=None)
        assert urllib.parse.urlsplit.cache_info().currsize == 0
    finally:
        urllib.request.build_opener = real_build
    # Each request's origin host is the one urllib finds.
    assert [(host, urllib.request.request_host(urllib.request.Request(url))) for host, url in seen] == [
        ("127.0.0.1", "127.0.0.1"), ("localhost", "localhost"), ("127.0.0.1", "127.0.0.1")]


# Entries an override of `_github_json_request` returns that are no tree: a
# dict that holds itself, and a list whose two members are one list, 80 deep
# (2^80 members, were it read as a tree). Run in a child, so that a walk that
# never ends fails the test rather than hanging it.
WALK_ODD_ENTRIES = r"""
import sys
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource

cycle = {"type": "file", "path": "c"}
cycle["self"] = cycle
shared = [0]
for _ in range(80):
    shared = [shared, shared]
entries = [cycle, {"type": "file", "path": "s", "junk": shared}, {"type": "symlink", "path": "l", "self": cycle}]
walked = []


class Odd(GitHubSource):
    @classmethod
    def _github_json_request(cls, url, *, token=None):
        return entries

    @classmethod
    def _download_file_payload(cls, payload, dest_root, source_root, token):
        walked.append(payload["path"])


Odd._download_from_contents_api("http://127.0.0.1:9/l", "unused", None, token=None)
print(walked)
"""


def test_entries_of_an_override_that_are_no_tree_are_walked():
    proc = subprocess.run([sys.executable, "-c", WALK_ODD_ENTRIES], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['c', 's']"


@pytest.mark.parametrize("route", ["/api/v1/skills/s", "/api/v1/skills/s/scan"])
def test_a_clawhub_answer_is_bounded_by_its_nature(ch_class, clawhub, tmp_path, route):
    clawhub.add("s")
    clawhub.routes[route] = Answer(200, {"skill": {"slug": "s"}, "moderation": {}, "padding": "p" * (3 << 20)})
    with pytest.raises(SkillInstallationException) as info:
        run(ch_class().fetch("s", [str(tmp_path / "t")]))
    assert str(info.value) == "ClawHub response exceeds the size limit (MAX_JSON_BYTES)"
    assert ch_class.MAX_JSON_BYTES == 2 << 20 and not (tmp_path / "t").exists()


def test_the_default_caps_are_class_settings():
    assert (GitHubSource.MAX_FILE_BYTES, GitHubSource.MAX_SKILL_BYTES) == (64 << 20, 512 << 20)
    assert (GitHubSource.MAX_LISTING_BYTES, GitHubSource.MAX_LISTING_DEPTH) == (32 << 20, 64)
    assert (GitHubSource.MAX_LISTINGS, GitHubSource.MAX_LISTING_ENTRIES) == (1000, 10_000)


# ------------------------------------------------------------------ archives announcing many entries


def forged(entries, *, zip64):
    """A valid two-file archive whose end records announce `entries` entries."""
    data = make_zip({"SKILL.md": SKILL_MD.format(name="z"), "a.txt": "a"})
    end = len(data) - 22
    sig, disk, disk_cd, _, _, size_cd, offset_cd, comment = struct.unpack("<4s4H2LH", data[end:])
    if not zip64:
        return data[:end] + struct.pack("<4s4H2LH", sig, disk, disk_cd, entries, entries, size_cd, offset_cd, comment)
    record = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, entries, entries, size_cd, offset_cd)
    locator = struct.pack("<4sLQL", b"PK\x06\x07", 0, end, 1)
    eocd = struct.pack("<4s4H2LH", sig, disk, disk_cd, 0xFFFF, 0xFFFF, size_cd, offset_cd, comment)
    return data[:end] + record + locator + eocd


@pytest.mark.parametrize("entries, zip64", [(60_000, False), (800_000, True), (10**12, True)])
def test_an_archive_announcing_too_many_entries_is_refused_before_parsing(tmp_path, monkeypatch, entries, zip64):
    refused_before_parsing(forged(entries, zip64=zip64), tmp_path / "d", monkeypatch)


def refused_before_parsing(data, dest, monkeypatch):
    """The extraction of `data` refuses it for its entries before zipfile opens it."""
    opened = []
    with monkeypatch.context() as m:
        m.setattr(zipfile, "ZipFile", lambda *a, **k: opened.append(a))
        with pytest.raises(SkillInstallationException, match="^ZIP archive from ClawHub has too many entries$"):
            ClawHubSource._extract_zip(data, dest)
    assert opened == [] and not dest.exists()


def test_an_archive_announcing_its_true_count_is_extracted(tmp_path):
    for zip64 in (False, True):
        dest = tmp_path / str(zip64)
        ClawHubSource._extract_zip(forged(2, zip64=zip64), dest)
        assert sorted(p.name for p in dest.iterdir()) == ["SKILL.md", "a.txt"]
    with zipfile.ZipFile(io.BytesIO(forged(2, zip64=True))) as zf:
        assert len(zf.infolist()) == 2


def zip64_offsets(*, directory=None, entry=None):
    """A valid one-file archive with ZIP64 end records, whose ZIP64 end record
    gives `directory` as the directory's offset, and whose entry gives `entry`
    as its local header's offset (in a ZIP64 extra field)."""
    data = make_zip({"SKILL.md": SKILL_MD.format(name="z")})
    end = len(data) - 22
    size_cd, offset_cd = struct.unpack("<2L", data[end + 12 : end + 20])
    local, record = data[:offset_cd], bytearray(data[offset_cd : offset_cd + size_cd])
    if entry is not None:
        name_length, extra_length = struct.unpack("<2H", record[28:32])
        assert extra_length == 0 and len(record) == 46 + name_length
        record[30:32] = struct.pack("<H", 12)
        record[42:46] = struct.pack("<L", 0xFFFFFFFF)
        record += struct.pack("<2HQ", 1, 8, entry)
    at = len(local) if directory is None else directory
    tail = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, 1, 1, len(record), at)
    tail += struct.pack("<4sLQL", b"PK\x06\x07", 0, len(local) + len(record), 1)
    eocd = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return local + bytes(record) + tail + eocd


@pytest.mark.parametrize("offsets", [{"directory": 2**64 - 1}, {"directory": 2**63 + 2**62}, {"entry": 2**63},
                                     {"entry": 2**64 - 1}])
def test_an_offset_past_2_63_is_a_damaged_archive(tmp_path, offsets):
    data = zip64_offsets(**offsets)
    with pytest.raises(SkillInstallationException, match="^Invalid ZIP archive from ClawHub$") as info:
        ClawHubSource._extract_zip(data, tmp_path / "d")
    assert type(info.value.__cause__) is OverflowError
    # The same archive with its true offsets is extracted.
    ClawHubSource._extract_zip(zip64_offsets(**{k: None if k == "directory" else 0 for k in offsets}),
                               tmp_path / "e")
    assert (tmp_path / "e" / "SKILL.md").read_text() == SKILL_MD.format(name="z")


# ------------------------------------------------------------------ central directories larger than announced


def with_records(count, *, announced=1, zip64=False, offset=None, comment=b"", prefix=b""):
    """An archive of one directory entry whose central directory repeats that
    entry's record `count` times, while its end records announce `announced`
    entries (and, when given, a central directory `offset` of their own)."""
    data = make_zip({"d/": ""})
    end = len(data) - 22
    size_cd, offset_cd = struct.unpack("<2L", data[end + 12 : end + 20])
    local, record = data[:offset_cd], data[offset_cd : offset_cd + size_cd]
    central = record * count
    at = len(local) if offset is None else offset
    tail = b""
    if zip64:
        tail = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, announced, announced, len(central), at)
        tail += struct.pack("<4sLQL", b"PK\x06\x07", 0, len(prefix) + len(local) + len(central), 1)
        fields = (0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
    else:
        fields = (announced, announced, len(central), at)
    eocd = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, *fields, len(comment)) + comment
    return prefix + local + central + tail + eocd


def records_zipfile_builds(data, monkeypatch):
    """How many entries zipfile reads from the central directory of `data`."""
    built = []

    class Counting(zipfile.ZipInfo):
        def __init__(self, *args, **kwargs):
            built.append(None)
            super().__init__(*args, **kwargs)

    with monkeypatch.context() as m:
        m.setattr(zipfile, "ZipInfo", Counting)
        try:
            zipfile.ZipFile(io.BytesIO(data)).close()
        except Exception:
            pass
    return len(built)


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"zip64": True},
        {"offset": 0xFFFFFFF0},  # the reader takes the directory to end where the end records begin
        {"zip64": True, "offset": 2**63},
        {"comment": b"a comment with PK\x01\x02 inside"},
        {"prefix": b"#!/bin/sh\nexit 0\n"},
        {"announced": 0},
    ],
)
def test_a_central_directory_holding_more_records_than_announced_is_refused(tmp_path, monkeypatch, options):
    limit = ClawHubSource.MAX_ARCHIVE_ENTRIES
    data = with_records(limit + 1, **options)
    assert records_zipfile_builds(data, monkeypatch) == limit + 1  # what the reader would parse
    refused_before_parsing(data, tmp_path / "d", monkeypatch)
    # At the limit the same archive is read and extracted.
    ClawHubSource._extract_zip(with_records(limit, **options), tmp_path / "e")
    assert [p.name for p in (tmp_path / "e").iterdir()] == ["d"]


def test_a_huge_central_directory_is_refused_without_parsing(tmp_path, monkeypatch):
    # A 55 MB archive (under the download cap) of 1.2 million records that announces one.
    data = with_records(1_200_000)
    assert 50 << 20 < len(data) < ClawHubSource.MAX_DOWNLOAD_BYTES
    refused_before_parsing(data, tmp_path / "d", monkeypatch)


def test_the_record_count_bounds_what_zipfile_reads(tmp_path, monkeypatch):
    # Generated archives, damaged ones included: whenever zipfile would read
    # more entries than the limit, the extraction refuses before it.
    rng = random.Random(20)

    class Small(ClawHubSource):
        MAX_ARCHIVE_ENTRIES = 4

    for case in range(300):
        options = {
            "announced": rng.choice([0, 1, 3]),
            "zip64": rng.random() < 0.4,
            "offset": rng.choice([None, 0, 2**31 + 5]),
            "comment": rng.choice([b"", b"x" * rng.randint(1, 40), b"PK\x05\x06" + b"\0" * 18]),
            "prefix": rng.choice([b"", b"PK\x01\x02" * 12]),
        }
        data = bytearray(with_records(rng.randint(0, 8), **options))
        for _ in range(rng.choice([0, 0, 1, 3])):  # damage
            data[rng.randrange(len(data))] = rng.randrange(256)
        data = bytes(data)
        built = records_zipfile_builds(data, monkeypatch)
        try:
            Small._extract_zip(data, tmp_path / str(case))
            refused = False
        except SkillInstallationException as exc:
            refused = "too many entries" in str(exc)
        except Exception:
            refused = False
        if built > Small.MAX_ARCHIVE_ENTRIES:
            assert refused, (case, options, built)


# ------------------------------------------------------------------ bodies cut short


def lie(mode, data, content_type):
    """An answer whose body ends before what its head announced."""
    head = f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\n"
    if mode == "announces more":  # the whole body, a longer Content-Length
        return f"{head}Content-Length: {len(data) + 4096}\r\n\r\n".encode() + data
    if mode == "cut in half":
        return f"{head}Content-Length: {len(data)}\r\n\r\n".encode() + data[: len(data) // 2]
    # chunked, without the last chunk
    return f"{head}Transfer-Encoding: chunked\r\n\r\n{len(data):x}\r\n".encode() + data + b"\r\n"


def lying(server, mode, on):
    """A route that answers as the service would, except that its `on`-th
    request is answered raw on the socket with a lie about the length."""
    calls = []

    def answer(handler):
        calls.append(None)
        real = server.answer(handler.path)
        if len(calls) != on:
            return real
        handler.wfile.write(lie(mode, *real.payload()))
        return None  # the connection is closed

    return answer


GITHUB_SHORT = [
    ("/repos/acme/kit/contents/skills/kit?ref=main", 1, "Failed to validate skill from GitHub"),  # preflight
    ("/repos/acme/kit/contents/skills/kit?ref=main", 2, "Failed to download skill from GitHub"),  # listing
    ("/repos/acme/kit/contents/skills/kit/bin?ref=main", 1, "Failed to download skill from GitHub"),  # nested listing
    ("/raw/acme/kit/main/skills/kit/bin/run.sh", 1, "Failed to download skill from GitHub"),  # file
]
CLAWHUB_SHORT = [
    ("/api/v1/skills/s", "Failed to check skill on ClawHub: s"),  # lookup
    ("/api/v1/skills/s/scan", None),  # scan: the transport's error itself, whatever ignore_scan is
    ("/api/v1/download?slug=s", "Failed to download skill from ClawHub"),  # archive
]
MODES = ["announces more", "cut in half", "chunked without its last chunk"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("route, on, message", GITHUB_SHORT)
def test_a_github_body_cut_short_is_a_transport_failure(gh_class, github, tmp_path, mode, route, on, message):
    github.add("acme", "kit", "main", {
        "skills/kit/SKILL.md": SKILL_MD.format(name="kit"),
        "skills/kit/bin/run.sh": "#!/bin/sh\necho run\n" * 200,
    })
    github.routes[route] = lying(github, mode, on)
    target = tmp_path / "t"
    with pytest.raises(SkillInstallationException) as info:
        run(gh_class().fetch("acme/kit@main/skills/kit", [str(target)]))
    assert str(info.value) == message
    assert type(info.value.__cause__) is http.client.IncompleteRead
    assert not target.exists()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("route, message", CLAWHUB_SHORT)
@pytest.mark.parametrize("ignore_scan", [False, True])
def test_a_clawhub_body_cut_short_is_a_transport_failure(ch_class, clawhub, tmp_path, mode, route, message,
                                                          ignore_scan):
    clawhub.add("s", files={"SKILL.md": SKILL_MD.format(name="s"), "run.sh": "echo run\n" * 500})
    clawhub.routes[route] = lying(clawhub, mode, 1)
    target = tmp_path / "t"
    with pytest.raises(Exception) as info:
        run(ch_class().fetch("s", [str(target)], ignore_scan=ignore_scan))
    if message is None:
        assert type(info.value) is http.client.IncompleteRead
    else:
        assert type(info.value) is SkillInstallationException and str(info.value) == message
        assert type(info.value.__cause__) is http.client.IncompleteRead
    assert not target.exists()


# Chunk-size lines that are no non-negative hexadecimal number below 2^63,
# each followed by an endless body: the transport's IncompleteRead, read no
# further than the size line.
BAD_CHUNK_SIZES = ["-1", "-0", "+5", " 5", "5_0", "0x5", "8000000000000000", "1" + "0" * 16]


def bad_chunk_size(server, size, on, limit=40 << 20):
    """A route that answers as the service would, except that its `on`-th
    request gets a chunked answer whose first size line is `size`, followed by
    `limit` bytes (noted in server.streamed as they go)."""
    calls = []
    server.streamed = 0

    def answer(handler):
        calls.append(None)
        if len(calls) != on:
            return server.answer(handler.path)
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size.encode() + b"\r\n")
        try:
            while server.streamed < limit:
                handler.wfile.write(b"x" * 65536)
                server.streamed += 65536
        except OSError:
            pass
        return None

    return answer


@pytest.mark.parametrize("size", BAD_CHUNK_SIZES)
@pytest.mark.parametrize("route, on, message", GITHUB_SHORT)
def test_a_github_chunk_size_that_is_no_size_is_a_transport_failure(gh_class, github, tmp_path, size, route, on,
                                                                    message):
    github.add("acme", "kit", "main", {
        "skills/kit/SKILL.md": SKILL_MD.format(name="kit"),
        "skills/kit/bin/run.sh": "#!/bin/sh\necho run\n",
    })
    github.routes[route] = bad_chunk_size(github, size, on)
    target = tmp_path / "t"
    with pytest.raises(SkillInstallationException) as info:
        run(gh_class().fetch("acme/kit@main/skills/kit", [str(target)]))
    assert str(info.value) == message
    assert type(info.value.__cause__) is http.client.IncompleteRead
    assert github.streamed < 8 << 20 and not target.exists()


@pytest.mark.parametrize("size", BAD_CHUNK_SIZES)
@pytest.mark.parametrize("route, message", CLAWHUB_SHORT)
def test_a_clawhub_chunk_size_that_is_no_size_is_a_transport_failure(ch_class, clawhub, tmp_path, size, route,
                                                                      message):
    clawhub.add("s")
    clawhub.routes[route] = bad_chunk_size(clawhub, size, 1)
    target = tmp_path / "t"
    with pytest.raises(Exception) as info:
        run(ch_class().fetch("s", [str(target)], ignore_scan=True))
    if message is None:
        assert type(info.value) is http.client.IncompleteRead
    else:
        assert type(info.value) is SkillInstallationException and str(info.value) == message
        assert type(info.value.__cause__) is http.client.IncompleteRead
    assert clawhub.streamed < 8 << 20 and not target.exists()


def test_chunk_sizes_the_protocol_allows_are_read(gh_class, github, tmp_path):
    # Leading zeros, either letter case, blanks before the line end, chunk
    # extensions and the largest size below 2^63 all read as sizes.
    data = b"0123456789abcdef" * 4

    def chunked(handler):
        handler.wfile.write(
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            + b"0000a\r\n" + data[:10] + b"\r\n"
            + b"1E \t\r\n" + data[10:40] + b"\r\n"
            + b"4;name=value\r\n" + data[40:44] + b"\r\n"
            + b"7fffffffffffffff\r\n" + data[44:] + b"\r\n"
        )

    def last(handler):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + data[:20]
                            + b"\r\n0 ; done\r\n\r\n")

    github.routes["/big"] = chunked
    github.routes["/last"] = last
    # The largest size is read as one: the body ends before it, the
    # transport's IncompleteRead with all that arrived (the rest of the data
    # and the line end after it, read as that chunk's bytes).
    with pytest.raises(http.client.IncompleteRead) as info:
        gh_class._http_get(github.url + "/big", token=None, accept="application/octet-stream")
    assert info.value.partial == data + b"\r\n"
    assert gh_class._http_get(github.url + "/last", token=None, accept="application/octet-stream") == data[:20]


def test_a_body_of_its_announced_length_is_complete(gh_class, github, tmp_path):
    # The same raw answers without the lie install as before.
    data = b"#!/bin/sh\necho run\n"

    def honest(handler):
        handler.wfile.write(f"HTTP/1.1 200 OK\r\nContent-Length: {len(data)}\r\n\r\n".encode() + data)

    def chunked(handler):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n#!/\r\n"
                            + f"{len(data) - 3:x}\r\n".encode() + data[3:] + b"\r\n0\r\n\r\n")

    for name, route in (("a", honest), ("b", chunked)):
        github.routes[f"/{name}"] = route
        gh_class._download_file(f"{github.url}/{name}", tmp_path / name, token=None)
        assert (tmp_path / name).read_bytes() == data


# ------------------------------------------------------------------ one opener


def test_one_opener_serves_every_request_and_thread(gh_class, github, ch_class, clawhub, tmp_path, monkeypatch):
    built = []
    real = urllib.request.build_opener

    def counting(*handlers):
        built.append(handlers)
        return real(*handlers)

    # Looked up when a request is made: a stand-in put in place now is used.
    monkeypatch.setattr(urllib.request, "build_opener", counting)
    github.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit"), "a/b.txt": "b"})
    for i in range(4):
        clawhub.add(f"s{i}")
    run(gh_class().fetch("acme/kit@main", [str(tmp_path / "one")]))
    requests = [SkillFactory.from_clawhub(f"s{i}", [str(tmp_path / "batch")]) for i in range(4)]
    requests += [SkillFactory.create_skill(gh_class, "acme/kit@main", [str(tmp_path / f"batch{i}")]) for i in range(4)]
    result = run(SkillFactory.create_multiple(*requests))
    assert len(result.succeeded) == 8
    assert len(built) == 1 and len(github.seen) > 8 and len(clawhub.seen) == 12
    # The redirect rule, the proxy settings and the bounded responses are the
    # opener's own handlers.
    assert [type(h).__name__ for h in built[0]] == ["_HTTPRedirectHandler", "ProxyHandler", "_HTTPHandler",
                                                    "_HTTPSHandler"]


@pytest.fixture
def proxy():
    """A stand-in HTTP proxy on 127.0.0.1: answers every request itself with
    the absolute URL it was asked for."""
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Proxy(BaseHTTPRequestHandler):
        def do_GET(self):
            body = f"proxied {self.path}".encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.parametrize("source", ["github", "clawhub"])
def test_the_shared_opener_follows_the_proxy_settings_of_each_request(gh_class, github, proxy, monkeypatch, source):
    # The proxy handler takes the environment's proxies when the opener is
    # built: a proxy set (or removed) after a first request is still used
    # (or left) by the next one, as with a new opener per request.
    for var in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(var, raising=False)
    github.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit")})
    url = f"{github.url}/raw/acme/kit/main/SKILL.md"

    def get():
        if source == "github":
            return gh_class._http_get(url, token=None, accept="application/octet-stream")
        return ClawHubSource._http_get(url, accept="application/octet-stream")

    direct = get()
    assert direct.startswith(b"---")
    monkeypatch.setenv("http_proxy", proxy)
    assert get() == f"proxied {url}".encode()
    monkeypatch.delenv("http_proxy")
    assert get() == direct


# ------------------------------------------------------------------ peak memory of a request

# Runs one request of a source in a fresh interpreter and reports how far its
# peak memory (the kernel's high-water mark of its resident set, set back
# after a first, ordinary request of the same kind) grew.
PEAK_CHILD = r"""
import json, sys
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource

kind, base, path, dest = sys.argv[1:5]
GitHubSource.API_BASE = base
for setting in sys.argv[5:]:  # NAME=VALUE: a class setting of the source
    name, value = setting.split("=")
    setattr(GitHubSource, name, int(value))


def request(url):
    if kind == "github-json":
        return GitHubSource._github_json_request(url, token="t0ken")
    if kind == "github-file":
        return GitHubSource._download_file(url, dest, token="t0ken")
    if kind == "github-walk":
        return GitHubSource._download_from_contents_api(url, dest, None, token="t0ken")
    if kind == "clawhub-json":
        return ClawHubSource(base)._clawhub_json_request(url)
    return ClawHubSource._http_get(url, accept="application/zip")


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(field + ":"))


request(base + "/ok")
with open("/proc/self/clear_refs", "w") as f:  # the peak starts again from here
    f.write("5")
before = status("VmRSS")
try:
    request(base + path)
    result = ["ok"]
except Exception as exc:
    result = [type(exc).__name__, str(exc), type(exc.__cause__).__name__]
print(json.dumps({"grew": status("VmHWM") - before, "result": result}))
"""


def peak_growth(kind, server, path, tmp_path, **settings):
    """(bytes the child's peak memory grew by, [outcome]) of one request to `path`
    (with the GitHub source's class `settings` set)."""
    env = dict(os.environ)
    if env.get("TCT_SANITIZED"):  # freed memory goes back at once, as without the sanitizer
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    args = [f"{name}={value}" for name, value in settings.items()]
    proc = subprocess.run([sys.executable, "-c", PEAK_CHILD, kind, server.url, path, str(tmp_path / "f"), *args],
                          capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.splitlines()[-1])
    return report["grew"], report["result"]


def streaming(head, limit=160 << 20):
    """A raw answer: `head`, then a body of `limit` bytes (a JSON text that
    never ends), or less when the reader goes away."""

    def answer(handler):
        handler.server.streamed = 0
        try:
            handler.wfile.write(head.encode() + b'{"message": "')
            while handler.server.streamed < limit:
                handler.wfile.write(b"x" * 65536)
                handler.server.streamed += 65536
        except OSError:
            pass

    return answer


STATUS_BODIES = {
    "500 to the end": "HTTP/1.0 500 Internal Server Error\r\nContent-Type: application/json\r\n\r\n",
    "500 of its length": f"HTTP/1.1 500 Internal Server Error\r\nContent-Length: {160 << 20}\r\n\r\n",
    "500 chunked": f"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n{160 << 20:x}\r\n",
    "302 to the end": "HTTP/1.0 302 Found\r\nLocation: /ok\r\n\r\n",
}
STATUS_OUTCOMES = {
    "github-json": ["SkillInstallationException", "GitHub request failed", "HTTPError"],
    "github-file": ["SkillInstallationException", "GitHub file download failed", "HTTPError"],
    "clawhub-json": ["SkillInstallationException", "ClawHub request failed", "HTTPError"],
    "clawhub-download": ["HTTPError", "HTTP Error 500: Internal Server Error", "NoneType"],
}


# Every request kind with an error body to the end of the stream; the other
# framings on one kind, the redirect on the kinds of the other sources.
STATUS_CASES = [(kind, "500 to the end") for kind in STATUS_OUTCOMES] + [
    ("github-json", "500 of its length"),
    ("github-json", "500 chunked"),
    ("github-file", "302 to the end"),
    ("clawhub-json", "302 to the end"),
    ("clawhub-download", "302 to the end"),
]


@pytest.mark.parametrize("kind, answer", STATUS_CASES)
def test_an_endless_error_or_redirect_body_is_read_only_in_part(github, tmp_path, kind, answer):
    # The message comes from a bounded prefix of an error body (none here: the
    # prefix is no JSON), and a redirect is followed having read a bounded
    # part of its body: the request costs no memory of note.
    github.routes["/ok"] = Answer(200, [] if "json" in kind else b"fine")
    github.routes["/x"] = streaming(STATUS_BODIES[answer])
    grew, result = peak_growth(kind, github, "/x", tmp_path)
    assert result == (["ok"] if answer.startswith("302") else STATUS_OUTCOMES[kind])
    assert grew < 32 << 20
    assert github.httpd.streamed < 32 << 20


def one_byte_chunks(handler):
    """A chunked answer of 2 MiB in chunks of one byte each."""
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    block = b"1\r\nz\r\n" * 65536
    for _ in range(32):
        handler.wfile.write(block)
    handler.wfile.write(b"0\r\n\r\n")


@pytest.mark.parametrize("kind", ["github-file", "clawhub-download"])
def test_a_body_in_one_byte_chunks_costs_no_more_than_its_bytes(github, tmp_path, kind):
    # Read in the pieces that arrive, such a body comes a byte at a time: the
    # pieces are gathered in one buffer, not held as an object each.
    github.routes["/ok"] = Answer(200, b"fine")
    github.routes["/x"] = one_byte_chunks
    grew, result = peak_growth(kind, github, "/x", tmp_path)
    assert result == ["ok"]
    assert grew < 32 << 20
    if kind == "github-file":
        assert (tmp_path / "f").read_bytes() == b"z" * (2 << 20)


def test_the_message_of_an_error_body_comes_from_its_bounded_prefix(gh_class, github, ch_class, clawhub):
    # A message within the prefix is found as before; one beyond it is not.
    near = json.dumps({"padding": "p" * 60_000, "message": "rate limited"}).encode()
    far = json.dumps({"padding": "p" * 70_000, "message": "rate limited"}).encode()
    for server, request, failed in (
        (github, lambda url: gh_class._github_json_request(url, token=None), "GitHub request failed"),
        (clawhub, lambda url: ch_class()._clawhub_json_request(url), "ClawHub request failed"),
    ):
        server.routes["/near"] = Answer(429, near)
        server.routes["/far"] = Answer(429, far)
        with pytest.raises(SkillInstallationException, match="^rate limited$"):
            request(server.url + "/near")
        with pytest.raises(SkillInstallationException, match=f"^{failed}$"):
            request(server.url + "/far")


class OutOfMemory(io.RawIOBase):
    def read(self, *args):
        raise MemoryError


def failing_with_memory_error():
    return urllib.error.HTTPError("http://127.0.0.1:9/x", 500, "Internal Server Error", {}, OutOfMemory())


def failing_with_memory(url, **kwargs):
    raise failing_with_memory_error()


def test_running_out_of_memory_is_never_a_request_failure(gh_class, ch_class, monkeypatch):
    from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

    with pytest.raises(MemoryError):
        SkillSource._extract_http_error_message(failing_with_memory_error())
    monkeypatch.setattr(gh_class, "_http_get", staticmethod(failing_with_memory))
    monkeypatch.setattr(ch_class, "_http_get", classmethod(lambda cls, url, **kw: failing_with_memory(url)))
    for request in (lambda: gh_class._github_json_request("http://127.0.0.1:9/x", token=None),
                    lambda: gh_class._download_file("http://127.0.0.1:9/x", "unused", token=None),
                    lambda: ch_class()._clawhub_json_request("http://127.0.0.1:9/x")):
        with pytest.raises(MemoryError) as info:
            request()
        assert type(info.value.__context__) is urllib.error.HTTPError


@pytest.mark.parametrize("source", ["github", "clawhub"])
def test_the_opener_uses_the_proxy_settings_it_is_cached_under(gh_class, github, proxy, monkeypatch, source):
    # The environment changes between the reading the opener is cached under
    # and any later one (another thread setting http_proxy): the proxy handler
    # is given the cached reading, so the opener sends nothing to the proxy.
    readings = []

    def changing():
        readings.append(None)
        return {} if len(readings) == 1 else {"http": proxy}

    real_build = urllib.request.build_opener
    monkeypatch.setattr(urllib.request, "build_opener", lambda *h: real_build(*h))  # built anew for this test
    monkeypatch.setattr(urllib.request, "getproxies", changing)
    github.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit")})
    url = f"{github.url}/raw/acme/kit/main/SKILL.md"
    if source == "github":
        body = gh_class._http_get(url, token=None, accept="application/octet-stream")
    else:
        body = ClawHubSource._http_get(url, accept="application/octet-stream")
    assert body.startswith(b"---") and len(github.seen) == 1
