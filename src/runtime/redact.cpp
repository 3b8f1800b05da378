#include "redact.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "objects.hpp"

namespace tct::rt {

namespace {

// Pattern text is built as UTF-32 and every character of a secret is written
// as an escape of the pattern language, so no character of a secret can
// change what the pattern means.
using Pattern = std::u32string;

void add(Pattern& p, const char* ascii) {
  while (*ascii) p.push_back(static_cast<unsigned char>(*ascii++));
}

void add_literal(Pattern& p, Py_UCS4 c) {
  char buf[16];
  snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  add(p, buf);
}

// `digits` hex digits of `value`, each in either case.
void add_hex(Pattern& p, unsigned value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    const unsigned d = (value >> (4 * i)) & 0xf;
    if (d < 10) {
      p.push_back(U'0' + d);
    } else {
      p.push_back(U'[');
      p.push_back(U'a' + d - 10);
      p.push_back(U'A' + d - 10);
      p.push_back(U']');
    }
  }
}

// One or more backslashes: an escape, or an escape escaped again. The run
// is taken whole (possessive): what follows it in a form is never a
// backslash, so no match needs fewer of them. At the start of a pattern
// (`first`) the run is entered at its first backslash only: a match from a
// later one is the same match, and trying each would walk the rest of a long
// run again from every one of its backslashes.
void add_backslashes(Pattern& p, bool first = false) {
  add(p, first ? "\\\\(?<!\\\\\\\\)\\\\*+" : "\\\\++");
}

// Percent-encoding of one byte, the "%" itself encoded again up to three
// times ("%252F": a URL carried inside another URL's query).
void add_percent(Pattern& p, unsigned char b) {
  add(p, "%(?:25){0,3}");
  add_hex(p, b, 2);
}

// The UTF-8 bytes of `c` (lone surrogates as UTF-8 writes them with
// surrogatepass).
std::string utf8_of(Py_UCS4 c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

// What follows the backslashes of an escape of `c`.
void add_escape_bodies(Pattern& p, Py_UCS4 c) {
  add(p, "(?:");
  bool first = true;
  auto alt = [&] {
    if (!first) add(p, "|");
    first = false;
  };
  if (c == '/' || c == '"' || c == '\'') {
    alt();
    add_literal(p, c);
  }
  static const struct {
    Py_UCS4 c;
    char letter;
  } kShort[] = {{'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\b', 'b'}, {'\f', 'f'}};
  for (const auto& s : kShort)
    if (c == s.c) {
      alt();
      p.push_back(static_cast<unsigned char>(s.letter));
    }
  if (c < 0x100) {
    alt();
    add(p, "x");
    add_hex(p, c, 2);
  }
  if (c < 0x10000) {
    alt();
    add(p, "u");
    add_hex(p, c, 4);
  } else {
    alt();
    add(p, "U");
    add_hex(p, c, 8);
    const unsigned v = c - 0x10000;
    alt();
    add(p, "u");
    add_hex(p, 0xd800 + (v >> 10), 4);
    add_backslashes(p);
    add(p, "u");
    add_hex(p, 0xdc00 + (v & 0x3ff), 4);
  }
  const std::string bytes = utf8_of(c);
  if (bytes.size() > 1) {  // a bytes repr shows each byte of a character above ASCII escaped
    alt();
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i) add_backslashes(p);
      add(p, "x");
      add_hex(p, static_cast<unsigned char>(bytes[i]), 2);
    }
  }
  add(p, ")");
}

// The ways one character of a secret (not a backslash) can be written (see
// SecretMatcher). After a backslash of the secret, whose run of backslashes
// in the text takes every backslash there, an escape of `c` may be what
// follows that run. A "%" is tried percent-encoded first: its "%" as it
// stands is the start of that form too, and a secret that ends with it would
// otherwise leave the rest of the form ("25") after the mask.
void add_char(Pattern& p, Py_UCS4 c, bool first, bool after_backslash) {
  add(p, "(?:");
  if (c == '%') {
    add_percent(p, '%');
    add(p, "|");
  }
  add_literal(p, c);
  add(p, "|");
  add_backslashes(p, first);
  add_escape_bodies(p, c);
  if (after_backslash) {
    add(p, "|(?<=\\\\)");
    add_escape_bodies(p, c);
  }
  // Percent-encoding: every byte of the character; a space also as form
  // encoding writes it in a query, "+".
  if (c != '%') {
    add(p, "|");
    for (unsigned char b : utf8_of(c)) add_percent(p, b);
  }
  if (c == ' ') {
    add(p, "|\\+|");
    add_percent(p, '+');
  }
  add(p, ")");
}

