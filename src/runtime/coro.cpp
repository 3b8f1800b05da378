#include "coro.hpp"

#include <structmember.h>

#include <new>

namespace tct::rt {

namespace {

enum class CState { Created, Suspended, Running, Done };

struct CoroObject {
  PyObject_HEAD
  std::coroutine_handle<Promise> h;
  PyObject* inner;  // iterator of the awaitable the body is suspended on
  PyObject* name;
  PyObject* qualname;
  PyObject* owner;  // the function whose body runs here (its globals are read)
  PyObject* weakreflist;
  CState state;
  // A tail body (make_tail_coroutine) runs without a frame (`h` stays
  // empty); its arguments live in `args_storage` until the coroutine ends.
  TailImpl tail;
  Args* args;
  alignas(Args) unsigned char args_storage[sizeof(Args)];
  CoroObject* deferred_next;  // in the list of deallocations put off (below)
};

PyTypeObject* g_coro_type = nullptr;

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

// The iterator that `await o` drives, as the interpreter's GET_AWAITABLE finds it.
PyObject* awaitable_iter(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  if (PyCoro_CheckExact(o) || tp == g_coro_type) return Py_NewRef(o);
  if (PyGen_CheckExact(o)) {
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    int flags = code->co_flags;
    Py_DECREF(code);
    if (flags & CO_ITERABLE_COROUTINE) return Py_NewRef(o);
  }
  unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
  if (!getter) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
    return nullptr;
  }
  PyObject* it = getter(o);
  if (!it) return nullptr;
  if (PyCoro_CheckExact(it) || Py_IS_TYPE(it, g_coro_type)) {
    Py_DECREF(it);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return nullptr;
  }
  if (!PyIter_Check(it)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

PySendResult step(CoroObject* c, PyObject* value_in, PyObject* exc_in, PyObject** out);

// Delegates throw()/close() to the awaited iterator, as `yield from` does.
PySendResult throw_into(PyObject* inner, PyObject* exc, PyObject** res) {
  *res = nullptr;
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    PyObject* close = nullptr;
    if (PyObject_GetOptionalAttrString(inner, "close", &close) < 0) return PYGEN_ERROR;
    if (close) {
      PyObject* r = PyObject_CallNoArgs(close);
      Py_DECREF(close);
      if (!r) return PYGEN_ERROR;
      Py_DECREF(r);
    }
    PyErr_SetRaisedException(Py_NewRef(exc));
    return PYGEN_ERROR;
  }
  // One of ours is stepped directly: its result and its errors stay apart (a
  // StopIteration from inline code is an error, not a return).
  if (Py_IS_TYPE(inner, g_coro_type)) return step(as_coro(inner), nullptr, exc, res);
  PyObject* meth = nullptr;
  if (PyObject_GetOptionalAttrString(inner, "throw", &meth) < 0) return PYGEN_ERROR;
  if (!meth) {
    PyErr_SetRaisedException(Py_NewRef(exc));
    return PYGEN_ERROR;
  }
  PyObject* r = PyObject_CallOneArg(meth, exc);
  Py_DECREF(meth);
  if (r) {
    *res = r;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* e = PyErr_GetRaisedException();
    *res = PyObject_GetAttrString(e, "value");
    Py_DECREF(e);
    return *res ? PYGEN_RETURN : PYGEN_ERROR;
  }
  return PYGEN_ERROR;
}

// Ends the coroutine for good and releases what its body held. The state
// is Done first: releasing the arguments can run code (a finalizer) that
// reaches this coroutine again, and must find it finished, not about to start
// with its arguments gone.
void destroy_frame(CoroObject* c) {
  c->state = CState::Done;
  // A tail body's arguments are references only: releasing them is safe
  // with an error pending, as any release is.
  if (Args* args = std::exchange(c->args, nullptr)) args->~Args();
  if (c->h) {
    auto h = std::exchange(c->h, {});
    // Destructors of the frame's locals may call into Python: a pending
    // error is put aside meanwhile, and one they leave is reported.
    PyObject* saved = PyErr_Occurred() ? PyErr_GetRaisedException() : nullptr;
    h.destroy();
    if (PyErr_Occurred()) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(c));
    if (saved) PyErr_SetRaisedException(saved);
  }
}

// The end of a coroutine: its frame (or arguments) released, then its result
// or its error handed out, a StopIteration that escaped the body turned into
// RuntimeError as the interpreter does (PEP 479) unless the body is inline
// code of its caller.
PySendResult finish(CoroObject* c, Ref val, Ref err, bool inline_code, PyObject** out) {
  destroy_frame(c);
  if (err) {
    if (!inline_code && PyErr_GivenExceptionMatches(err.get(), PyExc_StopIteration)) {
      Ref msg = Ref::steal(PyUnicode_FromString("coroutine raised StopIteration"));
      Ref e = msg ? Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, msg.get())) : Ref();
      if (!e) return PYGEN_ERROR;
      PyException_SetCause(e.get(), Py_NewRef(err.get()));
      PyException_SetContext(e.get(), Py_NewRef(err.get()));
      err = e;
    }
    PyErr_SetRaisedException(err.release());
    return PYGEN_ERROR;
  }
  *out = val ? val.release() : Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

