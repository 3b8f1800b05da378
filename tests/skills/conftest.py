import pytest


@pytest.fixture
def skill_md(tmp_path):
    """Writes text (or bytes) to a fresh SKILL.md and returns its path."""
    counter = iter(range(10**6))

    def write(content):
        path = tmp_path / f"s{next(counter)}" / "SKILL.md"
        path.parent.mkdir()
        if isinstance(content, str):
            path.write_bytes(content.encode("utf-8"))
        else:
            path.write_bytes(content)
        return path

    return write
