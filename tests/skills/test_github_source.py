import asyncio
import errno
import inspect
import os
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from conftest_remote import *  # noqa: F401,F403
from tarvo_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    SkillInstallationException,
    SkillNotFoundException,
)
from tarvo_connectors_tools.skills.sources import github_source as mod
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

W = "https://github.com"
R = "https://raw.githubusercontent.com"


def components(source, **opts):
    return GitHubSource()._resolve_source_components(source, **opts)


# ------------------------------------------------------------------ the class


def test_class_shape():
    assert issubclass(GitHubSource, SkillSource)
    assert GitHubSource.HOST == "github.com" and GitHubSource.RAW_HOST == "raw.githubusercontent.com"
    assert GitHubSource.API_BASE.startswith("https://") and not GitHubSource.API_BASE.endswith("/")
    consts = [GitHubSource.MIN_OWNER_REPO_PARTS, GitHubSource.MIN_RAW_PARTS, GitHubSource.RAW_DIR_START]
    assert consts == [2, 3, 3]
    assert (GitHubSource.MIN_TREE_PARTS, GitHubSource.TREE_DIR_START, GitHubSource.HTTP_NOT_FOUND) == (2, 2, 404)
    assert inspect.iscoroutinefunction(GitHubSource._internal_fetch)
    assert inspect.iscoroutinefunction(GitHubSource.preflight_validate)
    assert inspect.iscoroutinefunction(GitHubSource._try_candidates)
    assert list(inspect.signature(GitHubSource._http_get).parameters) == ["url", "token", "accept"]
    assert str(inspect.signature(GitHubSource._download_from_contents_api)) == (
        "(api_url, dest_root, source_root, *, token)"
    )
    assert mod.SourceComponents.__args__[:2] == (str, str)
    assert len(mod.ResolvedSource.__args__) == 4


# ------------------------------------------------------------------ source strings


@pytest.mark.parametrize(
    "source, expected",
    [
        ("owner/repo", ("owner", "repo", None, None)),
        ("  owner/repo.git  ", ("owner", "repo", None, None)),
        ("owner/repo.git.git", ("owner", "repo.git", None, None)),
        ("owner/repo@main", ("owner", "repo", "main", None)),
        ("owner/repo@release-1.2/skills/pdf", ("owner", "repo", "release-1.2", "skills/pdf")),
        ("owner/repo@feature/x/skills/pdf", ("owner", "repo", "feature", "x/skills/pdf")),
        ("owner/repo@", ("owner", "repo", None, None)),
        ("owner/repo@main/", ("owner", "repo", "main", None)),
        ("owner/repo@/skills/pdf", ("owner", "repo", None, "skills/pdf")),
        ("owner/repo/skills/pdf/", ("owner", "repo", None, "skills/pdf")),
        ("owner/repo//skills//pdf/", ("owner", "repo", None, "skills//pdf")),
        ("owner/repo/sub@main", ("owner", "repo/sub", "main", None)),
        ("owner/repo@a@b/c", ("owner", "repo", "a@b", "c")),
        ("own er/re po@ma in/d ir", ("own er", "re po", "ma in", "d ir")),
        ("git@github.com:owner/repo.git", ("owner", "repo", None, None)),
        ("git@github.com:owner/repo", ("owner", "repo", None, None)),
        ("git@github.com:owner/repo.git.git", ("owner", "repo", None, None)),
        (f"{W}/owner/repo", ("owner", "repo", None, None)),
        (f"{W}/owner/repo.git", ("owner", "repo", None, None)),
        (f"{W}/owner/repo/tree/main", ("owner", "repo", "main", None)),
        (f"{W}/owner/repo/tree/main/skills/pdf", ("owner", "repo", "main", "skills/pdf")),
        (f"{W}/owner/repo/blob/main/skills/pdf/SKILL.md", ("owner", "repo", "main", "skills/pdf/SKILL.md")),
        (f"{W}/owner/repo/tree", ("owner", "repo", None, None)),
        (f"{W}/owner/repo/issues/1", ("owner", "repo", None, None)),
        ("https://github.com//owner//repo//tree//main//skills//", ("owner", "repo", "main", "skills")),
        (f"{W}/owner/repo/tree/main/skills?x=1#frag", ("owner", "repo", "main", "skills")),
        (f"http://github.com/owner/repo/tree/main/a//b", ("owner", "repo", "main", "a/b")),
        (f"{R}/owner/repo/main/skills/pdf/SKILL.md", ("owner", "repo", "main", "skills/pdf/SKILL.md")),
        (f"{R}/owner/repo/main", ("owner", "repo", "main", None)),
    ],
)
def test_source_forms(source, expected):
    assert components(source) == (*expected, None)


