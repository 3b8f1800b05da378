// OptionalDependencyError: a library behind an optional install extra is
// missing or cannot be loaded.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.shared.exceptions") {
  PyObject* str_t = types::str;
  ClassBuilder b(module, "OptionalDependencyError");
  // Deriving from ImportError lets an except ImportError clause catch it, just like the import
  // failure it wraps.
  b.bases({PyExc_ImportError});
  b.doc("A library behind an optional install extra is missing or cannot be loaded.");
  b.method(
      "__init__",
      Signature{{arg("self"), arg("extra", str_t), arg("package", str_t), arg("cause", PyExc_BaseException)},
                Ref::none()},
      [](Args& a) -> Ref {
        PyObject *self = a[0], *extra = a[1], *package = a[2], *cause = a[3];
        // The cause is named by its type's __name__ followed by its text, so a ModuleNotFoundError
        // cause ends the message with "Original error: ModuleNotFoundError: " and that exception's
        // own message; the extra "email" puts "[email]" inside the install command.
        Ref cause_type = getattr(type_of(cause), TCT_NAME("__name__"));
        Ref message = fstring({str("'").get(), package,
                               str("' is required for this feature but is not usable in this environment.\n"
                                   "Install it with:\n"
                                   "    uv add 'tarvo-connectors-tools[")
                                   .get(),
                               extra, str("]'\nOriginal error: ").get(), cause_type.get(), str(": ").get(), cause});
        Ref init = getattr(PyExc_ImportError, TCT_NAME("__init__"));
        // ImportError.__init__ receives only the message, so the error's name and path stay None.
        call(init.get(), {self, message});
        return Ref::none();
      },
      "Name the missing distribution, the command that installs the extra and the underlying failure.");
  module.set("OptionalDependencyError", b.build());
}
