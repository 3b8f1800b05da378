// Helpers shared by the remote skill sources (GitHub, ClawHub): the skill
// exception classes, texts built from outside values, percent-encoding, path
// segments and the one HTTP GET both sources go through.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/download_guard.hpp"

namespace tct::skills {

using namespace tct::rt;

// The skill exception classes, bound once when a source module loads (kept
// for the life of the process: never released after the interpreter ends).
struct SkillErrors {
  Ref base, not_found, invalid, installation, security;

  static SkillErrors& get() {
    static SkillErrors* errors = new SkillErrors;
    return *errors;
  }
  void load() {
    const char* module = "tarvo_connectors_tools.skills.exceptions.exception";
    base = import_attr(module, "SkillException");
    not_found = import_attr(module, "SkillNotFoundException");
    invalid = import_attr(module, "InvalidSkillException");
    installation = import_attr(module, "SkillInstallationException");
    security = import_attr(module, "SkillSecurityException");
  }
};
inline SkillErrors& errors() { return SkillErrors::get(); }

// `prefix + str(value)` as a Python text (outside values may hold any code point).
inline Ref text_after(const char* prefix, PyObject* value) {
  Ref p = str(prefix);
  return fstring({p.get(), value});
}

// Releases the connection an HTTP status error holds once its body is no
// longer needed (the error stays readable as a cause, its stream closed).
inline void close_http_error(PyObject* exc) {
  if (Ref close = getattr_opt(exc, name("close"))) call(close.get());
}

// A failed step of a source: skill errors, and what is no ordinary error
// (cancellation, interruption, exit), pass unchanged; every other error
// becomes SkillInstallationException(message) with it as the cause.
[[noreturn]] inline void rethrow_or_wrap(const PyError& failure, const Ref& message) {
  if (failure.matches(errors().base.get()) || !failure.matches(PyExc_Exception)) throw failure;
  if (failure.matches(import_attr("urllib.error", "HTTPError").get())) close_http_error(failure.exc());
  raise_from(errors().installation.get(), message, failure);
}

// The non-empty pieces of `text.split("/")`.
inline std::vector<Ref> segments(PyObject* text) {
  std::vector<Ref> out;
  Ref slash = str("/");
  for (Ref& p : str_split(text, slash.get()))
    if (PyUnicode_GET_LENGTH(p.get()) > 0) out.push_back(std::move(p));  // exact texts of the split
  return out;
}

// "/".join(parts[from:to]).
inline Ref join_segments(const std::vector<Ref>& parts, size_t from, size_t to) {
  Ref l = list();
  for (size_t i = from; i < to && i < parts.size(); ++i) append(l, parts[i]);
  return join(str("/"), l);
}


// True when a "/"-segment of `text` is exactly ".." (or "." too, when asked).
inline bool has_dot_segment(PyObject* text, bool single_dot_too) {
  for (const Ref& p : segments(text))
    if (text_is(p.get(), "..") || (single_dot_too && text_is(p.get(), "."))) return true;
  return false;
}

// `os.path.realpath(path)` as text.
inline Ref realpath(PyObject* path) {
  Ref fn = import_attr("os.path", "realpath");
  return call(fn.get(), {path});
}

// True when the resolved `inner` is `root` itself or lies below it (both
// already resolved texts; a comparison that fails, such as one of something
// that is no text, raises its error).
inline bool within(PyObject* root, PyObject* inner, bool allow_equal) {
  auto same = [](PyObject* a, PyObject* b) {
    const int r = PyUnicode_Compare(a, b);
    if (r == -1 && PyErr_Occurred()) throw PyError();
    return r == 0;
  };
  if (same(root, inner)) return allow_equal;
  Ref slash = str("/");
  Ref prefix = same(root, slash.get()) ? Ref::borrow(root) : fstring({root, slash.get()});
  return startswith(inner, prefix);
}

// ------------------------------------------------------------------ file system
// Paths as the file system sees them (os.fsencode / os.fsdecode).
inline std::string fs_path(PyObject* path) {
  Ref native = fspath(path);
  if (PyBytes_Check(native.get())) return std::string(PyBytes_AS_STRING(native.get()), PyBytes_GET_SIZE(native.get()));
  Ref encoded = check(PyUnicode_EncodeFSDefault(native.get()));
  return std::string(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
}
inline Ref fs_text(const std::string& path) {
  return check(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
}
// The OSError of errno for the path `path` (its bytes).
using tct::rt::raise_os_error;
[[noreturn]] inline void raise_os_error(const std::string& path) {
  const int err = errno;
  Ref filename = fs_text(path);
  raise_os_error(err, filename.get());
}

// `os.path.realpath(path)` for a path without ".." segments: the longest
// prefix that exists is resolved by the C library, the missing rest is
// appended as it stands (nothing below a missing folder can be a link). Falls
// back to os.path.realpath itself when the prefix cannot be resolved.
inline std::string resolved_path(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);  // on the heap
    if (!cwd) raise_os_error(path);
    absolute = std::string(cwd.get()) + "/" + path;
  }
  std::vector<std::string> parts;
  for (size_t i = 0; i < absolute.size();) {
    size_t j = absolute.find('/', i);
    if (j == std::string::npos) j = absolute.size();
    std::string part = absolute.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string prefix;
  size_t existing = 0;
  struct stat st;
  for (; existing < parts.size(); ++existing) {
    std::string next = prefix + "/" + parts[existing];
    if (parts[existing] == ".." || lstat(next.c_str(), &st) != 0) break;
    prefix = next;
  }
  std::string out = "/";
  if (!prefix.empty()) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(prefix.c_str(), nullptr), &std::free);
    if (!resolved) {
      Ref text = fs_text(path);
      return fs_path(realpath(text.get()).get());
    }
    out = resolved.get();
  }
  for (size_t i = existing; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      Ref text = fs_text(path);
      return fs_path(realpath(text.get()).get());
    }
    out += (out.back() == '/' ? "" : "/") + parts[i];
  }
  return out;
}