@pytest.mark.parametrize(
    "source, opts, expected",
    [
        ("owner/repo@main/skills/pdf", {"rev": "stable", "directory": "other/"}, ("stable", "other")),
        ("owner/repo@main/skills/pdf", {"rev": "", "directory": "/"}, ("main", None)),
        ("owner/repo@main/skills/pdf", {"directory": "//x//y//"}, ("main", "x//y")),
        ("owner/repo@main/skills/pdf", {"directory": ""}, ("main", "skills/pdf")),
        ("git@github.com:owner/repo.git", {"rev": "main", "directory": "skills/pdf"}, ("main", "skills/pdf")),
        ("owner/repo", {"rev": " v1 "}, (" v1 ", None)),
    ],
)
def test_options_override_the_text(source, opts, expected):
    owner, repo, ref, directory, token = components(source, **opts)
    assert (owner, repo, ref, directory) == ("owner", "repo", *expected)


def test_token_and_other_options_pass_through():
    assert components("owner/repo", token="")[4] == ""
    assert components("owner/repo", token="t0k")[4] == "t0k"
    assert components("owner/repo", ignore_scan=True, api_base="x") == ("owner", "repo", None, None, None)


@pytest.mark.parametrize(
    "source",
    [
        "",
        "   ",
        "owner",
        "/repo",
        "owner/",
        "owner/@main",
        "owner//repo",
        "owner/.git",
        "git@github.com:owner/repo/",
        "git@github.com:owner/repo/extra",
        "git@gitlab.com:owner/repo",
        "https://gitlab.com/owner/repo",
        "https://GitHub.com/owner/repo",
        "https://github.com:443/owner/repo",
        "HTTPS://github.com/owner/repo",
        "https://github.com/owner",
        "https://raw.githubusercontent.com/owner/repo",
    ],
)
def test_unusable_source_texts(source):
    with pytest.raises(SkillNotFoundException) as info:
        components(source, rev="main", directory="x")
    assert str(info.value) == "Invalid GitHub source" and info.value.__cause__ is None


def test_url_parser_error_passes_unchanged():
    with pytest.raises(ValueError):
        components("https://[github.com/owner/repo")


def test_parsing_helpers():
    assert GitHubSource._normalize_directory(None) is None
    assert GitHubSource._normalize_directory("///") is None
    assert GitHubSource._normalize_directory("/a//b/") == "a//b"
    assert GitHubSource._strip_git_suffix(".git") == ""
    assert GitHubSource._strip_git_suffix("x.GIT") == "x.GIT"
    assert GitHubSource._parse_tree_parts(["blob"]) == (None, None)
    assert GitHubSource._parse_tree_parts(["tree", "v1"]) == ("v1", None)
    assert GitHubSource._parse_owner_repo_remainder("repo/") == ("repo", None, None)
    assert GitHubSource._parse_source("owner/repo@main/x") == ("owner", "repo", "main", "x")


# ------------------------------------------------------------------ candidates


def cands(source, temp="T", **opts):
    return [
        (Path(url.split("?ref=")[1]) if "?ref=" in url else None, d, str(dest) if dest else dest)
        for url, d, dest, _ in GitHubSource()._resolve_source_candidates(source, temp, **opts)
    ]


