import asyncio
import inspect
import stat
import threading
import urllib.error
import urllib.request
import zipfile
import zlib

import pytest

from conftest_remote import *  # noqa: F401,F403
from tarvo_connectors_tools.skills.exceptions.exception import (
    SkillInstallationException,
    SkillNotFoundException,
    SkillSecurityException,
)
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

UGC = ClawHubSource._UGC_WARNING
COMPAT = ClawHubSource._COMPATIBILITY_WARNING


def test_class_shape_and_constructor():
    assert issubclass(ClawHubSource, SkillSource)
    assert ClawHubSource.__doc__.startswith("Fetch skills from a ClawHub registry.")
    assert (ClawHubSource.HTTP_NOT_FOUND, ClawHubSource.HTTP_FORBIDDEN) == (404, 403)
    assert (ClawHubSource.HTTP_LOCKED, ClawHubSource.HTTP_GONE) == (423, 410)
    assert (ClawHubSource._UNIX_SYMLINK_TYPE, ClawHubSource._UNIX_TYPE_MASK) == (0o120000, 0o170000)
    assert ClawHubSource.DOWNLOAD_TIMEOUT_SECONDS == 60
    assert UGC.startswith("ClawHub is a community registry.") and "OpenClaw-compatible runtime." in COMPAT
    assert ClawHubSource.MAX_DOWNLOAD_BYTES == 64 << 20
    assert (ClawHubSource.MAX_ARCHIVE_ENTRIES, ClawHubSource.MAX_UNCOMPRESSED_BYTES) == (10_000, 512 << 20)
    default = ClawHubSource.DEFAULT_API_BASE
    assert ClawHubSource()._api_base == default and ClawHubSource("")._api_base == default
    assert ClawHubSource(api_base="http://h:1///")._api_base == "http://h:1"
    assert ClawHubSource("///")._api_base == ""
    assert inspect.iscoroutinefunction(ClawHubSource._internal_fetch)
    assert str(inspect.signature(ClawHubSource._http_get)) == "(url, *, accept)"


@pytest.mark.parametrize(
    "source, slug",
    [
        ("pdf-tools", "pdf-tools"),
        ("  PDF-Tools \n", "pdf-tools"),
        ("owner/PDF", "pdf"),
        ("a/b/c/", "c"),
        ("https://any.host/skills/Owner/Name/?x=1#f", "name"),
        ("HTTPS://h/x?Y=1", "x?y=1"),
        ("with space", "with space"),
        ("ÄBC", "äbc"),
        ("", None),
        ("   ", None),
        ("/", None),
        ("https://h/", None),
        (".", None),
        ("..", None),
        ("owner/..", None),
        ("https://h/a/..", None),
        ("https://[bad/x", None),
        ("a\x00b", None),
    ],
)
def test_slugs(source, slug):
    assert ClawHubSource._parse_source(source) == slug


def test_install_from_the_registry(ch_class, clawhub, tmp_path, caplog):
    clawhub.add("pdf-tools")
    caplog.set_level(logging.INFO)
    src = ch_class()
    run(src.preflight_validate("Owner/PDF-Tools"))
    warnings = [r.getMessage() for r in records(caplog, logging.WARNING)]
    assert warnings == [UGC, COMPAT]
    folder = run(src._internal_fetch(" pdf-tools", str(tmp_path)))
    assert folder == tmp_path / "pdf-tools"
    assert (folder / "SKILL.md").read_text().startswith("---")
    assert (folder / "notes" / "readme.txt").read_text() == "hi"
    assert clawhub.paths() == [
        "/api/v1/skills/pdf-tools",
        "/api/v1/skills/pdf-tools/scan",
        "/api/v1/download?slug=pdf-tools",
    ]
    accepts = [s.headers["Accept"] for s in clawhub.seen]
    assert accepts == ["application/json", "application/json", "application/zip"]
    assert all(s.headers["User-Agent"] == "tarvo-connectors-tools" for s in clawhub.seen)
    assert all("Authorization" not in s.headers for s in clawhub.seen)


def test_slug_is_percent_encoded(ch_class, clawhub):
    with pytest.raises(SkillNotFoundException):
        run(ch_class().preflight_validate("a b?c%d"))
    assert clawhub.paths() == ["/api/v1/skills/a%20b%3Fc%25d"]


