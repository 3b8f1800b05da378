#include "worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "objects.hpp"

namespace tct::rt {

// ------------------------------------------------------------------ the stop
WorkerStop::WorkerStop() : owner_(::getpid()) {}

WorkerStop::~WorkerStop() {
  for (Block* b = &first_; b;) {
    for (Slot& s : b->fds) {
      const int v = s.load();
      if (v >= 0) ::close(v);
      else if (v <= kReserved) ::close(kReserved - v);  // a spare never armed
    }
    Block* next = b->next.load();
    if (b != &first_) delete b;
    b = next;
  }
}

void WorkerStop::shut(Slot& slot) noexcept {
  int fd = slot.load();
  // Only an armed slot is taken: a reserved one (below kTaken) holds a spare
  // its reserver will dup onto, which must stay open until it does.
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

WorkerStop::Slot* WorkerStop::reserve() noexcept {
  // Any descriptor serves as the spare: an eventfd needs no file system.
  const int spare = ::eventfd(0, EFD_CLOEXEC);
  if (spare < 0) return nullptr;
  for (Block* b = &first_;;) {
    for (Slot& s : b->fds) {
      int free = kFree;
      if (s.compare_exchange_strong(free, kReserved - spare)) return &s;
    }
    Block* next = b->next.load();
    if (!next) {
      Block* added = new (std::nothrow) Block;
      if (!added) {
        ::close(spare);
        errno = ENOMEM;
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

bool WorkerStop::arm(Slot* slot, int fd) noexcept {
  const int v = slot->load();
  if (v > kReserved) {  // not a reservation: nothing to dup onto
    errno = EINVAL;
    return false;
  }
  const int spare = kReserved - v;
  // The stop leaves a reserved slot alone, so the spare is still ours: dup3
  // replaces it with the duplicate under the same number, taking no new one.
  if (::dup3(fd, spare, O_CLOEXEC) < 0) return false;
  slot->store(spare);
  // The stop is raised before its sweep reads the slots, and the slot is
  // armed before the stop is read here: one of the two sees the other, and
  // the socket is shut down either way.
  if (stopped_.load()) shut(*slot);
  return true;
}

void WorkerStop::unwatch(Slot* slot) noexcept {
  if (!slot) return;
  const int v = slot->exchange(kFree);
  if (v >= 0) ::close(v);
  else if (v <= kReserved) ::close(kReserved - v);
}

WorkerStop::Slot* reserve_watch(WorkerStop& stop) {
  WorkerStop::Slot* slot = stop.reserve();
  if (slot) return slot;
  if (errno == ENOMEM) {
    PyErr_NoMemory();
    throw PyError();
  }
  raise_os_error(errno);
}

void arm_watch(WorkerStop& stop, WorkerStop::Slot* slot, int fd) {
  if (!stop.arm(slot, fd)) raise_os_error(errno);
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

// ------------------------------------------------------------------ calls apart
namespace {

constexpr const char* kApartCapsule = "tarvo_connectors_tools.apart_call";

// What a job waiting for a call apart shares with the thread that makes it.
// Freed by whichever lets it go last, with the interpreter lock held (its
// capsule's or the waiter's last reference); a thread the interpreter's exit
// ends leaks its share, as the interpreter leaks what such a thread held.
struct ApartCall {
  Ref run, run_args;  // `context.run` and `(fn, *args)`
  Ref handled;        // the waiter's handled exception (empty: none)
  Ref result;
  std::optional<PyError> error;
  std::atomic<bool> done{false};  // set once result or error is stored
  int wake = -1;                  // the thread's end of the pair
  ApartCall() = default;
  ApartCall(const ApartCall&) = delete;
  ApartCall& operator=(const ApartCall&) = delete;
  ~ApartCall() {
    if (wake >= 0) ::close(wake);
  }
};

// Wakes the waiter on every way out of the call's thread, a forced unwind
// included (system calls only): a byte is sent, which a process forked
// meanwhile (holding a copy of this end) cannot hold back as it would an
// end of file. A waiter gone meanwhile makes the send fail, quietly.
struct WakeWaiter {
  ApartCall& call;
  ~WakeWaiter() {
    const int fd = std::exchange(call.wake, -1);
    if (fd < 0) return;
    const char byte = 1;
    (void)::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
  }
};

void free_apart_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<ApartCall>*>(PyCapsule_GetPointer(capsule, kApartCapsule));
}

// `_call_apart(call)`, the body of the call's own thread: makes the call and
// stores its outcome, every error included (nothing is left for the thread's
// own hook to report), then wakes the waiter.
Ref run_apart(Args& a) {
  auto* held = static_cast<std::shared_ptr<ApartCall>*>(PyCapsule_GetPointer(a[0], kApartCapsule));
  if (!held) throw PyError();
  std::shared_ptr<ApartCall> c = *held;
  WakeWaiter wake{*c};
  try {
    Handling h(c->handled.get());  // what it raises gets the waiter's context
    c->result = call_star(c->run.get(), c->run_args.get(), nullptr);
  } catch (...) {
    set_error_from_current_exception();  // lets a forced unwind through
    c->error.emplace();
  }
  c->done.store(true);
  return Ref::none();
}

PyObject* apart_function() {
  static PyObject* fn = nullptr;
  if (!fn)
    fn = make_function(FunctionDef{.name = "_call_apart", .qualname = "_call_apart", .module = "tarvo_connectors_tools",
                                   .sig = Signature{{arg("call")}}},
                       run_apart)
             .release();
  return fn;
}

// A descriptor closed at the scope's end (a system call: also on a forced unwind).
struct OwnedFd {
  int fd;
  ~OwnedFd() { ::close(fd); }
};

// A slot reserved in a stop, unwatched at the scope's end.
struct ReservedSlot {
  WorkerStop& stop;
  WorkerStop::Slot* slot;
  ~ReservedSlot() { stop.unwatch(slot); }
};

[[noreturn]] void raise_cancelled() {
  raise(import_attr("asyncio", "CancelledError").get(), "the request was cancelled");
}

}  // namespace

Ref call_apart(PyObject* fn, PyObject* args) {
  std::shared_ptr<WorkerStop> stop = current_worker_stop();
  if (!stop) return call_star(fn, args, nullptr);
  if (stop->stopped()) raise_cancelled();
  // The waiting end of a socket pair is watched: the stop's shutdown wakes
  // the wait, as the byte the call's thread sends when done does.
  ReservedSlot watched{*stop, reserve_watch(*stop)};
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) raise_os_error(errno);
  OwnedFd waiting{pair[0]};
  auto c = std::make_shared<ApartCall>();
  c->wake = pair[1];
  arm_watch(*stop, watched.slot, waiting.fd);
  {
    Ref context = check(PyContext_CopyCurrent());
    c->run = getattr(context.get(), name("run"));
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    c->run_args = check(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(c->run_args.get(), 0, Py_NewRef(fn));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(c->run_args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    c->handled = Ref::steal(PyErr_GetHandledException());
    auto* held = new std::shared_ptr<ApartCall>(c);
    PyObject* raw = PyCapsule_New(held, kApartCapsule, free_apart_capsule);
    if (!raw) {
      delete held;
      throw PyError();
    }
    Ref capsule = Ref::steal(raw);
    Ref thread_args = tuple({capsule.get()});
    Ref start = import_attr("_thread", "start_new_thread");
    call(start.get(), {apart_function(), thread_args.get()});
  }
  while (!c->done.load() && !stop->stopped()) {
    int ready, err;
    Py_BEGIN_ALLOW_THREADS
    struct pollfd p = {waiting.fd, POLLIN, 0};
    ready = ::poll(&p, 1, -1);
    err = errno;
    Py_END_ALLOW_THREADS
    if (ready >= 0) break;
    if (err != EINTR) raise_os_error(err);
    check_signals();  // a job run on the main thread: Ctrl-C ends the wait
  }
  if (c->done.load()) {
    if (c->error) throw *c->error;
    return c->result;
  }
  if (stop->stopped()) raise_cancelled();
  // Woken with no outcome: the call's thread was ended without one (only the
  // interpreter's exit does that, ending this thread as well).
  raise(PyExc_RuntimeError, "the call's thread ended without an outcome");
}

}  // namespace tct::rt
