#include "redact.hpp"

#include <algorithm>

#include "objects.hpp"

namespace tct::rt {

namespace {

Ref text_of(const char* s) { return check(PyUnicode_FromString(s)); }

Ref replaced(const Ref& text, const char* old, const char* with) {
  Ref o = text_of(old), w = text_of(with);
  return check(PyUnicode_Replace(text.get(), o.get(), w.get(), -1));
}

// The inside of `quoted` (a repr: `prefix` characters up to and including
// the opening quote, then the closing quote), as quoted, and as the other
// quote style quotes the same characters. The interpreter escapes only the
// quote it uses: under ' a quote ' is \' and " stands as it is; under " (its
// choice only for characters holding ' and no ") there is no " to escape.
void add_quoted(std::vector<Ref>& forms, Ref quoted, Py_ssize_t prefix) {
  if (!PyUnicode_CheckExact(quoted.get())) return;  // the interpreter's own reprs are exact texts
  const Py_ssize_t n = PyUnicode_GET_LENGTH(quoted.get());
  if (n < prefix + 1) return;
  const Py_UCS4 quote = PyUnicode_ReadChar(quoted.get(), prefix - 1);
  Ref inside = check(PyUnicode_Substring(quoted.get(), prefix, n - 1));
  Ref other = quote == '\'' ? replaced(replaced(inside, "\\'", "'"), "\"", "\\\"")
                            : replaced(inside, "'", "\\'");
  forms.push_back(std::move(inside));
  forms.push_back(std::move(other));
}

void longest_first(std::vector<Ref>& forms) {
  std::stable_sort(forms.begin(), forms.end(), [](const Ref& a, const Ref& b) {
    return PyUnicode_GET_LENGTH(a.get()) > PyUnicode_GET_LENGTH(b.get());
  });
  forms.erase(std::remove_if(forms.begin(), forms.end(),
                             [](const Ref& f) { return PyUnicode_GET_LENGTH(f.get()) == 0; }),
              forms.end());
}

void append_forms(std::vector<Ref>& forms, PyObject* secret) {
  if (!secret || !PyUnicode_Check(secret) || PyUnicode_GET_LENGTH(secret) == 0) return;
  // An exact text of the same characters: its repr is the interpreter's own,
  // whatever a subclass's __repr__ would say.
  Ref exact = check(PyUnicode_FromObject(secret));
  forms.push_back(exact);
  add_quoted(forms, check(PyObject_Repr(exact.get())), 1);   // 'x' or "x"
  add_quoted(forms, check(PyObject_ASCII(exact.get())), 1);  // the same, ASCII only
  Ref bytes = check(PyUnicode_AsEncodedString(exact.get(), "utf-8", "surrogatepass"));
  add_quoted(forms, check(PyObject_Repr(bytes.get())), 2);   // b'x' or b"x"
}

}  // namespace

std::vector<Ref> secret_forms(PyObject* secret) {
  std::vector<Ref> forms;
  append_forms(forms, secret);
  longest_first(forms);
  return forms;
}

bool holds_any(PyObject* text, const std::vector<Ref>& forms) {
  for (const Ref& form : forms) {
    int found = PyUnicode_Contains(text, form.get());
    if (found < 0) throw PyError();
    if (found) return true;
  }
  return false;
}

Ref mask_forms(PyObject* text, const std::vector<Ref>& forms, PyObject* mask) {
  Ref out = Ref::borrow(text);
  for (const Ref& form : forms) out = check(PyUnicode_Replace(out.get(), form.get(), mask, -1));
  return out;
}

Ref redact(PyObject* text, const std::vector<Ref>& secrets) {
  std::vector<Ref> forms;
  for (const Ref& s : secrets) append_forms(forms, s.get());
  longest_first(forms);
  Ref mask = str("***");
  return mask_forms(text, forms, mask.get());
}

}  // namespace tct::rt
