#include "worker.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "objects.hpp"

namespace tct::rt {

// ------------------------------------------------------------------ the stop
WorkerStop::WorkerStop() : owner_(::getpid()) {}

WorkerStop::~WorkerStop() {
  for (Block* b = &first_; b;) {
    for (Slot& s : b->fds) {
      int fd = s.load();
      if (fd >= 0) ::close(fd);
    }
    Block* next = b->next.load();
    if (b != &first_) delete b;
    b = next;
  }
}

void WorkerStop::shut(Slot& slot) noexcept {
  int fd = slot.load();
  while (fd >= 0 && !slot.compare_exchange_weak(fd, kTaken)) {
  }
  if (fd < 0) return;
  // Wakes a connect, a read or a poll blocked on it, on any thread; a forked
  // process has no thread of the job, and shares the socket with the job's
  // own process, which goes on with it.
  if (::getpid() == owner_) ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void WorkerStop::stop() noexcept {
  stopped_.store(true);
  for (Block* b = &first_; b; b = b->next.load())
    for (Slot& s : b->fds) shut(s);
}

WorkerStop::Slot* WorkerStop::watch(int fd) noexcept {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  for (Block* b = &first_;;) {
    for (Slot& s : b->fds) {
      int free = kFree;
      if (s.compare_exchange_strong(free, copy)) {
        // The stop is raised before its sweep reads the slots, and the slot
        // is filled before the stop is read here: one of the two sees the
        // other, and the socket is shut down either way.
        if (stopped_.load()) shut(s);
        return &s;
      }
    }
    Block* next = b->next.load();
    if (!next) {
      Block* added = new (std::nothrow) Block;
      if (!added) {
        ::close(copy);
        return nullptr;
      }
      if (b->next.compare_exchange_strong(next, added)) {
        next = added;
      } else {
        delete added;  // another thread added one meanwhile: `next` is it
      }
    }
    b = next;
  }
}

void WorkerStop::unwatch(Slot* slot) noexcept {
  if (!slot) return;
  int fd = slot->exchange(kFree);
  if (fd >= 0) ::close(fd);
}

// ------------------------------------------------------------------ the job's context
namespace {

constexpr const char* kStopCapsule = "tarvo_connectors_tools.worker_stop";

void free_stop_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<WorkerStop>*>(PyCapsule_GetPointer(capsule, kStopCapsule));
}

// The context variable the job's stop is published in (made once, kept for
// the life of the process).
PyObject* stop_var() {
  static PyObject* var = nullptr;
  if (!var) var = check(PyContextVar_New("tarvo_connectors_tools.worker_stop", nullptr)).release();
  return var;
}

Ref stop_capsule(const std::shared_ptr<WorkerStop>& stop) {
  auto* held = new std::shared_ptr<WorkerStop>(stop);
  PyObject* capsule = PyCapsule_New(held, kStopCapsule, free_stop_capsule);
  if (!capsule) {
    delete held;
    throw PyError();
  }
  return Ref::steal(capsule);
}

// `_run_job(stop, fn)`, run by the worker inside the job's own copy of the
// caller's context: publishes the stop there, then calls `fn()`, unless the
// stop was raised before the job started. The stop is raised once nothing
// awaits the job any more: a job it ended (or never started) gives None, and
// what its stopped steps raised goes nowhere (nobody would retrieve it, and
// the loop would report it as an error no one made).
Ref run_job(Args& a) {
  Ref token = check(PyContextVar_Set(stop_var(), a[0]));
  auto* stop = static_cast<std::shared_ptr<WorkerStop>*>(PyCapsule_GetPointer(a[0], kStopCapsule));
  if (!stop) throw PyError();
  if ((*stop)->stopped()) return Ref::none();
  try {
    return call(a[1]);
  } catch (const PyError&) {
    if (!(*stop)->stopped()) throw;
    return Ref::none();
  }
}

PyObject* run_job_function() {
  static PyObject* fn = nullptr;
  if (!fn)
    fn = make_function(FunctionDef{.name = "_run_job", .qualname = "_run_job", .module = "tarvo_connectors_tools",
                                   .sig = Signature{{arg("stop"), arg("fn")}}},
                       run_job)
             .release();
  return fn;
}

// Raises the stop when the Task's frame ends, on every way out: after the
// job's own end nothing is watched any more, and raising it changes nothing.
struct StopOnExit {
  std::shared_ptr<WorkerStop> stop;
  ~StopOnExit() {
    if (stop) stop->stop();
  }
};

}  // namespace

std::shared_ptr<WorkerStop> current_worker_stop() {
  PyObject* value = nullptr;
  check_rc(PyContextVar_Get(stop_var(), nullptr, &value));
  Ref held = Ref::steal(value);
  if (!held || !PyCapsule_IsValid(held.get(), kStopCapsule)) return nullptr;
  return *static_cast<std::shared_ptr<WorkerStop>*>(PyCapsule_GetPointer(held.get(), kStopCapsule));
}

Task to_thread(Ref fn) {
  StopOnExit on_exit{std::make_shared<WorkerStop>()};
  Ref pending;
  {
    Ref capsule = stop_capsule(on_exit.stop);
    Ref loop = call(import_attr("asyncio", "get_running_loop").get());
    Ref ctx = call(import_attr("contextvars", "copy_context").get());
    Ref run = getattr(ctx.get(), name("run"));
    Ref job = call(import_attr("functools", "partial").get(), {run.get(), run_job_function(), capsule.get(), fn.get()});
    pending = call_method(loop.get(), name("run_in_executor"), {Py_None, job.get()});
  }
  Ref result = co_await std::move(pending);
  co_return result;
}

}  // namespace tct::rt
