"""Speed of skill installation from a registry, measured in one run.

    python benchmarks/bench_skill_sources.py

Prints medians of interleaved rounds and their ratios:
- a batch of 200 ClawHub requests (`SkillFactory.create_multiple`) against the
  same 200 requests awaited one after another, both against a local fake
  registry that runs in processes of its own, answering at once and after a
  network-like delay; with the size of the event loop's default worker pool;
- the safe extraction of a 500-entry archive (`ClawHubSource._extract_zip`)
  against a faithful Python twin (zipfile with the same checks and caps) and
  against `zipfile.ZipFile.extractall`, the call a user would pick instead
  (which has no link or size checks).
"""

import asyncio
import io
import multiprocessing
import os
import random
import shutil
import statistics
import struct
import sys
import tempfile
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "skills"))

from tarvo_connectors_tools.skills.exceptions.exception import SkillInstallationException  # noqa: E402
from tarvo_connectors_tools.skills.factory import SkillFactory  # noqa: E402
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource  # noqa: E402

REQUESTS = 200
ENTRIES = 500


# ------------------------------------------------------------------ the registry, in its own process


def serve(slugs, latency, port, port_queue, stop):
    import logging

    from fake_remotes import FakeClawHub

    class Remote(FakeClawHub):
        def answer(self, path):
            time.sleep(latency)  # the round trip of a registry across a network
            return super().answer(path)

    logging.disable(logging.CRITICAL)
    server = Remote(port, reuse_port=True).start()
    for slug in slugs:
        server.add(slug)
    port_queue.put(server.url)
    stop.wait()
    server.stop()


# ------------------------------------------------------------------ batch against sequence


async def install_batch(reqs):
    return await SkillFactory.create_multiple(*reqs)


async def install_one_by_one(reqs):
    return [await r for r in reqs]


def batch_rounds(url, rounds=5):
    import logging

    logging.disable(logging.CRITICAL)  # the registry's notices, once per request
    slugs = [f"skill-{i}" for i in range(REQUESTS)]
    times = {"batch": [], "sequence": []}
    with tempfile.TemporaryDirectory() as base:
        for r in range(rounds):
            for kind in ("batch", "sequence") if r % 2 == 0 else ("sequence", "batch"):
                target = os.path.join(base, f"{kind}-{r}")
                reqs = [SkillFactory.from_clawhub(s, [target], api_base=url) for s in slugs]
                start = time.perf_counter()
                if kind == "batch":
                    result = asyncio.run(install_batch(reqs))
                    assert len(result.succeeded) == REQUESTS, result
                else:
                    result = asyncio.run(install_one_by_one(reqs))
                    assert all(result)
                times[kind].append(time.perf_counter() - start)
                shutil.rmtree(target)
    logging.disable(logging.NOTSET)
    return {k: statistics.median(v) for k, v in times.items()}


# ------------------------------------------------------------------ extraction


DAMAGED = (zipfile.BadZipFile, EOFError, ValueError, struct.error)


class TwinLimits:
    MAX_ARCHIVE_ENTRIES = 10_000
    MAX_UNCOMPRESSED_BYTES = 512 << 20
    UNIX_SYMLINK_TYPE = 0o120000
    UNIX_TYPE_MASK = 0o170000


def twin_extract_zip(zip_data, dest_root, limits=TwinLimits):
    """The extraction written in Python: the same order of checks, the same caps."""
    try:
        archive = zipfile.ZipFile(io.BytesIO(zip_data))
    except DAMAGED as exc:
        raise SkillInstallationException("Invalid ZIP archive from ClawHub") from exc
    with archive as zf:
        os.makedirs(dest_root, exist_ok=True)
        root = os.path.realpath(dest_root)
        count = total = 0
        try:
            for info in zf.infolist():
                count += 1
                if count > limits.MAX_ARCHIVE_ENTRIES:
                    raise SkillInstallationException("ZIP archive from ClawHub has too many entries")
                name = info.filename
                if name.startswith("/") or ".." in name.split("/"):
                    raise SkillInstallationException(f"Unsafe path in ZIP archive: {name}")
                mode = info.external_attr >> 16
                if mode and (mode & limits.UNIX_TYPE_MASK) == limits.UNIX_SYMLINK_TYPE:
                    raise SkillInstallationException(f"Symlink in ZIP archive not allowed: {name}")
                resolved = os.path.realpath(os.path.join(dest_root, name))
                if resolved != root and not resolved.startswith(root + os.sep):
                    raise SkillInstallationException(f"Path escapes destination: {name}")
                target = dest_root
                for seg in name.split("/"):
                    if seg and seg != ".":
                        target = os.path.join(target, seg)
                if info.is_dir():
                    os.makedirs(target, exist_ok=True)
                    continue
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with zf.open(info) as src, open(target, "wb") as dst:
                    while chunk := src.read(1 << 20):
                        total += len(chunk)
                        if total > limits.MAX_UNCOMPRESSED_BYTES:
                            raise SkillInstallationException("ZIP archive from ClawHub exceeds the unpacked size limit")
                        dst.write(chunk)
        except DAMAGED as exc:
            raise SkillInstallationException("Invalid ZIP archive from ClawHub") from exc


