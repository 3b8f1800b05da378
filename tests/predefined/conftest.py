from local_server import closed_port, no_proxy, server  # noqa: F401 - fixtures

import pytest


class _Titled(str):
    """A title-cased text whose f-string form differs from its characters."""

    def replace(self, old, new):
        return _Titled(str.replace(self, old, new))

    def __format__(self, spec):
        return "Formatted"


class _Named(str):
    def title(self):
        return _Titled(str.title(self))


@pytest.fixture
def name_with_own_format():
    """Makes a name whose title() gives a text that `+` and an f-string join differently."""
    return _Named
