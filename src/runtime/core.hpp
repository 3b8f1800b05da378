// Core of the runtime: owned references, Python exceptions carried through C++,
// and the small helpers every module uses to speak to the interpreter.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "internals.hpp"

namespace tct::rt {

// ------------------------------------------------------------------ the interpreter's exit
// A thread that takes the interpreter lock back once the interpreter has
// begun to finalize (a daemon thread, or any thread still running when the
// wait for the non-daemon ones was interrupted) is ended by the interpreter
// with pthread_exit: a forced unwind (abi::__forced_unwind) runs through its
// native frames, and it holds no thread state any more. So:
// - no C++ code touches the interpreter during such an unwind: a destructor
//   that gives up a reference or a recursion level, or restores some state
//   of the interpreter, does nothing when holds_thread_state() is false (what
//   it held leaks, as the interpreter leaks what such a thread held);
// - every `catch (...)` lets the unwind through: its handler begins with
//   set_error_from_current_exception() or rethrow_forced_unwind(), which
//   rethrow it;
// - no forced unwind crosses a frame that cannot be unwound (a destructor or
//   another noexcept function): code there that can run Python, and so take
//   the interpreter lock back, runs inside `without_unwind`, where such an
//   unwind stops the thread instead (it waits, holding no interpreter lock,
//   until the process ends).

// Whether the running thread holds its thread state (and so the interpreter
// lock). Until the interpreter begins to finalize, every thread in the
// package's code does, and the answer needs no call.
inline bool thread_state_attached() noexcept {
  return !internals::finalizing() || PyThreadState_GetUnchecked() != nullptr;
}
// Under AddressSanitizer, a forced unwind leaves the stack below the frame it
// reached as the frames it left had it (their guard zones marked), which a
// throw would have cleared; the sanitizer's own clearing, before the next
// throw or call that does not return, misreads that stack. Called where a
// forced unwind is first handled, and by holds_thread_state() when it finds
// none (nothing without the sanitizer, or while the thread holds its thread
// state).
void clear_stack_below_for_unwind() noexcept;
// The same, for a destructor or handler deciding whether it may touch the
// interpreter: a thread without its thread state is being unwound by the
// interpreter's exit, so (under AddressSanitizer) the stack the unwind left
// is cleared first, as above.
inline bool holds_thread_state() noexcept {
  if (thread_state_attached()) [[likely]]
    return true;
#if defined(__SANITIZE_ADDRESS__)
  clear_stack_below_for_unwind();
#endif
  return false;
}
// Stops the running thread for good (the end of a thread the interpreter
// ended where it cannot be unwound).
[[noreturn]] void park_thread() noexcept;
// A handler of abi::__forced_unwind binds its reference to no object (the
// unwind carries none), which the sanitizers' null check would report.
#define TCT_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
// Inside a `catch (...)` handler: rethrows the exception handled when it is
// a forced unwind, else returns.
void rethrow_forced_unwind();
// Runs f(), which throws nothing but a forced unwind; one that leaves f
// parks the thread here.
void without_unwind_call(void (*fn)(void*), void* f) noexcept;
template <class F>
void without_unwind(F&& f) noexcept {
  without_unwind_call([](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &f);
}

// ------------------------------------------------------------------ references
// Gives up one reference, as Py_DECREF, when the thread holds its thread
// state (see above); the last one is given up out of line, where a forced
// unwind out of the object's finalization stops.
void decref_last(PyObject* p) noexcept;
inline void decref(PyObject* p) noexcept {
  if (!holds_thread_state()) [[unlikely]]
    return;
  if (Py_REFCNT(p) != 1) Py_DECREF(p);  // not the last one: no code runs
  else decref_last(p);
}

// Owner of one strong reference (or of none).
class Ref {
  PyObject* p_ = nullptr;

 public:
  Ref() = default;
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }
  static Ref none() noexcept { return borrow(Py_None); }
  static Ref boolean(bool b) noexcept { return borrow(b ? Py_True : Py_False); }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) decref(p_);
  }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) decref(p);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool is(PyObject* o) const noexcept { return p_ == o; }
  bool is_none() const noexcept { return p_ == Py_None; }
};

