import asyncio
import inspect
import re
import types
from datetime import datetime, timedelta, timezone, tzinfo

import pytest
from dateutil import tz
from pydantic import BaseModel

from tarvo_connectors_tools.predefined import time_tool
from tarvo_connectors_tools.predefined.time_tool import (
    DEFAULT_TIMEZONE,
    FORMAT_STRING,
    TimeTool,
    TimeToolInput,
    _parse_timezone,
)
from tarvo_connectors_tools.tools import BaseTool

FORMAT_DESCRIPTION = "\n".join(
    ["", "        Optional datetime format string. Default: '%m/%d/%y %H:%M:%S'", "", "        Common format codes:"]
    + [
        "        " + line
        for line in [
            "%Y: Year with century (2024)",
            "%m: Month as number (01-12)",
            "%d: Day of month (01-31)",
            "%A: Full weekday name (Wednesday)",
            "%a: Short weekday name (Wed)",
            "%H: Hour (00-23)",
            "%M: Minute (00-59)",
            "%S: Second (00-59)",
            "%Z: Timezone name",
            "%j: Day of year (001-366)",
            "%W: Week number (00-53, Monday first)",
            "%U: Week number (00-53, Sunday first)",
            "%c: Locale's date and time",
            "%x: Locale's date",
            "%X: Locale's time",
        ]
    ]
    + ["        "]
)
TIMEZONE_DESCRIPTION = "\n".join(
    [
        "",
        "        Optional timezone identifier. Supports IANA names (e.g., 'Asia/Jakarta')",
        "        or offsets (e.g., 'UTC+7', 'UTC-04:30'). Default: 'UTC+7' (Asia/Jakarta).",
        "        Highly recommended to be filled when getting the current time to ensure",
        "        the time is in the correct timezone.",
        "        ",
    ]
)
TOOL_DESCRIPTION = "\n".join(
    [
        "",
        "    Useful for getting the current time in a specified format and timezone.",
        "    Default format: '%m/%d/%y %H:%M:%S' (e.g., '05/15/24 17:30:00')",
        "",
        "    Supports timezone specification to get the current time in any timezone.",
        "    It is highly recommended to specify a timezone to ensure accurate results.",
        "    ",
    ]
)


def test_module_binds_its_imports_and_definitions():
    public = {k for k in vars(time_tool) if not k.startswith("__")}
    assert public == {
        "re", "datetime", "timedelta", "timezone", "tzinfo", "tz", "BaseModel", "Field", "BaseTool",
        "FORMAT_STRING", "DEFAULT_TIMEZONE", "TimeToolInput", "_parse_timezone", "TimeTool",
    }
    assert (FORMAT_STRING, DEFAULT_TIMEZONE) == ("%m/%d/%y %H:%M:%S", "UTC+7")
    assert time_tool.tz is tz and time_tool.re is re and time_tool.timezone is timezone


def test_texts_are_exact():
    assert (len(FORMAT_DESCRIPTION), len(TIMEZONE_DESCRIPTION), len(TOOL_DESCRIPTION)) == (612, 297, 306)
    fields = TimeToolInput.model_fields
    assert list(fields) == ["datetime_format", "timezone"]
    assert fields["datetime_format"].description == FORMAT_DESCRIPTION
    assert fields["timezone"].description == TIMEZONE_DESCRIPTION
    assert TimeTool.description == TOOL_DESCRIPTION
    assert TimeTool.name == "time_tool"
    assert TimeToolInput.__doc__ == "Input schema for the TimeTool."
    assert TimeToolInput.model_json_schema()["description"] == "Input schema for the TimeTool."


