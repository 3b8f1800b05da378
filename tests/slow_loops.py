"""TCT_SLOW_CALLBACK_DURATION=<seconds> sets every event loop's slow-callback threshold.

Under ``-X dev`` asyncio logs "Executing <Task ...> took N seconds" (a warning
of the ``asyncio`` logger) for each step that runs longer than the threshold;
0 makes every step such a step, as on a machine under heavy load. The tests'
conftest installs it; a test that runs a script in a fresh interpreter runs
``RUN_WITH_THRESHOLD`` there.
"""

import os

RUN_WITH_THRESHOLD = "import runpy, slow_loops; slow_loops.install_from_env(); runpy.run_path({!r}, run_name='__main__')"


def install_from_env():
    value = os.environ.get("TCT_SLOW_CALLBACK_DURATION")
    if value is None:
        return
    import asyncio.base_events

    threshold = float(value)
    original = asyncio.base_events.BaseEventLoop.__init__

    def init(self, *args, **kwargs):
        original(self, *args, **kwargs)
        self.slow_callback_duration = threshold

    asyncio.base_events.BaseEventLoop.__init__ = init
