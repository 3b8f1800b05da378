// The skill exception family: one root, `SkillException`, and a class per kind
// of skill failure. Only `SkillEnvironmentException` has a constructor of its
// own; it carries the environment reports of the call that raised it.
#include "runtime/runtime.hpp"

using namespace tct::rt;

namespace {

struct ExceptionClass {
  const char* name;
  const char* base;  // a class defined earlier in this module, or null for Exception
  const char* doc;
};

constexpr ExceptionClass kPlainClasses[] = {
    {"SkillException", nullptr, "Base exception for skill-related errors."},
    {"SkillSourceException", "SkillException", "Exception raised for skill source errors."},
    {"SkillNotFoundException", "SkillSourceException", "Exception raised when a skill is not found."},
    {"InvalidSkillException", "SkillException", "Exception raised when a skill is invalid."},
    {"InvalidSkillFrontmatterException", "InvalidSkillException",
     "Exception raised when SKILL.md frontmatter fails strict validation."},
    {"SkillInstallationException", "SkillException", "Exception raised when a skill fails to install."},
    {"SkillSecurityException", "SkillException", "Exception raised when a skill fails security checks."},
    {"SkillLLMException", "SkillException", "Exception raised when an LLM-backed skill check fails."},
    {"SkillLLMUnavailableException", "SkillLLMException", "Exception raised when LLM support is not installed."},
};

}  // namespace

TCT_MODULE("tarvo_connectors_tools.skills.exceptions.exception") {
  module.set("__doc__", str("Skill-related exceptions."));

  for (const ExceptionClass& c : kPlainClasses) {
    ClassBuilder b(module, c.name);
    b.bases({c.base ? module.attr(c.base).get() : PyExc_Exception});
    b.doc(c.doc);
    module.set(c.name, b.build());
  }

  // The environment report type is named in annotations only (as text), so
  // the environment module is not loaded to define this class.
  ClassBuilder b(module, "SkillEnvironmentException");
  b.bases({module.attr("SkillException")});
  b.doc(
      "Exception raised when a skill's environment requirements are unmet.\n\n"
      "`reports` maps each skill name to its environment report: every report of\n"
      "the validation call, passing and skipped ones included.");
  b.method("__init__",
           Signature{{arg("self"), arg("message", str("str").get()),
                      arg_default("reports", Ref::none(), str("dict[str, EnvironmentReport] | None").get())},
                     str("None")},
           [](Args& a) -> Ref {
             call_method(super_of(a).get(), TCT_NAME("__init__"), {a[1]});
             Ref reports = a[2] == Py_None ? new_dict() : Ref::borrow(a[2]);
             setattr(a[0], TCT_NAME("reports"), reports.get());
             return Ref::none();
           },
           "Initialize the exception.");
  module.set("SkillEnvironmentException", b.build());
}
