#include "coro.hpp"

#include <structmember.h>

#include <pthread.h>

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
int closed(CoroObject* c, PySendResult r, PyObject* out);
void destroy_frame(CoroObject* c);

// What a throw() into an awaited iterator gave (`r`: the value it yielded, or
// null with its error), as `yield from` takes it.
[[gnu::noinline]] PySendResult thrown_result(PyObject* r, PyObject** res) {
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

// The awaited iterator's close() gave `r`: on success, GeneratorExit (`exc`)
// is raised here, as `yield from` raises it.
[[gnu::noinline]] PySendResult closed_then_raise(PyObject* r, PyObject* exc) {
  if (!r) return PYGEN_ERROR;
  Py_DECREF(r);
  PyErr_SetRaisedException(Py_NewRef(exc));
  return PYGEN_ERROR;
}

// throw() into an awaited iterator that is neither one of ours nor one of the
// interpreter's generators and coroutines (see deliver), through its `throw`
// method (GeneratorExit: its `close`, then GeneratorExit raised here).
[[gnu::noinline]] PySendResult throw_into_other(PyObject* inner, PyObject* exc, PyObject** res) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    PyObject* close = nullptr;
    if (PyObject_GetOptionalAttrString(inner, "close", &close) < 0) return PYGEN_ERROR;
    PyObject* r = Py_NewRef(Py_None);
    if (close) {
      Py_SETREF(r, PyObject_CallNoArgs(close));
      Py_DECREF(close);
    }
    return closed_then_raise(r, exc);
  }
  PyObject* meth = nullptr;
  if (PyObject_GetOptionalAttrString(inner, "throw", &meth) < 0) return PYGEN_ERROR;
  if (!meth) {
    PyErr_SetRaisedException(Py_NewRef(exc));
    return PYGEN_ERROR;
  }
  PyObject* r = PyObject_CallOneArg(meth, exc);
  Py_DECREF(meth);
  return thrown_result(r, res);
}

// Hands the awaited iterator `inner` a value (PyIter_Send) or an exception
// (throw; GeneratorExit: close, then GeneratorExit raised here, as `yield
// from` does). Inlined into the step, so that each link of a chain of ours
// costs the same stack to throw into or close as to send into: the step's
// frame, then the next link's step.
[[gnu::always_inline]] inline PySendResult deliver(PyObject* inner, PyObject* value, PyObject* exc, PyObject** res) {
  if (!exc) return PyIter_Send(inner, value, res);
  if (!Py_IS_TYPE(inner, g_coro_type)) {
    *res = nullptr;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
      if (PyCFunction close = internals::gen_close_function(inner)) return closed_then_raise(close(inner, nullptr), exc);
    } else if (PyCFunctionFast throw_ = internals::gen_throw_function(inner)) {
      return thrown_result(throw_(inner, &exc, 1), res);
    }
    return throw_into_other(inner, exc, res);
  }
  CoroObject* ic = as_coro(inner);
  // One of ours is stepped directly: its result and its errors stay apart (a
  // StopIteration from inline code is an error, not a return).
  if (!PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) return step(ic, nullptr, exc, res);
  // Its close(): a GeneratorExit of its own thrown in at its suspension.
  *res = nullptr;
  if (ic->state == CState::Suspended) {
    PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!ge) return PYGEN_ERROR;
    PySendResult r = step(ic, nullptr, ge, res);
    Py_DECREF(ge);
    if (closed(ic, r, *res) < 0) return PYGEN_ERROR;
    *res = nullptr;
  } else if (ic->state == CState::Running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  } else {
    destroy_frame(ic);
  }
  PyErr_SetRaisedException(Py_NewRef(exc));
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

// What the body's part of a step (run_body) returns besides a PySendResult:
// the body awaits a new iterator (`inner`), which the step starts (sends None).
constexpr int kAwaiting = 2;

// The first step of a tail body's coroutine: the body runs; then the
// coroutine awaits the awaitable it named (kAwaiting). Returns false when
// the body handed the rest of its work over as a Task (Tail::then): that
// Task is now the coroutine's frame, still to be started (`*r` unset).
bool tail_start(CoroObject* c, PyObject** out, int* r) {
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
  *r = c->inner ? kAwaiting : finish(c, Ref(), raised(), false, out);
  return true;
}

// Raises the pending error again, as a `raise` inside the `except` block
// that is active would (the handled exception becomes its context).
[[gnu::noinline]] void reraise_in_handler() {
  PyObject* e = PyErr_GetRaisedException();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
  Py_DECREF(e);
}