@pytest.mark.parametrize(
    "source, opts, expected",
    [
        ("owner/repo@e/something", {}, [("e", "something", "T/something"), ("e%2Fsomething", None, "T/repo")]),
        (
            "owner/repo@feature/x/skills/pdf",
            {},
            [
                ("feature", "x/skills/pdf", "T/x/skills/pdf"),
                ("feature%2Fx%2Fskills%2Fpdf", None, "T/repo"),
                ("feature%2Fx%2Fskills", "pdf", "T/pdf"),
                ("feature%2Fx", "skills/pdf", "T/skills/pdf"),
            ],
        ),
        ("owner/repo@feature/x/skills/pdf", {"rev": "main"}, [("main", "x/skills/pdf", "T/x/skills/pdf")]),
        ("owner/repo@feature/x/skills/pdf", {"directory": "skills/pdf"}, [("feature", "skills/pdf", "T/skills/pdf")]),
        ("owner/repo@feature/x", {"rev": ""}, [("feature", "x", "T/x"), ("feature%2Fx", None, "T/repo")]),
        (
            f"{W}/owner/repo/tree/release/next/skills/pdf",
            {},
            [
                ("release", "next/skills/pdf", "T/next/skills/pdf"),
                ("release%2Fnext%2Fskills%2Fpdf", None, "T/repo"),
                ("release%2Fnext%2Fskills", "pdf", "T/pdf"),
                ("release%2Fnext", "skills/pdf", "T/skills/pdf"),
            ],
        ),
        (
            f"{R}/owner/repo/main/skills/pdf/SKILL.md",
            {},
            [
                ("main", "skills/pdf/SKILL.md", "T/skills/pdf/SKILL.md"),
                ("main%2Fskills%2Fpdf%2FSKILL.md", None, "T/repo"),
                ("main%2Fskills%2Fpdf", "SKILL.md", "T/SKILL.md"),
                ("main%2Fskills", "pdf/SKILL.md", "T/pdf/SKILL.md"),
            ],
        ),
        ("owner/repo@/skills", {}, [(None, "skills", "T/skills"), ("skills", None, "T/repo")]),
        (
            "owner/repo@e/x//y",
            {},
            [("e", "x//y", "T/x/y"), ("e%2Fx%2Fy", None, "T/repo"), ("e%2Fx", "y", "T/y"), ("e", "x/y", "T/x/y")],
        ),
        (f"{W}/owner/repo/tree/main", {}, [("main", None, "T/repo")]),
        ("owner/repo", {}, [(None, None, "T/repo")]),
        ("owner/repo/skills/pdf", {}, [(None, "skills/pdf", "T/skills/pdf")]),
        ("git@github.com:owner/repo.git", {}, [(None, None, "T/repo")]),
    ],
)
def test_candidate_lists(source, opts, expected):
    got = cands(source, **opts)
    assert [(str(r) if r else r, d, dest) for r, d, dest in got] == expected


def test_single_resolution_and_missing_temp_dir():
    src = GitHubSource()
    first = src._resolve_source_candidates("owner/repo@a/b", "/tmp/x", token="t")[0]
    assert src._resolve_source("owner/repo@a/b", "/tmp/x", token="t") == first
    assert first[3] == "t"
    assert all(c[2] is None for c in src._resolve_source_candidates("owner/repo@a/b", None))
    assert str(src._resolve_source_candidates("owner/repo", "")[0][2]) == "repo"


def test_contents_urls():
    b = GitHubSource.API_BASE
    assert GitHubSource._build_contents_api_url("acme", "skills", None, None) == f"{b}/repos/acme/skills/contents"
    assert GitHubSource._build_contents_api_url("acme", "skills", "", "") == f"{b}/repos/acme/skills/contents"
    assert (
        GitHubSource._build_contents_api_url("acme", "skills", "tools/pdf kit", "release/2.0")
        == f"{b}/repos/acme/skills/contents/tools/pdf%20kit?ref=release%2F2.0"
    )
    assert GitHubSource._build_contents_api_url("a", "r", "dé/%", "ü") == f"{b}/repos/a/r/contents/d%C3%A9/%25?ref=%C3%BC"


def test_download_url_encoding():
    enc = GitHubSource._encode_download_url
    assert enc("https://h/o/r/main/my dir/100% é.md?token=a b%20c#f") == (
        "https://h/o/r/main/my%20dir/100%25%20%C3%A9.md?token=a b%20c#f"
    )


# ------------------------------------------------------------------ the wire


def skill(name="pdf"):
    return SKILL_MD.format(name=name)


def test_preflight_and_download_of_a_directory(gh_class, github, tmp_path):
    github.add("acme", "kit", "main", {
        "skills/pdf/SKILL.md": skill(),
        "skills/pdf/scripts/run.sh": "echo hi",
        "skills/pdf/my file%.txt": "x",
        "README.md": "top",
    })
    src = gh_class()
    run(src.preflight_validate("acme/kit@main/skills/pdf"))
    dest = run(src._internal_fetch("acme/kit@main/skills/pdf", str(tmp_path)))
    assert dest == tmp_path / "skills" / "pdf"
    got = sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file())
    assert got == ["SKILL.md", "my file%.txt", "scripts/run.sh"]
    assert (dest / "scripts" / "run.sh").read_text() == "echo hi"
    first = github.seen[0]
    assert first.path == "/repos/acme/kit/contents/skills/pdf?ref=main"
    assert first.headers["Accept"] == "application/vnd.github+json"
    assert first.headers["User-Agent"] == "tarvo-connectors-tools"
    assert "Authorization" not in first.headers
    raw = [s for s in github.seen if s.path.startswith("/raw/")]
    assert {s.headers["Accept"] for s in raw} == {"application/octet-stream"}
    assert "/raw/acme/kit/main/skills/pdf/my%20file%25.txt" in [s.path for s in raw]


