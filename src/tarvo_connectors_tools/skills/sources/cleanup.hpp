// Clean-ups of an installation that run to their end: each step is run,
// an interrupt that stops one is remembered and raised once all are done,
// and a step that is safe to run again is run again while it makes progress
// (Cleanup); with the installation code's call shorthands.
#pragma once
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace tct::skills::install {

using namespace tct::rt;

inline Ref g(PyObject* globals, const char* n) { return global_value(globals, name(n)); }
inline Ref attr_call(PyObject* obj, const char* method, std::initializer_list<Arg> args = {}) {
  return call_method(obj, name(method), args);
}
inline Ref module_attr(const char* module, const char* attr) { return import_attr(module, attr); }

// Runs a call whose errors of the file system are to be ignored (inside a
// clean-up step); anything else (an interrupt, what a signal handler raised)
// still propagates.
template <class F>
inline void ignoring_errors(F&& f) {
  try {
    f();
  } catch (const PyError& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// Runs the steps of one clean-up to their end, and raises the first
// interrupt that stopped one of them (by `finish`, once every step has run).
// An ordinary error of a step (its OSError, or
// MemoryError) is handed back to its caller. Run it inside the
// `Handling` scope of the error that started the clean-up, if any, so that an
// interrupt raised meanwhile gets that error as its context.
//
// Only a step that is safe to run again from any point where an interrupt can
// stop it (one system call, or a step idempotent by construction) and that
// takes no lock of Python code (an interrupt can leave such a lock held, and
// the next attempt would wait for it forever) is run again: `step`. It is run
// again for as long as its attempts make progress: `left` measures what the
// step still has to do (a smaller value after an attempt is progress); only
// attempts without progress are capped, kIdleAttempts in a row. A step whose
// attempts interrupts keep stopping is not given up there: `native` then
// makes it by system calls alone (no Python code runs in it: no signal
// handler, no audit hook, so no interrupt can stop it; EINTR met by trying
// again), so that a burst of interrupts can delay a step, never leave it half
// done; its ordinary error is the step's. Any other step runs once: `once`.
class Cleanup {
  static constexpr int kIdleAttempts = 9;
  std::optional<PyError> interrupt_;

  // True for an interrupt (kept, the first one, for `finish`): anything but
  // what a step of the file system fails with (OSError, or no memory). An
  // ordinary exception of another class is no answer of the step either: a
  // signal handler raised it wherever the step was (a handler of SIGTERM,
  // say), so the step is made all the same and the exception raised at the end.
  bool interrupted(const PyError& e) {
    if (e.matches(PyExc_OSError) || e.matches(PyExc_MemoryError)) return false;
    if (!interrupt_) interrupt_.emplace(e);
    return true;
  }

 public:
  template <class F, class Left, class Native>
  std::optional<PyError> step(F&& f, Left&& left, Native&& native) {
    static_assert(std::is_void_v<std::invoke_result_t<Native&>>, "native: the step made by system calls");
    std::optional<size_t> last;  // measured after the previous attempt
    for (int idle = 0;;) {
      try {
        f();
        return std::nullopt;
      } catch (const PyError& e) {
        if (!interrupted(e)) return e;
      }
      size_t now = left();
      if (last && now >= *last) {
        if (++idle == kIdleAttempts) return once(native);
      } else {
        idle = 0;
      }
      last = now;
    }
  }
  // A step without a measure of progress (one system call): every attempt an
  // interrupt stops counts as one without progress.
  template <class F, class Native>
  std::optional<PyError> step(F&& f, Native&& native) {
    return step(std::forward<F>(f), [] { return size_t{1}; }, std::forward<Native>(native));
  }
  template <class F>
  std::optional<PyError> once(F&& f) {
    try {
      f();
      return std::nullopt;
    } catch (const PyError& e) {
      if (!interrupted(e)) return e;
      return std::nullopt;
    }
  }
  void finish() {
    if (!interrupt_) return;
    PyError e = std::move(*interrupt_);
    interrupt_.reset();
    throw e;
  }
};

}  // namespace tct::skills::install
