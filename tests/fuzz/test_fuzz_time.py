"""Zone and offset texts, and formats, given to the time tool."""

import asyncio
import zoneinfo

from hypothesis import given
from hypothesis import strategies as st
from strategies import characters, outcome, texts

from tarvo_connectors_tools.predefined.time_tool import TimeTool, _parse_timezone

ZONE_NAMES = sorted(zoneinfo.available_timezones())[::7]

offsets = st.builds(
    lambda utc, sign, hours, sep, minutes, pad: f"{pad}{utc}{sign}{hours}{sep}{minutes}{pad}",
    st.sampled_from(["UTC", "utc", "Utc", "UTC ", "GMT", "UT"]),
    st.sampled_from(["+", "-", "", "±", "−"]),
    st.from_regex(r"[0-9٣²]{0,4}", fullmatch=True),
    st.sampled_from(["", ":", "::", " "]),
    st.from_regex(r"[0-9]{0,3}", fullmatch=True),
    st.sampled_from(["", " ", "\t", "\n"]),
)
path_like = st.builds(
    lambda parts, lead: lead + "/".join(parts),
    st.lists(st.sampled_from(["..", ".", "etc", "usr", "share", "zoneinfo", "UTC", "passwd", "Asia", "Jakarta", ""]),
             min_size=1, max_size=6),
    st.sampled_from(["", "/", "./", "../", ":"]),
)
zones = st.one_of(st.none(), offsets, path_like, st.sampled_from(ZONE_NAMES), texts)
formats = st.one_of(st.sampled_from(["%Y", "%Z %z", "%c", "%", "%%", "%-d", "%Ez", "%" * 9]), st.text(characters, max_size=20))


@given(zone=zones)
def test_fuzz_zone_texts(zone):
    outcome(_parse_timezone, zone)


@given(zone=zones, fmt=formats)
def test_fuzz_time_tool_arguments(zone, fmt):
    outcome(TimeTool().run, datetime_format=fmt, timezone=zone)
    outcome(lambda: asyncio.run(TimeTool().arun(timezone=zone)))
