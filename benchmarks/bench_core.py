"""Dispatch of BaseTool.run and the cost of importing the package.

Prints ratios measured in one process (and fresh interpreters for imports).
"""

import subprocess
import sys
import timeit

from tarvo_connectors_tools import BaseTool


class NativeTool(BaseTool):
    name = "native"

    def _run(self, **kwargs):
        return kwargs


class PyBaseTool:
    """The same dispatch written in plain Python."""

    def run(self, **kwargs):
        if self._has_custom_run():
            return self._run(**kwargs)
        raise NotImplementedError

    def _run(self, **kwargs):
        raise NotImplementedError

    def _has_custom_run(self):
        return type(self)._run is not PyBaseTool._run


class PyTool(PyBaseTool):
    name = "python"

    def _run(self, **kwargs):
        return kwargs


def best(stmt, number=200_000, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def import_times(codes, runs=21):
    """Median import time of each statement, each in fresh interpreters, runs interleaved."""
    times = {code: [] for code in codes}
    for _ in range(runs):
        for code in codes:
            out = subprocess.run(
                [sys.executable, "-c", f"import time; t = time.perf_counter(); {code}; print(time.perf_counter() - t)"],
                capture_output=True,
                text=True,
                check=True,
            )
            times[code].append(float(out.stdout))
    return [sorted(times[code])[runs // 2] for code in codes]


def main():
    native, py = NativeTool(), PyTool()
    t_native = best(lambda: native.run(x=1))
    t_python = best(lambda: py.run(x=1))
    t_direct = best(lambda: native._run(x=1))
    print(f"tool.run(x=1), native dispatch : {t_native * 1e9:8.1f} ns")
    print(f"same dispatch in Python        : {t_python * 1e9:8.1f} ns  (native is {t_python / t_native:.2f}x faster)")
    print(f"_run(x=1) called directly      : {t_direct * 1e9:8.1f} ns  (dispatch costs {t_native / t_direct:.2f}x a direct call)")
    over_native, over_python = t_native - t_direct, t_python - t_direct
    print(
        f"dispatch alone (minus the call) : native {over_native * 1e9:.1f} ns, Python {over_python * 1e9:.1f} ns"
        f"  (native is {over_python / over_native:.2f}x faster)"
    )

    t_pkg, t_pyd = import_times(["import tarvo_connectors_tools", "from pydantic import BaseModel"])
    print(f"import tarvo_connectors_tools  : {t_pkg * 1e3:8.2f} ms")
    print(f"from pydantic import BaseModel : {t_pyd * 1e3:8.2f} ms  (package costs {1e3 * (t_pkg - t_pyd):+.2f} ms more)")


if __name__ == "__main__":
    main()