// The ways a run of `count` backslashes of a secret can be written: runs of
// backslashes in the text (each backslash as it stands, or escaped, any
// number of times over), each perhaps followed by the escape of a backslash
// (\x5c, \u005c), or its percent-encoding: at most count + 2 such units (a
// form writes each backslash as one unit; the escape of the character on
// either side may add one), however many backslashes each holds. A run of
// units is never walked further than that, so that no stretch of the text is
// read from each of the units before it: a text of many units (an escaped
// path, padding) costs each of them a bounded number of attempts. When what
// follows in the secret cannot spell a unit itself (`may_give_back` false:
// its next character is none of "%xuU") the run is taken whole, atomically:
// no shorter run lets the rest of the secret match. Otherwise the run gives
// back units to what follows it, tried from its longest or, with `shortest`
// (only then), from its shortest (a unit's "x5c" left to the secret's "x5c").
// A run that starts the secret has its first unit written to `head` instead.
void add_backslash_run(Pattern& p, Pattern* head, size_t count, bool may_give_back, bool shortest) {
  auto unit = [&](Pattern& out, bool at_start, bool lazy) {
    add(out, "(?:");
    add_backslashes(out, at_start);
    add(out, lazy ? "(?:x5[cC]|u005[cC]|U0000005[cC])??|" : "(?:x5[cC]|u005[cC]|U0000005[cC])?|");
    add_percent(out, '\\');
    add(out, ")");
  };
  add(p, may_give_back ? "(?:" : "(?>");
  if (head)
    unit(*head, true, false);
  else
    unit(p, false, shortest);
  add(p, "(?:");
  unit(p, false, shortest);
  add(p, ("){0," + std::to_string(count + 1) + (shortest ? "}?)" : "})")).c_str());
}

// Whether `c` can start the spelling of a unit of a run of backslashes.
bool spells_unit(Py_UCS4 c) { return c == '%' || c == 'x' || c == 'u' || c == 'U'; }

// `text` read as steps: the characters before its first run of backslashes
// (perhaps none), then each run with the characters up to the next run; the
// first character or unit of a run that starts the secret is its `head`, a
// choice among single characters, which the pattern engine scans for before
// it tries a match. With `shortest`, a run that can give back units to its
// characters (its secret goes on with "%", "x", "u" or "U") tries its
// shortest first, except the last run, which takes what it can.
struct Steps {
  Pattern head;
  std::vector<Pattern> steps;
};

// `text` is a secret the matcher kept as a str (PyUnicode_Check) and holds:
// its characters are read in place, no method of a subclass asked.
Steps steps_of(PyObject* text, bool shortest) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(text, i); };
  Steps out;
  out.steps.emplace_back();
  for (Py_ssize_t i = 0; i < n;) {
    if (at(i) != '\\') {
      add_char(i == 0 ? out.head : out.steps.back(), at(i), i == 0, i > 0 && at(i - 1) == '\\');
      ++i;
      continue;
    }
    Py_ssize_t end = i;
    while (end < n && at(end) == '\\') ++end;
    Py_ssize_t next_run = end;
    while (next_run < n && at(next_run) != '\\') ++next_run;
    const bool may_give_back = end < n && spells_unit(at(end));
    if (i > 0) out.steps.emplace_back();
    add_backslash_run(out.steps.back(), i == 0 ? &out.head : nullptr, static_cast<size_t>(end - i), may_give_back,
                      may_give_back && shortest && next_run < n);
    i = end;
  }
  return out;
}

// The steps, each atomic once it has made sure that the next step can follow
// it: a failure further on never comes back to try a step's other ways,
// which would multiply the ways of every run that can give back units by one
// another (time exponential in the secret's runs).
Pattern atomic_steps(const std::vector<Pattern>& steps) {
  Pattern p;
  for (size_t k = 0; k < steps.size(); ++k) {
    add(p, "(?>");
    p += steps[k];
    if (k + 1 < steps.size()) {
      add(p, "(?=");
      p += steps[k + 1];
      add(p, ")");
    }
    add(p, ")");
  }
  return p;
}

