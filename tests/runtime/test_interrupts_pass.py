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
