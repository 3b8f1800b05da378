"""Fuzzing of the GitHub and ClawHub skill sources.

Inputs: source texts and options, listing and lookup answers (any JSON) from
the fake services, and ZIP archives (names, links, sizes, damage). Property: a
result or a skill exception (or an error the sources document as passing
unchanged), never a crash or a hang, no request before the source text is
accepted, and no file written outside the temporary directory.
"""

import asyncio
import io
import json
import os
import stat
import sys
import tempfile
import warnings
import zipfile
import zlib
from pathlib import Path

import pytest
from hypothesis import given, strategies as st

sys.path.insert(0, str(Path(__file__).parents[1] / "skills"))
from fake_remotes import Answer, FakeClawHub, FakeGitHub, SKILL_MD, make_zip  # noqa: E402

from tarvo_connectors_tools.skills.exceptions.exception import SkillException  # noqa: E402
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource  # noqa: E402
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource  # noqa: E402


@pytest.fixture(scope="module")
def github():
    server = FakeGitHub().start()
    server.add("acme", "kit", "main", {"SKILL.md": SKILL_MD.format(name="kit"), "skills/pdf/SKILL.md": "x"})
    yield server
    server.stop()


@pytest.fixture(scope="module")
def clawhub():
    server = FakeClawHub().start()
    yield server
    server.stop()


class LocalGitHub(GitHubSource):
    pass


def run(coro):
    return asyncio.run(coro)


def files_below(root):
    return {os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs} | {
        os.path.join(d, x) for d, xs, _ in os.walk(root) for x in xs
    }


segment = st.one_of(
    st.sampled_from(["owner", "repo", "main", ".", "..", "", "skills", "a b", "x.git", "é", "@", "tree", "blob"]),
    st.text(alphabet="ab./@:%?#\\ \t\n~", max_size=6),
)
structured = st.builds(
    lambda prefix, parts, seps: prefix + "".join(p + s for p, s in zip(parts, seps)),
    st.sampled_from(["", "https://github.com/", "https://raw.githubusercontent.com/", "git@github.com:", "http://", " "]),
    st.lists(segment, min_size=1, max_size=7),
    st.lists(st.sampled_from(["/", "@", "//", ""]), min_size=7, max_size=7),
)
source_text = st.one_of(structured, st.text(max_size=40))
option = st.one_of(st.none(), st.just(""), segment, st.just("../x"), st.just("/"))
token = st.one_of(st.none(), st.just(""), st.text(max_size=12).map(lambda t: "tok:" + t), st.just("sekrit\n"))


def url_parser_error(text, exc):
    # The standard URL parser's own refusal of a malformed network location.
    return isinstance(exc, ValueError) and not isinstance(exc, SkillException) and text.strip().startswith("http")


@given(text=source_text, rev=option, directory=option, tok=token)
def test_github_source_texts_and_options(github, text, rev, directory, tok):
    LocalGitHub.API_BASE = github.url
    before = len(github.seen)
    opts = {"rev": rev, "directory": directory, "token": tok}
    with tempfile.TemporaryDirectory() as base:
        temp = os.path.join(base, "t")
        os.mkdir(temp)
        try:
            candidates = LocalGitHub()._resolve_source_candidates(text, temp, **opts)
        except Exception as exc:
            assert isinstance(exc, SkillException) or url_parser_error(text, exc), repr(exc)
            # A refused source is refused by the preflight too, before any request.
            with pytest.raises(type(exc)):
                run(LocalGitHub().preflight_validate(text, **opts))
            assert len(github.seen) == before
            return
        real_temp = os.path.realpath(temp)
        for _, _, dest, _ in candidates:
            assert os.path.realpath(dest).startswith(real_temp + os.sep)
        try:
            result = run(LocalGitHub()._internal_fetch(text, temp, **opts))
            assert os.path.realpath(result).startswith(real_temp + os.sep)
        except SkillException as exc:
            if isinstance(tok, str) and tok:
                assert tok not in str(exc) and (exc.__cause__ is None or tok not in str(exc.__cause__))
        assert files_below(base) == files_below(temp) | {temp}


json_value = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), st.text(max_size=10)),
    lambda children: st.one_of(st.lists(children, max_size=4), st.dictionaries(st.text(max_size=8), children, max_size=4)),
    max_leaves=12,
)


def entry_strategy(url):
    path = st.one_of(
        st.sampled_from(["SKILL.md", "a/b.txt", "../x", "/etc/x", "a/../../x", ".", "", "sub/", "a//b", "é ü.md"]),
        st.text(alphabet="ab./", max_size=8),
    )
    return st.one_of(
        json_value,
        st.fixed_dictionaries(
            {"type": st.sampled_from(["file", "dir", "symlink", None]), "path": path},
            optional={
                "download_url": st.sampled_from([f"{url}/raw/f", None, "", "file:///etc/hostname", f"{url}/nope"]),
                "url": st.sampled_from([f"{url}/l", f"{url}/m", "file:///etc", "ftp://x/y"]),
                "name": st.sampled_from(["SKILL.md", "x"]),
                "size": st.one_of(st.integers(-1, 3), st.none(), st.text(max_size=2)),
            },
        ),
    )