inline bool resolved_within(const std::string& root, const std::string& inner) {
  if (inner == root) return true;
  std::string prefix = root.back() == '/' ? root : root + "/";
  return inner.compare(0, prefix.size(), prefix) == 0;
}

// `os.makedirs(path, exist_ok=True)`, with the same errors. A loop, for a
// path of any depth: up to the deepest folder that exists (or that fails
// otherwise than missing), then down, making each missing one.
inline void make_dirs(const std::string& path) {
  if (path.empty()) return;
  auto made = [&](size_t end) {  // the folder path[0, end) is made or stands
    const std::string folder = path.substr(0, end);
    if (mkdir(folder.c_str(), 0777) == 0) return true;
    int saved = errno;
    struct stat st;
    if (saved == EEXIST && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = saved;
    return false;
  };
  std::vector<size_t> missing;  // ends of the folders still to make, the deepest first
  size_t end = path.size();
  while (!made(end)) {
    size_t slash = errno == ENOENT ? path.find_last_of('/', end > 1 ? end - 2 : 0) : std::string::npos;
    if (slash == std::string::npos || slash == 0) raise_os_error(path.substr(0, end));
    missing.push_back(end);
    end = slash;
  }
  for (; !missing.empty(); missing.pop_back())
    if (!made(missing.back())) raise_os_error(path.substr(0, missing.back()));
}

// Creates `path` and the folders between it and `root` (a resolved path
// `path` lies below), accepting what exists as `os.makedirs(path,
// exist_ok=True)` does. `root` itself must be a directory already: it is
// never created here.
inline void make_dirs_below(const std::string& root, const std::string& path) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) raise_os_error(root);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    raise_os_error(root);
  }
  const size_t start = root.back() == '/' ? root.size() : root.size() + 1;
  for (size_t i = start; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      std::string upto = path.substr(0, j);
      if (mkdir(upto.c_str(), 0777) != 0) {
        int saved = errno;
        if (!(saved == EEXIST && stat(upto.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
          errno = saved;
          raise_os_error(upto);
        }
      }
    }
    i = j + 1;
  }
}

// True when `url` (text) names an http or https URL.
inline bool http_scheme(PyObject* url) {
  Ref urlsplit = import_attr("urllib.parse", "urlsplit");
  Ref parts = call(urlsplit.get(), {url});
  Ref scheme = call_method(getattr(parts.get(), "scheme").get(), "lower");
  return text_is(scheme.get(), "http") || text_is(scheme.get(), "https");
}