def test_token_on_every_request_and_never_on_redirects(gh_class, github, other_origin, tmp_path):
    github.add("acme", "kit", "main", {"SKILL.md": skill()})
    other_origin.add("acme", "kit", "main", {"SKILL.md": skill()})
    src = gh_class()
    dest = run(src._internal_fetch("acme/kit@main", str(tmp_path), token="s3cret"))
    assert (dest / "SKILL.md").exists()
    assert {s.headers.get("Authorization") for s in github.seen} == {"Bearer s3cret"}
    # A listing that redirects elsewhere: the other origin never sees the token.
    github.routes["/repos/acme/kit/contents?ref=main"] = Answer(
        302, b"", {"Location": f"{other_origin.url}/repos/acme/kit/contents?ref=main"}
    )
    run(src._internal_fetch("acme/kit@main", str(tmp_path / "2"), token="s3cret"))
    redirected = other_origin.seen[0]
    assert redirected.path == "/repos/acme/kit/contents?ref=main"
    assert "Authorization" not in redirected.headers


@pytest.mark.parametrize("token", ["secret\n", "sec\rret", "secret\x00", "secret\x7f", "secret\u2028", "secret\x85"])
def test_token_with_a_control_character_is_refused_before_any_request(gh_class, github, tmp_path, token):
    with pytest.raises(SkillInstallationException) as info:
        run(gh_class().preflight_validate("acme/kit", token=token))
    assert "secret" not in str(info.value) and "secret" not in repr(info.value)
    assert info.value.__cause__ is None and github.seen == []


def test_requests_carry_a_time_out(gh_class, github, monkeypatch, tmp_path):
    github.add("acme", "kit", "main", {"SKILL.md": skill()})
    seen = []
    real = urllib.request.OpenerDirector.open

    def spy(opener, req, *args, **kwargs):
        seen.append(kwargs.get("timeout"))
        return real(opener, req, *args, **kwargs)

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", spy)
    run(gh_class()._internal_fetch("acme/kit", str(tmp_path)))
    assert seen and set(seen) == {60}


@pytest.mark.parametrize(
    "source, opts",
    [
        ("./repo", {}),
        ("../repo", {}),
        ("owner/..", {}),
        ("owner/.", {}),
        ("owner/x/../..@main", {}),
        ("owner@x//etc/y@main", {}),
        ("git@github.com:../repo", {}),
        ("https://github.com/owner/../tree/main", {}),
    ],
)
def test_dot_names_are_refused_before_any_request(gh_class, github, source, opts):
    with pytest.raises(SkillNotFoundException, match="^Invalid GitHub source$"):
        run(gh_class().preflight_validate(source, **opts))
    assert github.seen == []


@pytest.mark.parametrize(
    "source, opts",
    [
        ("owner/repo@main/../../etc", {}),
        ("owner/repo", {"directory": "skills/../../x"}),
        ("owner/repo", {"directory": ".."}),
        ("owner/repo", {"directory": "./."}),
        ("owner/repo@e/x/..", {}),
        ("https://github.com/owner/repo/tree/main/a/../..", {}),
    ],
)
def test_escaping_directories_are_refused_before_any_request(gh_class, github, tmp_path, source, opts):
    for call in (lambda: gh_class().preflight_validate(source, **opts),
                 lambda: gh_class()._internal_fetch(source, str(tmp_path), **opts)):
        with pytest.raises(SkillInstallationException, match="^Unsafe path detected: "):
            run(call())
    assert github.seen == [] and list(tmp_path.iterdir()) == []


def test_ambiguous_ref_falls_through_to_the_longer_ref(gh_class, github, tmp_path):
    github.add("owner", "repo", "e/something", {"SKILL.md": skill(), "a.txt": "a"})
    src = gh_class()
    run(src.preflight_validate("owner/repo@e/something"))
    dest = run(src._internal_fetch("owner/repo@e/something", str(tmp_path)))
    assert dest == tmp_path / "repo" and (dest / "a.txt").read_text() == "a"
    assert github.paths()[:2] == [
        "/repos/owner/repo/contents/something?ref=e",
        "/repos/owner/repo/contents?ref=e%2Fsomething",
    ]


def test_existing_candidate_without_a_skill_ends_the_attempts(gh_class, github):
    github.add("owner", "repo", "e", {"something/README.md": "no skill"})
    github.add("owner", "repo", "e/something", {"SKILL.md": skill()})
    with pytest.raises(InvalidSkillException, match="^SKILL.md not found$"):
        run(gh_class().preflight_validate("owner/repo@e/something"))
    assert github.paths() == ["/repos/owner/repo/contents/something?ref=e"]


