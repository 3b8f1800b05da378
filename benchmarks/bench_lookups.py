"""What a host name adds to a request, measured in one run.

    python benchmarks/bench_lookups.py

A ClawHub preflight (`ClawHubSource.preflight_validate`: a lookup request and
a scan request, each a job on the loop's default pool) against a local fake
registry that runs in a process of its own and answers at once, its origin
given by address (127.0.0.1) or by name (localhost, which the C library's
resolver answers from /etc/hosts: no name server is asked). The package makes
the lookup of a name apart from its job (so that a cancel ends it), on a
thread of its pool; the twin is the same two requests written in plain Python
(asyncio.to_thread of a GET through an opener of urllib's own, whose
`socket.create_connection` looks the name up in place).

Prints the median seconds per preflight over interleaved rounds, the ratio
native / twin for each origin, and what the name adds to a preflight on each
side (named minus numeric). BENCH_ROUNDS sets the number of rounds.
"""

import asyncio
import json
import logging
import multiprocessing
import os
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "skills"))

from harness import interleaved_times  # noqa: E402
from tarvo_connectors_tools.skills.sources.clawhub_source import ClawHubSource  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "9"))
PREFLIGHTS = 100  # per timed call


def serve(port_queue, stop):
    from fake_remotes import FakeClawHub

    logging.disable(logging.CRITICAL)
    server = FakeClawHub().start()
    server.add("demo")
    port_queue.put(server.url.rsplit(":", 1)[1])
    stop.wait()
    server.stop()


class TwinClawHub:
    """The preflight in plain Python: the same requests, each a job of the loop's default pool."""

    _opener = urllib.request.build_opener()

    def __init__(self, api_base):
        self._api_base = api_base

    def _json(self, url):
        request = urllib.request.Request(url, headers={"Accept": "application/json"})
        with self._opener.open(request, timeout=60) as answer:
            return json.loads(answer.read())

    async def preflight_validate(self, slug):
        logging.warning(ClawHubSource._UGC_WARNING)
        logging.warning(ClawHubSource._COMPATIBILITY_WARNING)
        data = await asyncio.to_thread(self._json, f"{self._api_base}/api/v1/skills/{slug}")
        if not data or not data.get("skill"):
            raise LookupError(slug)
        scan = await asyncio.to_thread(self._json, f"{self._api_base}/api/v1/skills/{slug}/scan")
        if scan.get("security", {}).get("status") != "clean":
            raise RuntimeError(scan)


def main():
    logging.disable(logging.CRITICAL)
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
        os.environ.pop(var, None)
    ctx = multiprocessing.get_context("spawn")
    port_queue, stop = ctx.Queue(), ctx.Event()
    server = ctx.Process(target=serve, args=(port_queue, stop), daemon=True)
    server.start()
    port = port_queue.get(timeout=60)
    loop = asyncio.new_event_loop()
    try:
        contenders = {}
        for side, cls in (("native", ClawHubSource), ("twin", TwinClawHub)):
            for origin, host in (("numeric", "127.0.0.1"), ("named", "localhost")):
                source = cls(f"http://{host}:{port}")

                async def batch(source=source):
                    for _ in range(PREFLIGHTS):
                        await source.preflight_validate("demo")

                loop.run_until_complete(batch())  # warm: modules, openers, threads
                contenders[f"{side} {origin}"] = lambda batch=batch: loop.run_until_complete(batch())
        times = interleaved_times(contenders, ROUNDS)
    finally:
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()
        stop.set()
        server.join(10)

    import statistics

    per = {name: statistics.median(t) / PREFLIGHTS for name, t in times.items()}
    print(f"\nA ClawHub preflight (two requests) against a local registry, {ROUNDS} rounds of {PREFLIGHTS}")
    print(f"  {'origin':<30} {'native':>10} {'twin':>10} {'twin/native':>12}")
    for origin in ("numeric", "named"):
        native, twin = per[f"native {origin}"], per[f"twin {origin}"]
        ratios = [t / n for t, n in zip(times[f"twin {origin}"], times[f"native {origin}"])]
        label = "127.0.0.1" if origin == "numeric" else "localhost (looked up)"
        print(f"  {label:<30} {native * 1e6:>8.0f} us {twin * 1e6:>8.0f} us {statistics.median(ratios):>12.2f}")
    added = {side: per[f"{side} named"] - per[f"{side} numeric"] for side in ("native", "twin")}
    print(f"  what the name adds: native {added['native'] * 1e6:.0f} us, twin {added['twin'] * 1e6:.0f} us"
          f" per preflight (two lookups)")


if __name__ == "__main__":
    main()
