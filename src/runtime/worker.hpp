// Jobs on worker threads that end with their awaiting.
//
//   Task job = to_thread(fn);       // fn() on a worker of the loop's default pool
//   Ref result = co_await std::move(job);
//
// The job runs in a copy of the caller's context, as asyncio.to_thread runs
// it. When the awaiting ends before the job does (the awaiting coroutine is
// cancelled, closed or dropped), the job's stop is raised: code running in
// the job sees it through `current_worker_stop()` and tests it between its
// steps, and every socket it watches (WorkerStop::watch) is shut down at
// once, so that no blocking connect, read or read loop of the job outlives
// the cancel. Nothing awaits a stopped job any more: its outcome is dropped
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
  // A slot that holds one watched socket (see watch).
  using Slot = std::atomic<int>;

  WorkerStop();
  ~WorkerStop();
  WorkerStop(const WorkerStop&) = delete;
  WorkerStop& operator=(const WorkerStop&) = delete;

  bool stopped() const noexcept { return stopped_.load(); }
  // Raises the stop: every socket watched now or later is shut down.
  void stop() noexcept;
  // Watches the socket `fd` until `unwatch`: a duplicate of the descriptor
  // is kept meanwhile, so the socket stays the one watched whatever its
  // owner does with its own descriptor (closes it, hands it to a TLS layer),
  // and shutting it down can never reach another file. A socket watched
  // after the stop is shut down at once. Null when no duplicate can be made
  // (the process is out of descriptors): the socket is then not watched.
  Slot* watch(int fd) noexcept;
  // Ends the watch of a slot `watch` gave (closing the duplicate).
  void unwatch(Slot* slot) noexcept;

 private:
  static constexpr int kFree = -1;   // a slot nobody uses
  static constexpr int kTaken = -2;  // shut down by the stop; its watch has not ended yet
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

// `fn()` on a worker thread of the running loop's default pool, in a copy
// of the caller's context; the job's stop is raised when the Task ends
// before the job does.
Task to_thread(Ref fn);

}  // namespace tct::rt
