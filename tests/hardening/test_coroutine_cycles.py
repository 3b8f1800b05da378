"""Reference cycles through the frames of the package's asynchronous operations.

A caller that keeps a started coroutine on an object the coroutine itself
holds (``h.c = obj.amethod(h)``, stepped once, then dropped) makes a cycle; the
collector must be able to free it, as it frees the cycle of a Python ``async def``.
"""

import asyncio
import gc
import weakref

import pytest
from hostile import Pause

from tarvo_connectors_tools.skills import environment
from tarvo_connectors_tools.skills.factory import SkillRequest, _MultipleSkillRequest
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

class Holder:
    pass


class PausingSource(SkillSource):
    def __init__(self, where="fetch"):
        self.where = where

    async def preflight_validate(self, source, **kwargs):
        if self.where == "preflight":
            await Pause()

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        await Pause()


class PausingExtractor:
    async def extract(self, skill_name, compatibility):
        await Pause()
        return []


class QuietGitHub(GitHubSource):
    @classmethod
    def _validate_remote_skill(cls, api_url, *, token=None):
        return None

    @classmethod
    def _download_from_contents_api(cls, api_url, dest_root, source_root, *, token=None):
        return None


class QuietClawHub(ClawHubSource):
    def _clawhub_json_request(self, url):
        return {"skill": {}}

    def _http_get(self, url, accept=None):
        return b""


class PausingClient:
    """A connectors client whose asynchronous operations suspend."""

    async def aconnect(self, service):
        await Pause()

    async def aclose(self):
        await Pause()


@pytest.fixture
def skills_dir(tmp_path):
    skill = tmp_path / "skills" / "a"
    skill.mkdir(parents=True)
    (skill / "SKILL.md").write_text("---\nname: a\ndescription: d\ncompatibility: needs git\n---\n")
    return tmp_path / "skills"


def email_tool(provider):
    from tarvo_connectors_tools.shared.email import SendEmailTool

    return SendEmailTool("http://127.0.0.1:9", "tok", provider, connector=PausingClient())


MESSAGE = {"to": ["a@example.com"], "subject": "s", "body_html": "<p>b</p>"}


# Each case: (holder) -> coroutine whose frame holds, directly or through
# what it made, an object that refers to `holder`.
def _source_fetch(where):
    def make(h, ctx):
        source = PausingSource(where)
        source.h = h
        return source.fetch("x", [str(ctx["tmp"] / "out")])

    return make


def _environment(h, ctx):
    extractor = PausingExtractor()
    extractor.h = h
    return environment.avalidate_environment(ctx["skills"], extractor=extractor, default_action="none")


def _extraction(h, ctx):
    extractor = PausingExtractor()
    extractor.h = h
    return environment._aextract_requirements(extractor, "a", "needs git")


def _request(h, ctx):
    request = SkillRequest(PausingSource, "x", [str(ctx["tmp"] / "out")], construct_params={"where": "preflight"},
                           kwargs=None)
    request.h = h
    return request._execute()


def _batch(h, ctx):
    request = SkillRequest(PausingSource, "x", [str(ctx["tmp"] / "out")], construct_params={"where": "preflight"},
                           kwargs=None)
    batch = _MultipleSkillRequest([request])
    batch.h = h
    return batch._execute()


def _github(method):
    def make(h, ctx):
        source = QuietGitHub()
        source.h = h
        if method == "preflight":
            return source.preflight_validate("owner/repo")
        return source._internal_fetch("owner/repo", str(ctx["tmp"]))

    return make


def _clawhub(method):
    def make(h, ctx):
        source = QuietClawHub()
        source.h = h
        if method == "preflight":
            return source.preflight_validate("some-skill", ignore_scan=True)
        return source._internal_fetch("some-skill", str(ctx["tmp"]))

    return make


def _email(method, provider):
    def make(h, ctx):
        tool = email_tool(provider)
        tool.h = h
        if method == "arun":
            return tool.arun(**MESSAGE)
        if method == "asend":
            tool._adapter.h = h
            return tool._adapter.asend(tool.validate_input(**MESSAGE))
        tool._owns_connector = True
        if method == "aexit":
            return tool.__aexit__(None, None, None)
        return tool.aclose()

    return make


CASES = {
    "SkillSource.fetch in preflight": _source_fetch("preflight"),
    "SkillSource.fetch in download": _source_fetch("fetch"),
    "avalidate_environment": _environment,
    "_aextract_requirements": _extraction,
    "SkillRequest._execute": _request,
    "_MultipleSkillRequest._execute": _batch,
    "GitHubSource.preflight_validate": _github("preflight"),
    "GitHubSource._internal_fetch": _github("fetch"),
    "ClawHubSource.preflight_validate": _clawhub("preflight"),
    "ClawHubSource._internal_fetch": _clawhub("fetch"),
    "SendEmailTool.arun (gmail)": _email("arun", "gmail"),
    "SendEmailTool.arun (outlook)": _email("arun", "outlook"),
    "GmailAdapter.asend": _email("asend", "gmail"),
    "OutlookAdapter.asend": _email("asend", "outlook"),
    "SendEmailTool.aclose": _email("aclose", "gmail"),
    "SendEmailTool.__aexit__": _email("aexit", "gmail"),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("started", [False, True], ids=["never awaited", "started and abandoned"])
@pytest.mark.parametrize("case", list(CASES))
def test_cycle_through_a_suspended_frame_is_collected(case, started, sdk, skills_dir, tmp_path):
    ctx = {"skills": skills_dir, "tmp": tmp_path}
    make = CASES[case]

    async def main():
        h = Holder()
        coroutine = make(h, ctx)
        h.c = coroutine
        if started:
            coroutine.send(None)  # suspends inside the operation
        alive = weakref.ref(h)
        del h, coroutine
        for _ in range(500):  # a worker thread's job holds its arguments until it ends
            gc.collect()
            if alive() is None:
                return True
            await asyncio.sleep(0.01)
        return False

    assert asyncio.run(main()), f"{case}: the cycle through its frame was never freed"
