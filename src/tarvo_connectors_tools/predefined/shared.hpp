// Helpers shared by the predefined tools' modules.
#pragma once
#include "runtime/runtime.hpp"

namespace tct::predefined {

using namespace tct::rt;

inline PyObject* globals_of(const Args& a) { return function_globals(a.fn); }
// `f(arg)` for a function `f` of the module whose namespace is `globals`,
// looked up when called, as a Python function of the module would (so a
// replaced binding is used).
inline Ref call_global(PyObject* globals, const char* f, Arg arg) { return call(global_value(globals, f), {arg}); }

// ------------------------------------------------------------------ input models

// `base.title().replace("_", "") + "Input"`: get_user gives GetUserInput.
inline Ref input_model_name(PyObject* base) {
  Ref titled = call_method(base, "title");
  Ref joined = call_method(titled, "replace", {"_", ""});
  return add(joined, "Input");
}

// `create_model(model_name, **fields)` as written in the module of `globals`.
inline Ref create_input_model(PyObject* globals, PyObject* model_name, PyObject* fields) {
  Ref create_model = global_value(globals, "create_model");
  return create_model_from(globals, create_model.get(), model_name, fields);
}

// `Field(description=description)` / `Field(default=default, description=description)`.
inline Ref field_info(PyObject* globals, Arg description, PyObject* default_value = nullptr) {
  Ref Field = global_value(globals, "Field");
  if (default_value) return call(Field, {}, {{"default", default_value}, {"description", description}});
  return call(Field, {}, {{"description", description}});
}

}  // namespace tct::predefined
