// The coroutine bridge: C++20 coroutines that run as Python coroutines.
//
//   Task body(Args a) { Ref r = co_await some_python_awaitable; co_return r; }
//
// A Task starts lazily (nothing runs until the Python side awaits it), can
// co_await any Python awaitable or another Task, and reports Python
// exceptions as PyError in both directions; cancellation arrives as
// PyError(CancelledError) out of the pending co_await.
//
// Rules for coroutine bodies:
//  - take parameters by value; coroutine lambdas must not capture;
//  - no braced list inside a co_await operand (GCC 12): hoist it into a local;
//  - no co_await inside a catch handler: park the error in a
//    std::optional<PyError>, await after the handler, then rethrow;
//  - the collector sees the coroutine's parameters (Ref and Args, kept by the
//    frame, and one parameter of a type with a `traverse(visit, arg) const`
//    member) but not other locals of a suspended frame: no cycles through
//    those (hence `co_await std::move(local)`; a named Ref does not compile;
//    state that must live across a suspension goes into a parameter);
//  - never keep a Handling scope alive across a co_await.
#pragma once
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core.hpp"
#include "function.hpp"

namespace tct::rt {

struct Task;

// A type that shows the collector the Python objects it holds.
template <class T>
concept Traversable = requires(const T& t, visitproc v, void* p) {
  { t.traverse(v, p) } -> std::same_as<int>;
};

// `await aw` written inside `except e:`: while `aw` runs, `e` is the exception
// being handled, so what `aw` raises gets `e` as its __context__.
//   AwaitHandling inner{std::move(aw), e.ref()};  // a local: no braced list in co_await
//   Ref r = co_await std::move(inner);
struct AwaitHandling {
  Ref awaitable;
  Ref handled;
};

struct Promise {
  // The frame's copies of the coroutine's parameters (the promise is built
  // from them), so that the collector sees what the frame holds.
  static constexpr int kMaxRefParams = 4;
  const Args* args = nullptr;
  const Ref* ref_params[kMaxRefParams] = {};
  const void* state = nullptr;  // a parameter that visits what it holds
  int (*state_traverse)(const void*, visitproc, void*) = nullptr;

  template <class... P>
  explicit Promise(const P&... params) noexcept {
    static_assert((0 + ... + std::is_same_v<P, Ref>) <= kMaxRefParams, "too many Ref parameters");
    static_assert((0 + ... + std::is_same_v<P, Args>) <= 1, "at most one Args parameter");
    static_assert((0 + ... + (Traversable<P> && !std::is_same_v<P, Args>)) <= 1, "at most one traversable parameter");
    (keep(params), ...);
  }
  // Visits everything the frame's parameters and this promise hold.
  int traverse(visitproc visit, void* arg) const;
  // (A constructor also keeps Promise from being an aggregate, which a
  // coroutine `f(Ref a, Ref b)` would otherwise build as value = a, error = b.)

  // Coroutine frames are made and destroyed with the interpreter lock held;
  // freed frames are kept for reuse by frames of the same size.
  static void* operator new(std::size_t size);
  static void operator delete(void* frame, std::size_t size) noexcept;

  Ref value;         // co_return value
  Ref error;         // exception that escaped the body
  Ref pending;       // awaitable the body is suspended on
  Ref resume_value;  // result delivered to the pending co_await
  Ref resume_error;  // exception delivered to the pending co_await
  Ref handled;       // exception being handled while the pending awaitable runs
  // Set for a Task that stands for code of its caller's own frame (async_with
  // and its body): a StopIteration leaves it as it is, to be turned into
  // RuntimeError only at the boundary of the coroutine the code belongs to.
  bool inline_code = false;

  Task get_return_object();
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void return_value(Ref v) { value = std::move(v); }
  void unhandled_exception();

  struct Awaiter {
    Promise* p;
    Ref obj;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept { p->pending = std::move(obj); }
    Ref await_resume();  // the result, or throws PyError
  };
  Awaiter await_transform(Ref&& awaitable) { return Awaiter{this, std::move(awaitable)}; }
  // `co_await std::move(name)`: a named awaitable left in the frame would be
  // a second reference the collector cannot see.
  Awaiter await_transform(const Ref& awaitable) = delete;
  Awaiter await_transform(Task&& task);
  Awaiter await_transform(AwaitHandling&& a) {
    handled = std::move(a.handled);
    return Awaiter{this, std::move(a.awaitable)};
  }

