"""Speed of SKILL.md validation and of the skill catalogue, measured in one process.

    python benchmarks/bench_skills.py

Contenders, each against the pure-Python twin in skills_twin.py (same
algorithm, same exceptions, same YAML loader):
- validate_skill_frontmatter on one typical SKILL.md;
- build_skill_catalog over a generated root of 1,000 skills (a few of them
  invalid, so diagnostics are built too; the warnings go to a silent root
  logger).

Rounds are interleaved (package, twin, twin, package, ...) and medians are
printed. Both sides spend the same time in the YAML loader and in the file
system, so these shares are measured on their own and printed:
- loader: the loader's own work on the same YAML blocks
  (`_SafeLoader(text).get_single_data()`);
- reads: the bare file-system work through thin os calls (os.scandir, os.stat
  and os.open/os.read/os.close of every SKILL.md).
"own work" is the median minus both shares. A second measurement replaces the
loader on both sides by a stub that returns the parsed blocks, so the work
without the loader is also seen directly (reads still included).
"""

import gc
import logging
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

import skills_twin  # noqa: E402

from tarvo_connectors_tools.skills import catalog, validation  # noqa: E402
from harness import interleaved

SKILLS = 1000
INVALID_EVERY = 100

TYPICAL = """---
name: {name}
description: >-
  Extracts tables and text from PDF files, fills PDF forms and merges documents.
  Use when the user mentions PDFs, forms or document extraction.
license: Apache-2.0
compatibility: Requires python3 and the pdftotext program; network access is not needed.
metadata:
  author: example-org
  version: "1.2"
allowed-tools: Bash(python3:*) Read Write
---

# PDF processing

## Quick start

Use the bundled scripts to extract text:

```bash
python3 scripts/extract.py input.pdf > output.txt
```

## Forms

1. Read `forms.md` for the field names.
2. Fill the form with `scripts/fill.py`.
3. Check the result visually before sending it on.
""" + "\nMore guidance for the agent, line after line.\n" * 30


def skill_text(i):
    if i % INVALID_EVERY == INVALID_EVERY - 1:
        return TYPICAL.format(name=f"Invalid_Skill_{i}")
    return TYPICAL.format(name=f"skill-{i:04d}")


def make_root(base):
    root = Path(base) / "skills"
    root.mkdir()
    for i in range(SKILLS):
        folder = root / f"skill-{i:04d}"
        folder.mkdir()
        (folder / "SKILL.md").write_text(skill_text(i))
    return root


def blocks_of(texts):
    return [validation._FRONTMATTER_PATTERN.match(t).group(1) for t in texts]


def load_all(blocks):
    loader_class = validation._SafeLoader
    for block in blocks:
        loader = loader_class(block)
        try:
            loader.get_single_data()
        finally:
            loader.dispose()


def read_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fstat(fd)
        while os.read(fd, 65536):
            pass
    finally:
        os.close(fd)


def read_tree(root):
    os.stat(os.path.join(root, "SKILL.md")) if os.path.exists(os.path.join(root, "SKILL.md")) else None
    with os.scandir(root) as it:
        for entry in it:
            if entry.is_dir() and not entry.name.startswith("."):
                skill_md = os.path.join(entry.path, "SKILL.md")
                os.stat(skill_md)
                read_file(skill_md)


class StubLoader:
    """Returns the parsed block at once: the loader taken out of both sides."""

    parsed = {}

    def __init__(self, stream):
        self.stream = stream

    def get_single_data(self):
        return self.parsed[self.stream]

    def dispose(self):
        pass


def with_stub(fn):
    def run():
        validation._SafeLoader = skills_twin._SafeLoader = StubLoader
        try:
            fn()
        finally:
            validation._SafeLoader = skills_twin._SafeLoader = real_loader

    real_loader = validation._SafeLoader
    return run


