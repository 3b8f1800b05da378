import sys
from pathlib import Path

import pytest
from connectors_service import FakeConnectorsService

STANDINS = Path(__file__).resolve().parent.parent / "standins"


@pytest.fixture
def sdk(monkeypatch):
    """Makes the connectors client stand-in importable for one test."""
    monkeypatch.syspath_prepend(str(STANDINS))
    yield
    for mod in [m for m in sys.modules if m == "tarvo_connectors_sdk" or m.startswith("tarvo_connectors_sdk.")]:
        del sys.modules[mod]


@pytest.fixture
def service():
    """A fake connectors service on 127.0.0.1 for one test."""
    fake = FakeConnectorsService().start()
    yield fake
    fake.stop()
