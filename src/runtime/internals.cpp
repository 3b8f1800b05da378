// The one file that uses private CPython API (see internals.hpp).
#include "internals.hpp"

// Exported by the interpreter but declared only in its internal headers.
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
// The runtime state (only its leading table of debug offsets is read here).
extern "C" {
PyAPI_DATA(char) _PyRuntime[];
}

#include <cstdint>
#include <cstring>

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

// The interpreter's own type attribute cache sits behind the thread state
// (a thread-local read per look-up from a shared libpython); this small
// process-wide cache in front of it is keyed the same way, by the type's
// version tag: any change to the type or a base clears the tag, so an entry
// is only ever used for the type as it was when the answer was found (the
// borrowed value is then still held by the type's namespace). Version tags
// are never reused, a type at the address of a freed one has a new tag, and
// each entry keeps its name alive. Subinterpreters are unsupported and the
// interpreter lock serialises every use.
namespace {
struct TypeCacheEntry {
  PyTypeObject* type;
  unsigned int tag;
  PyObject* name;  // strong reference
  PyObject* value;  // borrowed, or null for "absent"
};
constexpr size_t kTypeCacheSize = 512;
TypeCacheEntry g_type_cache[kTypeCacheSize];

bool has_valid_tag(PyTypeObject* type) noexcept {
  return type->tp_version_tag != 0;
}
}  // namespace

RecursionLeft recursion_left() noexcept {
  PyThreadState* t = PyThreadState_Get();
  return {t->py_recursion_remaining, t->c_recursion_remaining};
}

RecursionLeft exchange_recursion_left(RecursionLeft left) noexcept {
  PyThreadState* t = PyThreadState_Get();
  const RecursionLeft was{t->py_recursion_remaining, t->c_recursion_remaining};
  t->py_recursion_remaining = left.py;
  t->c_recursion_remaining = left.c;
  return was;
}

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
#ifdef Py_GIL_DISABLED
  return _PyType_Lookup(type, name);
#else
  const auto h = (reinterpret_cast<std::uintptr_t>(type) >> 4) ^ (reinterpret_cast<std::uintptr_t>(name) >> 3) ^
                 (reinterpret_cast<std::uintptr_t>(name) >> 11);
  TypeCacheEntry& e = g_type_cache[h & (kTypeCacheSize - 1)];
  if (e.type == type && e.name == name && e.tag == type->tp_version_tag && has_valid_tag(type)) return e.value;
  PyObject* value = _PyType_Lookup(type, name);
  if (has_valid_tag(type) && PyUnicode_CheckExact(name)) {
    e.type = type;
    e.tag = type->tp_version_tag;
    e.value = value;
    Py_XSETREF(e.name, Py_NewRef(name));
  }
  return value;
#endif
}

int get_method(PyObject* obj, PyObject* name, PyObject** method) {
  *method = nullptr;
  int unbound = _PyObject_GetMethod(obj, name, method);
  return *method ? unbound : -1;
}

// _PyRuntime begins with its _Py_DebugOffsets: the cookie "xdebugpy", the
// version, the free-threading flag, then the runtime state's size and the
// offset of its `_finalizing` (the finalizing thread, null before the exit).
// Until the table is read (and should it not be there), the answer is
// "finalizing", which sends every caller the long way.
namespace {
void* const kAssumeFinalizing = const_cast<void**>(&kAssumeFinalizing);
__attribute__((constructor)) void locate_finalizing() {
  const char* runtime = _PyRuntime;
  std::uint64_t version, offset;
  std::memcpy(&version, runtime + 8, sizeof version);
  std::memcpy(&offset, runtime + 32, sizeof offset);
  if (std::memcmp(runtime, "xdebugpy", 8) == 0 && (version >> 16) == (PY_VERSION_HEX >> 16))
    detail::g_finalizing = reinterpret_cast<void* const*>(runtime + offset);
}
}  // namespace
void* const* detail::g_finalizing = &kAssumeFinalizing;

PyObject* proxied_mapping(PyObject* proxy) noexcept {
  struct MappingProxy {  // Objects/descrobject.c
    PyObject_HEAD
    PyObject* mapping;
  };
  return reinterpret_cast<MappingProxy*>(proxy)->mapping;
}

}  // namespace tct::rt::internals

namespace tct::rt::internals {

namespace {
// The C function of the method `name` in the method table of `type` with
// exactly the calling convention `flags`, or null.
PyCFunction own_method(PyTypeObject* type, const char* name, int flags) noexcept {
  for (PyMethodDef* m = type->tp_methods; m && m->ml_name; ++m)
    if (std::strcmp(m->ml_name, name) == 0) return m->ml_flags == flags ? m->ml_meth : nullptr;
  return nullptr;
}

struct GenMethods {
  PyCFunction throw_ = nullptr;  // METH_FASTCALL
  PyCFunction close = nullptr;   // METH_NOARGS
  GenMethods(PyTypeObject* type) noexcept
      : throw_(own_method(type, "throw", METH_FASTCALL)), close(own_method(type, "close", METH_NOARGS)) {}
};

const GenMethods* gen_methods(PyObject* gen) noexcept {
  // (Static tables of static types: read once, valid for the process.)
  static const GenMethods coro(&PyCoro_Type), generator(&PyGen_Type);
  if (PyCoro_CheckExact(gen)) return &coro;
  if (PyGen_CheckExact(gen)) return &generator;
  return nullptr;
}
}  // namespace

PyCFunctionFast gen_throw_function(PyObject* gen) noexcept {
  const GenMethods* m = gen_methods(gen);
  return m && m->throw_ ? reinterpret_cast<PyCFunctionFast>(reinterpret_cast<void (*)()>(m->throw_)) : nullptr;
}

PyCFunction gen_close_function(PyObject* gen) noexcept {
  const GenMethods* m = gen_methods(gen);
  return m ? m->close : nullptr;
}

}  // namespace tct::rt::internals
