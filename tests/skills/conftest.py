import tempfile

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


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """The platform temporary folder, redirected so the tests can see what is left in it."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


PERMISSIONS_BIND = """
import os, sys, tempfile
fd, path = tempfile.mkstemp()
os.close(fd)
os.chmod(path, 0)
try:
    open(path).close()
except PermissionError:
    sys.exit(0)
finally:
    os.unlink(path)
sys.exit(3)
"""


@pytest.fixture
def permission_bound_python():
    """Runs code in a fresh interpreter for which file permission bits bind, and returns its output.

    Under root the interpreter runs without the capabilities that bypass
    them (through setpriv); the test is skipped where that is impossible.
    """
    import os
    import shutil
    import subprocess
    import sys

    prefix = []
    if os.geteuid() == 0 and shutil.which("setpriv"):
        caps = "-dac_override,-dac_read_search"
        prefix = ["setpriv", f"--bounding-set={caps}", f"--inh-caps={caps}"]
    if subprocess.run([*prefix, sys.executable, "-c", PERMISSIONS_BIND], capture_output=True).returncode != 0:
        pytest.skip("file permissions do not bind here")

    def run(code):
        proc = subprocess.run([*prefix, sys.executable, "-X", "dev", "-c", code], capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run


_audited_faults = []


def _raise_audited_faults(event, args):
    for fault in list(_audited_faults):
        fault(event, args)


@pytest.fixture
def fail_audited():
    """Makes the step behind an audit event fail: `fail_audited(event, error, when, times, skip)` raises
    `error` from the event's hook (before the step is made) on `times` events whose arguments `when`
    accepts, after letting the first `skip` of them through (event None: every event). Reaches the installation's native steps
    as the os functions they stand for. The hook is added once per process and does nothing between
    tests."""
    import sys

    if not getattr(_raise_audited_faults, "added", False):
        sys.addaudithook(_raise_audited_faults)
        _raise_audited_faults.added = True

    def fail(event, error, when=lambda *args: True, times=1, skip=0):
        left = [skip, times]

        def fault(seen, args):
            if event in (None, seen) and left[1] and when(*args):
                if left[0]:
                    left[0] -= 1
                else:
                    left[1] -= 1
                    raise error

        _audited_faults.append(fault)
        return left

    yield fail
    _audited_faults.clear()