 private:
  void keep(const Args& a) noexcept { args = &a; }
  void keep(const Ref& r) noexcept {
    for (auto& slot : ref_params)
      if (!slot) {
        slot = &r;
        return;
      }
  }
  template <class T>
    requires Traversable<T>
  void keep(const T& t) noexcept {
    static_assert(!std::is_same_v<T, Args>);
    state = &t;
    state_traverse = [](const void* s, visitproc visit, void* arg) {
      return static_cast<const T*>(s)->traverse(visit, arg);
    };
  }
  template <class T>
  void keep(const T&) noexcept {}
};

struct Task {
  using promise_type = Promise;
  std::coroutine_handle<Promise> h;
  explicit Task(std::coroutine_handle<Promise> h_) : h(h_) {}
  Task(Task&& o) noexcept : h(std::exchange(o.h, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h && holds_thread_state()) h.destroy();  // without it, the frame leaks
  }
};

// A coroutine body that awaits at most once, as its very last step:
//
//   async def f(self, **kwargs):          Tail f(Args& a) {
//       <code>                               <code>
//       return await x                       return Tail::await(x);
//       (or: return value)                   (or: return Tail::result(value));
//
// written as a plain function. The coroutine runs it at its first step, then
// drives `x` itself; it needs no C++ coroutine frame, which makes it the
// cheapest form for methods that only forward to another awaitable. The
// arguments stay alive until the coroutine ends, as a frame's would.
//
// A branch that needs more (several awaits, an await inside try) returns
// `Tail::then(task(a))`: that Task becomes the coroutine's own frame and runs
// at once, as the rest of the same body (no coroutine object of its own, so
// `cr_await` shows what the Task awaits).
struct Tail {
  Ref awaitable;  // set: the coroutine's result is what awaiting it gives
  Ref value;      // otherwise: the coroutine's result
  Task rest{std::coroutine_handle<Promise>{}};  // set: the rest of the body
  static Tail await(Ref aw) { return Tail{std::move(aw), Ref()}; }
  static Tail result(Ref v) { return Tail{Ref(), std::move(v)}; }
  static Tail then(Task&& t) { return Tail{Ref(), Ref(), std::move(t)}; }
};

// Wraps a Task into a Python coroutine object; `owner` (optional) is kept
// alive as long as the coroutine (the function whose body the Task runs).
Ref make_coroutine(Task&& t, PyObject* name, PyObject* qualname, PyObject* owner = nullptr);
// The same for a tail body and the call's arguments (moved into the coroutine).
Ref make_tail_coroutine(Args&& a, TailImpl impl, PyObject* name, PyObject* qualname, PyObject* owner = nullptr);
// The same for a method `(self, **kwargs)` called with self alone in front:
// its arguments are made in place from the call's vector.
Ref make_tail_method_coroutine(PyObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               TailImpl impl, PyObject* name, PyObject* qualname);
PyTypeObject* coroutine_type();

// Deallocations of coroutines put off for want of stack (coro.cpp tells
// why and when): each thread keeps its own list and works it off as soon as
// its stack allows, at the latest at the end of the outermost call of a
// runtime function. (Thread-local, read at a fixed offset from the thread
// pointer: the check sits at the end of every call.)
namespace put_off {
struct List {
  void* head = nullptr;  // the coroutines put off, last first
  bool draining = false;  // being worked off (by a frame of this thread)
  bool watched = false;   // the thread's end finalizes the list
};
extern thread_local constinit List t_list __attribute__((tls_model("initial-exec")));
void finalize_now();
}  // namespace put_off
inline void finalize_put_off_frees() {
  if (put_off::t_list.head) put_off::finalize_now();
}

// `async with mgr as value: return await body(value)`, with the interpreter's
// errors for an object that is no asynchronous context manager. Yields what
// the body returned, or None when __aexit__ suppressed the body's exception;
// __aexit__ runs as inside the `except` of that exception, so what it raises
// carries it as __context__. `body` lives in this coroutine's frame until the
// block ends, so its captures stay valid while the body runs. The block and
// the body count as code of the caller: what they raise, StopIteration
// included, reaches __aexit__ and the caller unchanged.
using AsyncBody = std::function<Task(Ref value)>;
Task async_with(Ref mgr, AsyncBody body);

}  // namespace tct::rt
