// TimeTool: the current time as text, in a strftime format and a zone given
// as a UTC offset ("UTC+7", "UTC-04:30") or a zone name ("Asia/Jakarta").
#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/predefined/shared.hpp"

#include <optional>

using namespace tct::rt;
using namespace tct::predefined;

namespace {

constexpr const char* kFormatString = "%m/%d/%y %H:%M:%S";
constexpr const char* kDefaultTimezone = "UTC+7";

constexpr const char* kFormatDescription =
    "\n"
    "        Optional datetime format string. Default: '%m/%d/%y %H:%M:%S'\n"
    "\n"
    "        Common format codes:\n"
    "        %Y: Year with century (2024)\n"
    "        %m: Month as number (01-12)\n"
    "        %d: Day of month (01-31)\n"
    "        %A: Full weekday name (Wednesday)\n"
    "        %a: Short weekday name (Wed)\n"
    "        %H: Hour (00-23)\n"
    "        %M: Minute (00-59)\n"
    "        %S: Second (00-59)\n"
    "        %Z: Timezone name\n"
    "        %j: Day of year (001-366)\n"
    "        %W: Week number (00-53, Monday first)\n"
    "        %U: Week number (00-53, Sunday first)\n"
    "        %c: Locale's date and time\n"
    "        %x: Locale's date\n"
    "        %X: Locale's time\n"
    "        ";

constexpr const char* kTimezoneDescription =
    "\n"
    "        Optional timezone identifier. Supports IANA names (e.g., 'Asia/Jakarta')\n"
    "        or offsets (e.g., 'UTC+7', 'UTC-04:30'). Default: 'UTC+7' (Asia/Jakarta).\n"
    "        Highly recommended to be filled when getting the current time to ensure\n"
    "        the time is in the correct timezone.\n"
    "        ";

constexpr const char* kToolDescription =
    "\n"
    "    Useful for getting the current time in a specified format and timezone.\n"
    "    Default format: '%m/%d/%y %H:%M:%S' (e.g., '05/15/24 17:30:00')\n"
    "\n"
    "    Supports timezone specification to get the current time in any timezone.\n"
    "    It is highly recommended to specify a timezone to ensure accurate results.\n"
    "    ";

constexpr long kMaxHoursOffset = 12;

struct Offset {
  bool negative;
  long hours;
  long minutes;
};

// Matches the whole text against UTC([+-])(\d{1,2})(?::?(\d{2}))?$ as the
// regular-expression engine would (\d being any Unicode decimal digit): the
// hours give up their second digit when that lets two minute digits follow.
std::optional<Offset> match_offset(PyObject* text) {
  // A bytes-like text reaches the text pattern, which refuses it. (The
  // buffer protocol has no runtime helper: this is its only use.)
  if (!is_str(text) && PyObject_CheckBuffer(text))
    raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
  const Chars ch(text, "expected string or bytes-like object");
  const Py_ssize_t n = ch.size();
  auto is_digit = [&](Py_ssize_t i) { return Py_UNICODE_ISDECIMAL(ch[i]) != 0; };
  auto number = [&](Py_ssize_t from, Py_ssize_t to) {
    long v = 0;
    for (Py_ssize_t i = from; i < to; ++i) v = v * 10 + Py_UNICODE_TODECIMAL(ch[i]);
    return v;
  };
  if (n < 5 || ch[0] != 'U' || ch[1] != 'T' || ch[2] != 'C' || (ch[3] != '+' && ch[3] != '-')) return std::nullopt;
  const bool negative = ch[3] == '-';
  const Py_ssize_t start = 4, len = n - start;
  Py_ssize_t colon = -1;
  for (Py_ssize_t i = start; i < n; ++i) {
    if (is_digit(i)) continue;
    if (ch[i] != ':' || colon >= 0) return std::nullopt;
    colon = i;
  }
  if (colon >= 0) {  // H:MM or HH:MM
    Py_ssize_t hours_len = colon - start;
    if (hours_len < 1 || hours_len > 2 || n - colon - 1 != 2) return std::nullopt;
    return Offset{negative, number(start, colon), number(colon + 1, n)};
  }
  switch (len) {
    case 1:
    case 2:
      return Offset{negative, number(start, n), 0};
    case 3:  // H then MM
      return Offset{negative, number(start, start + 1), number(start + 1, n)};
    case 4:  // HH then MM
      return Offset{negative, number(start, start + 2), number(start + 2, n)};
    default:
      return std::nullopt;
  }
}

// Whether the zone lookup would read `text` as a path of its own: absolute,
// or climbing out of the zone folder through a ".." segment (after the one
// leading ":" the lookup drops). Such a text is an unknown zone, or a caller
// could probe which files exist on the machine.
bool names_a_file(PyObject* text) {
  if (!is_str(text)) return false;
  const Chars ch(text, "zone");
  Py_ssize_t i = ch.size() > 0 && ch[0] == ':' ? 1 : 0;
  if (i < ch.size() && ch[i] == '/') return true;
  for (Py_ssize_t start = i; i <= ch.size(); ++i) {
    if (i < ch.size() && ch[i] != '/') continue;
    if (i - start == 2 && ch[start] == '.' && ch[start + 1] == '.') return true;
    start = i + 1;
  }
  return false;
}

// The module's own _parse_timezone (a strong reference kept for the process).
PyObject* g_parse_timezone_fn = nullptr;
// The standard datetime class and its bound `now` (kept for the process).
// The class is immutable, so `datetime.now` is this same method for good.
PyObject* g_datetime_type = nullptr;
PyObject* g_datetime_now = nullptr;

// `datetime.now(tz=zone)`, `datetime` read from the module at call time. For
// the standard class, whose `now` takes `tz` positionally as well, the kept
// method is called with the zone in front: the same call, without fetching
// the method and spelling the keyword each time.
Ref now_in(PyObject* module_globals, PyObject* zone) {
  Ref datetime = global_value(module_globals, TCT_NAME("datetime"));
  if (datetime.get() == g_datetime_type && g_datetime_now) return call(g_datetime_now, {zone});
  return call(getattr(datetime, TCT_NAME("now")), {}, {{"tz", zone}});
}

Ref parse_timezone(PyObject* globals, PyObject* timezone_value) {
  if (timezone_value == Py_None) return Ref::none();
  Ref stripped = call_method(timezone_value, "strip");
  if (!truthy(stripped)) return Ref::none();
  Ref upper = call_method(stripped, "upper");
  if (std::optional<Offset> offset = match_offset(upper.get())) {
    if (offset->hours > kMaxHoursOffset ||
        (offset->minutes != 0 && offset->minutes != 30 && offset->minutes != 45))
      raise_message(PyExc_ValueError, fstring({"Invalid timezone offset: ", timezone_value}));
    Ref delta = call(global_value(globals, "timedelta"), {}, {{"hours", offset->hours}, {"minutes", offset->minutes}});
    // `-delta`: unary minus has no runtime helper (its only use).
    if (offset->negative) delta = check(PyNumber_Negative(delta.get()));
    return call_global(globals, "timezone", delta);
  }
  Ref zone = names_a_file(stripped.get()) ? Ref::none() : call(getattr(global_value(globals, "tz"), "gettz"), {stripped});
  if (zone.is_none()) raise_message(PyExc_ValueError, fstring({"Unknown timezone: ", timezone_value}));
  return zone;
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.predefined.time_tool") {
  module.import_module("re");
  module.from_import("datetime", {"datetime", "timedelta", "timezone", "tzinfo"});
  {
    // Only an immutable class (the C implementation's) keeps its `now`; the
    // type flag has no runtime helper (this is its only use).
    Ref datetime = module.attr("datetime");
    if (isinstance(datetime.get(), types::type) &&
        PyType_HasFeature(reinterpret_cast<PyTypeObject*>(datetime.get()), Py_TPFLAGS_IMMUTABLETYPE)) {
      Py_XSETREF(g_datetime_now, getattr(datetime, "now").release());
      Py_XSETREF(g_datetime_type, datetime.release());
    }
  }
  module.from_import("dateutil", {"tz"});
  module.from_import("pydantic", {"BaseModel", "Field"});
  Ref BaseModel = module.attr("BaseModel");
  Ref BaseTool = module.from_import("tarvo_connectors_tools.tools", {"BaseTool"});

  Ref format_string = str(kFormatString);
  Ref default_timezone = str(kDefaultTimezone);
  module.set("FORMAT_STRING", format_string);
  module.set("DEFAULT_TIMEZONE", default_timezone);

  PyObject* str_t = types::str;
  Ref optional_str = optional_of(str_t);
  Ref Field = module.attr("Field");
  auto field = [&](const Ref& default_value, const char* description) {
    return call(Field, {}, {{"default", default_value}, {"description", description}});
  };

  ClassBuilder input(module, "TimeToolInput");
  input.bases({BaseModel});
  input.doc("Input schema for the TimeTool.");
  input.field("datetime_format", str_t, field(format_string, kFormatDescription));
  input.field("timezone", optional_str.get(), field(default_timezone, kTimezoneDescription));
  Ref TimeToolInput = input.build();
  module.set("TimeToolInput", TimeToolInput);

  Ref tzinfo = module.attr("tzinfo");
  Ref optional_tzinfo = optional_of(tzinfo.get());
  Ref parse_fn = module.def(
      FunctionDef{.name = "_parse_timezone",
                  .doc = "Turn a zone text into a tzinfo: \"UTC\", a sign, hours and optional minutes give a "
                         "fixed offset, anything else is looked up by name. None, empty or blank text gives None.",
                  .sig = Signature{{arg("timezone_value", optional_str)}, optional_tzinfo}},
      [](Args& a) { return parse_timezone(function_globals(a.fn), a[0]); });
  Py_XSETREF(g_parse_timezone_fn, parse_fn.release());

  ClassBuilder b(module, "TimeTool");
  b.bases({BaseTool});
  b.doc("A tool that returns the current time in a given format and time zone.");
  b.field("name", str_t, str("time_tool"));
  b.field("description", str_t, str(kToolDescription));
  Ref model_type = subscript(types::type, BaseModel.get());
  b.field("input_schema", model_type, TimeToolInput);
  b.method(
      "run",
      Signature{{arg("self"), arg_default("datetime_format", format_string, str_t),
                 arg_default("timezone", default_timezone, optional_str)},
                Ref::borrow(str_t)},
      [](Args& a) -> Ref {
        PyObject* module_globals = function_globals(a.fn);
        // `_parse_timezone` is read at call time; the module's own runs directly.
        Ref parse = global_value(module_globals, TCT_NAME("_parse_timezone"));
        Ref zone = parse.get() == g_parse_timezone_fn ? parse_timezone(module_globals, a[2]) : call(parse, {a[2]});
        Ref now = now_in(module_globals, zone.get());
        return call_method(now, TCT_NAME("strftime"), {a[1]});
      },
      "The current time formatted with `datetime_format`, in `timezone` (the host's local time when None).");
  module.set("TimeTool", b.build());
}