Ref raised() { return Ref::steal(PyErr_GetRaisedException()); }

// One step of a tail body's coroutine: the body at the first step, then the
// awaitable it named, driven as `yield from` drives it. Returns false when
// the body handed the rest of its work over as a Task (Tail::then): that
// Task is now the coroutine's frame, still to be started (`*r` unset).
bool tail_step(CoroObject* c, bool first, PyObject* value, PyObject* exc, PyObject** out, PySendResult* r) {
  if (first) {
    std::optional<Tail> t;
    try {
      t.emplace(c->tail(*c->args));
    } catch (...) {
      set_error_from_current_exception();
      *r = finish(c, Ref(), raised(), false, out);
      return true;
    }
    if (t->rest.h) {
      c->h = std::exchange(t->rest.h, {});
      c->tail = nullptr;
      return false;
    }
    if (!t->awaitable) {
      *r = finish(c, std::move(t->value), Ref(), false, out);
      return true;
    }
    c->inner = awaitable_iter(t->awaitable.get());
    if (!c->inner) {
      *r = finish(c, Ref(), raised(), false, out);
      return true;
    }
    value = Py_None;
  }
  PyObject* res = nullptr;
  PySendResult sent = exc ? throw_into(c->inner, exc, &res) : PyIter_Send(c->inner, value, &res);
  if (sent == PYGEN_NEXT) {
    c->state = CState::Suspended;
    *out = res;
    *r = PYGEN_NEXT;
    return true;
  }
  Py_CLEAR(c->inner);
  *r = sent == PYGEN_RETURN ? finish(c, Ref::steal(res), Ref(), false, out) : finish(c, Ref(), raised(), false, out);
  return true;
}

