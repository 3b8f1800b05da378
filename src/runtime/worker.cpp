#include "worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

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

constexpr const char* kPoolCapsule = "tarvo_connectors_tools.apart_pool";

// Where a call apart is: waiting in the pool's queue, made by one of its
// threads, or taken back by its waiter to be made in place (no thread could
// be started for it).
enum class ApartState { queued, running, taken_back };

// What a job waiting for a call apart shares with the thread that makes it.
// Freed by whichever lets it go last, with the interpreter lock held (a pool
// thread's or the waiter's last reference); a thread the interpreter's exit
// ends leaks its share, as the interpreter leaks what such a thread held.
struct ApartCall {
  Ref run, run_args;  // `context.run` and `(fn, *args)`
  Ref handled;        // the waiter's handled exception (empty: none)
  internals::RecursionLeft left{};  // the waiter's recursion budgets, which the call is made with
  Ref result;
  std::optional<PyError> error;
  std::atomic<bool> done{false};  // set once result or error is stored
  std::atomic<ApartState> state{ApartState::queued};  // changed under the pool's lock
  int wake = -1;                  // the pool's end of the pair
  ApartCall() = default;
  ApartCall(const ApartCall&) = delete;
  ApartCall& operator=(const ApartCall&) = delete;
  ~ApartCall() {
    if (wake >= 0) ::close(wake);
  }
};