def report(title, medians, loader, reads, stub, unit, scale):
    ours, twin = medians["package"], medians["twin"]
    own_ours, own_twin = ours - loader - reads, twin - loader - reads
    print(f"== {title}")
    print(f"  package                  {ours * scale:10.1f} {unit}")
    print(f"  Python twin              {twin * scale:10.1f} {unit}   twin/package {twin / ours:5.2f}x")
    print(f"  loader share             {loader * scale:10.1f} {unit}   ({loader / ours:5.1%} of the package, "
          f"{loader / twin:5.1%} of the twin)")
    print(f"  file reads share         {reads * scale:10.1f} {unit}   ({reads / ours:5.1%} of the package, "
          f"{reads / twin:5.1%} of the twin)")
    print(f"  own work: package        {own_ours * scale:10.1f} {unit}")
    print(f"  own work: Python twin    {own_twin * scale:10.1f} {unit}   twin/package {own_twin / own_ours:5.2f}x")
    s_ours, s_twin = stub["package"], stub["twin"]
    print(f"  loader stubbed: package  {s_ours * scale:10.1f} {unit}")
    print(f"  loader stubbed: twin     {s_twin * scale:10.1f} {unit}   twin/package {s_twin / s_ours:5.2f}x"
          f" (without reads {(s_twin - reads) / (s_ours - reads):5.2f}x)")


def main():
    logging.basicConfig(level=logging.ERROR)  # the catalogue's warnings are emitted, not shown
    with tempfile.TemporaryDirectory() as base:
        # one typical SKILL.md
        one = Path(base) / "one" / "SKILL.md"
        one.parent.mkdir()
        one.write_text(TYPICAL.format(name="pdf-processing"))
        assert validation.validate_skill_frontmatter(one) == skills_twin.validate_skill_frontmatter(one)
        [block] = blocks_of([one.read_text()])
        StubLoader.parsed = {block: validation._SafeLoader(block).get_single_data()}
        n = 2000
        loops = {
            "package": lambda: [validation.validate_skill_frontmatter(one) for _ in range(n)],
            "twin": lambda: [skills_twin.validate_skill_frontmatter(one) for _ in range(n)],
        }
        medians = interleaved(loops, 15)
        loader = interleaved({"loader": lambda: [load_all([block]) for _ in range(n)]}, 15)["loader"]
        reads = interleaved({"reads": lambda: [read_file(one) for _ in range(n)]}, 15)["reads"]
        stub = interleaved({k: with_stub(v) for k, v in loops.items()}, 15)
        report("validate_skill_frontmatter, one typical SKILL.md (per call)",
               {k: v / n for k, v in medians.items()}, loader / n, reads / n,
               {k: v / n for k, v in stub.items()}, "us", 1e6)

        # the catalogue of 1,000 skills
        root = make_root(base)
        ours, twin = catalog.build_skill_catalog(root), skills_twin.build_skill_catalog(root)
        assert ours[0] == twin[0] and len(ours[1]) == len(twin[1]) == SKILLS // INVALID_EVERY
        assert [(d.directory, d.error) for d in ours[1]] == [(d.directory, d.error) for d in twin[1]]
        blocks = blocks_of([skill_text(i) for i in range(SKILLS)])
        StubLoader.parsed = {b: validation._SafeLoader(b).get_single_data() for b in blocks}
        contenders = {
            "package": lambda: catalog.build_skill_catalog(root),
            "twin": lambda: skills_twin.build_skill_catalog(root),
        }
        medians = interleaved(contenders, 11)
        loader = interleaved({"loader": lambda: load_all(blocks)}, 11)["loader"]
        reads = interleaved({"reads": lambda: read_tree(root)}, 11)["reads"]
        stub = interleaved({k: with_stub(v) for k, v in contenders.items()}, 11)
        report(f"build_skill_catalog, {SKILLS} skills (per catalogue)", medians, loader, reads, stub, "ms", 1e3)


if __name__ == "__main__":
    main()