// The body's part of a step: its start, or its resumption with what the
// awaited iterator gave (`delivered`: the promise holds it already) or with
// the value or exception sent when it awaits nothing. Runs the body up to
// its end (the result, *out) or its next await (kAwaiting, `inner` set).
// It never hands anything to an awaited iterator itself: that is the
// step's, so that the recursion through a chain of coroutines (which
// happens there) takes the step's small frame per link, not this one.
[[gnu::noinline]] int run_body(CoroObject* c, PyObject* value_in, PyObject* exc_in, PyObject** out, bool delivered) {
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
  c->state = CState::Running;
  if (c->tail) {
    // (A tail coroutine is suspended only while it awaits: only its start
    // comes here.)
    int r;
    if (tail_start(c, out, &r)) return r;
    // Otherwise the body's Task is the frame now, started below.
  }
  Promise& p = c->h.promise();
  if (!first && !delivered) {  // suspended with nothing awaited: delivered to the body itself
    if (exc_in) p.resume_error = Ref::borrow(exc_in);
    else p.resume_value = Ref::borrow(value_in ? value_in : Py_None);
  }
  for (;;) {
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
    if (it) {
      c->inner = it;
      return kAwaiting;
    }
    p.handled.reset();
    p.resume_error = Ref::steal(PyErr_GetRaisedException());
  }
}

// The awaited iterator is done (returned `res`, or raised): the body goes on
// with its result.
[[gnu::noinline]] int delegated(CoroObject* c, PySendResult r, PyObject* res, PyObject** out) {
  Py_CLEAR(c->inner);
  if (c->tail)
    return r == PYGEN_RETURN ? finish(c, Ref::steal(res), Ref(), false, out) : finish(c, Ref(), raised(), false, out);
  Promise& p = c->h.promise();
  p.handled.reset();
  if (r == PYGEN_RETURN) p.resume_value = Ref::steal(res);
  else p.resume_error = Ref::steal(PyErr_GetRaisedException());
  return run_body(c, nullptr, nullptr, out, true);
}

// One step: send a value (or throw an exception) into the coroutine. What
// is sent to a suspended coroutine goes on to the iterator it awaits (as
// `yield from` hands it on), and a body that awaits a new iterator has it
// started, from this small frame: in a chain of coroutines, the recursion
// goes through here, one frame per link, for send, throw and close alike.
// The body itself runs in run_body.
[[gnu::always_inline]] inline PySendResult step_in(CoroObject* c, PyObject* value, PyObject* exc,
                                                   PyObject** out) {
  if (c->state == CState::Done) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  if (c->state == CState::Running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  int r;
  if (c->state == CState::Suspended && c->inner) {
    c->state = CState::Running;
    r = kAwaiting;
  } else {
    r = run_body(c, value, exc, out, false);
    value = Py_None;
    exc = nullptr;
  }
  while (r == kAwaiting) {
    PyObject* res = nullptr;
    PySendResult sent;
    if (c->tail) {
      sent = deliver(c->inner, value ? value : Py_None, exc, &res);
    } else {
      PyObject* handled = c->h.promise().handled.get();
      Handling hs(handled);  // as in the `except` block around the await
      sent = deliver(c->inner, value ? value : Py_None, exc, &res);
      // An error that a throw brings back out passes this frame's `except`
      // block, which the interpreter makes its context (raised again there).
      if (sent == PYGEN_ERROR && exc && handled) reraise_in_handler();
    }
    if (sent == PYGEN_NEXT) {
      c->state = CState::Suspended;
      *out = res;
      return PYGEN_NEXT;
    }
    r = delegated(c, sent, res, out);
    value = Py_None;
    exc = nullptr;
  }
  return static_cast<PySendResult>(r);
}

// A coroutine that awaits another of ours steps it from inside its own step
// (send, throw and close alike), so a chain of them is a C recursion as deep
// as the chain: each step is one level of recursion (RecursionError, as a
// chain of `await`s in Python raises it, instead of running out of stack).
[[gnu::noinline]] PySendResult step(CoroObject* c, PyObject* value_in, PyObject* exc_in, PyObject** out) {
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
  finalize_put_off_frees();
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

// A step into the coroutine from one of its methods (send, throw), with its
// outcome as the method returns it.
[[gnu::noinline]] PyObject* step_as_method(PyObject* self, PyObject* value, PyObject* exc) {
  PyObject* out;
  PySendResult r = step(as_coro(self), value, exc, &out);
  return finish_as_method(r, out);
}

PyObject* coro_send(PyObject* self, PyObject* arg) { return step_as_method(self, arg, nullptr); }

PyObject* coro_iternext(PyObject* self) { return coro_send(self, Py_None); }

// The argument checks and normalization of the interpreter's own throw():
// the exception to throw in (a new reference), or null with an error set.
[[gnu::noinline]] PyObject* throw_argument(PyObject* const* args, Py_ssize_t nargs) {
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
  if (PyExceptionClass_Check(typ)) {
    PyObject *t = Py_NewRef(typ), *v = Py_XNewRef(val), *b = Py_XNewRef(tb);
    PyErr_NormalizeException(&t, &v, &b);
    if (b && v && PyExceptionInstance_Check(v)) PyException_SetTraceback(v, b);
    Py_XDECREF(t);
    Py_XDECREF(b);
    if (!v || !PyExceptionInstance_Check(v)) {
      Py_XDECREF(v);
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "throw(): exception could not be created");
      return nullptr;
    }
    return v;
  }
  if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    if (tb && PyException_SetTraceback(typ, tb) < 0) return nullptr;
    return Py_NewRef(typ);
  }
  PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
               Py_TYPE(typ)->tp_name);
  return nullptr;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  // (A chain of the interpreter's coroutines and ours throws into ours
  // through this method at every other link: the common case, one exception
  // instance, takes no frame of its own, as send takes none.)
  if (nargs == 1 && PyExceptionInstance_Check(args[0])) return step_as_method(self, nullptr, args[0]);
  PyObject* exc = throw_argument(args, nargs);
  if (!exc) return nullptr;
  PyObject* r = step_as_method(self, nullptr, exc);
  Py_DECREF(exc);
  return r;
}

