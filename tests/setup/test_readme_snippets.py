"""Every Python block of the README runs as written, offline, and does what its text says.

Each block runs alone in a fresh interpreter (readers copy one block, not the page), in a
working directory of its own that holds the examples, against the local stand-ins of
readme_harness.py. A block that names a service reaches the stand-in, which records what it
received; the checks below hold the blocks to what the README says around them.
"""

import importlib.util
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HARNESS = Path(__file__).with_name("readme_harness.py")


def readme_blocks():
    """(id, first line, text) of every ```python block; the id is the heading above it."""
    lines = (ROOT / "README.md").read_text().splitlines(keepends=True)
    blocks, heading, count, i = [], "top", {}, 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = re.sub(r"[^a-z0-9]+", "-", line.lstrip("#").strip().lower()).strip("-")
        if line.rstrip() == "```python":
            end = next(j for j in range(i + 1, len(lines)) if lines[j].rstrip() == "```")
            count[heading] = count.get(heading, 0) + 1
            blocks.append((f"{heading}-{count[heading]}", i + 2, "".join(lines[i + 1:end])))
            i = end
        i += 1
    return blocks


BLOCKS = readme_blocks()


def installed(cwd):
    return sorted(str(p.relative_to(cwd)) for p in (cwd / "skills").rglob("*") if p.is_file())


def bearer(name):
    from readme_harness import TOKENS

    return f"Bearer {TOKENS[name]}"


def check_installing_skills_1(seen, cwd):
    assert installed(cwd) == ["skills/csv/SKILL.md", "skills/pdf/SKILL.md", "skills/pdf/forms.md",
                              "skills/release-notes.zip"]
    # rev and directory replace what the source names; the token goes with those requests only.
    assert "description: A test skill named csv." in (cwd / "skills/csv/SKILL.md").read_text()
    with_token = [s["path"] for s in seen["github"] if s["authorization"] == bearer("GITHUB_TOKEN")]
    assert with_token and all("csv" in p for p in with_token)
    assert seen["clawhub"]


def check_installing_skills_2(seen, cwd):
    assert installed(cwd) == ["skills/release-notes/SKILL.md", "skills/release-notes/notes/readme.txt",
                              "skills/review/SKILL.md"]
    assert seen["company"] and all(s["authorization"] == bearer("COMPANY_GITHUB_TOKEN") for s in seen["company"])
    assert seen["company_clawhub"] and not seen["github"] and not seen["clawhub"]


def check_e_mail_1(seen, cwd):
    assert seen["connectors"] == [{"action": "send_email", "authorization": bearer("CONNECTORS_USER_TOKEN")}]


def check_rest_endpoints_1(seen, cwd):
    # The body schema was a reference: resolved, its properties make the body.
    assert seen["pets"] == [{"method": "POST", "path": "/v1/pets", "body": {"name": "Rex", "tag": "dog"},
                             "authorization": "Bearer my-token"}]


def check_environment_checks_1(seen, cwd):
    assert len(seen["openai"]) == 1 and seen["openai"][0]["path"] == "/v1/chat/completions"
    assert seen["openai"][0]["authorization"] == bearer("OPENAI_API_KEY")


CHECKS = {name[len("check_"):].replace("_", "-"): f for name, f in dict(globals()).items() if name.startswith("check_")}


# A size the README states ("32 MiB") and the class setting named beside it
# (`GitHubSource.MAX_LISTING_BYTES`, or `MAX_FILE_BYTES` after it): paired in
# their order within one paragraph.
SIZE = re.compile(r"\b(\d+) (bytes|KiB|MiB|GiB)\b")
SETTING = re.compile(r"`(?:(\w+)\.)?(MAX_\w+)`")
UNITS = {"bytes": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}


def stated_sizes():
    """(class name, setting, stated bytes) of every size the README states beside a setting."""
    text = re.sub(r"```.*?```", "", (ROOT / "README.md").read_text(), flags=re.S)
    pairs = []
    for paragraph in re.split(r"\n\s*\n|\n- ", text):
        sizes = [int(n) * UNITS[unit] for n, unit in SIZE.findall(paragraph)]
        settings, owner = [], None
        for cls, setting in SETTING.findall(paragraph):
            owner = cls or owner
            settings.append((owner, setting))
        if sizes and settings:
            assert len(sizes) == len(settings), paragraph
            pairs += [(cls, setting, size) for (cls, setting), size in zip(settings, sizes)]
    return pairs


