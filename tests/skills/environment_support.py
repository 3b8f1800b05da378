"""Skill trees, programs on a temporary search path and extractors for the environment tests."""

import os
import stat
import sys
import threading
from pathlib import Path

import pytest

# LiteLLM fetches a price list from the network when it is imported unless told not to.
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")

STANDINS = Path(__file__).resolve().parent.parent / "standins"


def write_skill(root: Path, directory: str, name: str | None = None, compatibility=None, *, raw: str | None = None,
                extra: str = "") -> Path:
    """Writes root/directory/SKILL.md; `compatibility` is YAML text placed after the key, or None for no key."""
    skill_dir = root / directory
    skill_dir.mkdir(parents=True, exist_ok=True)
    if raw is None:
        lines = ["---", f"name: {name or directory}", "description: A skill for tests."]
        if compatibility is not None:
            lines.append(f"compatibility: {compatibility}")
        if extra:
            lines.append(extra)
        lines += ["---", "", "# Body", ""]
        raw = "\n".join(lines)
    (skill_dir / "SKILL.md").write_text(raw, encoding="utf-8")
    return skill_dir


def make_programs(bin_dir: Path, *names: str) -> Path:
    """Executable scripts in bin_dir that fail loudly if anything ever runs them."""
    bin_dir.mkdir(parents=True, exist_ok=True)
    for program in names:
        path = bin_dir / program
        path.write_text("#!/bin/sh\necho ran >&2\nexit 99\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return bin_dir


@pytest.fixture
def search_path(tmp_path, monkeypatch):
    """A search path holding only a temporary bin folder: search_path("gh", "uv") creates those programs."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", str(bin_dir))

    def add(*names: str) -> Path:
        return make_programs(bin_dir, *names)

    add.dir = bin_dir
    return add


@pytest.fixture
def brenlo_inference_standin(monkeypatch):
    """Makes the Brenlo inference stand-in importable for one test."""
    monkeypatch.syspath_prepend(str(STANDINS))
    yield
    for mod in [m for m in sys.modules if m == "brenlo_inference" or m.startswith("brenlo_inference.")]:
        del sys.modules[mod]


class TableExtractor:
    """A synchronous extractor that answers from a table of skill name to candidates, recording each call."""

    def __init__(self, table=None, default=()):
        self.table = table or {}
        self.default = default
        self.calls = []
        self.threads = []

    def extract(self, skill_name, compatibility):
        self.calls.append((skill_name, compatibility))
        self.threads.append(threading.get_ident())
        value = self.table.get(skill_name, self.default)
        if isinstance(value, BaseException):
            raise value
        return list(value)


class AsyncTableExtractor(TableExtractor):
    async def extract(self, skill_name, compatibility):
        return TableExtractor.extract(self, skill_name, compatibility)


class RecordingProbe:
    """A probe over fixed answers that records every call."""

    def __init__(self, programs=None, env=None):
        self.programs = programs or {}
        self.env = env or {}
        self.calls = []

    def which(self, program):
        self.calls.append(("which", program))
        return self.programs.get(program)

    def getenv(self, name):
        self.calls.append(("getenv", name))
        return self.env.get(name)