// ------------------------------------------------------------------ errors
// A Python exception object travelling through C++ as a C++ exception.
class PyError : public std::exception {
  Ref exc_;
  mutable std::string what_;

 public:
  PyError();  // takes the error indicator (SystemError when none is set)
  explicit PyError(Ref exc) noexcept : exc_(std::move(exc)) {}
  PyObject* exc() const noexcept { return exc_.get(); }
  const Ref& ref() const noexcept { return exc_; }
  bool matches(PyObject* type) const noexcept { return PyErr_GivenExceptionMatches(exc_.get(), type); }
  void restore() const { PyErr_SetRaisedException(Py_NewRef(exc_.get())); }
  const char* what() const noexcept override;
};

// Throws PyError when p is null (a failed C API call), else owns p.
Ref check(PyObject* p);
inline void check_rc(int rc) {
  if (rc < 0) throw PyError();
}
// `exc.__context__ = context` for an exception instance `exc` (the
// reference of `context` is taken).
inline void set_context(PyObject* exc, Ref context) { PyException_SetContext(exc, context.release()); }
// `exc.__traceback__` of an exception instance (an empty Ref for none), and
// `exc.__traceback__ = tb` (a traceback or None; anything else raises the
// attribute's TypeError).
inline Ref traceback_of(PyObject* exc) { return Ref::steal(PyException_GetTraceback(exc)); }
inline void set_traceback(PyObject* exc, PyObject* tb) { check_rc(PyException_SetTraceback(exc, tb)); }
// The error an exception instance came from, as a traceback shows the chain:
// its `__cause__`, else its `__context__` (an empty Ref at the chain's end).
inline Ref chained_from(PyObject* exc) {
  if (PyObject* cause = PyException_GetCause(exc)) return Ref::steal(cause);
  return Ref::steal(PyException_GetContext(exc));
}

// The error indicator set aside for a scope, so that a clean-up calling
// Python runs with none set, and set again when the scope ends (not when a
// forced unwind ends the thread meanwhile). `supersede(e)` puts `e` in its
// place, with the error set aside as e's `__context__`, as an error raised in
// a `finally` block takes the place of the one in flight.
class PendingError {
  PyObject* exc_;

 public:
  PendingError() noexcept : exc_(PyErr_GetRaisedException()) {}
  ~PendingError() {
    if (holds_thread_state()) PyErr_SetRaisedException(exc_);
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  explicit operator bool() const noexcept { return exc_ != nullptr; }
  bool matches(PyObject* type) const noexcept { return exc_ && PyErr_GivenExceptionMatches(exc_, type); }
  void supersede(const PyError& e) noexcept {
    if (exc_ == e.exc()) return;
    if (exc_) PyException_SetContext(e.exc(), exc_);
    exc_ = Py_NewRef(e.exc());
  }
};

// Builds `type(msg)`; a result that is no exception instance raises what
// `raise` would raise for it (below).
Ref new_exception(PyObject* type, std::string_view msg);
// Raises a ready exception object the way the `raise` statement does: its
// __context__ becomes the exception being handled, if any (see Handling).
// Anything that is no exception instance (what a rebound class name or an
// odd __new__ returned) raises the statement's TypeError "exceptions must
// derive from BaseException" instead, with the same context; every raising
// helper below goes through this check before it touches cause or context.
[[noreturn]] void raise_object(Ref exc);
// `raise type(msg)`.
[[noreturn]] void raise(PyObject* type, std::string_view msg);
// `raise type(msg) from cause`, raised while `cause` is handled.
[[noreturn]] void raise_from(PyObject* type, std::string_view msg, const PyError& cause);
// The same with a message built as Python text.
[[noreturn]] void raise_from(PyObject* type, const Ref& message, const PyError& cause);
// `raise exc from cause` for a ready exception object.
[[noreturn]] void raise_from(Ref exc, const PyError& cause);
// `raise type(msg) from None`, raised while `ctx` is handled.
[[noreturn]] void raise_from_none(PyObject* type, std::string_view msg, const PyError& ctx);
[[noreturn]] void raise_from_none(PyObject* type, const Ref& message, const PyError& ctx);
// `raise exc from None` for a ready exception object.
[[noreturn]] void raise_from_none(Ref exc, const PyError& ctx);
// `raise type(msg)` inside `except` of `ctx`: context only, no cause.
[[noreturn]] void raise_in_context(PyObject* type, std::string_view msg, const PyError& ctx);

// While alive, `e` is the thread's "exception being handled", as inside an
// `except` block: exceptions raised by Python code called meanwhile, and by
// raise()/raise_object(), get it as their __context__. Never keep one alive
// across a co_await.
class Handling {
  internals::ExcStateEntry* item_ = nullptr;  // the thread's top exception-state entry
  PyObject* prev_ = nullptr;                  // what that entry held before

