// The one file that uses private CPython API (see internals.hpp).
#include "internals.hpp"

#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error "tarvo_connectors_tools builds for CPython 3.13 only: its runtime uses interpreter internals (the thread's exception state, the type attribute cache) that differ in other versions."
#endif

namespace tct::rt::internals {

// ExcStateEntry is never defined: a pointer to one is the interpreter's
// _PyErr_StackItem pointer, converted there and back (never dereferenced as
// an ExcStateEntry, so no object of a type it is not is ever accessed).
ExcStateEntry* top_exc_state() noexcept { return reinterpret_cast<ExcStateEntry*>(PyThreadState_Get()->exc_info); }

PyObject* exchange_handled(ExcStateEntry* entry, PyObject* exc) noexcept {
  _PyErr_StackItem* item = reinterpret_cast<_PyErr_StackItem*>(entry);
  PyObject* prev = item->exc_value;
  item->exc_value = exc;
  return prev;
}

PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_Lookup(type, name); }

}  // namespace tct::rt::internals