// What close() makes of the step that threw GeneratorExit in (`r`, `out`),
// as the interpreter's close() does: 0, or -1 with an error set.
[[gnu::noinline]] int closed(CoroObject* c, PySendResult r, PyObject* out) {
  if (r == PYGEN_NEXT) {
    Py_DECREF(out);
    destroy_frame(c);
    Py_CLEAR(c->inner);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return -1;
  }
  if (r == PYGEN_RETURN) {
    Py_DECREF(out);
    return 0;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

// close(): GeneratorExit thrown in at the suspension, as the interpreter's
// close() does; returns what the body returned when it caught GeneratorExit.
PyObject* close_coro(CoroObject* c) {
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
  if (r == PYGEN_RETURN) return out;  // the body caught GeneratorExit and returned: its value
  return closed(c, r, out) < 0 ? nullptr : Py_NewRef(Py_None);
}

PyObject* coro_close(PyObject* self, PyObject*) { return close_coro(as_coro(self)); }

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
// in a list, as the interpreter's trashcan defers an object, and is freed
// as soon as the stack allows a free again. The list is kept per thread, as
// the trashcan's is: a coroutine is finalized on the thread that dropped it
// (its finalizer runs the body's clean-ups, which may take locks that
// thread's callers hold, or that another thread's callers hold), exactly
// once, and never inside another thread's call. The thread works its list
// off, one coroutine after the other, at the end of its next deallocation or
// step of one of ours, or of any call of a runtime function (a guarded
// frame), that has two reserves of stack left: at the latest when its
// outermost such frame returns. What a thread has put off is so bounded by
// the frames it has in progress below that line. Left over are only
// coroutines dropped outside every such frame and not followed by one:
//  - when the thread ends, its thread state's dict is cleared, on the thread
//    itself and before the thread counts as ended (a join returns); a
//    capsule in that dict hands the thread's list over then, as a whole,
//    to the exit (no code runs there: the thread is half gone by then,
//    already unknown to `threading`);
//  - when the interpreter exits, an exit function finalizes the exiting
//    thread's list and what ended threads handed over, while the
//    interpreter is intact. The lists of threads still running then (daemon
//    threads) stay theirs: such a thread may be in the middle of working its
//    list off, holding locks its finalizers take, and the interpreter ends
//    it as it is, with everything it holds;
//  - a fork leaves the child an empty list, with the forking thread's own
//    "working it off" mark, which matches its own stack: every coroutine put
//    off before the fork was dropped in the parent, which finalizes it (a
//    coroutine of the interpreter's would have been finalized at the drop,
//    before the fork); in the child they are kept reachable and never
//    finalized. The other threads' lists are not reachable there (their
//    capsules, cleared in the child on another thread, do nothing), and
//    what ended threads handed over is the parent's to finalize too.
// All of it is touched only with the interpreter lock held, by the thread
// the list belongs to (the child's single thread, after a fork).
// (The list: put_off::t_list, in coro.hpp.)
constexpr std::uintptr_t kPutOffBelow = 2;  // reserves of stack
using put_off::t_list;
CoroObject* next_put_off(CoroObject* c) { return c->deferred_next; }

void release(CoroObject* c);

// What ended threads left over, for the exit.
CoroObject* g_left_over = nullptr;
// In a forked child: what the forking thread had put off in the parent
// (kept, never finalized).
CoroObject* g_parents_put_off = nullptr;

// Moves the running thread's list in front of `*to`.
void hand_over(CoroObject** to) {
  if (!t_list.head) return;
  CoroObject* last = static_cast<CoroObject*>(t_list.head);
  while (last->deferred_next) last = last->deferred_next;
  last->deferred_next = *to;
  *to = static_cast<CoroObject*>(t_list.head);
  t_list.head = nullptr;
}

// The capsule's destructor: the thread's dict is cleared (at its end), or
// the entry removed. Does something only on the thread the list belongs to.
constexpr const char* kPutOffCapsule = "tarvo_connectors_tools.put_off_frees";
void put_off_thread_ends(PyObject* capsule) {
  if (PyCapsule_GetPointer(capsule, kPutOffCapsule) != &t_list) {
    PyErr_Clear();
    return;  // another thread's list: not touched (a fork, or the exit)
  }
  t_list.watched = false;
  if (!t_list.draining) hand_over(&g_left_over);
}

// The exit function: the exiting thread's list, and what ended threads left.
void finalize_at_exit() {
  do {
    hand_over(&g_left_over);
    t_list.head = std::exchange(g_left_over, nullptr);
    finalize_put_off_frees();
  } while (g_left_over && !t_list.draining);
}

// A thread's first put-off: its end is watched from then on.
void watch_thread_end() {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* dict = PyThreadState_GetDict();
  PyObject* capsule = dict ? PyCapsule_New(&t_list, kPutOffCapsule, put_off_thread_ends) : nullptr;
  if (capsule && PyDict_SetItemString(dict, kPutOffCapsule, capsule) == 0) t_list.watched = true;
  Py_XDECREF(capsule);
  // (Without memory for it, the list waits for the thread's next frame.)
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

void coro_dealloc(PyObject* o) {
  CoroObject* c = as_coro(o);
  PyObject_GC_UnTrack(o);
  if (stack::short_of(kPutOffBelow)) {
    c->deferred_next = static_cast<CoroObject*>(t_list.head);
    t_list.head = c;
    if (!t_list.watched) watch_thread_end();
    return;
  }
  release(c);
  finalize_put_off_frees();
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
  // Deallocations the exiting thread still has put off when the interpreter
  // exits (a coroutine dropped deep in a stack, outside every frame of
  // ours) are done by an exit function, while the interpreter is intact and
  // their finalizers can run.
  static PyMethodDef drain_at_exit = {
      "finalize_put_off_coroutines", [](PyObject*, PyObject*) -> PyObject* {
        finalize_at_exit();
        Py_RETURN_NONE;
      },
      METH_NOARGS, nullptr};
  Ref drain = check(PyCFunction_New(&drain_at_exit, nullptr));
  call(import_attr("atexit", "register").get(), {drain});
  // Everything put off before a fork is the parent's to finalize.
  pthread_atfork(nullptr, nullptr, [] {
    g_left_over = nullptr;
    hand_over(&g_parents_put_off);
  });
}

}  // namespace

// Works the running thread's list of put-off deallocations off, when it has
// one, is not already doing so, and the stack allows a free. (Not noexcept,
// and no scope object here: a thread the interpreter ends while a finalizer
// runs unwinds through this frame.)
namespace put_off {
thread_local constinit List t_list __attribute__((tls_model("initial-exec")));

void finalize_now() {
  List& t = t_list;
  if (!t.head || t.draining || stack::short_of(kPutOffBelow)) return;
  t.draining = true;
  PyObject* pending = PyErr_GetRaisedException();  // (a step's own error, kept aside meanwhile)
  while (t.head) {
    CoroObject* c = static_cast<CoroObject*>(t.head);
    t.head = next_put_off(c);
    release(c);
  }
  PyErr_SetRaisedException(pending);
  t.draining = false;
}
}  // namespace put_off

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
