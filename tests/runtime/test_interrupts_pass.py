"""An interrupt raised while the runtime builds an error of its own is raised in that error's place."""

import sys
import types

import pytest

from tarvo_connectors_tools.skills.validation import coerce_validation_mode


def test_an_interrupt_while_a_keyword_suggestion_is_made_is_raised(monkeypatch):
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'checkin'\. Did you mean 'checking'\?$"):
        coerce_validation_mode(checkin="lax")

    def interrupted(possible, name):
        raise KeyboardInterrupt

    monkeypatch.setitem(sys.modules, "_suggestions", types.SimpleNamespace(_generate_suggestions=interrupted))
    with pytest.raises(KeyboardInterrupt):
        coerce_validation_mode(checkin="lax")


def test_an_interrupt_while_a_failed_import_is_described_is_raised(monkeypatch, tmp_path):
    """`from tempfile import TemporaryDirectory` fails, and reading the module's file for the
    message is interrupted: the interrupt is raised, not the ImportError."""
    import asyncio

    from tarvo_connectors_tools.skills.sources.skill_source import SkillSource

    class Source(SkillSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            raise AssertionError("never reached")

    def describe(name):
        if name == "__file__":
            raise KeyboardInterrupt
        raise AttributeError(name)

    broken = types.ModuleType("tempfile")
    broken.__getattr__ = describe
    monkeypatch.setitem(sys.modules, "tempfile", broken)
    with pytest.raises(KeyboardInterrupt):
        asyncio.run(Source().fetch("s", [tmp_path]))
