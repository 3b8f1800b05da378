// Helpers shared by the predefined tools' modules.
#pragma once
#include "runtime/runtime.hpp"

namespace tct::predefined {

using namespace tct::rt;

// A name of the calling function's module, read at call time as a Python
// function of that module would read it.
inline Ref g(PyObject* globals, const char* n) { return global_value(globals, name(n)); }
inline PyObject* globals_of(const Args& a) { return function_globals(a.fn); }
// `f(arg)` for a function `f` of that module, looked up when called, as a
// Python function of the module would (so a replaced binding is used).
inline Ref call_global(PyObject* globals, const char* f, PyObject* arg) { return call(g(globals, f).get(), {arg}); }

// Read access to the code points of a text; a TypeError naming `what` for
// anything else.
class Chars {
  const void* data_;
  int kind_;
  Py_ssize_t size_;

 public:
  Chars(PyObject* text, const char* what) {
    if (!PyUnicode_Check(text)) {
      PyErr_Format(PyExc_TypeError, "%s, got '%.200s'", what, Py_TYPE(text)->tp_name);
      throw PyError();
    }
    data_ = PyUnicode_DATA(text);
    kind_ = PyUnicode_KIND(text);
    size_ = PyUnicode_GET_LENGTH(text);
  }
  Py_ssize_t size() const { return size_; }
  Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
};

// ------------------------------------------------------------------ input models

// `base.title().replace("_", "") + "Input"`: get_user gives GetUserInput.
inline Ref input_model_name(PyObject* base) {
  Ref titled = call_method(base, name("title"));
  Ref underscore = str("_");
  Ref nothing = str("");
  Ref joined = call_method(titled.get(), name("replace"), {underscore.get(), nothing.get()});
  Ref suffix = str("Input");
  return check(PyNumber_Add(joined.get(), suffix.get()));
}

// `create_model(model_name, **fields)` as written in the module of `globals`.
inline Ref create_input_model(PyObject* globals, PyObject* model_name, PyObject* fields) {
  Ref create_model = global_value(globals, name("create_model"));
  return create_model_from(globals, create_model.get(), model_name, fields);
}

// `Field(description=description)` / `Field(default=default, description=description)`.
inline Ref field_info(PyObject* globals, PyObject* description, PyObject* default_value = nullptr) {
  Ref Field = global_value(globals, name("Field"));
  Ref kwargs = default_value ? dict_of({{"default", default_value}, {"description", description}})
                             : dict_of({{"description", description}});
  return call_kw(Field.get(), kwargs.get());
}

}  // namespace tct::predefined
