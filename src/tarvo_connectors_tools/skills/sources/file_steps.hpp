// The file system steps of an installation: the os calls it makes through
// Python, its hidden unique names, the removal of an entry, and the system
// calls of the copy (made with the interpreter lock released, again after
// EINTR once the signal handlers ran) on descriptors and places.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/cleanup.hpp"
#include "tarvo_connectors_tools/skills/sources/temp_dir.hpp"

namespace tct::skills::install {

using namespace tct::rt;

// ------------------------------------------------------------------ system calls
// The system calls of the installation run with the interpreter lock released, as
// the os module makes them.

// `f()` (system calls only: no Python object is touched, nothing is thrown)
// with the interpreter lock released: its result, or -errno when it is -1.
template <class F>
inline long unlocked(F&& f) {
  long r;
  Py_BEGIN_ALLOW_THREADS
  r = f();
  if (r < 0) r = -errno;
  Py_END_ALLOW_THREADS
  return r;
}
// The same, made again after EINTR once the signal handlers have run (what
// they raise, the KeyboardInterrupt of Ctrl-C, stops it).
template <class F>
inline long sys_call(F&& f) {
  for (;;) {
    long r = unlocked(f);
    if (r != -EINTR) return r;
    check_signals();
  }
}

// The same, made again after EINTR without running the signal handlers (they
// run once the caller's Python code goes on): for the steps a clean-up makes
// where no interrupt may stop it (see Cleanup).
template <class F>
inline long uninterrupted(F&& f) {
  for (;;) {
    long r = unlocked(f);
    if (r != -EINTR) return r;
  }
}

// ------------------------------------------------------------------ file system steps
inline Ref os_call(const char* function, std::initializer_list<Arg> args) {
  return call(module_attr("os", function).get(), args);
}
inline Ref path_call(const char* function, std::initializer_list<Arg> args) {
  return call(module_attr("os.path", function).get(), args);
}

// Removes `path` (a file this installation made under a hidden name) as a
// clean-up of its own: errors dropped, an interrupt raised after it is done.
inline void unlink_quietly(PyObject* path) {
  const std::string bytes = measured_path(path);
  Cleanup cleanup;
  cleanup.step([&] { os_call("unlink", {path}); },  // one system call (once done: FileNotFoundError, dropped)
               [&] { uninterrupted([&] { return ::unlink(bytes.c_str()); }); });
  cleanup.finish();
}

// `os.lstat(path)`, or an empty Ref when nothing is there (a link counts as
// something, whatever it points at).
inline Ref lstat_opt(PyObject* path) {
  try {
    return os_call("lstat", {path});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return Ref();
  }
}
// The same for the entry `name` of the folder `dir_fd`.
inline Ref lstat_opt(PyObject* name, int dir_fd) {
  try {
    return call(module_attr("os", "lstat").get(), {name}, {{"dir_fd", integer(dir_fd)}});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return Ref();
  }
}
inline bool is_directory(const Ref& st) { return st && S_ISDIR(as_integer(getattr(st.get(), "st_mode"))); }

// A new hidden name, unique for this process (its id, a counter) and
// against other processes (random bits), so that concurrent installers never
// pick the same one.
inline std::string unique_leaf(const char* kind) {
  static unsigned long long counter = 0;  // only read and written under the interpreter lock
  // (The seed's source is made on the heap: a random_device holds some 5 KB.)
  static std::mt19937_64 random_bits{(*std::make_unique<std::random_device>())()};
  char leaf[96];
  std::snprintf(leaf, sizeof leaf, ".skill-%s-%ld-%llu-%016llx", kind, static_cast<long>(getpid()), ++counter,
                static_cast<unsigned long long>(random_bits()));
  return leaf;
}
// The same, as a path in `dir`.
inline Ref unique_name(PyObject* dir, const char* kind) { return path_call("join", {dir, str(unique_leaf(kind))}); }

// Creates a new empty file under a unique name in `dir` (never one that is
// already there) and returns its path.
inline Ref new_file_in(PyObject* dir, int mode) {
  Ref flags = integer(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  for (int attempt = 0;; ++attempt) {
    Ref path = unique_name(dir, "new");
    bool made = false;
    try {
      Ref fd = os_call("open", {path, flags, mode});
      made = true;
      os_call("close", {fd});
      return path;
    } catch (const PyError& e) {
      // Interrupted (maybe once the file was made) or failed after it was
      // made: the file goes; the name is this installer's alone.
      if (made || !e.matches(PyExc_Exception)) {
        Handling h(e);
        unlink_quietly(path.get());
        throw;
      }
      if (!e.matches(PyExc_FileExistsError) || attempt == 100) throw;
    }
  }
}

// Gives the owner full access to every directory of a tree that is about to
// be deleted, so that a directory without write permission (copied with its
// source's bits) cannot keep its entries. Links are never followed or changed.
inline void make_removable(PyObject* tree) {
  if (truthy(path_call("islink", {tree}).get()) || !truthy(path_call("isdir", {tree}).get())) return;
  Ref chmod = module_attr("os", "chmod");
  ignoring_errors([&] { call(chmod.get(), {tree, 0700}); });
  for (Ref step : iterate(os_call("walk", {tree}).get())) {
    std::vector<Ref> parts = unpack(step.get(), 3);
    for (Ref dir : iterate(parts[1].get())) {
      Ref path = path_call("join", {parts[0], dir});
      if (!truthy(path_call("islink", {path}).get())) ignoring_errors([&] { call(chmod.get(), {path, 0700}); });
    }
  }
}

// ------------------------------------------------------------------ the copy's descriptors and places
// Each system call of the copy raises the audit event of the os function it
// stands for (an open, a listing, a link, a rename), before it is made.

// A descriptor, closed with its owner.
class Fd {
  int fd_ = -1;

 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Closes it: 0, or the error of the close (the descriptor is gone either way).
  int reset() noexcept {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) err = errno;
    fd_ = -1;
    return err;
  }
  void take(int fd) noexcept {
    reset();
    fd_ = fd;
  }
};

// `os.path.join(dir, name)` on the bytes of a path.
inline std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + '/' + name;
}