 public:
  explicit Handling(const PyError& e) noexcept : Handling(e.exc()) {}
  // `exc` may be null: then the scope changes nothing.
  explicit Handling(PyObject* exc) noexcept;
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;
};

// ------------------------------------------------------------------ recursion
// The C stack of the running thread, read once per thread (its bounds as the
// thread library reports them). The interpreter's recursion budget counts
// levels, not bytes, and a level of C++ (more so under the sanitizers) can
// use several times the stack the budget allows for one on a small thread
// stack; so every native recursion checks both: the budget, and that a
// reserve of stack (an eighth of the stack, at most kReserve) is still left
// below the running frame.
namespace stack {
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kReserve = 512 * 1024;
#else
inline constexpr std::size_t kReserve = 256 * 1024;
#endif
struct Bounds {
  std::uintptr_t low = 0;      // the lowest address of the thread's stack
  std::uintptr_t size = 0;     // its size (0: unknown, never judged short)
  std::uintptr_t reserve = 0;  // what a recursion leaves untouched
  bool known = false;
};
// (Initial-exec: read at a fixed offset from the thread pointer, with no
// call, as the checks sit on the hot paths; 32 bytes of the static TLS room
// the C library keeps for libraries loaded later.)
extern thread_local constinit Bounds t_bounds __attribute__((tls_model("initial-exec")));
const Bounds& read_bounds() noexcept;  // fills t_bounds on a thread's first use
inline const Bounds& bounds() noexcept { return t_bounds.known ? t_bounds : read_bounds(); }
// The bytes left below the running frame (the stack grows down), or the
// stack's size when the running frame lies outside the thread's stack as
// read (a stack the thread switched to): never judged short then.
inline std::uintptr_t left() noexcept {
  const Bounds& b = bounds();
  const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - b.low;
  return here < b.size ? here : b.size;
}
// Whether no more than `reserves` times the reserve is left.
inline bool short_of(std::uintptr_t reserves = 1) noexcept { return left() < reserves * bounds().reserve; }
}  // namespace stack

// Takes one level of the interpreter's recursion budget (Py_EnterRecursiveCall)
// once the stack is checked: 0, or -1 with RecursionError set, with the
// interpreter's text ("maximum recursion depth exceeded" + `where`), when
// the budget is spent or the stack's reserve is reached. A 0 is paired
// with Py_LeaveRecursiveCall().
int enter_recursion(const char* where) noexcept;

// One level of recursion (enter_recursion) for the scope: PyError when refused.
// Every recursion of C++ over outside data (nested values, trees, chains of
// objects) takes one per level.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (enter_recursion(where)) throw PyError();
  }
  ~RecursionGuard() {
    if (holds_thread_state()) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Sets the error indicator from the C++ exception being handled; returns null.
// Every entry point from Python catches `...` and calls this (a forced
// unwind is let through before: see above; one that reaches it is rethrown).
PyObject* set_error_from_current_exception();

// ------------------------------------------------------------------ arguments
// One argument: an object (borrowed for the call) or a C++ literal turned into
// its Python value (text, integer, float, bool). Lets call sites pass literals
// without naming temporaries.
class Arg {
  PyObject* p_;
  Ref owned_;

 public:
  Arg(PyObject* p) noexcept : p_(p) {}
  Arg(const Ref& r) noexcept : p_(r.get()) {}
  Arg(Ref&& r) noexcept : p_(r.get()), owned_(std::move(r)) {}
  Arg(const char* s);
  Arg(std::string_view s);
  Arg(const std::string& s) : Arg(std::string_view(s)) {}
  Arg(bool b) noexcept : p_(b ? Py_True : Py_False) {}
  Arg(double d);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I v) : Arg(static_cast<long long>(v), 0) {}
  Arg(std::nullptr_t) = delete;  // say Py_None when None is meant
  PyObject* get() const noexcept { return p_; }
  operator PyObject*() const noexcept { return p_; }

 private:
  Arg(long long v, int);
};