def test_all_candidates_missing_raise_the_last_not_found(gh_class, github):
    with pytest.raises(SkillNotFoundException) as info:
        run(gh_class().preflight_validate("owner/repo@a/b"))
    assert str(info.value) == "GitHub resource not found"
    assert info.value.__cause__.code == 404
    assert len(github.seen) == 2


def test_earlier_candidate_leftovers_are_removed(gh_class, github, tmp_path):
    # Candidate 1 (ref e, folder x/y) writes a file, then fails as not found;
    # candidate 2 (ref e/x/y at the root of repository "x") downloads into T/x.
    github.add("owner", "x", "e", {"x/y/stale.txt": "old", "x/y/missing.txt": "gone"})
    github.add("owner", "x", "e/x/y", {"SKILL.md": skill()})
    listing = github.answer("/repos/owner/x/contents/x/y?ref=e").body
    for entry in listing:
        if entry["name"] == "missing.txt":
            entry["download_url"] = github.url + "/raw/nowhere"
    github.routes["/repos/owner/x/contents/x/y?ref=e"] = Answer(200, listing)
    dest = run(gh_class()._internal_fetch("owner/x@e/x/y", str(tmp_path)))
    assert dest == tmp_path / "x"
    assert sorted(p.name for p in dest.rglob("*")) == ["SKILL.md"]


@pytest.mark.parametrize(
    "answer, kind, message",
    [
        (Answer(404, {"message": "Not Found"}), SkillNotFoundException, "GitHub resource not found"),
        (Answer(403, {"message": "  API rate limit exceeded  "}), SkillInstallationException, "API rate limit exceeded"),
        (Answer(401, {"message": "   "}), SkillInstallationException, "GitHub request failed"),
        (Answer(500, "<html>oops</html>"), SkillInstallationException, "GitHub request failed"),
    ],
)
def test_listing_status_mapping(gh_class, github, answer, kind, message):
    github.routes["/repos/o/r/contents"] = answer
    with pytest.raises(kind) as info:
        gh_class._github_json_request(github.url + "/repos/o/r/contents", token=None)
    assert str(info.value) == message
    assert info.value.__cause__.code == answer.status


@pytest.mark.parametrize(
    "answer, kind, message",
    [
        (Answer(404, {"message": "x"}), SkillNotFoundException, "GitHub file not found"),
        (Answer(403, {"message": "denied"}), SkillInstallationException, "denied"),
        (Answer(502, b""), SkillInstallationException, "GitHub file download failed"),
    ],
)
def test_file_status_mapping(gh_class, github, tmp_path, answer, kind, message):
    github.routes["/f"] = answer
    with pytest.raises(kind, match=f"^{message}$") as info:
        gh_class._download_file(github.url + "/f", tmp_path / "f", token=None)
    assert isinstance(info.value.__cause__, urllib.error.HTTPError)
    assert not (tmp_path / "f").exists()


def test_network_failure_wraps_and_stops(gh_class, github, monkeypatch):
    monkeypatch.setattr(gh_class, "API_BASE", "http://127.0.0.1:9")
    with pytest.raises(SkillInstallationException, match="^Failed to validate skill from GitHub$") as info:
        run(gh_class().preflight_validate("owner/repo@a/b"))
    assert isinstance(info.value.__cause__, urllib.error.URLError)


def test_listing_that_is_not_json_passes_unchanged(gh_class, github):
    github.routes["/bad"] = Answer(200, "not json")
    with pytest.raises(ValueError):
        gh_class._github_json_request(github.url + "/bad", token=None)


@pytest.mark.parametrize("path", ["/j", "/f"])
def test_error_message_echoing_the_token_is_masked(gh_class, github, tmp_path, path):
    github.routes[path] = Answer(500, {"message": "Bad credentials: Bearer tok-s3cret-9 ('tok-s3cret-9')"})
    with pytest.raises(SkillInstallationException) as info:
        if path == "/j":
            gh_class._github_json_request(github.url + path, token="tok-s3cret-9")
        else:
            gh_class._download_file(github.url + path, tmp_path / "f", token="tok-s3cret-9")
    assert str(info.value) == "Bad credentials: Bearer *** ('***')"
    assert isinstance(info.value.__cause__, urllib.error.HTTPError)


def listing(github, entries):
    github.routes["/l"] = Answer(200, entries)
    return github.url + "/l"


def file_entry(github, path, download="/raw/x", **extra):
    return {"type": "file", "name": path.rsplit("/", 1)[-1], "path": path, "download_url": github.url + download, **extra}


