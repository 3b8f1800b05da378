// The end of a fetch's download, as the worker threads of a source see it.
//
// `SkillSource.fetch` owns the temporary directory. While its download runs,
// the download's steps see a guard (the directory's path and a flag) in a
// context variable; a job started with `to_thread_awaitable` runs in a copy
// of the caller's context and so sees the same guard. The guard is published
// only for the duration of each step of the download (set before the step,
// reset after it, in whatever context the step runs), so nothing of it stays
// in any context once the fetch has ended, however its coroutine was driven.
// When the fetch ends on any way out (its result, an error, a cancellation
// while the download is awaited) the owner raises the flag before it removes
// the directory. A worker step checks the flag before every request and every
// file write, never creates the temporary directory itself (only folders
// below it), and, once it ends with the flag raised, removes what may have
// been written while the owner was removing the directory.
#pragma once
#include <atomic>
#include <new>

#include "runtime/runtime.hpp"

namespace tct::skills {

using namespace tct::rt;

// The context variable (made once, kept for the life of the process).
inline PyObject* download_guard_var() {
  static PyObject* var = nullptr;
  if (!var) var = check(PyContextVar_New("tarvo_connectors_tools.skills.download_guard", nullptr)).release();
  return var;
}

namespace detail {

// The guard itself: the temporary directory's path and the flag. The flag is
// native, so that raising it is one store: it runs no Python code and takes
// no lock, and so can be neither interrupted nor left half done by a signal.
struct GuardObject {
  PyObject_HEAD
  PyObject* root;               // the temporary directory (a text)
  std::atomic<bool> cancelled;  // raised once, never lowered
};

inline void guard_object_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(reinterpret_cast<GuardObject*>(self)->root);
  type->tp_free(self);
  Py_DECREF(type);
}

inline PyTypeObject* guard_object_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyType_Slot slots[] = {{Py_tp_dealloc, (void*)guard_object_dealloc}, {0, nullptr}};
  static PyType_Spec spec = {"tarvo_connectors_tools.skills.sources._DownloadGuard", sizeof(GuardObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
  return type;
}

inline GuardObject* as_guard(PyObject* guard) { return reinterpret_cast<GuardObject*>(guard); }

}  // namespace detail

// The guard of the current context, or an empty Ref outside a fetch's
// download.
inline Ref current_download_guard() {
  PyObject* value = nullptr;
  check_rc(PyContextVar_Get(download_guard_var(), nullptr, &value));
  Ref guard = Ref::steal(value);
  if (!guard || !Py_IS_TYPE(guard.get(), detail::guard_object_type())) return Ref();
  return guard;
}

// The temporary directory of a guard (one read from a context, checked above).
inline PyObject* download_guard_root(PyObject* guard) { return detail::as_guard(guard)->root; }

inline bool download_cancelled(PyObject* guard) {
  return guard && detail::as_guard(guard)->cancelled.load(std::memory_order_acquire);
}

// Raises CancelledError when the fetch this step belongs to has ended.
inline void check_download_not_cancelled(PyObject* guard) {
  if (download_cancelled(guard))
    raise(import_attr("asyncio", "CancelledError").get(), "the skill download was cancelled");
}
inline void check_download_not_cancelled() {
  Ref guard = current_download_guard();
  check_download_not_cancelled(guard.get());
}

// ------------------------------------------------------------------ the download's steps
// An awaitable that runs each step of another (its send, throw and close)
// with the guard published in the context the step runs in, and withdraws it
// before the step returns. Raw C API: the runtime's bridge drives an awaited
// object as a whole, and this is the one place that needs each step.
namespace detail {

struct GuardedSteps {
  PyObject_HEAD
  PyObject* inner;  // the runtime coroutine that awaits the download
  PyObject* guard;
};

// Publishes the guard, runs `step`, withdraws the guard. An error of the
// withdrawal (none is expected: the step runs and returns in one context)
// takes the step's place with the step's error as its context, as an error
// of a `finally` block would.
template <class F>
PySendResult published(GuardedSteps* g, PyObject** result, F&& step) {
  *result = nullptr;
  PyObject* token = PyContextVar_Set(download_guard_var(), g->guard);
  if (!token) return PYGEN_ERROR;
  PySendResult r = step(result);
  PyObject* pending = PyErr_GetRaisedException();
  int reset = PyContextVar_Reset(download_guard_var(), token);
  Py_DECREF(token);
  if (reset < 0) {
    Py_CLEAR(*result);
    if (pending) {
      PyObject* error = PyErr_GetRaisedException();
      set_context(error, Ref::steal(pending));
      PyErr_SetRaisedException(error);
    }
    return PYGEN_ERROR;
  }
  PyErr_SetRaisedException(pending);
  return r;
}

inline PySendResult guarded_send(PyObject* self, PyObject* arg, PyObject** result) {
  auto* g = reinterpret_cast<GuardedSteps*>(self);
  return published(g, result, [&](PyObject** out) { return PyIter_Send(g->inner, arg, out); });
}

// The result of a step as a method call gives it: the yielded value, or
// StopIteration carrying the return value.
inline PyObject* as_call_result(PySendResult r, PyObject* result) {
  if (r != PYGEN_RETURN) return result;
  if (result == Py_None) {
    Py_DECREF(result);
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
  Py_DECREF(result);
  if (stop) PyErr_SetRaisedException(stop);
  return nullptr;
}

inline PyObject* guarded_iternext(PyObject* self) {
  PyObject* result;
  PySendResult r = guarded_send(self, Py_None, &result);
  if (r == PYGEN_RETURN && result == Py_None) {  // exhausted: no StopIteration needed
    Py_DECREF(result);
    return nullptr;
  }
  return as_call_result(r, result);
}

inline PyObject* guarded_send_method(PyObject* self, PyObject* arg) {
  PyObject* result;
  PySendResult r = guarded_send(self, arg, &result);
  return as_call_result(r, result);
}

// Calls the method `method` of the inner coroutine.
inline PyObject* guarded_call(PyObject* self, const char* method, PyObject* const* args, Py_ssize_t nargs) {
  auto* g = reinterpret_cast<GuardedSteps*>(self);
  PyObject* result;
  published(g, &result, [&](PyObject** out) {
    PyObject* meth = PyObject_GetAttrString(g->inner, method);
    *out = meth ? PyObject_Vectorcall(meth, args, nargs, nullptr) : nullptr;
    Py_XDECREF(meth);
    return *out ? PYGEN_NEXT : PYGEN_ERROR;
  });
  return result;
}

inline PyObject* guarded_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guarded_call(self, "throw", args, nargs);
}

inline PyObject* guarded_close(PyObject* self, PyObject*) { return guarded_call(self, "close", nullptr, 0); }

inline PyObject* guarded_self(PyObject* self) { return Py_NewRef(self); }

// `return await awaitable`.
inline Task awaited(Ref awaitable) {
  Ref result = co_await std::move(awaitable);
  co_return result;
}

inline int guarded_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* g = reinterpret_cast<GuardedSteps*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(g->inner);
  Py_VISIT(g->guard);
  return 0;
}

inline int guarded_clear(PyObject* self) {
  auto* g = reinterpret_cast<GuardedSteps*>(self);
  Py_CLEAR(g->inner);
  Py_CLEAR(g->guard);
  return 0;
}

inline void guarded_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  guarded_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

inline PyTypeObject* guarded_steps_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyMethodDef methods[] = {
      {"send", (PyCFunction)guarded_send_method, METH_O, nullptr},
      {"throw", (PyCFunction)(void (*)())guarded_throw, METH_FASTCALL, nullptr},
      {"close", (PyCFunction)guarded_close, METH_NOARGS, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_am_await, (void*)guarded_self},       {Py_am_send, (void*)guarded_send},
      {Py_tp_iter, (void*)guarded_self},        {Py_tp_iternext, (void*)guarded_iternext},
      {Py_tp_methods, methods},                 {Py_tp_traverse, (void*)guarded_traverse},
      {Py_tp_clear, (void*)guarded_clear},      {Py_tp_dealloc, (void*)guarded_dealloc},
      {0, nullptr},
  };
  static PyType_Spec spec = {"tarvo_connectors_tools.skills.sources._GuardedDownload", sizeof(GuardedSteps), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
  return type;
}

}  // namespace detail