// A keyword argument: {"name", value}.
struct Kw {
  const char* name;
  Arg value;
};

// ------------------------------------------------------------------ helpers
// Interned name cached for the life of the process.
PyObject* name(const char* s);
// The same, cached at the use site: for hot paths.
#define TCT_NAME(literal)                                    \
  ([]() -> PyObject* {                                       \
    static PyObject* const interned = ::tct::rt::name(literal); \
    return interned;                                         \
  }())
Ref str(std::string_view s);
std::string utf8(PyObject* text);            // text -> UTF-8 (throws on non-str)
std::string str_of(PyObject* o);             // format(o, "") / str(o)
Ref import(const char* module);
// `from module import attr`
Ref import_attr(const char* module, const char* attr);
// `from module import a, b, ...`: the values in the order named.
std::vector<Ref> import_attrs(const char* module, std::initializer_list<const char*> attrs);
// `o.attr`. Objects may be given as PyObject*, as Ref, or as a temporary Ref
// (kept alive for the call): getattr(getattr(o, "a"), "b").
Ref getattr(Arg o, const char* attr);
Ref getattr(Arg o, PyObject* attr);
// The attribute, or an empty Ref when fetching it raises AttributeError (as
// hasattr() decides); any other error propagates.
Ref getattr_opt(Arg o, PyObject* attr);
Ref getattr_opt(Arg o, const char* attr);
void setattr(Arg o, PyObject* attr, Arg v);
// Whether `o.<attr>` is there for sure without fetching it: the usual
// attribute lookup finds a plain Python function on o's class (then the
// fetch could only make a bound method, and no code of o's runs).
bool class_supplies_function(PyObject* o, PyObject* attr);
// `o.<attr>` looked up as a method call looks it up, with AttributeError
// meaning absent (as hasattr() decides): `fn` is empty when absent, and
// `unbound` tells that `fn` is the class's own function, to be called with
// `o` in front (no descriptor ran and no instance attribute shadows it).
struct MethodLookup {
  Ref fn;
  bool unbound = false;
};
MethodLookup getmethod_opt(PyObject* o, PyObject* attr);
// The same look-up, its AttributeError raised as the attribute read raises it.
MethodLookup getmethod(PyObject* o, PyObject* attr);
// Whether reading `o.<attr>` runs no code: the usual attribute lookup and
// nothing of that name on o's class (so only o's own attributes answer).
bool plain_instance_attribute(PyObject* o, PyObject* attr);
// `o.<attr>` where plain_instance_attribute(o, attr) holds: the value in o's
// own namespace, read without going through the class again (the same value
// and the same error as the attribute access).
Ref instance_attribute(PyObject* o, PyObject* attr);
// `cls.<attr>` for a class: the same object the attribute access gives.
Ref class_attr(PyObject* cls, PyObject* attr);
bool truthy(Arg o);
Ref call(Arg callable, std::initializer_list<Arg> args = {}, PyObject* kwargs = nullptr);
// `f(*args, **kwargs)` with keyword literals: call(f, {x}, {{"flag", true}})
Ref call(Arg callable, std::initializer_list<Arg> args, std::initializer_list<Kw> kwargs);
// callable(**kwargs), kwargs a dict or null
Ref call_kw(Arg callable, PyObject* kwargs);
// obj.name(*args) with the method looked up as the interpreter does
Ref call_method(Arg obj, PyObject* name, std::initializer_list<Arg> args = {});
// The same with a literal method name (interned once per text).
Ref call_method(Arg obj, const char* method, std::initializer_list<Arg> args = {});
Ref tuple(std::initializer_list<Arg> items);
// Older spellings of list({...}) and dict({...}) (objects.hpp).
Ref list_of_str(std::initializer_list<const char*> items);
Ref new_dict();
Ref dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items);
// What a function of the module whose namespace is `globals` reads for the
// name `n` at call time: the module global, else the builtin; NameError
// otherwise. `globals` is function_globals() of the calling function.
Ref global_value(PyObject* globals, PyObject* n);
Ref global_value(PyObject* globals, const char* n);

