from local_server import closed_port, no_proxy, server  # noqa: F401 - fixtures