@pytest.mark.parametrize(
    "path, source_root, message",
    [
        ("../x", None, "Unsafe path detected: ../x"),
        ("/etc/x", None, "Unsafe path detected: /etc/x"),
        ("skills/../../x", "skills", "Unsafe path detected: skills/../../x"),
    ],
)
def test_unsafe_entry_paths(gh_class, github, tmp_path, path, source_root, message):
    url = listing(github, [file_entry(github, path)])
    with pytest.raises(SkillInstallationException) as info:
        gh_class._download_from_contents_api(url, tmp_path / "d", source_root, token=None)
    assert str(info.value) == message and info.value.__cause__ is None
    assert github.paths() == ["/l"]


@pytest.mark.parametrize("segments", [1500, 20000])
def test_a_path_longer_than_the_file_system_takes_is_refused_before_it_is_resolved(
    gh_class, github, tmp_path, monkeypatch, segments
):
    # A listing may name a path of any length: resolving one of many segments costs time
    # quadratic in its length (minutes for a megabyte), and no file can be written there.
    import os.path

    resolved = []
    real = os.path.realpath
    monkeypatch.setattr(os.path, "realpath", lambda p, *a, **k: resolved.append(len(str(p))) or real(p, *a, **k))
    url = listing(github, [file_entry(github, "ab/" * segments + "x")])
    with pytest.raises(OSError) as info:
        gh_class._download_from_contents_api(url, tmp_path / "d", None, token=None)
    assert info.value.errno == errno.ENAMETOOLONG and info.value.strerror == os.strerror(errno.ENAMETOOLONG)
    assert not [n for n in resolved if n >= 4096], "a path longer than the file system takes was resolved"
    assert github.paths() == ["/l"] and not (tmp_path / "d").exists()


LONG_TAIL = "ab/" * 1700 + "f"


@pytest.mark.parametrize(
    "path, source_root, unsafe",
    [
        ("/skills/pdf/" + LONG_TAIL, "skills/pdf", False),  # below the root: the rest is no absolute path
        ("skills/./pdf//" + LONG_TAIL, "skills/pdf", False),
        ("/other/" + LONG_TAIL, "skills/pdf", True),
        ("skills/pdf/" + LONG_TAIL + "/..", "skills/pdf", True),
        ("skills/pd/" + LONG_TAIL, "skills/pdf", False),
        ("../" + LONG_TAIL, "..", False),  # the root's own segments are passed over
        (LONG_TAIL, None, False),
    ],
)
def test_a_path_too_long_for_any_file_system_fails_as_it_would_where_it_is_placed(
    gh_class, github, tmp_path, path, source_root, unsafe
):
    url = listing(github, [file_entry(github, path)])
    with pytest.raises(SkillInstallationException if unsafe else OSError) as info:
        gh_class._download_from_contents_api(url, tmp_path / "d", source_root, token=None)
    if unsafe:
        assert str(info.value) == f"Unsafe path detected: {path}"
    else:
        assert info.value.errno == errno.ENAMETOOLONG
    assert github.paths() == ["/l"] and not (tmp_path / "d").exists()


def test_symlink_below_the_destination_is_refused(gh_class, github, tmp_path):
    dest = tmp_path / "d"
    dest.mkdir()
    (dest / "link").symlink_to(tmp_path.parent)
    url = listing(github, [file_entry(github, "link/x")])
    with pytest.raises(SkillInstallationException, match="^Path escapes destination: link/x$"):
        gh_class._download_from_contents_api(url, dest, None, token=None)


def test_walk_order_types_and_placement(gh_class, github, tmp_path):
    github.routes["/raw/1"] = Answer(200, b"one")
    github.routes["/raw/2"] = Answer(200, b"two")
    github.routes["/raw/3"] = Answer(200, b"three")
    github.routes["/sub"] = Answer(200, [file_entry(github, "skills/pdf/sub/b.txt", "/raw/2")])
    url = listing(github, [
        {"type": "dir", "path": "skills/pdf/sub", "url": github.url + "/sub"},
        file_entry(github, "skills/pdf/a.txt", "/raw/1"),
        {"type": "symlink", "path": "skills/pdf/l", "url": github.url + "/nope"},
        file_entry(github, "elsewhere/c.txt", "/raw/3"),
    ])
    dest = tmp_path / "d"
    gh_class._download_from_contents_api(url, dest, "skills/pdf", token=None)
    assert github.paths() == ["/l", "/sub", "/raw/2", "/raw/1", "/raw/3"]
    assert (dest / "sub" / "b.txt").read_bytes() == b"two"
    assert (dest / "a.txt").read_bytes() == b"one"
    assert (dest / "elsewhere" / "c.txt").read_bytes() == b"three"


