"""Speed of the predefined tools, measured in one process.

    python benchmarks/bench_predefined.py

Prints the time per call of each contender and the ratios between them:
- FunctionTool.run on a function of three annotated parameters with a
  docstring, against LangChain's StructuredTool.invoke on the same function and
  against calling the function directly (each tool built once; a second line
  builds the tool anew for every call);
- TimeTool().run() against the same computation written in Python.
"""

import re
import timeit
from datetime import datetime, timedelta, timezone

from dateutil import tz
from langchain_core.tools import StructuredTool

from tarvo_connectors_tools.predefined import FunctionTool, TimeTool


def convert(amount: float, currency: str, rounding: int = 2) -> str:
    """Convert an amount of money into a currency.

    Args:
        amount: The amount to convert.
        currency: The ISO code of the target currency.
        rounding: How many decimals to keep.
    """
    return f"{round(amount * 1.1, rounding)} {currency}"


ARGS = {"amount": 12.5, "currency": "EUR", "rounding": 1}


def python_time(datetime_format="%m/%d/%y %H:%M:%S", timezone_value="UTC+7"):
    """The time tool's computation written in Python."""
    zone = None
    if timezone_value is not None and timezone_value.strip():
        text = timezone_value.strip()
        match = re.fullmatch(r"UTC([+-])(\d{1,2})(?::?(\d{2}))?$", text.upper())
        if match:
            sign, hours, minutes = match.groups()
            hours, minutes = int(hours), int(minutes) if minutes is not None else 0
            if hours > 12 or minutes not in [0, 30, 45]:
                raise ValueError(f"Invalid timezone offset: {timezone_value}")
            offset = timedelta(hours=hours, minutes=minutes)
            zone = timezone(-offset if sign == "-" else offset)
        else:
            zone = tz.gettz(text)
            if zone is None:
                raise ValueError(f"Unknown timezone: {timezone_value}")
    return datetime.now(tz=zone).strftime(datetime_format)


def per_call(fn, number):
    """Best time per call, in microseconds, over several repeats."""
    return min(timeit.repeat(fn, number=number, repeat=7)) / number * 1e6


def main():
    tool = FunctionTool(convert)
    lc_tool = StructuredTool.from_function(convert)
    assert tool.run(**ARGS) == lc_tool.invoke(ARGS) == convert(**ARGS)

    ours = per_call(lambda: tool.run(**ARGS), 5000)
    theirs = per_call(lambda: lc_tool.invoke(ARGS), 500)
    direct = per_call(lambda: convert(**ARGS), 50000)
    ours_built = per_call(lambda: FunctionTool(convert).run(**ARGS), 500)
    theirs_built = per_call(lambda: StructuredTool.from_function(convert).invoke(ARGS), 200)

    time_tool = TimeTool()
    assert time_tool.run("%z") == python_time("%z")
    native_time = per_call(lambda: time_tool.run(), 20000)
    python_time_us = per_call(lambda: python_time(), 20000)

    print(f"FunctionTool.run            {ours:9.2f} us")
    print(f"StructuredTool.invoke       {theirs:9.2f} us")
    print(f"direct call                 {direct:9.2f} us")
    print(f"  LangChain invoke / FunctionTool.run      {theirs / ours:7.1f}x")
    print(f"  FunctionTool.run / direct call           {ours / direct:7.1f}x")
    print(f"built per call: FunctionTool {ours_built:9.2f} us, StructuredTool {theirs_built:9.2f} us")
    print(f"  LangChain / FunctionTool (built per call) {theirs_built / ours_built:7.1f}x")
    print(f"TimeTool().run()            {native_time:9.2f} us")
    print(f"same in Python              {python_time_us:9.2f} us")
    print(f"  Python / TimeTool                        {python_time_us / native_time:7.1f}x")


if __name__ == "__main__":
    main()
