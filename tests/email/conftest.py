import pytest
from connectors_service import FakeConnectorsService

@pytest.fixture
def service():
    """A fake connectors service on 127.0.0.1 for one test."""
    fake = FakeConnectorsService().start()
    yield fake
    fake.stop()