// A URL of another scheme than http or https is refused as the transport
// refuses what it cannot open: `urllib.error.URLError`, whose reason quotes
// the URL (`what` says which one), with `secrets` masked in the quote. It
// takes the transport failure's path through the sources' callers.
[[noreturn]] inline void refuse_scheme(const char* what, PyObject* url, const std::vector<Ref>& secrets = {}) {
  Ref quoted = repr(url);
  if (!secrets.empty()) quoted = redact(quoted.get(), secrets);
  Ref reason = fstring({"Refusing ", what, " ", quoted, ": the scheme must be http or https"});
  raise_message(import_attr("urllib.error", "URLError").get(), reason);
}
inline void require_http_scheme(PyObject* url, const char* what, const std::vector<Ref>& secrets = {}) {
  if (!http_scheme(url)) refuse_scheme(what, url, secrets);
}

// ------------------------------------------------------------------ the sources' HTTP client
// What the sources' opener adds to urllib's own handlers:
// - its responses parse a chunk-size line as a non-negative hexadecimal number
//   below 2^63 (chunk extensions and trailing blanks aside); any other line,
//   a sign, a blank in front or a negative size included, ends the body as the
//   transport error of a malformed chunk (http.client's IncompleteRead), so a
//   read of n bytes never reads more than n;
// - the body of an answer outside 200-299 (an error or a redirect) yields at
//   most kStatusBodyBytes bytes to `read`: the prefix the error message is
//   taken from, and all a redirect reads before it is followed; it is read in
//   the pieces that arrive, a cancelled fetch stopping it between them;
// - a redirect to any scheme but http or https ends the request before
//   anything is sent there, as the transport's URLError quoting the URL;
// - the proxy handler takes the very proxy settings the opener is cached for.

constexpr long long kStatusBodyBytes = 64 << 10;

// A redirect followed on this thread sets the flag a caller put here (none:
// nobody asks).
inline thread_local bool* t_redirect_seen = nullptr;

// Notes, for a scope, whether the requests made in it followed a redirect.
class RedirectNote {
  bool seen_ = false;
  bool* previous_;

 public:
  RedirectNote() : previous_(t_redirect_seen) { t_redirect_seen = &seen_; }
  ~RedirectNote() { t_redirect_seen = previous_; }
  RedirectNote(const RedirectNote&) = delete;
  RedirectNote& operator=(const RedirectNote&) = delete;
  bool seen() const { return seen_; }
};

// A class `name` of the module of the sources, built by `type(name, (base,), ns)`.
inline Ref source_class(const char* qualname, PyObject* base, Ref ns) {
  setitem(ns.get(), "__module__", "tarvo_connectors_tools.skills.sources");
  setitem(ns.get(), "__qualname__", qualname);
  Ref bases = tuple({base});
  return call(types::type, {qualname, bases, ns});
}

inline Ref source_method(const char* qualname, std::vector<Param> params, SyncImpl impl) {
  const char* dot = strrchr(qualname, '.');
  return make_function(FunctionDef{.name = dot ? dot + 1 : qualname, .qualname = qualname,
                                   .module = "tarvo_connectors_tools.skills.sources",
                                   .sig = Signature{std::move(params)}},
                       impl);
}

// `_HTTPResponse._read_next_chunk_size(self)`: the size of the next chunk.
inline Ref read_next_chunk_size(Args& a) {
  PyObject* self = a[0];
  Ref max_line = import_attr("http.client", "_MAXLINE");
  const long long limit = as_integer(max_line);
  Ref fp = getattr(self, "fp");
  Ref line = call_method(fp.get(), "readline", {limit + 1});
  BytesView view(line.get());
  if ((long long)view.size() > limit)
    raise_object(call(import_attr("http.client", "LineTooLong").get(), {"chunk size"}));
  const unsigned char* p = view.data();
  size_t n = view.size();
  for (size_t i = 0; i < n; ++i)
    if (p[i] == ';') n = i;  // chunk extensions are skipped
  unsigned long long size = 0;
  size_t i = 0;
  bool valid = true;
  auto hex_digit = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (; i < n && hex_digit(p[i]) >= 0; ++i) {
    const unsigned long long digit = (unsigned long long)hex_digit(p[i]);
    if (size > ((1ULL << 63) - 1 - digit) / 16) valid = false;  // 2^63 or more
    size = size * 16 + digit;
  }
  valid = valid && i > 0;
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') valid = false;
  if (!valid) {
    call_method(self, "_close_conn");
    raise_message(PyExc_ValueError, text_after("invalid chunk size: ", repr(line).get()));
  }
  return check(PyLong_FromUnsignedLongLong(size));
}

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

