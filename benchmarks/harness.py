"""Shared measuring harness of the benchmarks in this folder.

Each comparison times, in one process and in interleaved rounds:

- native: the package's code path;
- twin:   the same algorithm written in plain Python in the benchmark (the
          honest baseline: same steps, same dependencies, same results);
- fixed:  optional, the dependency work that both sides must do identically
          (for example the one `inspect.signature` read per call, pydantic's
          `create_model`, or the wrapped tool's own `invoke`); subtracting it
          from both gives the ratio of the package's own work;
- peer:   optional, what a user would pick instead (a different, heavier
          piece of software doing more work): shown for orientation only.

Every round times each contender once, in a rotating order; the printed
times are medians over the rounds and the ratios are medians of the per-round
ratios (twin / native: above 1.0 means the package is faster).

ROUNDS and TARGET_SECONDS (per measurement) can be set in the environment.
"""

import gc
import os
import statistics
import time

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "15"))
TARGET = float(os.environ.get("BENCH_TARGET_SECONDS", "0.004"))


def drive(coro):
    """Run a coroutine that never suspends to its end and return its value.

    The event loop is left out on purpose: it costs the same on both sides
    and would only hide the difference being measured.
    """
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise RuntimeError("the coroutine suspended")


def awaited(make):
    """`await make()` written inside a coroutine, driven to its end as above:
    how a caller's own async function awaits. The interpreter runs an awaited
    Python coroutine inline in the caller's frame, but steps any other
    awaitable (the package's coroutines among them) through `__next__`, whose
    result travels back in a StopIteration."""

    async def outer():
        return await make()

    return lambda: drive(outer())


def _timer(fn, number):
    rng = range(number)
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter()
        for _ in rng:
            fn()
        return (time.perf_counter() - t0) / number
    finally:
        if gc_was_enabled:
            gc.enable()


def _calibrate(fn):
    number = 1
    while True:
        t = _timer(fn, number) * number
        if t >= TARGET / 4 or number >= 1 << 22:
            return max(1, int(number * TARGET / max(t, 1e-9)))
        number *= 4


def _fmt(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e9:.0f} ns"


class Table:
    """Rows of comparisons, printed as they are measured."""

    def __init__(self, title):
        self.title = title
        self.rows = []
        print(f"\n{title}")
        print(
            f"  {'path':<58} {'native':>10} {'twin':>10} {'ratio':>6}"
            f"   {'fixed dependency work':<34} {'own-work ratio':>14}"
        )

    def compare(self, label, native, twin, *, fixed=None, fixed_label="", peer=None, peer_label="", check=True):
        """Measures one path and prints its row; returns the row's figures."""
        if check:
            a, b = native(), twin()
            if a != b:
                raise AssertionError(f"{label}: native gave {a!r}, twin gave {b!r}")
        contenders = [("native", native), ("twin", twin)]
        if fixed is not None:
            contenders.append(("fixed", fixed))
        if peer is not None:
            contenders.append(("peer", peer))
        numbers = {key: _calibrate(fn) for key, fn in contenders}
        times = {key: [] for key, _ in contenders}
        for r in range(ROUNDS):
            order = contenders[r % len(contenders) :] + contenders[: r % len(contenders)]
            for key, fn in order:
                times[key].append(_timer(fn, numbers[key]))
        ratios = [t / n for t, n in zip(times["twin"], times["native"])]
        row = {
            "label": label,
            "native": statistics.median(times["native"]),
            "twin": statistics.median(times["twin"]),
            "ratio": statistics.median(ratios),
        }
        fixed_text, own_text = "", ""
        if fixed is not None:
            row["fixed"] = statistics.median(times["fixed"])
            own = [
                (t - f) / (n - f) if n - f > 0 else float("inf")
                for t, n, f in zip(times["twin"], times["native"], times["fixed"])
            ]
            row["own_ratio"] = statistics.median(own)
            share = row["fixed"] / row["native"]
            fixed_text = f"{fixed_label} {_fmt(row['fixed'])} ({share:.0%} of native)"
            # Native no slower than the fixed work alone: its own share is
            # below what the clock can tell apart.
            own_text = f"{row['own_ratio']:.2f}" if row["own_ratio"] != float("inf") else "native <= fixed"
        print(
            f"  {label:<58} {_fmt(row['native']):>10} {_fmt(row['twin']):>10} {row['ratio']:>6.2f}"
            f"   {fixed_text:<34} {own_text:>14}",
            flush=True,
        )
        if peer is not None:
            row["peer"] = statistics.median(times["peer"])
            peer_ratios = [p / n for p, n in zip(times["peer"], times["native"])]
            print(
                f"  {'':<4}peer (different, heavier work): {peer_label} {_fmt(row['peer'])}"
                f" = {statistics.median(peer_ratios):.1f}x native",
                flush=True,
            )
        self.rows.append(row)
        return row

    def same_code(self, label, native, twin):
        """A row where both sides run the very same Python code (the package
        is not involved): both times are shown, and no ratio, which could
        only be noise around 1."""
        numbers = {key: _calibrate(fn) for key, fn in (("native", native), ("twin", twin))}
        times = {"native": [], "twin": []}
        for r in range(ROUNDS):
            for key, fn in ((("native", native), ("twin", twin)) if r % 2 == 0 else (("twin", twin), ("native", native))):
                times[key].append(_timer(fn, numbers[key]))
        native_t, twin_t = statistics.median(times["native"]), statistics.median(times["twin"])
        print(f"  {label:<58} {_fmt(native_t):>10} {_fmt(twin_t):>10} {'-':>6}   (the same code on both sides)",
              flush=True)


# Whole-operation timing for the slower benchmarks (one call per sample).
def timed(fn):
    gc.disable()
    try:
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start
    finally:
        gc.enable()


def interleaved(contenders, rounds):
    """Median seconds per contender over interleaved rounds (order alternating)."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        for name in names if r % 2 == 0 else reversed(names):
            times[name].append(timed(contenders[name]))
    return {name: statistics.median(t) for name, t in times.items()}


def interleaved_times(contenders, rounds, setup=None):
    """Seconds per contender and round over interleaved rounds (order alternating);
    `setup(name)`, untimed, runs before each timed call (fresh targets, for example)."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for r in range(rounds):
        for name in names if r % 2 == 0 else reversed(names):
            if setup is not None:
                setup(name)
            times[name].append(timed(contenders[name]))
    return times