// The pattern of a secret: its head (see steps_of), tried again in its other
// ways (a few: a unit with or without its escape) when the rest fails, then
// its steps, atomic (atomic_steps); a secret without backslashes is one plain
// sequence of characters. A secret whose runs of backslashes give back units
// to what follows them is tried from each run's longest, then from each
// run's shortest: neither alone finds every form (the longest takes the next
// backslash's unit in "\%5c\%5c\%5c" as it stands, the shortest leaves the
// "%5c" of a backslash escaped twice to the secret's own "%5c").
Pattern secret_pattern(PyObject* text) {
  const Steps longest = steps_of(text, false), shortest = steps_of(text, true);
  if (longest.steps.size() == 1) return longest.head + longest.steps[0];
  const Pattern rest = atomic_steps(longest.steps), rest_shortest = atomic_steps(shortest.steps);
  Pattern p = longest.head;
  if (rest == rest_shortest) return p + rest;
  add(p, "(?:");
  p += rest;
  add(p, "|");
  p += rest_shortest;
  add(p, ")");
  return p;
}

// The characters the escapes above write, besides those of a secret.
constexpr const char* kEscapeChars = "\\%/\"'xuUnrtbf0123456789abcdefABCDEF";

}  // namespace

SecretMatcher::SecretMatcher(const std::vector<Ref>& secrets) {
  std::vector<Ref> texts;
  for (const Ref& s : secrets)
    if (s && PyUnicode_Check(s.get()) && PyUnicode_GET_LENGTH(s.get()) > 0) texts.push_back(s);
  std::stable_sort(texts.begin(), texts.end(), [](const Ref& a, const Ref& b) {
    return PyUnicode_GET_LENGTH(a.get()) > PyUnicode_GET_LENGTH(b.get());
  });
  // A pattern per secret (secret_pattern): each starts with a choice among
  // single characters (the secret's first, a backslash, "%"), which the
  // pattern engine scans for before it tries a match.
  Ref compile = import_attr("re", "compile");
  for (const Ref& text : texts) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_READ_CHAR(text.get(), i);
      chars_.push_back(c);
      if (c == ' ') chars_.push_back('+');
    }
    const Pattern p = secret_pattern(text.get());
    Ref source = check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, p.data(), static_cast<Py_ssize_t>(p.size())));
    patterns_.push_back(call(compile.get(), {source}));
  }
  for (const char* e = kEscapeChars; *e; ++e) chars_.push_back(static_cast<unsigned char>(*e));
}

bool SecretMatcher::found_in(PyObject* text) const {
  for (const Ref& pattern : patterns_)
    if (!call_method(pattern.get(), "search", {text}).is_none()) return true;
  return false;
}

Ref SecretMatcher::masked(PyObject* text, PyObject* mask) const {
  if (patterns_.empty()) return Ref::borrow(text);
  // The replacement is a template: its backslashes are doubled so that the
  // mask stands as it is.
  Ref one = str("\\"), two = str("\\\\");
  Ref replacement = check(PyUnicode_Replace(mask, one.get(), two.get(), -1));
  Ref out = Ref::borrow(text);
  for (const Ref& pattern : patterns_) out = call_method(pattern.get(), "sub", {replacement, out});
  return out;
}

Ref SecretMatcher::own_mask() const {
  for (Py_UCS4 c = '*';; ++c) {
    if (std::find(chars_.begin(), chars_.end(), c) != chars_.end()) continue;
    Ref one = check(PyUnicode_FromOrdinal(static_cast<int>(c)));
    return check(PySequence_Repeat(one.get(), 3));
  }
}

Ref redact(PyObject* text, const std::vector<Ref>& secrets) { return secrets_mask(secrets)(text); }

Ref mask_url_credentials(PyObject* text) {
  // The user information runs from "://" to the last "@" before the host's
  // end, as urllib splits it: a user (no ":") and a password that may hold
  // "@". Each match starts at a "://" and stops at the next "/", so the text
  // is read once.
  Ref sub = import_attr("re", "sub");
  Ref with_password = call(sub.get(), {str("(?<=://)([^/?#\\s:]*):[^/?#\\s]*@"), str("\\1:****@"), Ref::borrow(text)});
  return call(sub.get(), {str("(?<=://)[^/?#\\s:]+@"), str("****@"), with_password});
}