def peer_extract(zip_data, dest_root):
    with zipfile.ZipFile(io.BytesIO(zip_data)) as zf:
        zf.extractall(dest_root)


def archive_of(entries):
    rng = random.Random(7)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("SKILL.md", "---\nname: big\ndescription: Many files.\n---\n")
        for i in range(entries - 1):
            words = " ".join(rng.choice(["alpha", "beta", "gamma", "delta", str(i)]) for _ in range(rng.randint(50, 400)))
            zf.writestr(f"dir{i % 20}/sub{i % 7}/file{i}.txt", words)
    return buffer.getvalue()


def extraction_rounds(rounds=21):
    data = archive_of(ENTRIES)
    contenders = {"native": ClawHubSource._extract_zip, "twin": twin_extract_zip, "extractall": peer_extract}
    times = {k: [] for k in contenders}
    with tempfile.TemporaryDirectory() as base:
        for r in range(rounds):
            order = list(contenders)
            random.Random(r).shuffle(order)
            for kind in order:
                dest = os.path.join(base, f"{kind}-{r}")
                start = time.perf_counter()
                contenders[kind](data, dest)
                times[kind].append(time.perf_counter() - start)
                shutil.rmtree(dest)
    return {k: statistics.median(v) for k, v in times.items()}, len(data)


SERVER_PROCESSES = 3


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def with_registry(latency):
    """The registry runs in SERVER_PROCESSES processes that share one port."""
    stop = multiprocessing.Event()
    queue = multiprocessing.Queue()
    slugs = [f"skill-{i}" for i in range(REQUESTS)]
    port = free_port()
    registries = [
        multiprocessing.Process(target=serve, args=(slugs, latency, port, queue, stop), daemon=True)
        for _ in range(SERVER_PROCESSES)
    ]
    for registry in registries:
        registry.start()
    try:
        urls = {queue.get(timeout=30) for _ in registries}
        return batch_rounds(urls.pop(), rounds=3 if latency else 5)
    finally:
        stop.set()
        for registry in registries:
            registry.join(10)


def main():
    pool = ThreadPoolExecutor()._max_workers
    print(f"default worker pool: {pool} threads (os.cpu_count() = {os.cpu_count()})")
    for latency in (0.0, 0.01):
        batch = with_registry(latency)
        print(
            f"registry of {SERVER_PROCESSES} processes answering after {latency * 1e3:.0f} ms"
            " (3 requests per installation), medians:"
        )
        print(f"  {REQUESTS} installations, one after another : {batch['sequence'] * 1e3:8.1f} ms")
        print(
            f"  {REQUESTS} installations, one batch          : {batch['batch'] * 1e3:8.1f} ms"
            f"  (speed-up {batch['sequence'] / batch['batch']:.2f}x)"
        )
    ext, size = extraction_rounds()
    print(f"extraction of {ENTRIES} entries ({size / 1024:.0f} KiB archive), medians:")
    print(f"  native _extract_zip          : {ext['native'] * 1e3:8.2f} ms")
    print(f"  Python twin (same checks)    : {ext['twin'] * 1e3:8.2f} ms  (native is {ext['twin'] / ext['native']:.2f}x faster)")
    print(f"  zipfile extractall (no caps) : {ext['extractall'] * 1e3:8.2f} ms  (native is {ext['extractall'] / ext['native']:.2f}x faster)")


if __name__ == "__main__":
    main()