def test_every_size_the_readme_states_is_its_settings_value():
    from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource
    from tarvo_connectors_tools.skills.sources.github_source import GitHubSource

    classes = {"GitHubSource": GitHubSource, "ClawHubSource": ClawHubSource}
    stated = stated_sizes()
    assert {setting for _, setting, _ in stated} >= {"MAX_LISTING_BYTES", "MAX_FILE_BYTES", "MAX_SKILL_BYTES"}
    for cls, setting, size in stated:
        assert (setting, size) == (setting, getattr(classes[cls], setting))


def test_every_check_names_a_block_of_the_readme():
    assert set(CHECKS) <= {block_id for block_id, _, _ in BLOCKS}


@pytest.mark.parametrize(("block_id", "first_line", "text"), BLOCKS, ids=[b[0] for b in BLOCKS])
def test_the_readme_block_runs_as_written(block_id, first_line, text, tmp_path):
    if "llm_name=" in text and importlib.util.find_spec("litellm") is None:
        pytest.skip("the block asks LiteLLM, which the `llm` extra installs (the sanitizer run has none)")
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    (tmp_path / "block.py").write_text(text)
    # The proxies of the machine stay out of the requests to the stand-ins.
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["PYTHONPATH"] = str(Path(__file__).parent)
    proc = subprocess.run([sys.executable, "-X", "dev", str(HARNESS), str(tmp_path / "block.py"), str(first_line)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=180, env=env)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-5000:]
    report = proc.stdout.splitlines()[-1]
    assert report.startswith("SEEN "), proc.stdout
    seen = json.loads(report[len("SEEN "):])
    check = CHECKS.get(block_id)
    if check:
        check(seen, tmp_path)
    else:  # a block that names no service sends nothing
        assert not any(seen.values()), seen


def readme_resolve_refs():
    """The README's resolve_refs, defined from its block as written."""
    text = next(t for block_id, _, t in BLOCKS if "def resolve_refs(" in t)
    source = text[text.index("def resolve_refs("):text.index("\ndocument = ")]
    namespace = {}
    exec("from urllib.parse import unquote\n" + source, namespace)
    return namespace["resolve_refs"]


# Shapes of real descriptions: parameters shared by index, path items named with
# "/" and braces, keys holding "~", and a schema that holds itself.
REF_DOCUMENT = {
    "paths": {
        "/incidents/{incident_id}": {
            "get": {"parameters": [{"name": "incident_id", "in": "path"}, {"name": "limit", "in": "query"}]},
            "put": {"parameters": [{"$ref": "#/paths/~1incidents~1%7Bincident_id%7D/get/parameters/0"}]},
        },
    },
    "components": {
        "schemas": {
            "a~b": {"type": "string"},
            "Tree": {"type": "object", "properties": {"children": {"type": "array", "items": {"$ref": "#/components/schemas/Tree"}}}},
        },
    },
}


@pytest.mark.parametrize(
    "node, resolved",
    [
        ({"$ref": "#/paths/~1incidents~1{incident_id}/get/parameters/1"}, {"name": "limit", "in": "query"}),
        (REF_DOCUMENT["paths"]["/incidents/{incident_id}"]["put"], {"parameters": [{"name": "incident_id", "in": "path"}]}),
        ({"schema": {"$ref": "#/components/schemas/a~0b"}}, {"schema": {"type": "string"}}),
        ({"$ref": "#/components/schemas/a%7E0b"}, {"type": "string"}),
        ({"$ref": "other.json#/x"}, {"$ref": "other.json#/x"}),
        (
            {"$ref": "#/components/schemas/Tree"},
            {"type": "object", "properties": {"children": {"type": "array", "items": {"$ref": "#/components/schemas/Tree"}}}},
        ),
    ],
)
def test_the_readmes_resolve_refs_follows_json_pointers(node, resolved):
    assert readme_resolve_refs()(node, REF_DOCUMENT) == resolved