std::vector<Ref> url_credentials(PyObject* text) {
  std::vector<Ref> found;
  Ref userinfos = call(import_attr("re", "findall").get(), {str("(?<=://)([^/?#\\s]*)@"), Ref::borrow(text)});
  for (Ref userinfo : iterate(userinfos.get())) {
    // A user information without a password may be a token, masked whole as
    // mask_url_credentials masks it: it is looked for with the "@" that ends
    // it in a URL, so that a plain user name ("git") is not masked wherever
    // its letters stand in a text ("github.com").
    Ref parts = call_method(userinfo.get(), "partition", {str(":")});
    Ref password = truthy(getitem(parts.get(), 1).get()) ? getitem(parts.get(), 2)
                   : len(userinfo.get()) > 0                 ? fstring({userinfo.get(), str("@").get()})
                                                             : Ref();
    if (password && truthy(password.get())) found.push_back(password);
  }
  return found;
}

namespace {

// Whether a masked text differs from the text.
bool differs(const Ref& masked, PyObject* text) {
  return masked.get() != text && !(PyUnicode_Check(masked.get()) && PyUnicode_Compare(masked.get(), text) == 0);
}

// The attribute `name` of `exc` when it is a text; an error reading it (a
// property that raises) counts as none.
Ref text_attr(PyObject* exc, const char* name) {
  try {
    Ref v = getattr_opt(exc, name);
    return v && PyUnicode_Check(v.get()) ? v : Ref();
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return {};
  }
}

// `exc.<name> = value`, kept as it was when the exception refuses it.
void try_setattr(PyObject* exc, const char* name, const Ref& value) {
  try {
    setattr(exc, name, value);
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

}  // namespace

void mask_texts_of(PyObject* exc, const TextMask& mask) {
  // The exception's own args: an exact tuple (BaseException keeps one made
  // of whatever it is given), held here while the masks run.
  Ref args = Ref::steal(PyException_GetArgs(exc));
  if (args && PyTuple_CheckExact(args.get())) {
    std::vector<Ref> items;
    bool changed = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
      Ref item = Ref::borrow(PyTuple_GET_ITEM(args.get(), i));
      if (PyUnicode_Check(item.get())) {
        Ref m = mask(item.get());
        changed = changed || differs(m, item.get());
        item = m;
      }
      items.push_back(item);
    }
    if (changed) {
      Ref masked = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
      for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(masked.get(), i, items[i].release());
      PyException_SetArgs(exc, masked.get());
    }
  }
  for (const char* name : {"msg", "reason", "strerror", "filename", "filename2", "line", "doc", "text"}) {
    Ref value = text_attr(exc, name);
    if (!value) continue;
    Ref m = mask(value.get());
    if (differs(m, value.get())) try_setattr(exc, name, m);
  }
  Ref notes;
  try {
    notes = getattr_opt(exc, "__notes__");
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (notes && PyList_CheckExact(notes.get())) {
    // The list may change while a mask runs Python code: its size is read
    // again before each item and before the item is set.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes.get()); ++i) {
      Ref note = Ref::borrow(PyList_GET_ITEM(notes.get(), i));
      if (!PyUnicode_Check(note.get())) continue;
      Ref m = mask(note.get());
      if (differs(m, note.get()) && i < PyList_GET_SIZE(notes.get())) check_rc(PyList_SetItem(notes.get(), i, m.release()));
    }
  }
}

void mask_exception_chain(PyObject* exc, const TextMask& mask) {
  std::unordered_set<PyObject*> seen;
  std::vector<Ref> kept, todo{Ref::borrow(exc)};  // `kept` holds every object `seen` names
  while (!todo.empty()) {
    Ref link = std::move(todo.back());
    todo.pop_back();
    if (!link || !PyExceptionInstance_Check(link.get()) || !seen.insert(link.get()).second) continue;
    check_signals();
    mask_texts_of(link.get(), mask);
    todo.push_back(Ref::steal(PyException_GetContext(link.get())));
    todo.push_back(Ref::steal(PyException_GetCause(link.get())));
    kept.push_back(std::move(link));
  }
}

TextMask secrets_mask(const std::vector<Ref>& secrets, const char* stars) {
  auto matcher = std::make_shared<const SecretMatcher>(secrets);
  Ref mask = str(stars);
  return [matcher, mask](PyObject* text) {
    if (matcher->empty() || !matcher->found_in(text)) return Ref::borrow(text);
    return matcher->masked(text, mask.get());
  };
}

}  // namespace tct::rt