def test_object_answer_names_a_single_file(gh_class, github, tmp_path):
    github.routes["/raw/1"] = Answer(200, b"content")
    github.routes["/f"] = Answer(200, file_entry(github, "skills/pdf/SKILL.md", "/raw/1"))
    dest = tmp_path / "SKILL.md"
    gh_class._download_from_contents_api(github.url + "/f", dest, "skills/pdf/SKILL.md", token=None)
    assert (dest / "SKILL.md").read_bytes() == b"content"


@pytest.mark.parametrize(
    "answer, kind, message",
    [
        (42, SkillNotFoundException, "Unexpected response from GitHub"),
        (b'"text"', SkillNotFoundException, "Unexpected response from GitHub"),
        ([{"type": "file", "path": "a", "download_url": None}], SkillNotFoundException, "Invalid file payload from GitHub"),
        ([{"type": "file", "path": "", "download_url": "http://x"}], SkillNotFoundException, "Invalid file payload from GitHub"),
    ],
)
def test_unusable_answers(gh_class, github, tmp_path, answer, kind, message):
    url = listing(github, answer)
    with pytest.raises(kind, match=f"^{message}$"):
        gh_class._download_from_contents_api(url, tmp_path / "d", None, token=None)
    assert not (tmp_path / "d").exists()


def test_cyclic_listing_ends_in_an_installation_error(gh_class, github, tmp_path):
    github.routes["/l"] = Answer(200, [{"type": "dir", "path": "a", "url": github.url + "/m"}])
    github.routes["/m"] = Answer(200, [{"type": "dir", "path": "a/b", "url": github.url + "/l"}])
    with pytest.raises(SkillInstallationException):
        gh_class._download_from_contents_api(github.url + "/l", tmp_path / "d", None, token=None)
    assert github.paths() == ["/l", "/m"]


def test_deep_listing_is_bounded(gh_class, github, tmp_path):
    for i in range(200):
        github.routes[f"/d{i}"] = Answer(200, [{"type": "dir", "path": f"p{i}", "url": f"{github.url}/d{i + 1}"}])
    with pytest.raises(SkillInstallationException):
        gh_class._download_from_contents_api(github.url + "/d0", tmp_path / "d", None, token=None)
    assert len(github.seen) <= GitHubSource.MAX_LISTING_DEPTH + 1


def test_subdirectories_go_through_the_class_method(gh_class, github, tmp_path):
    # A subclass that overrides the directory download sees every listing,
    # subdirectories included, and the walk keeps its cycle check across it.
    github.routes["/raw/1"] = Answer(200, b"one")
    github.routes["/sub"] = Answer(200, [file_entry(github, "sub/a.txt", "/raw/1")])
    url = listing(github, [{"type": "dir", "path": "sub", "url": github.url + "/sub"}])
    seen = []

    class Traced(gh_class):
        @classmethod
        def _download_from_contents_api(cls, api_url, dest_root, source_root, *, token):
            seen.append(api_url.rsplit("/", 1)[-1])
            return super()._download_from_contents_api(api_url, dest_root, source_root, token=token)

    Traced._download_from_contents_api(url, tmp_path / "d", None, token=None)
    assert seen == ["l", "sub"] and (tmp_path / "d" / "sub" / "a.txt").read_bytes() == b"one"
    seen.clear()
    github.routes["/sub"] = Answer(200, [{"type": "dir", "path": "sub/x", "url": url}])
    with pytest.raises(SkillInstallationException, match="refers back to itself"):
        Traced._download_from_contents_api(url, tmp_path / "e", None, token=None)
    assert seen == ["l", "sub", "l"]
    # A finished walk leaves nothing behind: the same listing downloads again.
    github.routes["/sub"] = Answer(200, [])
    Traced._download_from_contents_api(url, tmp_path / "f", None, token=None)
    Traced._download_from_contents_api(url, tmp_path / "f", None, token=None)


@pytest.mark.parametrize("where", ["url", "download_url"])
def test_non_http_urls_are_refused(gh_class, github, tmp_path, where):
    secret = tmp_path / "secret.txt"
    secret.write_text("local")
    entry = (
        {"type": "dir", "path": "a", "url": secret.as_uri()}
        if where == "url"
        else {"type": "file", "path": "a.txt", "download_url": secret.as_uri()}
    )
    url = listing(github, [entry])
    # Refused as the transport refuses a URL it cannot open, quoting it.
    with pytest.raises(urllib.error.URLError) as info:
        gh_class._download_from_contents_api(url, tmp_path / "d", None, token=None)
    assert type(info.value) is urllib.error.URLError
    assert info.value.reason == f"Refusing a GitHub URL {secret.as_uri()!r}: the scheme must be http or https"
    assert not (tmp_path / "d" / "a.txt").exists()