def test_invalid_source_fails_before_notices_and_requests(ch_class, clawhub, caplog, tmp_path):
    caplog.set_level(logging.INFO)
    for call in (lambda: ch_class().preflight_validate(" / "), lambda: ch_class()._internal_fetch(" / ", str(tmp_path))):
        with pytest.raises(SkillNotFoundException) as info:
            run(call())
        assert str(info.value) == "Invalid ClawHub source:  / " and info.value.__cause__ is None
    assert caplog.records == [] and clawhub.seen == []


@pytest.mark.parametrize(
    "answer, kind, message",
    [
        (Answer(404, {"message": "gone away"}), SkillNotFoundException, "ClawHub resource not found"),
        (Answer(410, {"message": " removed by author "}), SkillNotFoundException, "removed by author"),
        (Answer(410, b""), SkillNotFoundException, "Skill has been removed"),
        (Answer(403, {"message": "  "}), SkillSecurityException, "Skill blocked by ClawHub moderation"),
        (Answer(423, {"message": 5}), SkillSecurityException, "Skill is pending security scan"),
        (Answer(429, {"message": "slow down"}), SkillInstallationException, "slow down"),
        (Answer(500, b""), SkillInstallationException, "ClawHub request failed"),
    ],
)
def test_lookup_status_mapping(ch_class, clawhub, answer, kind, message):
    clawhub.add("s", lookup=answer)
    with pytest.raises(kind) as info:
        run(ch_class().preflight_validate("s"))
    assert type(info.value) is kind and str(info.value) == message
    assert isinstance(info.value.__cause__, urllib.error.HTTPError)
    assert info.value.__cause__.code == answer.status


@pytest.mark.parametrize("body", [None, {}, {"skill": None}, {"skill": False}, {"skill": 0}, {"skill": ""}, {"skill": {}}])
def test_lookup_without_a_skill(ch_class, clawhub, body):
    clawhub.add("s", lookup=Answer(200, body))
    with pytest.raises(SkillNotFoundException, match="^Skill not found on ClawHub: s$") as info:
        run(ch_class().preflight_validate("s"))
    assert info.value.__cause__ is None
    assert clawhub.paths() == ["/api/v1/skills/s"]


def test_lookup_transport_failures(ch_class, clawhub):
    clawhub.add("s", lookup=Answer(200, "not json"))
    with pytest.raises(SkillInstallationException, match="^Failed to check skill on ClawHub: s$") as info:
        run(ch_class().preflight_validate("s"))
    assert isinstance(info.value.__cause__, ValueError)
    with pytest.raises(SkillInstallationException) as info:
        run(ClawHubSource("http://127.0.0.1:9").preflight_validate("s"))
    assert isinstance(info.value.__cause__, urllib.error.URLError)
    clawhub.add("t", lookup=Answer(200, [1]))
    with pytest.raises(AttributeError):
        run(ch_class().preflight_validate("t"))


@pytest.mark.parametrize(
    "record, issues",
    [
        ({"moderation": None, "security": None}, []),
        ({}, []),
        (
            {"moderation": {"isMalwareBlocked": True, "isHiddenByMod": 1}, "security": {"status": "malicious"}},
            ["flagged as malware", "hidden by moderator", "security status: malicious"],
        ),
        (
            {"moderation": {"isPendingScan": True, "isRemoved": "yes", "isSuspicious": [1]}, "security": {"status": "pending"}},
            ["removed by moderator", "flagged as suspicious", "pending security scan", "security scan pending"],
        ),
        ({"security": {"status": "suspicious", "hasWarnings": True}}, ["security status: suspicious"]),
        ({"security": {"status": "pending", "hasWarnings": True}}, ["security scan pending"]),
        ({"security": {"hasWarnings": True}}, ["has security warnings"]),
        ({"security": {"status": "MALICIOUS"}}, []),
        ({"security": {"status": "clean", "hasWarnings": True}}, []),
    ],
)
def test_scan_issues(record, issues, caplog):
    caplog.set_level(logging.INFO)
    assert ClawHubSource._extract_scan_issues(record) == issues
    infos = [r.getMessage() for r in records(caplog, logging.INFO)]
    clean_notes = record.get("security", {}) == {"status": "clean", "hasWarnings": True}
    assert infos == (["Skill scan clean with informational notes (hasWarnings=true)"] if clean_notes else [])