// One step: send a value (or throw an exception) into the coroutine.
PySendResult step_in(CoroObject* c, PyObject* value_in, PyObject* exc_in, PyObject** out) {
  if (c->state == CState::Done) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  if (c->state == CState::Running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  bool first = c->state == CState::Created;
  if (first && exc_in) {  // thrown into before it started: the body never runs
    destroy_frame(c);
    PyErr_SetRaisedException(Py_NewRef(exc_in));
    return PYGEN_ERROR;
  }
  if (first && value_in && value_in != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return PYGEN_ERROR;
  }
  if (c->tail) {
    c->state = CState::Running;
    PySendResult r;
    if (tail_step(c, first, value_in ? value_in : Py_None, exc_in, out, &r)) return r;
    // Otherwise the body's Task is the frame now, started below.
  }
  Promise& p = c->h.promise();
  Ref exc = Ref::borrow(exc_in);
  Ref value = Ref::borrow(value_in ? value_in : Py_None);
  c->state = CState::Running;
  bool deliver_now = first;
  for (;;) {
    if (!deliver_now) {
      if (c->inner) {
        PyObject* res = nullptr;
        PySendResult r;
        {
          Handling hs(p.handled.get());  // as in the `except` block around the await
          r = exc ? throw_into(c->inner, exc.get(), &res) : PyIter_Send(c->inner, value.get(), &res);
          // An error that a throw brings back out passes this frame's `except`
          // block, which the interpreter makes its context (raised again there).
          if (r == PYGEN_ERROR && exc && p.handled) {
            PyObject* e = PyErr_GetRaisedException();
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
            Py_DECREF(e);
          }
        }
        if (r == PYGEN_NEXT) {
          c->state = CState::Suspended;
          *out = res;
          return PYGEN_NEXT;
        }
        Py_CLEAR(c->inner);
        p.handled.reset();
        if (r == PYGEN_RETURN) p.resume_value = Ref::steal(res);
        else p.resume_error = Ref::steal(PyErr_GetRaisedException());
      } else if (exc) {
        p.resume_error = exc;
      } else {
        p.resume_value = value;
      }
    }
    exc = Ref();
    value = Ref();
    deliver_now = false;
    c->h.resume();  // never throws: the promise catches everything
    if (c->h.done()) {
      Ref err = std::move(p.error), val = std::move(p.value);
      return finish(c, std::move(val), std::move(err), p.inline_code, out);
    }
    Ref aw = std::move(p.pending);
    PyObject* it;
    {
      Handling hs(p.handled.get());  // as in the `except` block around the await
      it = awaitable_iter(aw.get());
    }
    if (!it) {
      p.handled.reset();
      p.resume_error = Ref::steal(PyErr_GetRaisedException());
      deliver_now = true;
      continue;
    }
    c->inner = it;
    value = Ref::borrow(Py_None);
  }
}

void drain_deferred();

// A coroutine that awaits another of ours steps it from inside its own step
// (send, throw and close alike), so a chain of them is a C recursion as deep
// as the chain: each step is one level of recursion (RecursionError, as a
// chain of `await`s in Python raises it, instead of running out of stack).
PySendResult step(CoroObject* c, PyObject* value_in, PyObject* exc_in, PyObject** out) {
  *out = nullptr;
  if (enter_recursion("")) {
    // A coroutine refused its first step ends there, its body never run (as
    // one of the interpreter's ends that meets the limit as it starts); a
    // suspended one stays as it was, to be closed later.
    if (c->state == CState::Created) destroy_frame(c);
    return PYGEN_ERROR;
  }
  PySendResult r = step_in(c, value_in, exc_in, out);
  Py_LeaveRecursiveCall();
  drain_deferred();
  return r;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return step(as_coro(self), arg, nullptr, result);
}

// Raises the StopIteration that carries a coroutine's result out of send(),
// throw() or __next__, as the interpreter's coroutines do: StopIteration()
// for None, else StopIteration(value) (built explicitly: PyErr_SetObject
// would unpack a tuple value).
void raise_stop_iteration(PyObject* value) {
  PyObject* e = value == Py_None ? PyObject_CallNoArgs(PyExc_StopIteration)
                                 : PyObject_CallOneArg(PyExc_StopIteration, value);
  if (e) PyErr_SetRaisedException(e);
}

PyObject* finish_as_method(PySendResult r, PyObject* out) {
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) {
    raise_stop_iteration(out);
    Py_DECREF(out);
  }
  return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* out;
  PySendResult r = step(as_coro(self), arg, nullptr, &out);
  return finish_as_method(r, out);
}

PyObject* coro_iternext(PyObject* self) { return coro_send(self, Py_None); }

// The argument checks and normalization of the interpreter's own throw().
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return nullptr;
  }
  if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                "the (type, exc, tb) signature of throw() is deprecated, "
                                "use the single-arg signature instead.",
                                1) < 0)
    return nullptr;
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : nullptr;
  PyObject* tb = nargs > 2 ? args[2] : nullptr;
  if (tb == Py_None) {
    tb = nullptr;
  } else if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  Ref exc;
  if (PyExceptionClass_Check(typ)) {
    PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
    PyErr_NormalizeException(&t, &v, &b);
    if (b && v && PyExceptionInstance_Check(v)) PyException_SetTraceback(v, b);
    Py_XDECREF(t);
    Py_XDECREF(b);
    exc = Ref::steal(v);
    if (!exc || !PyExceptionInstance_Check(exc.get())) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "throw(): exception could not be created");
      return nullptr;
    }
  } else if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Ref::borrow(typ);
    if (tb && PyException_SetTraceback(exc.get(), tb) < 0) return nullptr;
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  PyObject* out;
  PySendResult r = step(as_coro(self), nullptr, exc.get(), &out);
  return finish_as_method(r, out);
}