// What a server sends outside a body is read by the HTTP client line by line,
// in loops of its own: the status line and header fields of an answer, with
// every interim (1xx) answer before it, and the trailer fields after a
// chunked body. Each of these stretches is bounded in lines and bytes, so a
// server that sends them without end (or drips them) ends the request with
// the transport's HTTPException instead of keeping its worker reading.
constexpr long long kFramingLines = 1000;
constexpr long long kFramingBytes = 1 << 20;

// `_FramingReader.readline(self, limit=-1)`: the line of the reader it stands
// for, counted against what is left of the stretch.
inline Ref framing_readline(Args& a) {
  PyObject* self = a[0];
  Ref line = call_method(getattr(self, "_fp").get(), "readline", {a[1]});
  const long long lines = as_integer(getattr(self, "_lines_left")) - 1;
  const long long bytes = as_integer(getattr(self, "_bytes_left")) - len(line.get());
  setattr(self, "_lines_left", integer(lines));
  setattr(self, "_bytes_left", integer(bytes));
  if (lines < 0 || bytes < 0) {
    Ref what = getattr(self, "_what");
    Ref message = lines < 0 ? fstring({"got more than ", integer(kFramingLines), " ", what, " lines"})
                            : fstring({"got more than ", integer(kFramingBytes), " bytes of ", what, " lines"});
    raise_message(import_attr("http.client", "HTTPException").get(), message);
  }
  return line;
}

// The class of the reader that stands for a response's socket reader while
// one stretch is read (made once, kept for the life of the process).
inline PyObject* framing_reader_class() {
  static PyObject* cls = nullptr;
  if (cls) return cls;
  Ref ns = new_dict();
  setitem(ns.get(), "__init__",
          source_method("_FramingReader.__init__", {arg("self"), arg("fp"), arg("what")}, [](Args& a) {
            setattr(a[0], "_fp", a[1]);
            setattr(a[0], "_what", a[2]);
            setattr(a[0], "_lines_left", integer(kFramingLines));
            setattr(a[0], "_bytes_left", integer(kFramingBytes));
            return Ref::none();
          }));
  setitem(ns.get(), "readline",
          source_method("_FramingReader.readline", {arg("self"), arg_default("limit", integer(-1))},
                        framing_readline));
  setitem(ns.get(), "close", source_method("_FramingReader.close", {arg("self")}, [](Args& a) {
            return call_method(getattr(a[0], "_fp").get(), "close");
          }));
  // Anything else is the socket reader's own.
  setitem(ns.get(), "__getattr__",
          source_method("_FramingReader.__getattr__", {arg("self"), arg("name")}, [](Args& a) -> Ref {
            if (text_is(a[1], "_fp")) raise_message(PyExc_AttributeError, Ref::borrow(a[1]));
            return getattr(getattr(a[0], "_fp").get(), a[1]);
          }));
  Ref made = source_class("_FramingReader", types::object, ns);
  if (!cls) cls = made.release();  // another thread may have made it meanwhile: either serves
  return cls;
}

// Runs `read` (a step of the HTTP client that reads one stretch) with the
// response's socket reader standing behind a _FramingReader, and puts the
// socket reader back afterwards (unless the step closed it).
template <class F>
Ref read_bounded_stretch(PyObject* response, const char* what, F&& read) {
  Ref fp = getattr(response, "fp");
  if (fp.is_none()) return read();
  Ref reader = call(framing_reader_class(), {fp, what});
  setattr(response, "fp", reader);
  auto restore = [&] {
    Ref now = getattr(response, "fp");
    if (now.is(reader.get())) setattr(response, "fp", fp);
  };
  Ref result;
  try {
    result = read();
  } catch (const PyError& e) {
    Handling h(e);
    restore();
    throw;
  }
  restore();
  return result;
}

