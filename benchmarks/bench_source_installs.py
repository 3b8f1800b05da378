"""Throughput of skill installations from the two remote sources, measured in one run.

    python benchmarks/bench_source_installs.py

A batch of installations (`SkillFactory.create_multiple`) against local fake
services that run in processes of their own and answer at once, so that what
is timed is the sources' own work per request (building and sending the
request, reading the answer, writing the files):

- GitHub: each skill is a folder of SKILL.md, a script and a nested file
  (one preflight listing, two listings and three files per installation);
- ClawHub: each skill is one archive (lookup, scan and download);
- both kinds mixed in one batch.

Prints the median seconds per batch over interleaved rounds (harness.interleaved),
the installations per second and the requests per second the services saw.
BENCH_ROUNDS sets the number of rounds.
"""

import asyncio
import logging
import multiprocessing
import os
import shutil
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "skills"))

from harness import interleaved  # noqa: E402
from tarvo_connectors_tools.skills.factory import SkillFactory  # noqa: E402
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource  # noqa: E402

PER_KIND = 24  # installations of each kind in a batch
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
SKILL_MD = "---\nname: {name}\ndescription: A benchmark skill named {name}.\n---\n\n# {name}\n"


def serve(kind, port_queue, counter, stop):
    """One fake service (`kind` "github" or "clawhub") until `stop` is set."""
    from fake_remotes import FakeClawHub, FakeGitHub

    class Counting:
        def _record(self, path, headers):
            with counter.get_lock():
                counter.value += 1

    if kind == "github":
        server = type("Remote", (Counting, FakeGitHub), {})().start()
        for i in range(PER_KIND):
            name = f"kit{i}"
            server.add("acme", name, "main", {
                f"skills/{name}/SKILL.md": SKILL_MD.format(name=name),
                f"skills/{name}/run.sh": "#!/bin/sh\necho hi\n" * 20,
                f"skills/{name}/docs/notes.md": "notes\n" * 200,
            })
    else:
        server = type("Remote", (Counting, FakeClawHub), {})().start()
        for i in range(PER_KIND):
            server.add(f"skill-{i}")
    port_queue.put(server.url)
    stop.wait()
    server.stop()


def requests_for(kind, url, target):
    if kind == "github":
        source = type("LocalGitHub", (GitHubSource,), {"API_BASE": url})
        return [SkillFactory.create_skill(source, f"acme/kit{i}@main/skills/kit{i}", [target]) for i in range(PER_KIND)]
    return [SkillFactory.from_clawhub(f"skill-{i}", [target], api_base=url) for i in range(PER_KIND)]


async def install(reqs):
    return await SkillFactory.create_multiple(*reqs)


def main():
    logging.disable(logging.CRITICAL)  # the registry's notices, twice per ClawHub installation
    print(f"default worker pool: {ThreadPoolExecutor()._max_workers} threads (os.cpu_count() = {os.cpu_count()})")
    stop = multiprocessing.Event()
    queue = multiprocessing.Queue()
    counters = {kind: multiprocessing.Value("q", 0) for kind in ("github", "clawhub")}
    services = {
        kind: multiprocessing.Process(target=serve, args=(kind, queue, counters[kind], stop), daemon=True)
        for kind in ("github", "clawhub")
    }
    urls = {}
    for kind, process in services.items():
        process.start()
        urls[kind] = queue.get(timeout=30)
    base = tempfile.mkdtemp()
    made = {"count": 0}
    seen = {}

    def batch(kinds):
        def run_batch():
            made["count"] += 1
            target = os.path.join(base, str(made["count"]))
            reqs = [r for kind in kinds for r in requests_for(kind, urls[kind], target)]
            before = sum(c.value for c in counters.values())
            result = asyncio.run(install(reqs))
            assert len(result.succeeded) == len(reqs), result
            seen[kinds] = sum(c.value for c in counters.values()) - before
            shutil.rmtree(target)

        return run_batch

    contenders = {
        "github": batch(("github",)),
        "clawhub": batch(("clawhub",)),
        "mixed": batch(("github", "clawhub")),
    }
    try:
        for fn in contenders.values():  # warm up: imports, first connections
            fn()
        times = interleaved(contenders, ROUNDS)
    finally:
        stop.set()
        for process in services.values():
            process.join(10)
        shutil.rmtree(base, ignore_errors=True)
    print(f"batches against local fake services answering at once, medians of {ROUNDS} rounds:")
    for label, kinds in (("github", ("github",)), ("clawhub", ("clawhub",)), ("mixed", ("github", "clawhub"))):
        n = PER_KIND * len(kinds)
        seconds = times[label]
        print(
            f"  {label:<8} {n:3d} installations, {seen[kinds]:4d} requests: {seconds * 1e3:8.1f} ms"
            f"  = {n / seconds:6.1f} installations/s, {seen[kinds] / seconds:7.1f} requests/s"
        )


if __name__ == "__main__":
    main()
