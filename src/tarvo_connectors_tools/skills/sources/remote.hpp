// Helpers shared by the remote skill sources (GitHub, ClawHub): the skill
// exception classes, texts built from outside values, percent-encoding, path
// segments and the one HTTP GET both sources go through.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"

namespace tct::skills {

using namespace tct::rt;

// The skill exception classes, bound once when a source module loads (kept
// for the life of the process: never released after the interpreter ends).
struct SkillErrors {
  Ref base, not_found, invalid, installation, security;

  static SkillErrors& get() {
    static SkillErrors* errors = new SkillErrors;
    return *errors;
  }
  void load(Module& m) {
    m.from_import("tarvo_connectors_tools.skills.exceptions.exception",
                  {"InvalidSkillException", "SkillException", "SkillInstallationException", "SkillNotFoundException",
                   "SkillSecurityException"});
    base = m.attr("SkillException");
    not_found = m.attr("SkillNotFoundException");
    invalid = m.attr("InvalidSkillException");
    installation = m.attr("SkillInstallationException");
    security = m.attr("SkillSecurityException");
  }
};
inline SkillErrors& errors() { return SkillErrors::get(); }

// `prefix + str(value)` as a Python text (outside values may hold any code point).
inline Ref text_after(const char* prefix, PyObject* value) {
  Ref p = str(prefix);
  return fstring({p.get(), value});
}

// `raise type(message) from cause`, the message an object.
[[noreturn]] inline void raise_message_from(PyObject* type, const Ref& message, const PyError& cause) {
  Ref e = call(type, {message.get()});
  PyException_SetCause(e.get(), Py_NewRef(cause.exc()));
  Handling h(cause);
  raise_object(std::move(e));
}

// Releases the connection an HTTP status error holds once its body is no
// longer needed (the error stays readable as a cause, its stream closed).
inline void close_http_error(PyObject* exc) {
  if (Ref close = getattr_opt(exc, name("close"))) call(close.get());
}

// A failed step of a source: skill errors, and what is no ordinary error
// (cancellation, interruption, exit), pass unchanged; every other error
// becomes SkillInstallationException(message) with it as the cause.
[[noreturn]] inline void rethrow_or_wrap(const PyError& failure, const Ref& message) {
  if (failure.matches(errors().base.get()) || !failure.matches(PyExc_Exception)) throw failure;
  if (failure.matches(import_attr("urllib.error", "HTTPError").get())) close_http_error(failure.exc());
  raise_message_from(errors().installation.get(), message, failure);
}

// The non-empty pieces of `text.split("/")`.
inline std::vector<Ref> segments(PyObject* text) {
  std::vector<Ref> out;
  Ref slash = str("/");
  Ref parts = check(PyUnicode_Split(text, slash.get(), -1));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(parts.get()); i < n; ++i) {
    PyObject* p = PyList_GET_ITEM(parts.get(), i);
    if (PyUnicode_GET_LENGTH(p) > 0) out.push_back(Ref::borrow(p));
  }
  return out;
}

// "/".join(parts[from:to]).
inline Ref join_segments(const std::vector<Ref>& parts, size_t from, size_t to) {
  Ref l = check(PyList_New(0));
  for (size_t i = from; i < to && i < parts.size(); ++i) check_rc(PyList_Append(l.get(), parts[i].get()));
  Ref slash = str("/");
  return check(PyUnicode_Join(slash.get(), l.get()));
}

inline bool text_is(PyObject* text, const char* ascii) {
  return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

// True when a "/"-segment of `text` is exactly ".." (or "." too, when asked).
inline bool has_dot_segment(PyObject* text, bool single_dot_too) {
  Ref slash = str("/");
  Ref parts = check(PyUnicode_Split(text, slash.get(), -1));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(parts.get()); i < n; ++i) {
    PyObject* p = PyList_GET_ITEM(parts.get(), i);
    if (text_is(p, "..") || (single_dot_too && text_is(p, "."))) return true;
  }
  return false;
}

// `os.path.realpath(path)` as text.
inline Ref realpath(PyObject* path) {
  Ref fn = import_attr("os.path", "realpath");
  return call(fn.get(), {path});
}

// True when the resolved `inner` is `root` itself or lies below it (both
// already resolved texts).
inline bool within(PyObject* root, PyObject* inner, bool allow_equal) {
  if (PyUnicode_Compare(root, inner) == 0) return allow_equal;
  Ref slash = str("/");
  Ref prefix = PyUnicode_Compare(root, slash.get()) == 0 ? Ref::borrow(root) : fstring({root, slash.get()});
  return startswith(inner, prefix);
}

// One GET through `urllib.request.urlopen` (looked up when called) with the
// sources' fixed headers. `authorization`, when given, goes on this request
// only: a redirect never carries it on. Reads the body in chunks and refuses
// a body above `max_bytes` (0: no cap) with `too_large`; closes the response
// on every way out.
inline Ref http_get(PyObject* url, PyObject* accept, PyObject* authorization, PyObject* timeout, size_t max_bytes,
                    const char* too_large) {
  Ref urllib_request = import("urllib.request");
  Ref Request = getattr(urllib_request.get(), "Request");
  Ref req = call(Request.get(), {url});
  call_method(req.get(), "add_header", {"Accept", accept});
  call_method(req.get(), "add_header", {"User-Agent", "tarvo-connectors-tools"});
  if (authorization) call_method(req.get(), "add_unredirected_header", {"Authorization", authorization});
  Ref urlopen = getattr(urllib_request.get(), "urlopen");
  Ref response = call(urlopen.get(), {req.get()}, {{"timeout", timeout}});
  return with_context(response.get(), [&](PyObject* resp) -> Ref {
    if (max_bytes == 0) return call_method(resp, "read");
    Ref chunks = check(PyList_New(0));
    size_t total = 0;
    const long long chunk = 1 << 16;
    for (;;) {
      Ref piece = call_method(resp, "read", {chunk});
      Py_ssize_t n = len(piece.get());
      if (n == 0) break;
      total += (size_t)n;
      if (total > max_bytes) raise(errors().installation.get(), too_large);
      append(chunks.get(), piece);
    }
    Ref empty = check(PyBytes_FromStringAndSize(nullptr, 0));
    return call_method(empty.get(), "join", {chunks});
  });
}

}  // namespace tct::skills
