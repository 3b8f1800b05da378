#include "redact.hpp"

#include <algorithm>
#include <string>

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

// One or more backslashes: an escape, or an escape escaped again.
void add_backslashes(Pattern& p) { add(p, "\\\\\\\\*"); }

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

// The ways one character of a secret can be written (see SecretMatcher).
void add_char(Pattern& p, Py_UCS4 c) {
  add(p, "(?:");
  add_literal(p, c);
  // Escapes: one or more backslashes, then what follows them.
  add(p, "|");
  add_backslashes(p);
  add(p, "(?:");
  bool first = true;
  auto alt = [&] {
    if (!first) add(p, "|");
    first = false;
  };
  if (c == '/' || c == '"' || c == '\'' || c == '\\') {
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
  // Percent-encoding: every byte of the character.
  add(p, "|");
  for (unsigned char b : bytes) {
    add(p, "%");
    add_hex(p, b, 2);
  }
  add(p, ")");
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
  // A pattern per secret: each starts with a choice among single characters
  // (the secret's first, a backslash, "%"), which the pattern engine scans
  // for before it tries a match.
  Ref compile = import_attr("re", "compile");
  for (const Ref& text : texts) {
    Pattern p;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_READ_CHAR(text.get(), i);
      add_char(p, c);
      chars_.push_back(c);
    }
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

Ref redact(PyObject* text, const std::vector<Ref>& secrets) {
  SecretMatcher matcher(secrets);
  Ref mask = str("***");
  return matcher.masked(text, mask.get());
}

}  // namespace tct::rt