def test_scan_record_that_is_no_object():
    with pytest.raises(AttributeError):
        ClawHubSource._extract_scan_issues(None)
    with pytest.raises(AttributeError):
        ClawHubSource._extract_scan_issues({"moderation": [1]})


FLAGGED = Answer(200, {"moderation": {"isSuspicious": True}, "security": {"status": "malicious"}})


def test_flagged_skill_is_refused_unless_ignored(ch_class, clawhub, caplog, tmp_path):
    clawhub.add("bad", scan=FLAGGED)
    with pytest.raises(SkillSecurityException) as info:
        run(ch_class().preflight_validate("bad"))
    text = "Security concerns for ClawHub skill 'bad': flagged as suspicious, security status: malicious"
    assert str(info.value) == text and info.value.__cause__ is None
    caplog.clear()
    run(ch_class().preflight_validate("bad", ignore_scan=1))
    assert [r.getMessage() for r in records(caplog, logging.WARNING)] == [UGC, COMPAT, text]


@pytest.mark.parametrize("status, kind", [(403, SkillSecurityException), (404, SkillNotFoundException), (500, SkillInstallationException)])
def test_scan_request_failures(ch_class, clawhub, caplog, status, kind):
    clawhub.add("s", scan=Answer(status, {"message": "no"}))
    with pytest.raises(kind):
        run(ch_class().preflight_validate("s"))
    caplog.clear()
    run(ch_class().preflight_validate("s", ignore_scan=True))
    last = records(caplog, logging.WARNING)[-1]
    assert last.msg == "Failed to retrieve security scan for skill: %s" and last.args == ("s",)


def test_scan_transport_failure_propagates_even_when_ignored(ch_class, clawhub):
    clawhub.add("s", scan=Answer(200, "{broken"))
    with pytest.raises(ValueError):
        run(ch_class().preflight_validate("s", ignore_scan=True))


def test_scan_runs_in_a_worker_thread_with_its_logging(ch_class, clawhub, caplog):
    clawhub.add("s", scan=FLAGGED)
    run(ch_class().preflight_validate("s", ignore_scan=True))
    concern = [r for r in caplog.records if r.getMessage().startswith("Security concerns")]
    assert concern and concern[0].threadName != threading.main_thread().name


@pytest.mark.parametrize(
    "step, message",
    [("preflight", "Failed to check skill on ClawHub: s"), ("download", "Failed to download skill from ClawHub")],
)
def test_a_failed_hand_off_to_the_worker_pool_is_wrapped(ch_class, clawhub, tmp_path, step, message):
    import concurrent.futures

    clawhub.add("s")

    async def main():
        pool = concurrent.futures.ThreadPoolExecutor(1)
        pool.shutdown()
        asyncio.get_running_loop().set_default_executor(pool)
        src = ch_class()
        if step == "preflight":
            await src.preflight_validate("s")
        else:
            await src._internal_fetch("s", str(tmp_path))

    with pytest.raises(SkillInstallationException, match=f"^{message}$") as info:
        asyncio.run(main())
    assert isinstance(info.value.__cause__, RuntimeError)


@pytest.mark.parametrize("answer", [Answer(404, {"message": "x"}), Answer(500, b""), Answer(200, b"")])
def test_download_failures(ch_class, clawhub, tmp_path, answer):
    clawhub.add("s", archive=answer)
    with pytest.raises(SkillInstallationException) as info:
        run(ch_class()._internal_fetch("s", str(tmp_path)))
    if answer.status == 200:
        assert str(info.value) == "Invalid ZIP archive from ClawHub"
        assert isinstance(info.value.__cause__, zipfile.BadZipFile)
        assert not (tmp_path / "s").exists()
    else:
        assert str(info.value) == "Failed to download skill from ClawHub"
        assert info.value.__cause__.code == answer.status


def test_download_size_cap(ch_class, clawhub, tmp_path, monkeypatch):
    clawhub.add("s", archive=Answer(200, b"x" * 300_000))
    monkeypatch.setattr(ch_class, "MAX_DOWNLOAD_BYTES", 200_000)
    with pytest.raises(SkillInstallationException) as info:
        run(ch_class()._internal_fetch("s", str(tmp_path)))
    assert "size limit" in str(info.value)