// `_HTTPResponse.begin(self)`: the answer's head, its lines bounded; outside
// 200-299 its body is bounded too.
inline Ref begin_response(Args& a) {
  Ref base = import_attr("http.client", "HTTPResponse");
  read_bounded_stretch(a[0], "status and header", [&] { return call(getattr(base.get(), "begin").get(), {a[0]}); });
  Ref status = getattr(a[0], "status");
  const long long code = is_int(status.get()) ? as_integer(status) : 0;
  if (code < 200 || code > 299) setattr(a[0], "_body_left", integer(kStatusBodyBytes));
  return Ref::none();
}

// `_HTTPResponse._read_and_discard_trailer(self)`: the trailer, its lines bounded.
inline Ref read_trailer(Args& a) {
  Ref base = import_attr("http.client", "HTTPResponse");
  return read_bounded_stretch(a[0], "trailer", [&] {
    return call(getattr(base.get(), "_read_and_discard_trailer").get(), {a[0]});
  });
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

// Reads the body of `resp` with `read1`, in the pieces that arrive (one
// receive at most each, none above 64 KiB), until `want` bytes or the end of
// the body, and returns them as bytes. Before each piece it tests the
// cancellation of the fetch the current step belongs to, so that a body sent
// a few bytes at a time still comes back to that test. The pieces are
// gathered in one buffer (a chunked body may come a byte at a time: an object
// per piece would cost many times its bytes). A body cut short raises the
// transport's IncompleteRead with all read so far.
inline Ref read_pieces(PyObject* resp, size_t want) {
  Ref guard = current_download_guard();
  Ref buffer = check(PyByteArray_FromStringAndSize(nullptr, 0));
  auto add = [&](PyObject* piece) {
    BytesView view(piece);
    const Py_ssize_t size = PyByteArray_GET_SIZE(buffer.get());
    check_rc(PyByteArray_Resize(buffer.get(), size + (Py_ssize_t)view.size()));
    if (view.size()) memcpy(PyByteArray_AS_STRING(buffer.get()) + size, view.data(), view.size());
  };
  auto as_bytes = [&] {
    return check(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(buffer.get()), PyByteArray_GET_SIZE(buffer.get())));
  };
  while ((size_t)PyByteArray_GET_SIZE(buffer.get()) < want) {
    check_not_cancelled(guard.get());
    const size_t n = std::min<size_t>(want - (size_t)PyByteArray_GET_SIZE(buffer.get()), 1 << 16);
    Ref piece;
    try {
      piece = call_method(resp, "read1", {(long long)n});
    } catch (const PyError& e) {
      if (!e.matches(import_attr("http.client", "IncompleteRead").get())) throw;
      Ref partial = getattr(e.exc(), "partial");
      if (PyBytes_Check(partial.get())) add(partial.get());
      setattr(e.exc(), "partial", as_bytes());
      throw;
    }
    if (len(piece.get()) == 0) break;
    add(piece.get());
  }
  return as_bytes();
}

// The next `amt` bytes (none: all) of a body read ahead (`ahead`, bytes).
inline Ref read_ahead(PyObject* self, PyObject* ahead, PyObject* amt) {
  Ref zero = integer(0);
  Ref end = amt == Py_None || truthy(compare(amt, zero, Py_LT).get()) ? Ref::none() : Ref::borrow(amt);
  Ref piece = slice(ahead, zero, end);
  setattr(self, "_read_ahead", slice(ahead, integer(len(piece.get())), Ref::none()));
  return piece;
}