PyObject* coro_close(PyObject* self, PyObject*) {
  CoroObject* c = as_coro(self);
  if (c->state == CState::Running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  if (c->state != CState::Suspended) {
    destroy_frame(c);
    Py_RETURN_NONE;
  }
  PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!ge) return nullptr;
  PyObject* out;
  PySendResult r = step(c, nullptr, ge, &out);
  Py_DECREF(ge);
  if (r == PYGEN_NEXT) {
    Py_DECREF(out);
    destroy_frame(c);
    Py_CLEAR(c->inner);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (r == PYGEN_RETURN) return out;  // the body caught GeneratorExit and returned: its value
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

void coro_finalize(PyObject* self) {
  CoroObject* c = as_coro(self);
  if (c->state == CState::Done || c->state == CState::Running) return;  // nothing to finish
  PyObject* saved = PyErr_GetRaisedException();
  if (c->state == CState::Created) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
      PyErr_WriteUnraisable(self);
    destroy_frame(c);
  } else if (c->state == CState::Suspended) {
    PyObject* r = coro_close(self, nullptr);
    if (!r) PyErr_WriteUnraisable(self);
    Py_XDECREF(r);
  }
  PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* o, visitproc visit, void* arg) {
  CoroObject* c = as_coro(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(c->inner);
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  Py_VISIT(c->owner);
  // What the frame holds: its parameters and the promise's own references.
  // Each Ref owns its object whenever the interpreter can run, so this holds
  // while the body runs too.
  // (A tail body's Task holds its own copy of the arguments: both are seen.)
  if (c->h)
    if (int r = c->h.promise().traverse(visit, arg)) return r;
  if (c->args) return c->args->traverse(visit, arg);
  return 0;
}
int coro_clear(PyObject* o) {
  CoroObject* c = as_coro(o);
  // A running frame is on the C stack, hence reachable: never cleared.
  if (c->state != CState::Running) {
    destroy_frame(c);
  }
  Py_CLEAR(c->inner);
  Py_CLEAR(c->owner);
  return 0;
}
// Freed coroutine objects kept for reuse, as the interpreter keeps freed
// objects of its busiest types (not in sanitizer builds: a use after free
// must show there). Only objects never finalized are kept: the collector
// marks a finalized object for good, and a reused one must be finalized
// when its own time comes.
#if !defined(Py_GIL_DISABLED) && !defined(__SANITIZE_ADDRESS__)
constexpr int kCorosKept = 16;
CoroObject* g_free_coros[kCorosKept];
int g_free_coro_count = 0;
#else
constexpr int kCorosKept = 0;
CoroObject** g_free_coros = nullptr;
int g_free_coro_count = 0;
#endif

// Deallocations put off for want of stack. Freeing a coroutine frees what
// it awaits, and a long chain of coroutines each awaiting the next would
// free itself in one C recursion as deep as the chain (a finalizer's close
// refused with RecursionError frees the rest of the chain from that depth
// too). So a coroutine freed where the stack is short of two reserves waits
// in this list (as the interpreter's trashcan defers an object), and the
// list is worked off, one coroutine after the other, at the end of the next
// deallocation or step that runs with four reserves of stack left.
CoroObject* g_deferred = nullptr;
bool g_draining = false;

void release(CoroObject* c);

void coro_dealloc(PyObject* o) {
  CoroObject* c = as_coro(o);
  PyObject_GC_UnTrack(o);
  if (stack::short_of(2)) {
    c->deferred_next = g_deferred;
    g_deferred = c;
    return;
  }
  release(c);
  drain_deferred();
}

void drain_deferred() {
  if (!g_deferred || g_draining || stack::short_of(4)) return;
  g_draining = true;
  PyObject* pending = PyErr_GetRaisedException();  // (a step's own error, kept aside meanwhile)
  while (CoroObject* c = g_deferred) {
    g_deferred = c->deferred_next;
    release(c);
  }
  PyErr_SetRaisedException(pending);
  g_draining = false;
}

// The deallocation itself, of an untracked coroutine.
void release(CoroObject* c) {
  PyObject* o = reinterpret_cast<PyObject*>(c);
  PyTypeObject* tp = Py_TYPE(o);
  // Weak references die first, before the finalizer runs, as the
  // interpreter's coroutines do.
  if (c->weakreflist) PyObject_ClearWeakRefs(o);
  // A finished coroutine has nothing left to finalize. Otherwise it is
  // tracked while its finalizer runs, so that one it resurrects (a warning
  // hook or an unraisable hook that keeps it) stays under the collector, as
  // the interpreter's do.
  if (c->state != CState::Done) {
    PyObject_GC_Track(o);
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
    PyObject_GC_UnTrack(o);
    if (c->weakreflist) PyObject_ClearWeakRefs(o);  // made by the finalizer's code
  }
  destroy_frame(c);
  Py_CLEAR(c->inner);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  Py_CLEAR(c->owner);
  if (tp == g_coro_type && g_free_coro_count < kCorosKept && !PyObject_GC_IsFinalized(o))
    g_free_coros[g_free_coro_count++] = c;
  else
    tp->tp_free(o);
  Py_DECREF(tp);
}
PyObject* coro_repr(PyObject* o) { return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(o)->qualname, o); }
// What a suspended coroutine awaits (None while it runs, as the interpreter's).
PyObject* coro_get_await(PyObject* o, void*) {
  CoroObject* c = as_coro(o);
  return Py_NewRef(c->state == CState::Suspended && c->inner ? c->inner : Py_None);
}
PyObject* coro_get_running(PyObject* o, void*) { return PyBool_FromLong(as_coro(o)->state == CState::Running); }
PyObject* coro_get_suspended(PyObject* o, void*) { return PyBool_FromLong(as_coro(o)->state == CState::Suspended); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {{"send", coro_send, METH_O, nullptr},
                              {"throw", (PyCFunction)(void (*)())coro_throw, METH_FASTCALL, nullptr},
                              {"close", coro_close, METH_NOARGS, nullptr},
                              {nullptr, nullptr, 0, nullptr}};
PyMemberDef coro_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(CoroObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(CoroObject, qualname), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
PyGetSetDef coro_getset[] = {{"cr_await", coro_get_await, nullptr, nullptr, nullptr},
                             {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
                             {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
                             {"cr_frame", get_none, nullptr, nullptr, nullptr},
                             {"cr_code", get_none, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyType_Slot coro_slots[] = {{Py_am_await, (void*)coro_await},
                            {Py_am_send, (void*)coro_am_send},
                            {Py_tp_iter, (void*)PyObject_SelfIter},
                            {Py_tp_iternext, (void*)coro_iternext},
                            {Py_tp_methods, coro_methods},
                            {Py_tp_members, coro_members},
                            {Py_tp_getset, coro_getset},
                            {Py_tp_finalize, (void*)coro_finalize},
                            {Py_tp_traverse, (void*)coro_traverse},
                            {Py_tp_clear, (void*)coro_clear},
                            {Py_tp_dealloc, (void*)coro_dealloc},
                            {Py_tp_repr, (void*)coro_repr},
                            {0, nullptr}};
PyType_Spec coro_spec = {"tarvo_connectors_tools.coroutine", sizeof(CoroObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, coro_slots};

void ensure_type() {
  if (g_coro_type) return;
  g_coro_type = (PyTypeObject*)check(PyType_FromSpec(&coro_spec)).release();
  // asyncio.iscoroutine() and create_task() accept registered coroutines.
  Ref coroutine_abc = import_attr("collections.abc", "Coroutine");
  call_method(coroutine_abc.get(), name("register"), {(PyObject*)g_coro_type});
  // Deallocations still put off when the interpreter exits (a coroutine
  // dropped deep in a stack, with no step or deallocation after it) are done
  // by an exit function, while the interpreter is intact and their
  // finalizers can run.
  static PyMethodDef drain_at_exit = {
      "drain_deferred_coroutines", [](PyObject*, PyObject*) -> PyObject* {
        drain_deferred();
        Py_RETURN_NONE;
      },
      METH_NOARGS, nullptr};
  Ref drain = check(PyCFunction_New(&drain_at_exit, nullptr));
  call(import_attr("atexit", "register").get(), {drain});
}

}  // namespace

// Freed frames by size class (multiples of kFrameGranule), a few of each.
// (Address-sanitizer builds free every frame, so that a use after free shows.)
#if defined(Py_GIL_DISABLED) || defined(__SANITIZE_ADDRESS__)
#define TCT_NO_FRAME_REUSE 1
#else
namespace {
constexpr std::size_t kFrameGranule = 64, kFrameClasses = 64, kFramesKept = 16;
struct FreeFrame {
  FreeFrame* next;
};
FreeFrame* g_free_frames[kFrameClasses] = {};
std::size_t g_free_count[kFrameClasses] = {};
std::size_t frame_class(std::size_t size) { return (size + kFrameGranule - 1) / kFrameGranule; }
}  // namespace
#endif

void* Promise::operator new(std::size_t size) {
#ifndef TCT_NO_FRAME_REUSE
  std::size_t c = frame_class(size);
  if (c < kFrameClasses) {
    if (FreeFrame* f = g_free_frames[c]) {
      g_free_frames[c] = f->next;
      --g_free_count[c];
      return f;
    }
    return ::operator new(c * kFrameGranule);
  }
#endif
  return ::operator new(size);
}

void Promise::operator delete(void* frame, [[maybe_unused]] std::size_t size) noexcept {
#ifndef TCT_NO_FRAME_REUSE
  std::size_t c = frame_class(size);
  if (c < kFrameClasses && g_free_count[c] < kFramesKept) {
    g_free_frames[c] = new (frame) FreeFrame{g_free_frames[c]};
    ++g_free_count[c];
    return;
  }
#endif
  ::operator delete(frame);
}

Task Promise::get_return_object() { return Task{std::coroutine_handle<Promise>::from_promise(*this)}; }

void Promise::unhandled_exception() {
  clear_stack_below_for_unwind();
  try {
    throw;
  } catch (const PyError& e) {
    error = e.ref();
  } catch (...) {
    set_error_from_current_exception();
    error = Ref::steal(PyErr_GetRaisedException());
  }
}

Ref Promise::Awaiter::await_resume() {
  if (p->resume_error) {
    Ref e = std::move(p->resume_error);
    throw PyError(std::move(e));
  }
  Ref v = std::move(p->resume_value);
  return v ? v : Ref::none();
}

int Promise::traverse(visitproc visit, void* arg) const {
  if (args) {
    int r = args->traverse(visit, arg);
    if (r) return r;
  }
  for (const Ref* p : ref_params)
    if (p) Py_VISIT(p->get());
  if (state) {
    int r = state_traverse(state, visit, arg);
    if (r) return r;
  }
  Py_VISIT(value.get());
  Py_VISIT(error.get());
  Py_VISIT(pending.get());
  Py_VISIT(resume_value.get());
  Py_VISIT(resume_error.get());
  Py_VISIT(handled.get());
  return 0;
}

Promise::Awaiter Promise::await_transform(Task&& t) {
  static PyObject* nm = PyUnicode_InternFromString("<nested>");
  return Awaiter{this, make_coroutine(std::move(t), nm, nm)};
}

namespace {
CoroObject* new_coroutine(PyObject* name, PyObject* qualname, PyObject* owner) {
  ensure_type();
  CoroObject* c;
  if (g_free_coro_count > 0) {
    c = g_free_coros[--g_free_coro_count];
    PyObject_Init(reinterpret_cast<PyObject*>(c), g_coro_type);
  } else {
    c = PyObject_GC_New(CoroObject, g_coro_type);
    if (!c) throw PyError();
  }
  c->h = {};
  c->inner = nullptr;
  c->name = Py_NewRef(name);
  c->qualname = Py_NewRef(qualname);
  c->owner = Py_XNewRef(owner);
  c->weakreflist = nullptr;
  c->state = CState::Created;
  c->tail = nullptr;
  c->args = nullptr;
  return c;
}
}  // namespace

Ref make_coroutine(Task&& t, PyObject* name, PyObject* qualname, PyObject* owner) {
  CoroObject* c = new_coroutine(name, qualname, owner);
  c->h = std::exchange(t.h, {});
  PyObject_GC_Track(c);
  return Ref::steal(reinterpret_cast<PyObject*>(c));
}

Ref make_tail_coroutine(Args&& a, TailImpl impl, PyObject* name, PyObject* qualname, PyObject* owner) {
  CoroObject* c = new_coroutine(name, qualname, owner);
  c->tail = impl;
  c->args = new (c->args_storage) Args(std::move(a));
  PyObject_GC_Track(c);
  return Ref::steal(reinterpret_cast<PyObject*>(c));
}

Ref make_tail_method_coroutine(PyObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               TailImpl impl, PyObject* name, PyObject* qualname) {
  CoroObject* c = new_coroutine(name, qualname, fn);
  c->tail = impl;
  Args* a = new (c->args_storage) Args();
  c->args = a;
  a->fn = fn;
  try {
    a->values.resize(2);
    a->values[0] = Ref::borrow(args[0]);
    a->pending_kwargs = 1;
    a->keep_call(args, nargs, kwnames);
  } catch (...) {  // no memory for a long vector: the coroutine never existed
    rethrow_forced_unwind();
    c->state = CState::Done;
    Py_DECREF(c);
    throw;
  }
  PyObject_GC_Track(c);
  return Ref::steal(reinterpret_cast<PyObject*>(c));
}

PyTypeObject* coroutine_type() {
  ensure_type();
  return g_coro_type;
}

Ref to_thread_awaitable(PyObject* fn) {
  Ref loop = call(import_attr("asyncio", "get_running_loop").get());
  Ref ctx = call(import_attr("contextvars", "copy_context").get());
  Ref run = getattr(ctx.get(), name("run"));
  Ref partial = call(import_attr("functools", "partial").get(), {run.get(), fn});
  return call_method(loop.get(), name("run_in_executor"), {Py_None, partial.get()});
}

namespace {

// `async with` refuses what __aenter__ or __aexit__ returned when it cannot
// be awaited at all, with its own message in place of the await error.
void require_awaitable(PyObject* o, const char* method) {
  PyTypeObject* tp = Py_TYPE(o);
  if (tp->tp_as_async && tp->tp_as_async->am_await) return;
  if (PyGen_CheckExact(o)) {
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    int flags = code->co_flags;
    Py_DECREF(code);
    if (flags & CO_ITERABLE_COROUTINE) return;
  }
  raise_format(PyExc_TypeError, "'async with' received an object from %s that does not implement __await__: %.100s",
               method, tp->tp_name);
}

// A Task for code of the caller's frame (see Promise::inline_code).
Task inline_task(Task t) {
  t.h.promise().inline_code = true;
  return t;
}

// What async_with_block keeps across its awaits, shown to the collector (a
// frame's other locals are not): a cycle through the bound __aexit__, the
// body's result or its error must stay collectable while the block waits.
struct AsyncWithState {
  Ref aexit;
  Ref result;
  std::optional<PyError> body_error;
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(aexit.get());
    Py_VISIT(result.get());
    if (body_error) Py_VISIT(body_error->exc());
    return 0;
  }
};

Task async_with_block(Ref mgr, AsyncBody body, AsyncWithState st) {
  Ref entering;
  {
    Ref aenter = lookup_special(mgr.get(), name("__aenter__"));
    if (!aenter) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                   Py_TYPE(mgr.get())->tp_name);
      throw PyError();
    }
    st.aexit = lookup_special(mgr.get(), name("__aexit__"));
    if (!st.aexit) {
      PyErr_Format(PyExc_TypeError,
                   "'%.200s' object does not support the asynchronous context manager protocol "
                   "(missed __aexit__ method)",
                   Py_TYPE(mgr.get())->tp_name);
      throw PyError();
    }
    entering = call(aenter.get());
  }
  require_awaitable(entering.get(), "__aenter__");
  Ref value = co_await std::move(entering);
  try {
    st.result = co_await inline_task(body(std::move(value)));
  } catch (...) {
    set_error_from_current_exception();
    st.body_error.emplace();
  }
  if (st.body_error) {
    const PyError& error = *st.body_error;
    Ref exiting;
    {
      Handling h(error);
      Ref tb = Ref::steal(PyException_GetTraceback(error.exc()));
      exiting = call(st.aexit.get(), {(PyObject*)Py_TYPE(error.exc()), error.exc(), tb ? tb.get() : Py_None});
      require_awaitable(exiting.get(), "__aexit__");
    }
    AwaitHandling exit_awaited{std::move(exiting), error.ref()};
    Ref suppress = co_await std::move(exit_awaited);
    bool suppressed;
    {
      Handling h(*st.body_error);  // a failing __bool__ is raised inside the `except` too
      suppressed = truthy(suppress);
    }
    if (!suppressed) throw *st.body_error;
    co_return Ref::none();
  }
  Ref exiting = call(st.aexit.get(), {Py_None, Py_None, Py_None});
  require_awaitable(exiting.get(), "__aexit__");
  co_await std::move(exiting);
  co_return std::move(st.result);
}

}  // namespace

Task async_with(Ref mgr, AsyncBody body) { return inline_task(async_with_block(std::move(mgr), std::move(body), {})); }

}  // namespace tct::rt
