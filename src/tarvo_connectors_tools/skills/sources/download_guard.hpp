// The end of a fetch's download, as the worker threads of a source see it.
//
// `SkillSource.fetch` owns the temporary directory. While it holds it, it
// publishes a guard (the directory's path and a flag) in a context variable;
// a job started with `to_thread_awaitable` runs in a copy of the caller's
// context and so sees the same guard. When the fetch ends on any way out
// (its result, an error, a cancellation while the download is awaited) the
// owner raises the flag before it removes the directory. A worker step checks
// the flag before every request and every file write, never creates the
// temporary directory itself (only folders below it), and, once it ends with
// the flag raised, removes what may have been written while the owner was
// removing the directory.
#pragma once
#include "runtime/runtime.hpp"

namespace tct::skills {

using namespace tct::rt;

// The context variable (made once, kept for the life of the process).
inline PyObject* download_guard_var() {
  static PyObject* var = nullptr;
  if (!var) var = check(PyContextVar_New("tarvo_connectors_tools.skills.download_guard", nullptr)).release();
  return var;
}

// The guard of the current context, a tuple (temporary directory, event), or
// an empty Ref outside a fetch's download.
inline Ref current_download_guard() {
  PyObject* value = nullptr;
  check_rc(PyContextVar_Get(download_guard_var(), nullptr, &value));
  Ref guard = Ref::steal(value);
  if (!guard || !PyTuple_CheckExact(guard.get()) || PyTuple_GET_SIZE(guard.get()) != 2) return Ref();
  return guard;
}

inline PyObject* download_guard_root(PyObject* guard) { return PyTuple_GET_ITEM(guard, 0); }

inline bool download_cancelled(PyObject* guard) {
  return guard && truthy(call_method(PyTuple_GET_ITEM(guard, 1), "is_set").get());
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

// The owner's side: publishes the guard of `root` for the rest of the
// current context's fetch; `close` raises the flag and withdraws the guard.
class DownloadGuard {
  Ref guard_, token_;

 public:
  void open(PyObject* root) {
    Ref event = call(import_attr("threading", "Event").get());
    guard_ = tuple({root, event.get()});
    token_ = check(PyContextVar_Set(download_guard_var(), guard_.get()));
  }
  // Errors are dropped (the caller keeps its own outcome); a context that is
  // not the one the guard was published in keeps it (the flag is up).
  void close() noexcept {
    if (!guard_) return;
    Ref guard = std::move(guard_), token = std::move(token_);
    try {
      call_method(PyTuple_GET_ITEM(guard.get(), 1), "set");
    } catch (...) {
      PyErr_Clear();
    }
    if (PyContextVar_Reset(download_guard_var(), token.get()) < 0) PyErr_Clear();
  }
  DownloadGuard() = default;
  ~DownloadGuard() { close(); }
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
};

}  // namespace tct::skills
