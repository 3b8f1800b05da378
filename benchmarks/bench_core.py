"""Dispatch of BaseTool's `run` and `arun`, and the cost of importing the package.

    python benchmarks/bench_core.py

The twin is BaseTool's dispatch written in plain Python below, step for step
as the package states it (the override tests look the base class up at call
time and are made on every call). The fixed work is the tool's own method
called directly, which both sides end in.
"""

import os
import subprocess
import sys
from abc import ABC

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Table, awaited, drive  # noqa: E402

from tarvo_connectors_tools import BaseTool  # noqa: E402


class PyBaseTool(ABC):
    """BaseTool's dispatch in plain Python: the twin."""

    name: str
    description: str
    input_schema = None
    args_schema = None

    def run(self, **kwargs):
        if self._has_custom_run():
            return self._run(**kwargs)
        raise NotImplementedError(f"Tool '{self.name}' must implement either 'run' or '_run' method")

    def _run(self, **kwargs):
        raise NotImplementedError(f"Tool '{self.name}' must implement either 'run' or '_run' method")

    def _has_custom_run(self):
        return type(self)._run is not PyBaseTool._run

    def _has_custom_arun(self):
        return type(self)._arun is not PyBaseTool._arun

    async def arun(self, **kwargs):
        if self._has_custom_arun():
            return await self._arun(**kwargs)
        return self.run(**kwargs)

    async def _arun(self, **kwargs):
        return self.run(**kwargs)


def tools(base):
    class WithRun(base):
        name = "with_run"

        def _run(self, **kwargs):
            return kwargs

    class WithArun(base):
        name = "with_arun"

        async def _arun(self, **kwargs):
            return kwargs

    class OwnRun(base):
        name = "own_run"

        def run(self, **kwargs):
            return kwargs

    class OwnArun(base):
        name = "own_arun"

        async def arun(self, **kwargs):
            return kwargs

    return WithRun(), WithArun(), OwnRun(), OwnArun()


def import_times(codes, runs=15):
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
    n_run, n_arun, n_own_run, n_own_arun = tools(BaseTool)
    p_run, p_arun, p_own_run, p_own_arun = tools(PyBaseTool)

    async def direct_arun():
        return await n_arun._arun(x=1)

    t = Table("BaseTool dispatch (fixed work: the tool's own method called directly)")
    t.compare("run(x=1), tool with _run", lambda: n_run.run(x=1), lambda: p_run.run(x=1),
              fixed=lambda: n_run._run(x=1), fixed_label="_run(x=1):")
    t.compare("await arun(x=1), tool with _run (run inline)", lambda: drive(n_run.arun(x=1)),
              lambda: drive(p_run.arun(x=1)), fixed=lambda: n_run._run(x=1), fixed_label="_run(x=1):")
    t.compare("await arun(x=1), tool with _arun", lambda: drive(n_arun.arun(x=1)),
              lambda: drive(p_arun.arun(x=1)), fixed=lambda: drive(n_arun._arun(x=1)),
              fixed_label="await _arun(x=1):")
    t.compare("await arun(x=1), tool with its own run", lambda: drive(n_own_run.arun(x=1)),
              lambda: drive(p_own_run.arun(x=1)), fixed=lambda: n_own_run.run(x=1), fixed_label="run(x=1):")
    # An overridden arun bypasses the package entirely: both sides run the
    # same Python method, so this row only shows that nothing is added.
    t.same_code("await arun(x=1), tool with its own arun (no package code)", lambda: drive(n_own_arun.arun(x=1)),
                lambda: drive(p_own_arun.arun(x=1)))

    t = Table("The same, awaited inside the caller's coroutine (fixed work: as above)")
    t.compare("await arun(x=1) in a coroutine, tool with _run", awaited(lambda: n_run.arun(x=1)),
              awaited(lambda: p_run.arun(x=1)), fixed=lambda: n_run._run(x=1), fixed_label="_run(x=1):")
    t.compare("await arun(x=1) in a coroutine, tool with _arun", awaited(lambda: n_arun.arun(x=1)),
              awaited(lambda: p_arun.arun(x=1)), fixed=awaited(lambda: n_arun._arun(x=1)),
              fixed_label="await _arun(x=1):")
    t.compare("await arun(x=1) in a coroutine, tool with its own run", awaited(lambda: n_own_run.arun(x=1)),
              awaited(lambda: p_own_run.arun(x=1)), fixed=lambda: n_own_run.run(x=1), fixed_label="run(x=1):")

    t_pkg, t_pyd = import_times(["import tarvo_connectors_tools", "from pydantic import BaseModel"])
    print(f"\n  import tarvo_connectors_tools  : {t_pkg * 1e3:8.2f} ms")
    print(f"  from pydantic import BaseModel : {t_pyd * 1e3:8.2f} ms  (package costs {1e3 * (t_pkg - t_pyd):+.2f} ms more)")


if __name__ == "__main__":
    main()