def test_requests_carry_the_time_out(ch_class, clawhub, monkeypatch, tmp_path):
    clawhub.add("s")
    seen = []
    real = urllib.request.OpenerDirector.open

    def spy(opener, req, *a, **kw):
        seen.append(kw.get("timeout"))
        return real(opener, req, *a, **kw)

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", spy)
    monkeypatch.setattr(ch_class, "DOWNLOAD_TIMEOUT_SECONDS", 7)
    run(ch_class().preflight_validate("s"))
    run(ch_class()._internal_fetch("s", str(tmp_path)))
    assert seen == [7, 7, 7]


# ------------------------------------------------------------------ archives


def info(name, mode=None):
    zi = zipfile.ZipInfo(name)
    if mode is not None:
        zi.external_attr = mode << 16
    return zi


@pytest.mark.parametrize(
    "entries, message",
    [
        ([("/etc/x", "a")], "Unsafe path in ZIP archive: /etc/x"),
        ([("a/../../x", "a")], "Unsafe path in ZIP archive: a/../../x"),
        ([("..", "a")], "Unsafe path in ZIP archive: .."),
        ([(info("link", stat.S_IFLNK | 0o777), "/etc/passwd")], "Symlink in ZIP archive not allowed: link"),
        ([("ok.txt", "a"), (info("d/l", stat.S_IFLNK), "x")], "Symlink in ZIP archive not allowed: d/l"),
    ],
)
def test_archive_refusals(tmp_path, entries, message):
    dest = tmp_path / "s"
    with pytest.raises(SkillInstallationException) as err:
        ClawHubSource._extract_zip(make_zip(entries), dest)
    assert str(err.value) == message and err.value.__cause__ is None
    assert all(p.resolve().is_relative_to(tmp_path) for p in tmp_path.rglob("*"))


def test_archive_entry_through_an_existing_link_escapes(tmp_path):
    dest = tmp_path / "s"
    dest.mkdir()
    (dest / "out").symlink_to(tmp_path.parent)
    with pytest.raises(SkillInstallationException, match="^Path escapes destination: out/x$"):
        ClawHubSource._extract_zip(make_zip({"out/x": "a"}), dest)


def test_archive_layout(tmp_path):
    data = make_zip([
        ("..hidden/..x", "dots"),
        (info("empty/"), ""),
        (info("plain", 0), "zero mode"),
        (info("exec.sh", stat.S_IFREG | 0o755), "#!"),
        ("deep/er/file.txt", "deep"),
        ("./dot/./f", "f"),
    ])
    dest = tmp_path / "s"
    ClawHubSource._extract_zip(data, dest)
    assert (dest / "..hidden" / "..x").read_text() == "dots"
    assert (dest / "empty").is_dir() and list((dest / "empty").iterdir()) == []
    assert (dest / "plain").read_text() == "zero mode"
    assert (dest / "deep" / "er" / "file.txt").read_text() == "deep"
    assert (dest / "dot" / "f").read_text() == "f"
    ClawHubSource._extract_zip(make_zip({"plain": "again"}), dest)
    assert (dest / "plain").read_text() == "again"


def test_stored_and_deflated_and_damaged(tmp_path):
    ClawHubSource._extract_zip(make_zip({"a": "x" * 1000}, compression=zipfile.ZIP_STORED), tmp_path / "a")
    assert (tmp_path / "a" / "a").read_text() == "x" * 1000
    good = bytearray(make_zip({"a": "payload " * 100}, compression=zipfile.ZIP_STORED))
    at = good.find(b"payload")
    good[at] ^= 0xFF
    with pytest.raises(SkillInstallationException, match="^Invalid ZIP archive from ClawHub$") as err:
        ClawHubSource._extract_zip(bytes(good), tmp_path / "b")
    assert isinstance(err.value.__cause__, zipfile.BadZipFile)
    with pytest.raises(SkillInstallationException, match="^Invalid ZIP archive from ClawHub$"):
        ClawHubSource._extract_zip(b"PK\x03\x04 not really", tmp_path / "c")
    assert not (tmp_path / "c").exists()