// Wakes the waiter of `call` (a system call): a byte is sent, which a process
// forked meanwhile (holding a copy of this end) cannot hold back as it would
// an end of file. A waiter gone meanwhile makes the send fail, quietly.
void wake_waiter(const ApartCall& call) noexcept {
  const char byte = 1;
  (void)::send(call.wake, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Wakes the waiter and closes the pool's end (system calls only).
void wake_and_close(ApartCall& call) noexcept {
  if (call.wake < 0) return;
  wake_waiter(call);
  ::close(std::exchange(call.wake, -1));
}

// Wakes the waiter on a way out of the pool thread's call that stores no
// outcome (a forced unwind); a call that ends is woken for by the pool
// thread once it has given the interpreter lock up, so that the waiter does
// not wake only to wait for it.
struct WakeWaiter {
  ApartCall& call;
  bool armed = true;
  ~WakeWaiter() {
    if (armed) wake_and_close(call);
  }
};

// One thread of a pool, as it waits for a call handed to it (made for the
// thread, never freed: a waiter may wake it after it has moved on).
struct PoolThread {
  std::condition_variable wake;
  std::shared_ptr<ApartCall> call;  // handed to it (the pool's lock held)
};

// The threads that make calls apart: OS threads started through `_thread`
// (daemon threads, never joined: one the interpreter's exit finds waiting for
// a call waits on, holding no interpreter lock, until the process ends),
// each making one call after another. Made once per process and never freed
// (a thread may wait on it up to the process's end); a process forked from
// another has none of its threads, and makes a pool of its own.
struct ApartPool {
  explicit ApartPool(ApartPool* forked_from) : owner(::getpid()), forked_from(forked_from) {}
  std::mutex lock;
  std::deque<std::shared_ptr<ApartCall>> queue;  // calls no thread was free for
  // The threads waiting for a call, the one that waited least on top: a call
  // goes to it, whose stack, caches and resolver state are still warm (each
  // wake-up of a thread that slept long costs tens of microseconds more).
  std::vector<PoolThread*> idle;
  int threads = 0;        // started, or being started
  int booting = 0;        // of those, not yet waiting for a call
  bool starting = false;  // a waiter is starting threads
  const pid_t owner;
  ApartPool* const forked_from;  // kept reachable: its threads may hold it in the parent
};

// The most threads a pool has: one more than the loop's default pool has
// workers (min(32, CPUs + 4)). A lookup made apart is one its job would
// otherwise have made on such a worker, so as many lookups run at once as
// would there; and when a cancel leaves every one of them behind (a name
// server that stalls the lookups of all the jobs of a loop), the lookup that
// comes after still finds a thread. A call left behind keeps its thread until
// it ends (a lookup, until the resolver gives up), and each thread holds its
// stack and often a malloc arena (some 70 MiB of address space): beyond the
// bound, calls wait their turn instead of each taking a thread of its own, so
// a process whose name server stalls keeps its threads and address space
// bounded.
int pool_bound() {
  static const int bound = [] {
    cpu_set_t set;
    long cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::min<long>(32, std::max<long>(cpus, 1) + 4)) + 1;
  }();
  return bound;
}

// This process's pool (the interpreter lock held).
ApartPool& apart_pool() {
  static ApartPool* pool = nullptr;
  if (!pool || pool->owner != ::getpid()) {
    pool = new ApartPool(pool);
    pool->idle.reserve(static_cast<std::size_t>(pool_bound()));  // a thread that waits allocates nothing
  }
  return *pool;
}

// Whether a call queued now finds no thread free, and another may be started
// (the pool's lock held).
bool needs_thread(const ApartPool& p) {
  return p.threads < pool_bound() && p.queue.size() > static_cast<std::size_t>(p.booting);
}

// Takes `call` out of the queue when no thread has taken it yet (the pool's
// lock held); the queue's reference is dropped there, never the last one.
bool take_back(ApartPool& p, const std::shared_ptr<ApartCall>& call) {
  if (call->state.load() != ApartState::queued) return false;
  p.queue.erase(std::find(p.queue.begin(), p.queue.end(), call));
  call->state.store(ApartState::taken_back);
  return true;
}

// Set on a pool thread: a call apart made from one is made in place.
thread_local bool t_pool_thread = false;

// The recursion budgets of the caller for the scope (a pool thread making its
// call at the depth its waiter was at), given back at its end.
class AtCallersDepth {
  internals::RecursionLeft taken_;  // what the pool thread's own budgets had on top

 public:
  explicit AtCallersDepth(internals::RecursionLeft callers) noexcept {
    const internals::RecursionLeft own = internals::exchange_recursion_left(callers);
    taken_ = {own.py - callers.py, own.c - callers.c};
  }
  ~AtCallersDepth() {
    if (!holds_thread_state()) return;
    const internals::RecursionLeft now = internals::recursion_left();
    internals::exchange_recursion_left({now.py + taken_.py, now.c + taken_.c});
  }
  AtCallersDepth(const AtCallersDepth&) = delete;
  AtCallersDepth& operator=(const AtCallersDepth&) = delete;
};

// Makes the call and stores its outcome, every error included (nothing is
// left for the thread's own hook to report).
void make_call(ApartCall& c) {
  WakeWaiter wake{c};
  try {
    Handling h(c.handled.get());  // what it raises gets the waiter's context
    AtCallersDepth depth(c.left);
    c.result = call_star(c.run.get(), c.run_args.get(), nullptr);
  } catch (...) {
    set_error_from_current_exception();  // lets a forced unwind through
    c.error.emplace();
  }
  c.done.store(true);
  wake.armed = false;
}

// `_apart_thread(pool)`, the body of a pool thread: waits for a call, holding
// no interpreter lock, makes it, wakes its waiter once the lock is given up
// again, and waits for the next.
Ref run_pool_thread(Args& a) {
  auto* pool = static_cast<ApartPool*>(PyCapsule_GetPointer(a[0], kPoolCapsule));
  if (!pool) throw PyError();
  t_pool_thread = true;
  bool booted = false;
  auto* me = new PoolThread;
  std::shared_ptr<ApartCall> made;  // the call made last (freed with the lock held)
  for (;;) {
    std::shared_ptr<ApartCall> c;
    Py_BEGIN_ALLOW_THREADS
    if (made) wake_and_close(*made);
    {
      std::unique_lock<std::mutex> held(pool->lock);
      if (!std::exchange(booted, true)) --pool->booting;
      if (!pool->queue.empty()) {
        c = std::move(pool->queue.front());
        pool->queue.pop_front();
        c->state.store(ApartState::running);
      } else {
        pool->idle.push_back(me);  // taken off by the waiter that hands it a call
        me->wake.wait(held, [me] { return me->call != nullptr; });
        c = std::move(me->call);
      }
    }
    Py_END_ALLOW_THREADS
    made.reset();
    make_call(*c);
    made = std::move(c);
  }
}

PyObject* pool_thread_function() {
  static PyObject* fn = nullptr;
  if (!fn)
    fn = make_function(FunctionDef{.name = "_apart_thread", .qualname = "_apart_thread",
                                   .module = "tarvo_connectors_tools", .sig = Signature{{arg("pool")}}},
                       run_pool_thread)
             .release();
  return fn;
}

// `_thread.start_new_thread` (looked up at each call) when it is the
// interpreter's own, which starts an OS thread; empty when the host has put
// another in its place (a cooperative one, whose "thread" would run on this
// very OS thread, and so never while this one waits for it).
Ref os_thread_starter() {
  Ref start = import_attr("_thread", "start_new_thread");
  if (!PyCFunction_Check(start.get())) return {};
  PyObject* owner = PyCFunction_GET_SELF(start.get());
  if (!owner || !PyModule_Check(owner)) return {};
  const char* module = PyModule_GetName(owner);
  if (!module) throw PyError();
  return std::string_view(module) == "_thread" ? start : Ref();
}

// The context variable set in the context a call apart is made in (made once,
// kept for the life of the process): a call apart made there (a lookup that
// calls back into the package, in a job of its own loop or not) is made in place.
PyObject* apart_var() {
  static PyObject* var = nullptr;
  if (!var) var = check(PyContextVar_New("tarvo_connectors_tools.made_apart", nullptr)).release();
  return var;
}

bool in_a_call_apart() {
  if (t_pool_thread) return true;
  PyObject* value = nullptr;
  check_rc(PyContextVar_Get(apart_var(), nullptr, &value));
  Py_XDECREF(value);
  return value != nullptr;
}

// A copy of the current context, marked as one a call apart is made in.
Ref apart_context() {
  Ref context = check(PyContext_CopyCurrent());
  check_rc(PyContext_Enter(context.get()));
  PyObject* token = PyContextVar_Set(apart_var(), Py_True);
  const int exited = PyContext_Exit(context.get());
  Py_XDECREF(token);
  if (!token || exited != 0) throw PyError();
  return context;
}

// Starts pool threads for `mine`, just queued, and for the calls queued
// meanwhile that no thread is free for. True when a thread could not be
// started and `mine` was taken back, to be made in place; when no thread is
// left at all, every queued call is taken back (its waiter woken, to make it
// in place). An error that is no Exception (KeyboardInterrupt) is raised,
// once the queue is left as above.
bool start_threads(ApartPool& p, PyObject* start, const std::shared_ptr<ApartCall>& mine) {
  for (;;) {
    std::optional<PyError> failed;
    try {
      Ref capsule = check(PyCapsule_New(&p, kPoolCapsule, nullptr));
      call(start, {pool_thread_function(), tuple({capsule.get()})});
    } catch (const PyError& e) {
      failed = e;
    }
    std::vector<std::shared_ptr<ApartCall>> stranded;
    bool taken_back = false;
    {
      std::lock_guard<std::mutex> held(p.lock);
      if (!failed) {
        if (needs_thread(p)) {
          ++p.threads;
          ++p.booting;
          continue;
        }
        p.starting = false;
        return false;
      }
      --p.threads;
      --p.booting;
      p.starting = false;
      taken_back = take_back(p, mine);
      if (p.threads == 0) {
        stranded.assign(p.queue.begin(), p.queue.end());
        for (const auto& c : stranded) take_back(p, c);
      }
    }
    for (const auto& c : stranded) wake_waiter(*c);
    if (!failed->matches(PyExc_Exception)) throw *failed;
    return taken_back;
  }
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

// Takes a call its waiter leaves (cancelled, or any error) out of the queue,
// so that no thread makes it.
struct LeaveQueue {
  ApartPool& pool;
  const std::shared_ptr<ApartCall>& call;
  ~LeaveQueue() {
    if (!holds_thread_state() || call->state.load() != ApartState::queued) return;
    std::lock_guard<std::mutex> held(pool.lock);
    take_back(pool, call);
  }
};

// The idle thread a call was handed to, until it is woken: a waiter that
// leaves before waking it (cancelled) takes the call back from it and puts
// it back among the idle, so that neither the call is made nor the thread
// waits, unwoken, for good.
struct HandedThread {
  ApartPool& pool;
  const std::shared_ptr<ApartCall>& call;
  PoolThread* thread = nullptr;
  ~HandedThread() {
    if (!thread) return;
    std::lock_guard<std::mutex> held(pool.lock);
    if (thread->call != call) return;  // it woke on its own and took the call
    thread->call.reset();              // never the last reference: the waiter holds one
    call->state.store(ApartState::taken_back);
    pool.idle.push_back(thread);  // within the capacity reserved for the bound
  }
};

[[noreturn]] void raise_cancelled() {
  raise(import_attr("asyncio", "CancelledError").get(), "the request was cancelled");
}

}  // namespace

Ref call_apart(PyObject* fn, PyObject* args) {
  std::shared_ptr<WorkerStop> stop = current_worker_stop();
  if (!stop || in_a_call_apart()) return call_star(fn, args, nullptr);
  if (stop->stopped()) raise_cancelled();
  Ref start = os_thread_starter();
  if (!start) return call_star(fn, args, nullptr);
  // The waiting end of a socket pair is watched: the stop's shutdown wakes
  // the wait, as the byte the pool's thread sends when done does.
  ReservedSlot watched{*stop, reserve_watch(*stop)};
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) raise_os_error(errno);
  OwnedFd waiting{pair[0]};
  auto c = std::make_shared<ApartCall>();
  c->wake = pair[1];
  arm_watch(*stop, watched.slot, waiting.fd);
  {
    Ref context = apart_context();
    c->run = getattr(context.get(), name("run"));
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    c->run_args = check(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(c->run_args.get(), 0, Py_NewRef(fn));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(c->run_args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    c->handled = Ref::steal(PyErr_GetHandledException());
    c->left = internals::recursion_left();
  }
  ApartPool& pool = apart_pool();
  bool start_here = false;
  HandedThread handed{pool, c};  // woken once this thread has given the interpreter lock up
  {
    std::lock_guard<std::mutex> held(pool.lock);
    if (!pool.idle.empty()) {
      handed.thread = pool.idle.back();
      pool.idle.pop_back();
      handed.thread->call = c;
      c->state.store(ApartState::running);
    } else {
      pool.queue.push_back(c);
      start_here = !pool.starting && needs_thread(pool);
      if (start_here) {
        pool.starting = true;
        ++pool.threads;
        ++pool.booting;
      }
    }
  }
  LeaveQueue leave{pool, c};
  if (start_here && start_threads(pool, start.get(), c)) return call_star(fn, args, nullptr);
  // The thread handed the call is woken only once this one has given the
  // interpreter lock up, so that it need not wait for the lock as well (and
  // may run where this one sleeps).
  for (bool woken = false;;) {
    if (c->done.load()) {
      if (c->error) throw *c->error;
      return c->result;
    }
    if (c->state.load() == ApartState::taken_back) return call_star(fn, args, nullptr);
    if (stop->stopped()) raise_cancelled();
    // Woken with no outcome: the call's thread was ended without one (only
    // the interpreter's exit does that, ending this thread as well).
    if (woken) raise(PyExc_RuntimeError, "the call's thread ended without an outcome");
    int ready, err;
    Py_BEGIN_ALLOW_THREADS
    if (PoolThread* thread = std::exchange(handed.thread, nullptr)) thread->wake.notify_one();
    struct pollfd p = {waiting.fd, POLLIN, 0};
    ready = ::poll(&p, 1, -1);
    err = errno;
    Py_END_ALLOW_THREADS
    if (ready >= 0) {
      woken = true;
    } else {
      if (err != EINTR) raise_os_error(err);
      check_signals();  // a job run on the main thread: Ctrl-C ends the wait
    }
  }
}

}  // namespace tct::rt
