// Jobs on worker threads that end with their awaiting.
//
//   Task job = to_thread(fn);       // fn() on a worker of the loop's default pool
//   Ref result = co_await std::move(job);
//
// The job runs in a copy of the caller's context, as asyncio.to_thread runs
// it. When the awaiting ends before the job does (the awaiting coroutine is
// cancelled, closed or dropped), the job's stop is raised: code running in
// the job sees it through `current_worker_stop()` and tests it between its
// steps, and every socket it watches (WorkerStop::reserve, arm) is shut down at
// once, so that no blocking connect, read or read loop of the job outlives
// the cancel. A step that cannot be ended that way (a host-name lookup) runs
// on a thread of a small pool while the job waits on a watched socket
// (call_apart). Nothing awaits a stopped job any more: its outcome is dropped
// (it gives None, whatever its stopped steps raised). A process forked
// meanwhile shares those sockets with the job it has no thread of: the stop
// raised there (its copy of the awaiting ends) only closes its own
// duplicates, and the parent's job goes on. Raising the stop is a few atomic
// operations and system calls: it needs no interpreter lock and never fails,
// so it runs from any destructor, also on a thread the interpreter's exit
// has left.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <memory>

#include "coro.hpp"

namespace tct::rt {

class WorkerStop {
 public:
  // A slot that holds one watched socket (see reserve).
  using Slot = std::atomic<int>;

  WorkerStop();
  ~WorkerStop();
  WorkerStop(const WorkerStop&) = delete;
  WorkerStop& operator=(const WorkerStop&) = delete;

  bool stopped() const noexcept { return stopped_.load(); }
  // Raises the stop: every socket watched now or later is shut down.
  void stop() noexcept;
  // Watches a socket in two steps, so that the watch never fails for want
  // of a descriptor once the socket exists: `reserve` takes a slot and a
  // spare descriptor (before the socket is made), `arm` then keeps a
  // duplicate of the socket `fd` under the spare's number (dup3 onto it,
  // which needs no new descriptor) until `unwatch`. The duplicate keeps the
  // socket the one watched whatever its owner does with its own descriptor
  // (closes it, hands it to a TLS layer), and shutting it down can never
  // reach another file. A socket armed after the stop is shut down at once.
  // `reserve` gives null, with errno set, when no spare descriptor (EMFILE,
  // ENFILE) or no memory for a new block of slots (ENOMEM) can be had; `arm`
  // fails (false, errno set) only for an `fd` that is no descriptor. A
  // reserved slot is the reserver's alone: the stop never touches its spare.
  Slot* reserve() noexcept;
  bool arm(Slot* slot, int fd) noexcept;
  // Ends the watch or the reservation of a slot `reserve` gave (closing the
  // duplicate or the spare).
  void unwatch(Slot* slot) noexcept;

 private:
  static constexpr int kFree = -1;   // a slot nobody uses
  static constexpr int kTaken = -2;  // shut down by the stop; its watch has not ended yet
  // A slot reserved with the spare descriptor s holds kReserved - s.
  static constexpr int kReserved = -3;
  static constexpr int kSlots = 8;
  struct Block {
    Slot fds[kSlots];
    std::atomic<Block*> next{nullptr};
    Block() {
      for (Slot& s : fds) s.store(kFree);
    }
  };
  // Shuts the socket of `slot` down and closes its duplicate, unless the
  // watch ended or the stop took it first. In a process forked from the
  // one the stop was made in, the duplicate is only closed.
  void shut(Slot& slot) noexcept;

  std::atomic<bool> stopped_{false};
  const pid_t owner_;  // the process the stop was made in, whose jobs it stops
  Block first_;  // further blocks are added, never removed, until the stop is freed
};

// The stop of the job the current code runs in, or null outside a job.
std::shared_ptr<WorkerStop> current_worker_stop();

// A slot of the current job's stop reserved for a socket not made yet (see
// WorkerStop::reserve), or the interpreter's error: OSError (EMFILE, "Too many
// open files", at the descriptor limit) or MemoryError.
WorkerStop::Slot* reserve_watch(WorkerStop& stop);
// Arms a reserved slot with the socket `fd` (WorkerStop::arm), or raises its OSError.
void arm_watch(WorkerStop& stop, WorkerStop::Slot* slot, int fd);

// `fn(*args)` (args a tuple) for a step of a job that its stop cannot end
// where it blocks (a host-name lookup): within a job, the call is made on a
// thread of a small pool (daemon threads, never joined, reused from call to
// call; a call that finds none free waits its turn), in a copy of the
// caller's context, with the caller's handled exception and at the caller's
// recursion depth, while the job waits on a socket its stop watches. Its
// result or error is the caller's, as if made here; the job's stop ends the
// wait at once with CancelledError, and a call left behind finishes alone,
// its outcome dropped (one no thread has taken yet is never made). The
// descriptors of the wait (three) are had first: at the limit the call fails
// at once with OSError (EMFILE). The call is made here instead, as if
// outside a job, when no thread of the pool can be started for it, when
// `_thread.start_new_thread` is not the interpreter's own (a host that runs
// its threads cooperatively on one OS thread would never run the call while
// this one waits), and when it is made from a call apart (on a pool thread,
// or in a context one runs in), so that a lookup that calls back into the
// package recurses as it would in place.
// Outside a job, `fn(*args)` is called here.
Ref call_apart(PyObject* fn, PyObject* args);

// `fn()` on a worker thread of the running loop's default pool, in a copy
// of the caller's context; the job's stop is raised when the Task ends
// before the job does.
Task to_thread(Ref fn);

}  // namespace tct::rt