def test_input_model_and_tool_declarations():
    fields = TimeToolInput.model_fields
    assert (fields["datetime_format"].annotation, fields["datetime_format"].default) == (str, FORMAT_STRING)
    assert (fields["timezone"].annotation, fields["timezone"].default) == (str | None, DEFAULT_TIMEZONE)
    assert TimeToolInput(timezone=None).timezone is None
    assert TimeToolInput.__bases__ == (BaseModel,)
    assert TimeTool.__bases__ == (BaseTool,)
    assert TimeTool.__annotations__ == {"name": str, "description": str, "input_schema": type[BaseModel]}
    assert TimeTool.input_schema is TimeToolInput and TimeTool.args_schema is None
    assert TimeTool().get_input_schema() is TimeToolInput
    assert [k for k, v in vars(TimeTool).items() if inspect.isroutine(v)] == ["run"]
    assert TimeTool.arun is BaseTool.arun
    assert str(inspect.signature(TimeTool.run)) == (
        "(self, datetime_format: str = '%m/%d/%y %H:%M:%S', timezone: str | None = 'UTC+7') -> str"
    )
    assert str(inspect.signature(_parse_timezone)) == (
        "(timezone_value: str | None) -> datetime.tzinfo | None"
    )
    assert vars(TimeTool()) == {}


def _near(text, fmt, zone):
    """Whether `text` is the current time in `zone` formatted with `fmt`, give or take a second."""
    now = datetime.now(zone)
    return text in {(now + timedelta(seconds=d)).strftime(fmt) for d in (-2, -1, 0, 1)}