// `f"{a}{b}..."`: each piece formatted with an empty format specification and
// the texts joined (any text, lone surrogates included). Literal texts may be
// given directly: fstring({"Tool ", tool_name, " failed"}).
Ref fstring(std::initializer_list<Arg> pieces);
// `raise type(message)`.
[[noreturn]] void raise_message(PyObject* type, Arg message);
// `raise type(message)` with the message built as the interpreter builds its
// own (PyUnicode_FromFormat: "%.200s" cuts a UTF-8 text at 200 bytes and
// decodes it with replacement, "%R" is repr(), ...).
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);
// The OSError (of the errno's subclass) of the system error `err`, naming
// `filename` when one is given, as the os module raises it.
[[noreturn]] void raise_os_error(int err, PyObject* filename = nullptr);
// The same naming two files, as a call on two paths raises it ("...: 'a' -> 'b'").
[[noreturn]] void raise_os_error(int err, PyObject* filename, PyObject* filename2);
// `sys.audit(event, *args)`, the arguments given as PySys_Audit's format
// (built only when a hook listens), as the os module raises the event of a
// call it makes; what a hook raises, raises here.
template <class... A>
void audit(const char* event, const char* format, A... args) {
  check_rc(PySys_Audit(event, format, args...));
}
// `raise type(f"{before}{value}{after}")`.
[[noreturn]] void raise_formatted(PyObject* type, const char* before, PyObject* value, const char* after);

// `create_model(model_name, **kwargs)` as called by code of the module whose
// namespace is `globals`. pydantic takes a new model's module from its
// caller's frame, which native code does not have, so the module is named
// explicitly, as that frame would have named it (unless a field already
// claims the `__module__` keyword, which then reaches pydantic as it would).
Ref create_model_from(PyObject* globals, PyObject* create_model, PyObject* model_name, PyObject* kwargs);

// ------------------------------------------------------------------ with
// The special method `n` as `with` finds it: looked up on the type and bound
// to `obj`; an empty Ref when the type has none.
Ref lookup_special(PyObject* obj, PyObject* n);
// `with mgr as value: <body(value)>`, with the interpreter's errors for an
// object that is no context manager. Returns what the body returned, or an
// empty Ref when __exit__ suppressed the body's exception.
Ref with_context(PyObject* mgr, const std::function<Ref(PyObject* value)>& body);

// ------------------------------------------------------------------ interpreter idioms
// How the interpreter names a callable in its call errors: "module.qualname()",
// "qualname()" for builtins, else str(fn).
Ref function_str(PyObject* fn);
// The keyword arguments of the call `fn(**first, **second)` (both dicts): a new
// dict, or the interpreter's TypeError for a keyword given twice.
Ref merge_kwargs(PyObject* fn, PyObject* first, PyObject* second);
// `t1, ..., tn = v`: the n items, or the interpreter's ValueError (wrong count)
// or TypeError (not iterable).
std::vector<Ref> unpack(PyObject* v, Py_ssize_t n);

}  // namespace tct::rt