// The owner's side: the guard of `root` for the fetch's download; `steps`
// wraps the download's awaitable so that each of its steps sees the guard,
// and `close` raises the flag.
class DownloadGuard {
  Ref guard_;

 public:
  void open(PyObject* root) {
    auto* g = PyObject_New(detail::GuardObject, detail::guard_object_type());
    if (!g) throw PyError();
    g->root = Py_NewRef(root);
    new (&g->cancelled) std::atomic<bool>(false);
    guard_ = Ref::steal(reinterpret_cast<PyObject*>(g));
  }
  // An awaitable of `awaitable` whose every step runs under the guard. The
  // awaitable itself is awaited by a coroutine of the runtime, so that what
  // cannot be awaited fails at the first step, as an await of it would.
  Ref steps(Ref awaitable) const {
    Ref inner = make_coroutine(detail::awaited(std::move(awaitable)), name("_internal_fetch"), name("_internal_fetch"));
    PyTypeObject* type = detail::guarded_steps_type();
    auto* g = PyObject_GC_New(detail::GuardedSteps, type);
    if (!g) throw PyError();
    g->inner = inner.release();
    g->guard = Py_NewRef(guard_.get());
    PyObject_GC_Track(g);
    return Ref::steal(reinterpret_cast<PyObject*>(g));
  }
  // Raises the flag: the download's steps still running on worker threads
  // stop at their next check. One store: it cannot fail or be interrupted.
  void close() const noexcept {
    if (guard_) detail::as_guard(guard_.get())->cancelled.store(true, std::memory_order_release);
  }
};

}  // namespace tct::skills
