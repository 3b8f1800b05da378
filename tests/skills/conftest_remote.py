"""Fixtures for the remote skill sources: fake services and source classes aimed at them.

Test modules pull these in with `from conftest_remote import *`.
"""

import asyncio
import logging

import pytest

from fake_remotes import Answer, FakeClawHub, FakeGitHub, SKILL_MD, make_zip  # noqa: F401


@pytest.fixture
def github():
    server = FakeGitHub().start()
    yield server
    server.stop()


@pytest.fixture
def other_origin():
    """A second server: a different origin (another port) for redirects."""
    server = FakeGitHub().start()
    yield server
    server.stop()


@pytest.fixture
def clawhub():
    server = FakeClawHub().start()
    yield server
    server.stop()


@pytest.fixture
def gh_class(github, monkeypatch):
    from tarvo_connectors_tools.skills.sources.github_source import GitHubSource

    monkeypatch.setattr(GitHubSource, "API_BASE", github.url)
    return GitHubSource


@pytest.fixture
def ch_class(clawhub, monkeypatch):
    from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource

    monkeypatch.setattr(ClawHubSource, "DEFAULT_API_BASE", clawhub.url)
    return ClawHubSource


def run(awaitable):
    """Awaits any awaitable (a coroutine, a request, a batch) on a new event loop."""

    async def main():
        return await awaitable

    return asyncio.run(main())


def records(caplog, level=None):
    return [r for r in caplog.records if level is None or r.levelno == level]


__all__ = [
    "Answer",
    "FakeClawHub",
    "FakeGitHub",
    "SKILL_MD",
    "make_zip",
    "github",
    "other_origin",
    "clawhub",
    "gh_class",
    "ch_class",
    "run",
    "records",
    "logging",
]