// `_HTTPResponse.read(self, amt=None)`: HTTPResponse.read, within what is
// left of a bounded body.
// A body read ahead (an HTTP status error's) is given from memory.
inline Ref read_response(Args& a) {
  PyObject *self = a[0], *amt = a[1];
  Ref ahead = getattr(self, "_read_ahead");
  if (!ahead.is_none()) return read_ahead(self, ahead.get(), amt);
  Ref base = import_attr("http.client", "HTTPResponse");
  Ref read = getattr(base.get(), "read");
  Ref left_value = getattr(self, "_body_left");
  if (left_value.is_none()) return call(read.get(), {self, amt});
  const long long left = as_integer(left_value);
  long long want = left;
  if (amt != Py_None) {
    Ref index = check(PyNumber_Index(amt));
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (n == -1 && !overflow && PyErr_Occurred()) throw PyError();
    if (!overflow && n >= 0 && n < left) want = n;
  }
  if (want <= 0) return check(PyBytes_FromStringAndSize(nullptr, 0));
  Ref data = read_pieces(self, (size_t)want);
  setattr(self, "_body_left", integer(left - std::min<long long>(left, len(data.get()))));
  return data;
}

// The response, connection and handler classes of the sources' opener (made
// once, kept for the life of the process).
struct SourceClasses {
  PyObject* response = nullptr;
  PyObject* http_connection = nullptr;
  PyObject* https_connection = nullptr;  // none without TLS support
  PyObject* http_handler = nullptr;
  PyObject* https_handler = nullptr;  // none without TLS support
  PyObject* redirect_handler = nullptr;
};
inline const SourceClasses& source_classes();

// `http_error_30x(self, req, fp, code, msg, headers)` of the redirect
// handler: a target of another scheme than http or https is refused (the
// standard handler raises an HTTP status error for most of them and follows
// ftp); the rest is the standard handler's. The scheme is read from the
// header as the standard handler reads it; a target without one is joined to
// the request's http or https URL.
inline Ref follow_http_redirect(Args& a) {
  PyObject *fp = a[2], *headers = a[5];
  Ref location;
  for (const char* field : {"location", "uri"}) {
    Ref key = str(field);
    if (contains(headers, key)) {
      location = getitem(headers, key);
      break;
    }
  }
  if (location) {
    Ref parts = call(import_attr("urllib.parse", "urlparse").get(), {location});
    Ref scheme = getattr(parts.get(), "scheme");
    if (!(text_is(scheme.get(), "http") || text_is(scheme.get(), "https") || text_is(scheme.get(), ""))) {
      if (Ref close = getattr_opt(fp, name("close"))) call(close.get());
      refuse_scheme("a redirect to", location.get());
    }
  }
  Ref base = import_attr("urllib.request", "HTTPRedirectHandler");
  return call(getattr(base.get(), "http_error_302").get(), {a[0], a[1], a[2], a[3], a[4], a[5]});
}

