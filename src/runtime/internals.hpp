// The interpreter internals the runtime relies on, behind a small interface.
//
// Everything here is private CPython API: the thread's exception-state stack
// (what an `except` block sets), the type attribute look-up (answered from a
// cache keyed by the types' version tags), the method call's look-up, the
// runtime's record of its finalization and the recursion budgets of a
// thread's state. Those change
// between interpreter versions, so the package builds for CPython 3.13 only
// (internals.cpp refuses any other at compile time). No other file of the
// runtime or of a module touches private API.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tct::rt::internals {

// One entry of the thread's exception-state stack (opaque).
struct ExcStateEntry;

// The entry on top of the running thread's stack: the one an `except` block
// of the running code sets.
ExcStateEntry* top_exc_state() noexcept;

// Puts `exc` (a new reference, or null) as the entry's exception being
// handled and returns the reference it held before (the caller owns it).
PyObject* exchange_handled(ExcStateEntry* entry, PyObject* exc) noexcept;

// The attribute `name` as found along the MRO of `type` without invoking
// descriptors (borrowed), or null when absent. Never raises.
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// `obj.<name>` as the interpreter's method call looks it up: 1 with
// *method the class's function, to be called with obj in front; 0 with
// *method the attribute itself; -1 with an error set (*method null).
// *method is a new reference.
int get_method(PyObject* obj, PyObject* name, PyObject** method);

// Whether the interpreter has begun to finalize (Py_IsFinalizing), read
// without a call: the runtime's own record, found through the offsets the
// interpreter publishes for debuggers. Once set it stays set (until a new
// Py_Initialize).
namespace detail {
extern void* const* g_finalizing;
}
inline bool finalizing() noexcept { return __atomic_load_n(detail::g_finalizing, __ATOMIC_RELAXED) != nullptr; }

// What is left of the running thread's recursion budgets: Python frames
// (sys.getrecursionlimit) and C levels (Py_EnterRecursiveCall).
struct RecursionLeft {
  int py, c;
};
RecursionLeft recursion_left() noexcept;
// Puts `left` as the running thread's budgets left and returns what they were.
RecursionLeft exchange_recursion_left(RecursionLeft left) noexcept;

// The mapping a `types.MappingProxyType` object shows (borrowed).
PyObject* proxied_mapping(PyObject* proxy) noexcept;

}  // namespace tct::rt::internals

namespace tct::rt::internals {

// The C functions behind `gen.throw(exc)` (METH_FASTCALL) and `gen.close()`
// (METH_NOARGS) of one of the interpreter's generators or coroutines
// (PyGen_CheckExact / PyCoro_CheckExact), to be called straight, or null
// for any other object (or a method of another calling convention). The
// interpreter's method call around them would take a level of the recursion
// budget, and stack, on top of the caller's own: a chain that throws into
// such a coroutine at every link would have half the depth that sending
// into it has.
PyCFunctionFast gen_throw_function(PyObject* gen) noexcept;
PyCFunction gen_close_function(PyObject* gen) noexcept;

}  // namespace tct::rt::internals