def test_default_run_is_utc_plus_7_in_the_default_shape():
    text = TimeTool().run()
    assert re.fullmatch(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d", text)
    assert _near(text, FORMAT_STRING, timezone(timedelta(hours=7)))


@pytest.mark.parametrize(
    "zone, offset",
    [
        ("UTC+7", "+0700"),
        ("utc+7", "+0700"),
        ("  UTC+7 \t", "+0700"),
        ("UTC+05:30", "+0530"),
        ("UTC+0530", "+0530"),
        ("UTC+5:30", "+0530"),
        ("UTC-04:30", "-0430"),
        ("UTC+0", "+0000"),
        ("UTC+12", "+1200"),
        ("UTC-12:45", "-1245"),
        ("UTC+130", "+0130"),  # one hour digit, then two minute digits
        ("UTC+١٢", "+1200"),  # any decimal digits, as the pattern's \\d
    ],
)
def test_offsets(zone, offset):
    assert TimeTool().run("%z", zone) == offset
    assert _parse_timezone(zone) == timezone(datetime.strptime(offset, "%z").utcoffset())


def test_fixed_offset_zone_is_unnamed():
    assert TimeTool().run("%Z") == "UTC+07:00"
    assert _parse_timezone("UTC-04:30").tzname(None) == "UTC-04:30"


@pytest.mark.parametrize("zone", ["UTC+13", "UTC-13", "UTC+5:15", "UTC+007", " UTC+13 "])
def test_offsets_out_of_range(zone):
    with pytest.raises(ValueError) as info:
        TimeTool().run(timezone=zone)
    assert str(info.value) == f"Invalid timezone offset: {zone}"
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_named_zones_come_from_the_lookup():
    assert TimeTool().run("%z %Z", "Asia/Jakarta") == "+0700 WIB"
    assert _parse_timezone("Asia/Jakarta") is tz.gettz("Asia/Jakarta")
    with pytest.raises(ValueError) as info:
        TimeTool().run(timezone="Mars/Olympus")
    assert str(info.value) == "Unknown timezone: Mars/Olympus"


def test_texts_that_miss_the_pattern_go_to_the_lookup_unchanged(monkeypatch):
    asked = []

    def gettz(name):
        asked.append(name)
        return timezone(timedelta(hours=3)) if name == "UTC+ 7" else None

    monkeypatch.setattr(tz, "gettz", gettz)
    assert TimeTool().run("%z", " UTC+ 7 ") == "+0300"
    for zone in ["UTC+5:3", "asia/jakarta", "UTC+12345"]:
        with pytest.raises(ValueError, match="^Unknown timezone: "):
            _parse_timezone(zone)
    assert asked == ["UTC+ 7", "UTC+5:3", "asia/jakarta", "UTC+12345"]


@pytest.mark.parametrize("zone", [None, "", "   "])
def test_no_zone_gives_the_hosts_naive_local_time(zone):
    assert _parse_timezone(zone) is None
    assert TimeTool().run("%Z", zone) == ""
    assert _near(TimeTool().run("%Y-%m-%d %H:%M:%S", zone), "%Y-%m-%d %H:%M:%S", None)


def test_faults_of_other_types():
    with pytest.raises(AttributeError, match="^'int' object has no attribute 'strip'$"):
        _parse_timezone(7)
    with pytest.raises(TypeError):
        TimeTool().run(5)
    with pytest.raises(TypeError) as info:
        TimeTool().run(zone="UTC")

    class Py:
        def run(self, datetime_format="", timezone=""): ...

    with pytest.raises(TypeError) as expected:
        Py().run(zone="UTC")
    assert str(info.value) == str(expected.value).replace(Py.__qualname__, "TimeTool")


@pytest.mark.parametrize("zone", [b"UTC+7", bytearray(b" utc+7 "), b"Asia/Jakarta"])
def test_bytes_zones_fail_in_the_pattern_match(zone):
    with pytest.raises(TypeError) as expected:
        re.fullmatch(r"UTC([+-])(\d{1,2})(?::?(\d{2}))?$", zone.strip().upper())
    with pytest.raises(TypeError) as info:
        _parse_timezone(zone)
    assert str(info.value) == str(expected.value)
    assert _parse_timezone(b"  ") is None  # blank after stripping, like blank text


def test_arun_is_run_inline():
    async def main():
        return await TimeTool().arun(timezone="UTC+05:30", datetime_format="%z")

    assert asyncio.run(main()) == "+0530"
    with pytest.raises(TypeError):
        asyncio.run(TimeTool().arun(zone="UTC"))


def test_parse_timezone_returns_tzinfo():
    assert isinstance(_parse_timezone("UTC+1"), tzinfo)


@pytest.mark.parametrize(
    "zone",
    [
        "/usr/share/zoneinfo/UTC",
        "/etc/localtime",
        "  /usr/share/zoneinfo/Asia/Jakarta ",
        "../../../../usr/share/zoneinfo/UTC",
        "Asia/../UTC",
        "Asia/..",
        "..",
        "right/../../zoneinfo/UTC",
    ],
)
def test_paths_are_unknown_zones(zone):
    # Read as files they would let a caller probe which files exist.
    with pytest.raises(ValueError) as info:
        _parse_timezone(zone)
    assert str(info.value) == "Unknown timezone: " + zone and info.value.__context__ is None
    with pytest.raises(ValueError, match="^Unknown timezone: "):
        TimeTool().run(timezone=zone)
    assert _parse_timezone("Asia/Jakarta") is not None  # names with a slash stay zones


def test_a_replaced_datetime_class_is_called_as_the_code_reads(monkeypatch):
    calls = []

    class Recording(datetime):
        @classmethod
        def now(cls, *args, **kwargs):
            calls.append((args, kwargs))
            return datetime(2024, 5, 15, 17, 30, 0)

    monkeypatch.setattr(time_tool, "datetime", Recording)
    assert TimeTool().run(timezone=None) == "05/15/24 17:30:00"
    assert TimeTool().run("%H", timezone="UTC+7") == "17"
    assert calls == [((), {"tz": None}), ((), {"tz": timezone(timedelta(hours=7))})]


def test_a_stand_in_for_datetime_gets_tz_by_keyword_and_the_standard_class_returns(monkeypatch):
    calls = []

    def now(*, tz):  # keyword only: a positional zone would be refused
        calls.append(tz)
        return datetime(2020, 1, 2, 3, 4, 5)

    monkeypatch.setattr(time_tool, "datetime", types.SimpleNamespace(now=now))
    assert TimeTool().run("%Y-%m-%d", timezone="UTC") == "2020-01-02"
    assert calls == [_parse_timezone("UTC")]
    monkeypatch.undo()  # the standard class again
    assert re.fullmatch(r"\d{4}", TimeTool().run("%Y", timezone="UTC"))
