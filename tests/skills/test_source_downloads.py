"""What the remote sources do around a download: cancellation, redirects, masked causes, size caps."""

import asyncio
import io
import socket
import struct
import threading
import time
import traceback
import urllib.error
import zipfile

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


def redirect_to(url):
    return Answer(302, b"", {"Location": url})


@pytest.mark.parametrize("kind", ["listing", "file"])
@pytest.mark.parametrize("scheme", ["ftp", "file", "data"])
def test_github_refuses_redirects_to_other_schemes(gh_class, github, listener, tmp_path, kind, scheme):
    port, state = listener
    target = {"ftp": f"ftp://127.0.0.1:{port}/x", "file": "file:///etc/hostname", "data": "data:,hello"}[scheme]
    github.routes["/r"] = redirect_to(target)
    with pytest.raises(SkillInstallationException):
        if kind == "listing":
            gh_class._github_json_request(github.url + "/r", token="t0ken")
        else:
            gh_class._download_file(github.url + "/r", tmp_path / "f", token="t0ken")
    assert state["connections"] == 0 and not (tmp_path / "f").exists()


def test_clawhub_refuses_a_redirect_to_ftp(ch_class, clawhub, listener, tmp_path):
    port, state = listener
    clawhub.add("s")
    clawhub.routes["/api/v1/download?slug=s"] = redirect_to(f"ftp://127.0.0.1:{port}/s.zip")
    with pytest.raises(SkillInstallationException):
        run(ch_class()._internal_fetch("s", str(tmp_path)))
    assert state["connections"] == 0


@pytest.mark.parametrize("base", ["ftp://127.0.0.1:{port}", "file:///tmp", "data:,x", "127.0.0.1:{port}"])
def test_clawhub_refuses_an_api_base_of_another_scheme(listener, tmp_path, base):
    port, state = listener
    source = ClawHubSource(base.format(port=port))
    for call in (lambda: source.preflight_validate("s", ignore_scan=True),
                 lambda: source._internal_fetch("s", str(tmp_path))):
        with pytest.raises(SkillInstallationException, match="^Refusing a ClawHub API base with scheme: "):
            run(call())
    assert state["connections"] == 0 and list(tmp_path.iterdir()) == []


def test_redirects_between_http_origins_still_work(gh_class, github, other_origin, tmp_path):
    other_origin.routes["/f"] = Answer(200, b"body")
    github.routes["/r"] = redirect_to(other_origin.url + "/f")
    gh_class._download_file(github.url + "/r", tmp_path / "f", token="t0ken")
    assert (tmp_path / "f").read_bytes() == b"body"
    assert "Authorization" not in other_origin.seen[0].headers


# ------------------------------------------------------------------ the token in the cause

TOKEN = "tok-s3cret-42"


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


def test_the_default_caps_are_class_settings():
    assert (GitHubSource.MAX_FILE_BYTES, GitHubSource.MAX_SKILL_BYTES) == (64 << 20, 512 << 20)
    assert GitHubSource.MAX_LISTING_BYTES > 0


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
    data = forged(entries, zip64=zip64)
    opened = []
    real = zipfile.ZipFile
    monkeypatch.setattr(zipfile, "ZipFile", lambda *a, **k: opened.append(a) or real(*a, **k))
    with pytest.raises(SkillInstallationException, match="too many entries"):
        ClawHubSource._extract_zip(data, tmp_path / "d")
    assert opened == [] and not (tmp_path / "d").exists()


def test_an_archive_announcing_its_true_count_is_extracted(tmp_path):
    for zip64 in (False, True):
        dest = tmp_path / str(zip64)
        ClawHubSource._extract_zip(forged(2, zip64=zip64), dest)
        assert sorted(p.name for p in dest.iterdir()) == ["SKILL.md", "a.txt"]
    with zipfile.ZipFile(io.BytesIO(forged(2, zip64=True))) as zf:
        assert len(zf.infolist()) == 2
