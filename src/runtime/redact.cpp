#include "redact.hpp"

#include <algorithm>

#include "objects.hpp"

namespace tct::rt {

namespace {

// s[from:len(s)-to]
Ref inner(const Ref& quoted, Py_ssize_t from, Py_ssize_t to) {
  return check(PyUnicode_Substring(quoted.get(), from, PyUnicode_GET_LENGTH(quoted.get()) - to));
}

}  // namespace

Ref redact(PyObject* text, const std::vector<Ref>& secrets) {
  std::vector<Ref> forms;
  for (const Ref& s : secrets) {
    if (!s || !PyUnicode_Check(s.get()) || PyUnicode_GET_LENGTH(s.get()) == 0) continue;
    forms.push_back(s);
    forms.push_back(inner(repr(s.get()), 1, 1));                  // 'x' or "x"
    forms.push_back(inner(check(PyObject_ASCII(s.get())), 1, 1));  // the same, ASCII only
    Ref bytes = check(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogatepass"));
    forms.push_back(inner(repr(bytes.get()), 2, 1));  // b'x' or b"x"
  }
  std::stable_sort(forms.begin(), forms.end(), [](const Ref& a, const Ref& b) {
    return PyUnicode_GET_LENGTH(a.get()) > PyUnicode_GET_LENGTH(b.get());
  });
  Ref out = Ref::borrow(text);
  Ref mask = str("***");
  for (const Ref& form : forms)
    if (PyUnicode_GET_LENGTH(form.get()) > 0) out = check(PyUnicode_Replace(out.get(), form.get(), mask.get(), -1));
  return out;
}

}  // namespace tct::rt