// `redirect_request(self, req, fp, code, msg, headers, newurl)`: the standard
// one, noting a redirect that is followed.
inline Ref note_redirect(Args& a) {
  Ref base = import_attr("urllib.request", "HTTPRedirectHandler");
  Ref method = getattr(base.get(), "redirect_request");
  Ref made = call(method.get(), {a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
  if (!made.is_none() && t_redirect_seen) *t_redirect_seen = true;
  return made;
}

inline const SourceClasses& source_classes() {
  static SourceClasses* classes = nullptr;
  if (classes) return *classes;
  Ref http_client = import("http.client");
  Ref urllib_request = import("urllib.request");
  Ref response_ns = dict({{"_body_left", Ref::none()}, {"_read_ahead", Ref::none()}});
  setitem(response_ns.get(), "_read_next_chunk_size",
          source_method("_HTTPResponse._read_next_chunk_size", {arg("self")}, read_next_chunk_size));
  setitem(response_ns.get(), "begin", source_method("_HTTPResponse.begin", {arg("self")}, begin_response));
  setitem(response_ns.get(), "_read_and_discard_trailer",
          source_method("_HTTPResponse._read_and_discard_trailer", {arg("self")}, read_trailer));
  setitem(response_ns.get(), "read",
          source_method("_HTTPResponse.read", {arg("self"), arg_default("amt", Ref::none())}, read_response));
  Ref response = source_class("_HTTPResponse", getattr(http_client.get(), "HTTPResponse").get(), response_ns);

  // Each connection makes its socket with create_watched_connection.
  auto connection = [&](const char* qualname, const char* base) {
    Ref ns = dict({{"response_class", response}});
    std::string method = std::string(qualname) + ".connect";
    setitem(ns.get(), "connect", source_method(method.c_str(), {arg("self")}, [base](Args& a) {
              setattr(a[0], "_create_connection", watched_connection_function());
              return call(getattr(import_attr("http.client", base).get(), "connect").get(), {a[0]});
            }));
    return source_class(qualname, getattr(http_client.get(), base).get(), ns);
  };
  Ref http_connection = connection("_HTTPConnection", "HTTPConnection"), https_connection, https_handler;
  Ref http_ns = new_dict();
  setitem(http_ns.get(), "http_open", source_method("_HTTPHandler.http_open", {arg("self"), arg("req")}, [](Args& a) {
            return call_method(a[0], "do_open", {source_classes().http_connection, a[1]});
          }));
  Ref http_handler = source_class("_HTTPHandler", getattr(urllib_request.get(), "HTTPHandler").get(), http_ns);
  if (Ref https_base = getattr_opt(urllib_request.get(), "HTTPSHandler")) {
    https_connection = connection("_HTTPSConnection", "HTTPSConnection");
    Ref https_ns = new_dict();
    setitem(https_ns.get(), "https_open",
            source_method("_HTTPSHandler.https_open", {arg("self"), arg("req")}, [](Args& a) {
              Ref context = getattr(a[0], "_context");
              return call(getattr(a[0], "do_open").get(), {source_classes().https_connection, a[1]},
                          {{"context", context}});
            }));
    https_handler = source_class("_HTTPSHandler", https_base.get(), https_ns);
  }
  Ref follow = source_method("_HTTPRedirectHandler.http_error_302",
                             {arg("self"), arg("req"), arg("fp"), arg("code"), arg("msg"), arg("headers")},
                             follow_http_redirect);
  Ref redirect_ns = new_dict();
  for (const char* code : {"http_error_301", "http_error_302", "http_error_303", "http_error_307", "http_error_308"})
    setitem(redirect_ns.get(), code, follow);
  setitem(redirect_ns.get(), "redirect_request",
          source_method("_HTTPRedirectHandler.redirect_request",
                        {arg("self"), arg("req"), arg("fp"), arg("code"), arg("msg"), arg("headers"), arg("newurl")},
                        note_redirect));
  Ref redirect_handler =
      source_class("_HTTPRedirectHandler", getattr(urllib_request.get(), "HTTPRedirectHandler").get(), redirect_ns);
  // Another thread may have made them meanwhile (the calls above can switch
  // threads): either set serves.
  if (!classes) classes = new SourceClasses{response.release(), http_connection.release(), https_connection.release(),
                                            http_handler.release(), https_handler.release(),
                                            redirect_handler.release()};
  return *classes;
}

// The sources' opener: `urllib.request.build_opener` with the handlers above
// and `ProxyHandler(getproxies())`, built once and shared by every request and
// thread (an opener keeps no state of a request; building one loads the TLS
// trust store), as urlopen keeps its own. `build_opener` is looked up at each
// call, and a different one (a test's stand-in) builds the opener anew; so do
// other proxy settings than the opener's own: the settings read for the cache
// key are the ones its proxy handler is given, so a proxy set in the
// environment meanwhile is used, as a new opener for each request used it,
// and an opener never serves settings other than those it is cached under.
inline Ref source_opener() {
  static PyObject* built_by = nullptr;  // all three kept for the life of the process
  static PyObject* built_for = nullptr;
  static PyObject* opener = nullptr;
  Ref build_opener = import_attr("urllib.request", "build_opener");
  Ref proxies = call(import_attr("urllib.request", "getproxies").get());
  if (opener && built_by == build_opener.get() && eq(built_for, proxies.get())) return Ref::borrow(opener);
  const SourceClasses& classes = source_classes();
  Ref handlers = list({call(classes.redirect_handler),
                       call(import_attr("urllib.request", "ProxyHandler").get(), {proxies}),
                       call(classes.http_handler)});
  if (classes.https_handler) append(handlers.get(), call(classes.https_handler));
  Ref made = call_star(build_opener.get(), tuple_from(handlers).get(), nullptr);
  // Another thread may have built one meanwhile (the call above can switch
  // threads): the later one replaces it, and either serves.
  Py_XSETREF(built_by, build_opener.release());
  Py_XSETREF(built_for, proxies.release());
  Py_XSETREF(opener, Py_NewRef(made.get()));
  return made;
}

// A size cap of a class setting (one that is not positive sets no bound).
inline std::optional<size_t> cap_setting(PyObject* cls, const char* setting) {
  long long v = as_integer(getattr(cls, setting));
  return v > 0 ? std::optional<size_t>((size_t)v) : std::nullopt;
}

// The cap of one request and the message of a body above it.
struct ReadCap {
  std::optional<size_t> max;
  const char* too_large;
};

// Sets a thread-local pointer for a scope and gives it its previous value back.
template <class T>
class ScopedSet {
  T*& slot_;
  T* previous_;

 public:
  ScopedSet(T*& slot, T* value) : slot_(slot), previous_(slot) { slot_ = value; }
  ~ScopedSet() { slot_ = previous_; }
  ScopedSet(const ScopedSet&) = delete;
  ScopedSet& operator=(const ScopedSet&) = delete;
};

// A body that ended before the length its response announced: the
// transport's IncompleteRead, as a plain `read()` raises it (a chunked body
// that ends without its last chunk raises it from the read itself).
inline void check_complete(PyObject* response, PyObject* body) {
  Ref left = getattr_opt(response, name("length"));
  if (!left || !is_int(left.get())) return;  // no announced length (or not an HTTP response)
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(left.get(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw PyError();
  if (overflow < 0 || (overflow == 0 && n <= 0)) return;
  Ref expected = Ref::borrow(left.get());
  raise_object(call(import_attr("http.client", "IncompleteRead").get(), {body, expected}));
}

// Reads the body of the HTTP status error `exc` now, while the request's
// sockets are watched, and keeps it in its response for the error's `read`
// (see read_response), closing the connection. A body that cannot be read
// is left unread: its connection closed, a later `read` gives no bytes.
inline void read_error_body_now(PyObject* exc) {
  Ref response = getattr_opt(exc, name("fp"));
  if (!response || !isinstance(response, source_classes().response)) return;
  try {
    Ref body = call_method(response.get(), "read");
    setattr(response.get(), "_read_ahead", body);
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  call_method(response.get(), "close");
}

// One GET through the sources' opener (whose redirect handler follows only
// http and https), with the sources' fixed headers. `authorization`, when
// given, goes on this request only: a redirect never carries it on. Reads the
// whole body in chunks and refuses a body above `max_bytes` (none: no cap)
// with `too_large`, reading no more than one byte past the cap; a body cut
// short of its announced length is the transport's IncompleteRead; closes
// the response on every way out. The body of an HTTP status error is read
// before the error leaves. Within a fetch's download, or a worker job, a
// cancel stops it before the request and between the pieces of the body as
// they arrive, and a job's cancel shuts its sockets down (WatchedSockets).
inline Ref http_get(PyObject* url, PyObject* accept, PyObject* authorization, PyObject* timeout,
                    std::optional<size_t> max_bytes, const char* too_large) {
  WatchedSockets watched;
  Ref guard = current_download_guard();
  check_not_cancelled(guard.get());
  Ref urllib_request = import("urllib.request");
  Ref Request = getattr(urllib_request.get(), "Request");
  Ref req = call(Request.get(), {url});
  call_method(req.get(), "add_header", {"Accept", accept});
  call_method(req.get(), "add_header", {"User-Agent", "tarvo-connectors-tools"});
  if (authorization) call_method(req.get(), "add_unredirected_header", {"Authorization", authorization});
  Ref opener = source_opener();
  Ref response;
  try {
    response = call(getattr(opener.get(), "open").get(), {req.get()}, {{"timeout", timeout}});
  } catch (const PyError& e) {
    if (e.matches(import_attr("urllib.error", "HTTPError").get())) {
      Handling h(e);
      read_error_body_now(e.exc());
    }
    throw;
  }
  return with_context(response.get(), [&](PyObject* resp) -> Ref {
    if (!max_bytes && !guard && !watched.active()) return call_method(resp, "read");
    Ref body = read_pieces(resp, max_bytes ? *max_bytes + 1 : SIZE_MAX);
    if (max_bytes && (size_t)len(body.get()) > *max_bytes) raise(errors().installation.get(), too_large);
    check_complete(resp, body.get());
    return body;
  });
}

}  // namespace tct::skills
