// The connections of the sources' HTTP client, within reach of a worker
// job's stop: every socket a request makes is watched from the start (its
// slot reserved before it is made), and a host-name lookup is made apart
// from the job, so that a cancel ends a lookup, a connect or a read that
// hangs (see runtime/worker.hpp).
#pragma once
#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/download_guard.hpp"
#include "tarvo_connectors_tools/skills/sources/source_types.hpp"

namespace tct::skills {

using namespace tct::rt;

// The sockets of the request in progress on this thread, watched by the stop
// of the worker job it runs in (see to_thread): the job's cancel shuts them
// down, so that no connect, read or framing loop of the request outlives it.
// The watches end with the request. Outside a job nothing is watched.
class WatchedSockets;
inline thread_local WatchedSockets* t_watched = nullptr;

class WatchedSockets {
  std::shared_ptr<WorkerStop> stop_;
  std::vector<WorkerStop::Slot*> slots_;
  WatchedSockets* previous_;

 public:
  WatchedSockets() : stop_(current_worker_stop()), previous_(t_watched) { t_watched = this; }
  ~WatchedSockets() {
    for (WorkerStop::Slot* slot : slots_) stop_->unwatch(slot);
    t_watched = previous_;
  }
  WatchedSockets(const WatchedSockets&) = delete;
  WatchedSockets& operator=(const WatchedSockets&) = delete;
  bool active() const { return stop_ != nullptr; }
  bool stopped() const { return stop_ && stop_->stopped(); }
  // A slot reserved for a socket about to be made (before it is made, so that
  // the watch cannot then fail for want of a descriptor): OSError (EMFILE) at
  // the descriptor limit, MemoryError without memory. Armed with the socket
  // (`arm`), or released when the socket fails; the watches end with the request.
  WorkerStop::Slot* reserve() {
    slots_.reserve(slots_.size() + 1);  // nothing can fail once the slot is taken
    WorkerStop::Slot* slot = reserve_watch(*stop_);
    slots_.push_back(slot);
    return slot;
  }
  void arm(WorkerStop::Slot* slot, int fd) { arm_watch(*stop_, slot, fd); }
  void release(WorkerStop::Slot* slot) noexcept {
    stop_->unwatch(slot);
    slots_.erase(std::find(slots_.begin(), slots_.end(), slot));
  }
};

// Raises CancelledError once the fetch (its download guard) or the worker
// job the current request runs in has ended.
inline void check_not_cancelled(PyObject* guard) {
  check_download_not_cancelled(guard);
  if (t_watched && t_watched->stopped())
    raise(import_attr("asyncio", "CancelledError").get(), "the request was cancelled");
}

// Whether the lookup of (host, port) asks no resolver, so that nothing in it
// can block: `getaddrinfo` is the socket module's own (no stand-in), the host
// an IPv4 or IPv6 address written out (as inet_pton reads it, which the C
// library's getaddrinfo takes without a query) and the port a number.
inline bool lookup_needs_no_resolver(PyObject* socket_module, PyObject* getaddrinfo, PyObject* host,
                                     PyObject* port) {
  if (!is_exact_str(host) || !is_exact_int(port) || len(host) > INET6_ADDRSTRLEN) return false;
  if (!is_module_function(getaddrinfo, socket_module, "getaddrinfo")) return false;
  Ref bytes = utf8_bytes(host);
  BytesView view(bytes.get());
  const std::string text(reinterpret_cast<const char*>(view.data()), view.size());
  if (text.find('\0') != std::string::npos) return false;
  unsigned char address[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// `create_connection(address, timeout, source_address, *, all_errors=False)`
// of the sources' connections: socket.create_connection, with every step
// within reach of the stop of the job the request runs in (see
// WatchedSockets), so that a cancel ends a lookup, a connect or a read that
// hangs. The lookup (`socket.getaddrinfo`, looked up at each call) is made
// apart from the job (call_apart), unless it asks no resolver; each socket
// tried is watched from the start, its slot reserved before it is made, so
// that at the descriptor limit the attempt fails at once with OSError
// (EMFILE) as a socket that cannot be made does, and never runs unwatched.
inline Ref create_watched_connection(Args& a) {
  PyObject *address = a[0], *timeout = a[1], *source_address = a[2], *all_errors = a[3];
  Ref socket_module = import("socket");
  if (!t_watched || !t_watched->active())
    return call(getattr(socket_module.get(), "create_connection").get(), {address, timeout, source_address},
                {{"all_errors", all_errors}});
  auto parts = unpack(address, 2);
  Ref stream = getattr(socket_module.get(), "SOCK_STREAM");
  Ref default_timeout = getattr(socket_module.get(), "_GLOBAL_DEFAULT_TIMEOUT");
  Ref getaddrinfo = getattr(socket_module.get(), "getaddrinfo");
  Ref lookup = tuple({parts[0], parts[1], 0, stream});
  Ref found = lookup_needs_no_resolver(socket_module.get(), getaddrinfo.get(), parts[0].get(), parts[1].get())
                  ? call_star(getaddrinfo.get(), lookup.get(), nullptr)
                  : call_apart(getaddrinfo.get(), lookup.get());
  std::vector<PyError> failures;  // the last one only, unless all_errors
  for (Ref info : iterate(found.get())) {
    check_not_cancelled(nullptr);
    auto fields = unpack(info.get(), 5);
    WorkerStop::Slot* slot = nullptr;
    Ref sock;
    try {
      slot = t_watched->reserve();
      sock = call(getattr(socket_module.get(), "socket").get(), {fields[0], fields[1], fields[2]});
      t_watched->arm(slot, static_cast<int>(as_integer(call_method(sock.get(), "fileno"))));
      if (timeout != default_timeout.get()) call_method(sock.get(), "settimeout", {timeout});
      if (truthy(source_address)) call_method(sock.get(), "bind", {source_address});
      call_method(sock.get(), "connect", {fields[4]});
      return sock;
    } catch (const PyError& e) {
      if (slot) t_watched->release(slot);
      if (sock) {
        Handling h(e);
        call_method(sock.get(), "close");
      }
      if (!e.matches(PyExc_OSError)) throw;
      if (!truthy(all_errors)) failures.clear();
      failures.push_back(e);
    }
  }
  if (failures.empty()) raise(PyExc_OSError, "getaddrinfo returns an empty list");
  if (!truthy(all_errors)) throw failures.front();
  Ref group = list();
  for (const PyError& f : failures) append(group.get(), f.exc());
  raise_object(call(import_attr("builtins", "ExceptionGroup").get(), {"create_connection failed", group}));
}

// The function above, made once (kept for the life of the process).
inline PyObject* watched_connection_function() {
  static PyObject* fn = nullptr;
  if (!fn) {
    Ref default_timeout = import_attr("socket", "_GLOBAL_DEFAULT_TIMEOUT");
    fn = source_method("_create_connection",
                       {arg("address"), arg_default("timeout", default_timeout), arg_default("source_address", Ref::none()),
                        kwonly_default("all_errors", Ref::boolean(false))},
                       create_watched_connection)
             .release();
  }
  return fn;
}

}  // namespace tct::skills
