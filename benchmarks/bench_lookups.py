"""What a host name adds to a request, measured in one run.

    python benchmarks/bench_lookups.py

A ClawHub preflight (`ClawHubSource.preflight_validate`: a lookup request and
a scan request, each a job on the loop's default pool) against a local fake
registry that runs in a process of its own and answers at once, its origin
given by address (127.0.0.1) or by name (localhost, which the C library's
resolver answers from /etc/hosts: no name server is asked). The package makes
the lookup of a name apart from its job (so that a cancel ends it), on a
thread of a bounded pool of reused threads, while the job waits for it.

- twin: the same two requests written in plain Python, the same algorithm:
  asyncio.to_thread of a GET through an opener of urllib's own whose
  connection makes the lookup of a name apart, on a bounded pool of reused
  threads (a `ThreadPoolExecutor` of the same size), waiting for its future;
  an address asks no resolver, as in the package;
- peer: what a user would write instead, urllib's own connection, which
  looks the name up in place (a cancel cannot end it: the job's worker stays
  taken until the resolver answers); shown for orientation.

Prints the median seconds per preflight over interleaved rounds, the ratio
twin / native for each origin, and what the name adds to a preflight on each
side (named minus numeric). BENCH_ROUNDS sets the number of rounds.
"""

import asyncio
import concurrent.futures
import http.client
import ipaddress
import json
import logging
import multiprocessing
import os
import socket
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


# The twin's lookups: as many threads as the package's pool has (one more
# than the loop's default pool has workers), reused from call to call.
LOOKUPS = concurrent.futures.ThreadPoolExecutor(max_workers=min(32, (os.cpu_count() or 1) + 4) + 1)


def create_connection_apart(address, timeout=socket._GLOBAL_DEFAULT_TIMEOUT, source_address=None):
    """socket.create_connection with the lookup of a name made on a thread of LOOKUPS."""
    host, port = address
    try:
        ipaddress.ip_address(host)
        infos = socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM)
    except ValueError:
        infos = LOOKUPS.submit(socket.getaddrinfo, host, port, 0, socket.SOCK_STREAM).result()
    error = None
    for family, kind, proto, _, sockaddr in infos:
        sock = socket.socket(family, kind, proto)
        try:
            if timeout is not socket._GLOBAL_DEFAULT_TIMEOUT:
                sock.settimeout(timeout)
            if source_address:
                sock.bind(source_address)
            sock.connect(sockaddr)
            return sock
        except OSError as e:
            error = e
            sock.close()
    raise error or OSError("getaddrinfo returns an empty list")


class ApartConnection(http.client.HTTPConnection):
    def connect(self):
        self.sock = create_connection_apart((self.host, self.port), self.timeout, self.source_address)


class ApartHandler(urllib.request.HTTPHandler):
    def http_open(self, req):
        return self.do_open(ApartConnection, req)


class TwinClawHub:
    """The preflight in plain Python: the same requests, each a job of the loop's default pool, a
    name looked up apart."""

    _opener = urllib.request.build_opener(ApartHandler())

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


class PeerClawHub(TwinClawHub):
    """The same preflight through urllib's own connection: a name looked up in place."""

    _opener = urllib.request.build_opener()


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
        for side, cls in (("native", ClawHubSource), ("twin", TwinClawHub), ("peer", PeerClawHub)):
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
        LOOKUPS.shutdown()
        stop.set()
        server.join(10)

    import statistics

    per = {name: statistics.median(t) / PREFLIGHTS for name, t in times.items()}
    print(f"\nA ClawHub preflight (two requests) against a local registry, {ROUNDS} rounds of {PREFLIGHTS}")
    print(f"  {'origin':<24} {'native':>10} {'twin':>10} {'peer':>10} {'twin/native':>12}")
    for origin in ("numeric", "named"):
        native, twin, peer = (per[f"{side} {origin}"] for side in ("native", "twin", "peer"))
        ratios = [t / n for t, n in zip(times[f"twin {origin}"], times[f"native {origin}"])]
        label = "127.0.0.1" if origin == "numeric" else "localhost (looked up)"
        print(f"  {label:<24} {native * 1e6:>7.0f} us {twin * 1e6:>7.0f} us {peer * 1e6:>7.0f} us"
              f" {statistics.median(ratios):>12.2f}")
    added = {side: per[f"{side} named"] - per[f"{side} numeric"] for side in ("native", "twin", "peer")}
    print(f"  what the name adds per preflight (two lookups): native {added['native'] * 1e6:.0f} us,"
          f" twin {added['twin'] * 1e6:.0f} us, peer (in place) {added['peer'] * 1e6:.0f} us")


if __name__ == "__main__":
    main()