@pytest.mark.parametrize(
    "answer, outcome",
    [
        ([{"type": "file", "name": "SKILL.md", "size": 10}], None),
        ([{"type": "file", "name": "SKILL.md"}], None),
        ([{"type": "file", "name": "SKILL.md", "size": None}], None),
        ({"type": "file", "name": "SKILL.md", "size": 12}, None),
        ([{"type": "file", "name": "SKILL.md", "size": 0}], "SKILL.md is empty"),
        ({"name": "SKILL.md", "size": 0}, "SKILL.md is empty"),
        ([{"type": "file", "name": "skill.md", "size": 3}], "SKILL.md not found"),
        ([{"type": "dir", "name": "SKILL.md"}], "SKILL.md not found"),
        ([{"type": "dir", "name": "sub"}, {"type": "file", "name": "x"}], "SKILL.md not found"),
        ({"type": "file", "name": "README.md", "size": 3}, "SKILL.md not found"),
        (7, "SKILL.md not found"),
        ([], "SKILL.md not found"),
    ],
)
def test_remote_skill_check(gh_class, github, answer, outcome):
    url = listing(github, answer)
    if outcome is None:
        assert gh_class._validate_remote_skill(url, token=None) is None
    else:
        with pytest.raises(InvalidSkillException) as info:
            gh_class._validate_remote_skill(url, token=None)
        assert str(info.value) == outcome and info.value.__cause__ is None


# ------------------------------------------------------------------ trying candidates


def test_try_candidates_rules():
    src = GitHubSource()
    calls = []

    async def attempt(c):
        calls.append(c)
        if isinstance(c, BaseException):
            raise c
        return c

    nf1, nf2 = SkillNotFoundException("one"), SkillNotFoundException("two")
    assert run(src._try_candidates([nf1, "ok", "later"], attempt, "F")) == "ok"
    with pytest.raises(SkillNotFoundException) as info:
        run(src._try_candidates([nf1, nf2], attempt, "F"))
    assert info.value is nf2
    inv = InvalidSkillException("bad")
    with pytest.raises(InvalidSkillException) as info:
        run(src._try_candidates([inv, "ok"], attempt, "F"))
    assert info.value is inv
    boom = OSError("disk")
    with pytest.raises(SkillInstallationException, match="^F$") as info:
        run(src._try_candidates([boom, "ok"], attempt, "F"))
    assert info.value.__cause__ is boom
    with pytest.raises(KeyboardInterrupt):
        run(src._try_candidates([KeyboardInterrupt(), "ok"], attempt, "F"))
    with pytest.raises(SkillInstallationException, match="^empty$") as info:
        run(src._try_candidates([], attempt, "empty"))
    assert info.value.__cause__ is None


def test_try_candidates_counts_a_failing_call_of_the_attempt_as_its_outcome():
    # The outcome of an attempt is whatever calling and awaiting it raises.
    src = GitHubSource()

    def attempt(c):
        if isinstance(c, BaseException):
            raise c
        return asyncio.sleep(0, c)

    assert run(src._try_candidates([SkillNotFoundException("gone"), "ok"], attempt, "F")) == "ok"
    boom = KeyError("x")
    with pytest.raises(SkillInstallationException, match="^F$") as info:
        run(src._try_candidates([boom, "ok"], attempt, "F"))
    assert info.value.__cause__ is boom


def test_attempts_run_in_worker_threads(gh_class, github, monkeypatch, tmp_path):
    import threading

    github.add("acme", "kit", "main", {"SKILL.md": skill()})
    threads = []
    real = gh_class._github_json_request.__func__

    def spy(cls, url, *, token):
        threads.append(threading.current_thread() is threading.main_thread())
        return real(cls, url, token=token)

    monkeypatch.setattr(gh_class, "_github_json_request", classmethod(spy))
    run(gh_class().preflight_validate("acme/kit"))
    run(gh_class()._internal_fetch("acme/kit", str(tmp_path)))
    assert threads == [False, False]


def test_empty_listing_writes_nothing(gh_class, github, tmp_path):
    url = listing(github, [])
    gh_class._download_from_contents_api(url, tmp_path / "d", None, token=None)
    assert not (tmp_path / "d").exists()


def test_file_not_found_leaves_only_the_parent(gh_class, github, tmp_path):
    url = listing(github, [file_entry(github, "sub/a.txt", "/raw/none")])
    with pytest.raises(SkillNotFoundException, match="^GitHub file not found$"):
        gh_class._download_from_contents_api(url, tmp_path / "d", None, token=None)
    assert (tmp_path / "d" / "sub").is_dir() and not (tmp_path / "d" / "sub" / "a.txt").exists()
