"""Speed of a skill's copy installation against a plain tree copy, measured in one run.

    python benchmarks/bench_install_copy.py

A skill of 200 files (in a few folders, 200 bytes to 8 KiB each) is installed
by `SkillSource.fetch` into 20 target directories, against its twin, the
copy a user would write: `shutil.copytree` into each target, for

- new targets: the skill's folder does not exist yet in any target;
- overwritten targets: each target holds the skill already (`overwrite=True`,
  the merge of a folder install), against `copytree(..., dirs_exist_ok=True)`.

The installation does more than the copy (its temporary directory, the
validation, the lock of every target, the undo journal: files it replaces are
kept aside until the target is done), so the aim is a ratio near 1, not above.
Prints the medians over interleaved rounds (harness.interleaved_times, the
targets prepared outside the timed calls) and the median of the per-round
ratios twin / native (1.0: as fast as the plain copy; 0.67: 1.5x slower).
BENCH_ROUNDS sets the number of rounds.
"""

import os
import random
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import drive, interleaved_times  # noqa: E402
from tarvo_connectors_tools.skills.sources.skill_source import SkillSource  # noqa: E402

FILES = 200
TARGETS = 20
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "15"))
FOLDERS = ["scripts", "references", "assets/images", "assets/data", "examples"]


def make_skill(root: Path) -> Path:
    skill = root / "demo"
    skill.mkdir(parents=True)
    (skill / "SKILL.md").write_text("---\nname: demo\ndescription: A benchmark skill.\n---\n\n# Demo\n")
    rng = random.Random(7)
    for i in range(FILES - 1):
        path = skill / FOLDERS[i % len(FOLDERS)] / f"file{i}.txt"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(rng.randint(200, 8192)))
    return skill


class Prepared(SkillSource):
    """A source whose download is the prepared skill folder (nothing is fetched)."""

    def __init__(self, folder):
        self.folder = folder

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        return self.folder


def contents(target: Path):
    return sorted((p.relative_to(target).as_posix(), p.read_bytes() if p.is_file() else None)
                  for p in target.rglob("*"))


def main():
    with tempfile.TemporaryDirectory() as base:
        base = Path(base)
        skill = make_skill(base / "download")
        roots = {name: base / name for name in ("native", "twin")}
        targets = {name: [root / f"t{i}" for i in range(TARGETS)] for name, root in roots.items()}
        source = Prepared(skill)

        def native(overwrite):
            return lambda: drive(source.fetch("s", targets["native"], overwrite=overwrite))

        def twin(overwrite):
            return lambda: [shutil.copytree(skill, t / "demo", dirs_exist_ok=overwrite) for t in targets["twin"]]

        def fresh(name):
            for t in targets[name]:
                shutil.rmtree(t, ignore_errors=True)
                t.mkdir(parents=True)

        for overwrite, label in ((False, "new targets"), (True, "overwritten targets")):
            for name in ("native", "twin"):  # warm up, and the overwritten targets' first state
                fresh(name)
            native(False)()
            twin(False)()
            assert contents(targets["native"][0] / "demo") == contents(targets["twin"][0] / "demo")
            times = interleaved_times({"native": native(overwrite), "twin": twin(overwrite)}, ROUNDS,
                                      setup=None if overwrite else fresh)
            assert contents(targets["native"][-1] / "demo") == contents(skill)
            ratios = [t / n for t, n in zip(times["twin"], times["native"])]
            n, t = statistics.median(times["native"]), statistics.median(times["twin"])
            print(f"{label:<20} {FILES} files x {TARGETS} targets: native {n * 1e3:7.2f} ms   "
                  f"twin (copytree{', dirs_exist_ok' if overwrite else ''}) {t * 1e3:7.2f} ms   "
                  f"twin/native {statistics.median(ratios):.2f}", flush=True)


if __name__ == "__main__":
    main()