// The folder `rel` (a relative path's bytes; empty: `at` itself) below the
// folder `at`, opened as a path descriptor with no link followed on the way
// or at its end, so that a folder of a target replaced by a link is never
// reached through it: the descriptor, or -errno (ELOOP or ENOTDIR where a
// link stands). `walk` is a copy of `rel` to cut into names, made before the
// call, which runs with the interpreter lock released (see unlocked): one
// openat2, or on a kernel without it, one openat per name.
inline long open_beneath(int at, const std::string& rel, std::string& walk) noexcept {
  constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, at, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  int dir = at;
  bool own = false;
  for (char* name = walk.data();;) {
    char* slash = std::strchr(name, '/');
    if (slash) *slash = 0;
    fd = ::openat(dir, *name ? name : ".", flags);
    const int err = errno;
    if (own) ::close(dir);
    if (fd < 0 || !slash) {
      errno = err;
      return fd;
    }
    dir = static_cast<int>(fd);
    own = true;
    name = slash + 1;
  }
}
inline long open_beneath(int at, const std::string& rel) {
  std::string walk = rel;
  return sys_call([&] { return open_beneath(at, rel, walk); });
}

// The folder part of a relative path (bytes): before its last '/', or empty.
inline std::string folder_of(const std::string& rel) {
  const size_t slash = rel.find_last_of('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
inline std::string leaf_of(const std::string& rel) {
  const size_t slash = rel.find_last_of('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// An OSError of an os call made relative to a folder descriptor names the
// entry's whole path instead of the name it was given, as the call by path
// would have named it.
inline void name_paths(const PyError& e, PyObject* name, PyObject* path, PyObject* name2 = nullptr,
                PyObject* path2 = nullptr) {
  if (!e.matches(PyExc_OSError)) return;
  for (auto [attr, n, p] : {std::tuple{"filename", name, path}, std::tuple{"filename2", name2, path2}}) {
    if (!n) continue;
    Ref given = getattr(e.exc(), attr);
    if (!given.is_none() && same_or_eq(given.get(), n)) setattr(e.exc(), attr, p);
  }
}

// Where an entry of a target stands, for the system calls: `name` relative
// to the descriptor `at` of its folder, `dir` that folder's path (the hidden
// names are made there), `path` the entry's path as a text, for the errors
// and the journal, and `rel` its path below the target directory (the
// journal's anchor).
struct Place {
  int at;
  std::string name;
  std::string dir;
  PyObject* path;
  std::string rel;

  // A hidden name beside the entry: its name in the folder, and its path
  // below the anchor.
  std::pair<std::string, std::string> beside(const std::string& leaf) const { return {leaf, joined(folder_of(rel), leaf)}; }
};

}  // namespace tct::skills::install