def test_undecompressable_data_passes_unchanged(tmp_path):
    data = bytearray(make_zip({"a": "abc" * 500}))
    start = data.find(b"a", 30) + 1  # after the local header's name
    data[start:start + 20] = b"\xff" * 20
    with pytest.raises((zlib.error, zipfile.BadZipFile)):
        try:
            ClawHubSource._extract_zip(bytes(data), tmp_path / "d")
        except SkillInstallationException as exc:
            raise exc.__cause__


@pytest.mark.parametrize(
    "setting, value, entries",
    [
        ("MAX_ARCHIVE_ENTRIES", 3, {f"f{i}": "x" for i in range(4)}),
        ("MAX_UNCOMPRESSED_BYTES", 1000, {"a": "x" * 600, "b": "y" * 600}),
    ],
)
def test_extraction_caps(tmp_path, monkeypatch, setting, value, entries):
    monkeypatch.setattr(ClawHubSource, setting, value)
    with pytest.raises(SkillInstallationException):
        ClawHubSource._extract_zip(make_zip(entries), tmp_path / "s")


def test_uncompressed_cap_stops_while_streaming(tmp_path, monkeypatch):
    # A small archive that inflates far beyond the cap: extraction stops early.
    monkeypatch.setattr(ClawHubSource, "MAX_UNCOMPRESSED_BYTES", 10_000)
    big = make_zip({"bomb": b"\0" * 2_000_000})
    assert len(big) < 10_000
    with pytest.raises(SkillInstallationException):
        ClawHubSource._extract_zip(big, tmp_path / "s")
    written = sum(p.stat().st_size for p in tmp_path.rglob("*") if p.is_file())
    assert written <= 10_000 + (1 << 20)


def test_links_already_below_the_folder(tmp_path):
    dest = tmp_path / "s"
    (dest / "real").mkdir(parents=True)
    (dest / "inner").symlink_to(dest / "real")
    (dest / "loop").symlink_to(dest / "loop")
    ClawHubSource._extract_zip(make_zip({"inner/x": "through a link that stays inside"}), dest)
    assert (dest / "real" / "x").read_text() == "through a link that stays inside"
    with pytest.raises(OSError):
        ClawHubSource._extract_zip(make_zip({"loop/x": "a"}), dest)
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["inner", "loop", "real", "s", "x"]


def test_relative_destination(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ClawHubSource._extract_zip(make_zip({"a/b.txt": "rel"}), "rel/s")
    assert (tmp_path / "rel" / "s" / "a" / "b.txt").read_text() == "rel"


@pytest.mark.parametrize("body, value", [(None, None), ([1, 2], [1, 2]), (3, 3), (b'"text"', "text")])
def test_json_answers_come_back_unchanged(clawhub, body, value):
    clawhub.routes["/j"] = Answer(200, body)
    assert ClawHubSource(clawhub.url)._clawhub_json_request(clawhub.url + "/j") == value


@pytest.mark.parametrize("files", [{"wrap/SKILL.md": SKILL_MD.format(name="wrap")}, {}])
def test_archive_without_a_top_level_skill_fails_validation(clawhub, tmp_path, files):
    from tarvo_connectors_tools.skills.exceptions.exception import InvalidSkillException

    clawhub.add("wrapped", files=files)
    with pytest.raises(InvalidSkillException, match="^SKILL.md not found$"):
        run(ClawHubSource(clawhub.url).fetch("wrapped", [str(tmp_path / "out")]))
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "data",
    [
        # A central directory whose offset points before the archive (the reader seeks to a negative offset).
        b"PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00!\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00"
        b"\x00\x00SKILL.mdPK\x01\x02\x14\x03\x14\x00\x00\x00\x00\x00\x00\x00!\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        b"\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x01\x00\x00\x00\x00SKILL.mdPK\x05"
        b"\x06\x00\x00\x00\x00\x01\x00\x01\x006\x00\x00\x00&\x01\x00\x00\x00\x00",
        make_zip({"SKILL.md": "x" * 100})[:-30],
        b"",
    ],
)
def test_damaged_archives(tmp_path, data):
    with pytest.raises(SkillInstallationException, match="^Invalid ZIP archive from ClawHub$") as err:
        ClawHubSource._extract_zip(data, tmp_path / "s")
    assert err.value.__cause__ is not None
