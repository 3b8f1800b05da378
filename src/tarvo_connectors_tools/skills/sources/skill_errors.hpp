// The skill exception classes as the sources raise them: bound once, the
// texts built from outside values, and the wrapping of a failed step.
#pragma once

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
  void load() {
    const char* module = "tarvo_connectors_tools.skills.exceptions.exception";
    base = import_attr(module, "SkillException");
    not_found = import_attr(module, "SkillNotFoundException");
    invalid = import_attr(module, "InvalidSkillException");
    installation = import_attr(module, "SkillInstallationException");
    security = import_attr(module, "SkillSecurityException");
  }
};
inline SkillErrors& errors() { return SkillErrors::get(); }

// `prefix + str(value)` as a Python text (outside values may hold any code point).
inline Ref text_after(const char* prefix, PyObject* value) {
  Ref p = str(prefix);
  return fstring({p.get(), value});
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
  raise_from(errors().installation.get(), message, failure);
}

}  // namespace tct::skills
