"""The skill modules on small thread stacks: reading SKILL.md and unpacking a deep ZIP
entry work where the same work in Python does (no native frame holds a large buffer, and
a folder chain of any depth is made by a loop), never crashing the process.

Each case runs in a child process: a frame too large for the stack is a crash."""

import json
import shutil
import subprocess
import sys
import tempfile

import pytest

CHILD = r"""
import asyncio, io, json, sys, threading, zipfile
from pathlib import Path

case, stack_kib, root = sys.argv[1], int(sys.argv[2]), Path(sys.argv[3])
skill = root / "skills" / "demo"
skill.mkdir(parents=True)
body = "".join(f"Line {i} of a long body.\n" for i in range(6000))  # above the reader's chunk
(skill / "SKILL.md").write_text("---\nname: demo\ndescription: Does one useful thing.\n---\n" + body)
DEEP = "d/" * 2000 + "f.txt"
# Loaded before the thread starts, so that nothing is mapped right below its stack.
from tarvo_connectors_tools.skills.catalog import build_skill_catalog
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource
from tarvo_connectors_tools.skills.validation import validate_skill_frontmatter

def work():
    if case == "python read":  # the baseline: the same read in Python
        return open(skill / "SKILL.md").read().count("Line ")
    if case == "validate":
        return validate_skill_frontmatter(skill / "SKILL.md")["name"]
    if case == "catalogue":
        xml, diagnostics = build_skill_catalog(str(root / "skills"))
        return [xml.count("<skill>"), len(diagnostics)]
    if case == "strict install":
        class Local(SkillSource):
            async def _internal_fetch(self, source, temp_dir_path, **kwargs):
                return skill
        return [str(p.relative_to(root)) for p in
                asyncio.run(Local().fetch("s", [root / "out"], checking="strict"))]
    if case == "deep zip entry":
        data = io.BytesIO()
        with zipfile.ZipFile(data, "w") as archive:
            archive.writestr(DEEP, "deep")
        ClawHubSource._extract_zip(data.getvalue(), root / "x")
        return (root / "x" / DEEP).read_text()

def outcome():
    try:
        box.append(["returned", work()])
    except BaseException as e:
        box.append(["raised", type(e).__name__, str(e)[:200]])

box = []
threading.stack_size(stack_kib << 10)
thread = threading.Thread(target=outcome)
thread.start()
thread.join()
print(json.dumps(box[0]))
"""


def run_child(case, stack_kib):
    root = tempfile.mkdtemp(prefix="s", dir="/tmp")  # a short path: the deep entry fits PATH_MAX
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, case, str(stack_kib), root], capture_output=True,
                              text=True, timeout=120)
    finally:
        shutil.rmtree(root)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    return json.loads(proc.stdout)


@pytest.mark.parametrize("case, expected", [
    ("python read", 6000),
    ("validate", "demo"),
    ("catalogue", [1, 0]),
    ("strict install", ["out/demo"]),
])
def test_reading_skill_md_on_a_64_kib_thread(case, expected):
    assert run_child(case, 64) == ["returned", expected]


@pytest.mark.parametrize("stack_kib", [64, 256])
def test_a_deep_zip_entry_is_unpacked_on_a_small_thread(stack_kib):
    """An entry 2,000 folders deep: each folder is made in turn, as the C library allows."""
    assert run_child("deep zip entry", stack_kib) == ["returned", "deep"]