@given(data=st.data())
def test_github_listing_answers(github, data):
    LocalGitHub.API_BASE = github.url
    top = data.draw(st.one_of(json_value, st.lists(entry_strategy(github.url), max_size=6), entry_strategy(github.url)))
    sub = data.draw(st.lists(entry_strategy(github.url), max_size=4))
    github.routes["/repos/o/r/contents"] = Answer(200, top)
    github.routes["/l"] = Answer(200, sub)
    github.routes["/m"] = Answer(200, top)
    github.routes["/raw/f"] = Answer(200, b"body")
    with tempfile.TemporaryDirectory() as base:
        temp = os.path.join(base, "t")
        os.mkdir(temp)
        for hook in (lambda: LocalGitHub().preflight_validate("o/r"), lambda: LocalGitHub()._internal_fetch("o/r", temp)):
            try:
                run(hook())
            except SkillException:
                pass
        assert all(os.path.realpath(p).startswith(os.path.realpath(temp)) for p in files_below(base) - {temp})


@given(text=source_text, lookup=json_value, scan=json_value, ignore=st.booleans())
def test_clawhub_source_texts_and_answers(clawhub, text, lookup, scan, ignore):
    slug = ClawHubSource._parse_source(text)
    if slug is None:
        before = len(clawhub.seen)
        with pytest.raises(SkillException):
            run(ClawHubSource(clawhub.url).preflight_validate(text))
        assert len(clawhub.seen) == before
        return
    assert slug == slug.lower() and "/" not in slug and slug not in (".", "..")
    clawhub.skills[slug] = {"lookup": Answer(200, lookup), "scan": Answer(200, scan), "zip": Answer(200, b"")}
    try:
        run(ClawHubSource(clawhub.url).preflight_validate(text, ignore_scan=ignore))
    except SkillException:
        pass
    except AttributeError:
        # A lookup answer or scan record that counts as true but is no object
        # passes as the member access's own error, as documented.
        assert not isinstance(lookup, dict) or not isinstance(scan, dict) or any(
            v and not isinstance(v, dict) for v in (scan.get("moderation"), scan.get("security"))
        )


names = st.one_of(
    st.sampled_from(["SKILL.md", "a/b", "../x", "/abs", "a/../../b", ".", "./", "d/", "..x", "a//b", "a\\..\\b", "é"]),
    st.text(alphabet="ab./\\", min_size=1, max_size=8),
)


@st.composite
def archives(draw):
    buffer = io.BytesIO()
    with warnings.catch_warnings(), zipfile.ZipFile(buffer, "w") as zf:
        warnings.simplefilter("ignore")  # duplicate names are part of the input
        for _ in range(draw(st.integers(0, 6))):
            info = zipfile.ZipInfo(draw(names))
            info.compress_type = draw(st.sampled_from([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED]))
            mode = draw(st.sampled_from([0, stat.S_IFREG | 0o644, stat.S_IFLNK | 0o777, stat.S_IFDIR | 0o755]))
            info.external_attr = mode << 16
            zf.writestr(info, draw(st.binary(max_size=64)))
    data = bytearray(buffer.getvalue())
    for _ in range(draw(st.integers(0, 3))):
        if data:
            data[draw(st.integers(0, len(data) - 1))] = draw(st.integers(0, 255))
    if draw(st.booleans()) and data:
        del data[draw(st.integers(0, len(data) - 1)):]
    return bytes(data)


# What the extraction documents as passing unchanged: the file system's own
# refusals (a file where a folder must go), and entry data the reader cannot
# decompress or does not support.
PASS_THROUGH = (OSError, zlib.error, NotImplementedError, RuntimeError)


@given(data=archives())
def test_zip_archives(data):
    with tempfile.TemporaryDirectory() as base:
        dest = os.path.join(base, "t", "slug")
        try:
            ClawHubSource._extract_zip(data, dest)
        except SkillException:
            pass
        except PASS_THROUGH:
            pass
        root = os.path.realpath(os.path.join(base, "t"))
        for path in files_below(base):
            assert os.path.realpath(path) == root or os.path.realpath(path).startswith(root + os.sep)
            assert not os.path.islink(path)


@given(slug=st.text(alphabet="abc-", min_size=1, max_size=6), data=archives())
def test_clawhub_download_of_any_archive(clawhub, slug, data):
    clawhub.skills[slug] = {"zip": Answer(200, data)}
    with tempfile.TemporaryDirectory() as base:
        temp = os.path.join(base, "t")
        os.mkdir(temp)
        try:
            folder = run(ClawHubSource(clawhub.url)._internal_fetch(slug, temp))
            assert Path(folder) == Path(temp) / slug
        except (SkillException, *PASS_THROUGH):
            pass
        assert files_below(base) - {temp} <= {p for p in files_below(base) if p.startswith(temp + os.sep)}
