// SkillSource: the abstract base of every skill source and the one
// installation sequence they share.
//
// A concrete source only downloads (`_internal_fetch`) and may refuse a
// reference early (`preflight_validate`). `fetch` owns everything else: the
// checking mode, the temporary directory, validation, the install name, and
// the copy or ZIP archive written into every target directory.
//
// An installation touches only the paths the skill brings. Every file (and
// an archive) is written beside its place under a unique hidden name and
// renamed over it, so a link standing there is replaced, never followed;
// existing directories are reused. A file of a copy is written once, by
// system calls, through the descriptor that made it (see install_file). What it replaces is kept under another
// unique name until the whole target is installed, then removed; when the
// installation fails, the kept entries are put back and the new ones removed,
// so the previous installation stands as it was. Everything else in the
// target keeps its inode, owner and links. Installations into one target
// directory take turns (an advisory lock on the directory, across threads
// and processes, taken for every target right after the download and waited
// for without blocking the event loop; a directory still missing is guarded
// by its nearest existing ancestor and made, locked, in its target's own
// turn), and their hidden names never meet either.
//
// Clean-ups (the removal of kept or new entries, of the temporary directory)
// run to their end: an interrupt (an exception that is no Exception) that
// stops one of their steps is remembered, a step that is safe to run again
// is run again while it makes progress (see Cleanup), and the interrupt is
// raised once the clean-up is done. Nothing here clears one.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "tarvo_connectors_tools/skills/sources/download_guard.hpp"
#include "tarvo_connectors_tools/skills/sources/targets.hpp"

using namespace tct::rt;

namespace {

Ref g(PyObject* globals, const char* n) { return global_value(globals, name(n)); }
Ref attr_call(PyObject* obj, const char* method, std::initializer_list<Arg> args = {}) {
  return call_method(obj, name(method), args);
}
Ref module_attr(const char* module, const char* attr) { return import_attr(module, attr); }

// Runs a call whose errors are to be ignored (inside a clean-up step);
// interruptions still propagate.
template <class F>
void ignoring_errors(F&& f) {
  try {
    f();
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// Runs the steps of one clean-up to their end, and raises the first
// interrupt that stopped one of them (by `finish`, once every step has run).
// An ordinary error of a step is handed back to its caller. Run it inside the
// `Handling` scope of the error that started the clean-up, if any, so that an
// interrupt raised meanwhile gets that error as its context.
//
// Only a step that is safe to run again from any point where an interrupt can
// stop it (one system call, or a step idempotent by construction) and that
// takes no lock of Python code (an interrupt can leave such a lock held, and
// the next attempt would wait for it forever) is run again: `step`. It is run
// again for as long as its attempts make progress: `left` measures what the
// step still has to do (a smaller value after an attempt is progress); only
// attempts without progress are capped, kIdleAttempts in a row. Any other
// step runs once: `once`.
class Cleanup {
  static constexpr int kIdleAttempts = 9;
  std::optional<PyError> interrupt_;

  // True for an interrupt (kept, the first one, for `finish`).
  bool interrupted(const PyError& e) {
    if (e.matches(PyExc_Exception)) return false;
    if (!interrupt_) interrupt_.emplace(e);
    return true;
  }

 public:
  template <class F, class Left>
  std::optional<PyError> step(F&& f, Left&& left) {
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
        if (++idle == kIdleAttempts) return std::nullopt;
      } else {
        idle = 0;
      }
      last = now;
    }
  }
  // A step without a measure of progress (one system call): every attempt an
  // interrupt stops counts as one without progress.
  template <class F>
  std::optional<PyError> step(F&& f) {
    return step(std::forward<F>(f), [] { return size_t{1}; });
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

// Walks the tree at `top` (a path's bytes) as a safe tree removal does:
// each folder opened relative to its parent's descriptor without following
// a link (a folder replaced by a link meanwhile is not entered), its names
// read before any is visited. No Python code runs, so no interrupt stops
// it, and the interpreter lock is released. Each entry comes as its
// parent's descriptor and its name (`top` as the working directory and
// `top`): `folder(at, name, mode)` before a folder is opened, `other(at,
// name)` for any other entry, `done(at, name)` once a folder's entries were
// visited (or it could not be opened). A loop over a list of open folders,
// one per level, not a recursion.
template <class Folder, class Other, class Done>
void walk_tree(const std::string& top, Folder&& folder, Other&& other, Done&& done) {
  if (top.empty()) return;
  Py_BEGIN_ALLOW_THREADS
  struct Level {
    int fd;
    std::string name;                // in the parent folder
    std::vector<std::string> names;  // of its entries
    size_t next = 0;
  };
  std::vector<Level> levels;
  try {
    // A folder is opened and its names read (a level of its own); anything
    // else is visited as it is.
    auto enter = [&](int at, const std::string& name) {
      struct stat st;
      if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (!S_ISDIR(st.st_mode)) return other(at, name.c_str());
      folder(at, name.c_str(), st.st_mode);
      int fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      std::unique_ptr<DIR, int (*)(DIR*)> stream(fd < 0 ? nullptr : fdopendir(fd), &closedir);
      if (!stream) {
        if (fd >= 0) close(fd);
        return done(at, name.c_str());
      }
      Level level{-1, name, {}};
      while (struct dirent* e = readdir(stream.get()))
        if (!(e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))))
          level.names.emplace_back(e->d_name);
      level.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the stream goes; a descriptor stays for the entries
      stream.reset();
      if (level.fd < 0) return done(at, name.c_str());
      try {
        levels.push_back(std::move(level));
      } catch (const std::bad_alloc&) {
        close(level.fd);
        throw;
      }
    };
    enter(AT_FDCWD, top);
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next < level.names.size()) {
        enter(level.fd, level.names[level.next++]);
        continue;
      }
      std::string name = std::move(level.name);
      close(level.fd);
      levels.pop_back();
      done(levels.empty() ? AT_FDCWD : levels.back().fd, name.c_str());
    }
  } catch (const std::bad_alloc&) {  // what was walked stands; the rest is left
    for (Level& level : levels) close(level.fd);
  }
  Py_END_ALLOW_THREADS
}

// What a removal of `path` still has to remove: the number of entries there
// (the entry itself and, for a folder, everything below it).
size_t entries_left(const std::string& path) {
  size_t count = 0;
  walk_tree(path, [&](int, const char*, mode_t) { ++count; }, [&](int, const char*) { ++count; },
            [](int, const char*) {});
  return count;
}

// Removes the tree at `path` as far as it can, each folder made accessible
// to its owner first (as TemporaryDirectory's clean-up does when it meets a
// permission error); errors are passed over. Nothing in it can be stopped by
// an interrupt.
void remove_tree(const std::string& path) {
  walk_tree(
      path,
      [](int at, const char* name, mode_t mode) {
        if ((mode & 0700) != 0700) fchmodat(at, name, (mode & 07777) | 0700, 0);
      },
      [](int at, const char* name) { unlinkat(at, name, 0); },
      [](int at, const char* name) { unlinkat(at, name, AT_REMOVEDIR); });
}

// The bytes of a path to measure with entries_left, encoded before the
// clean-up starts; empty (no progress seen) when the path has none.
std::string measured_path(PyObject* path) {
  try {
    return fs_encode(path);
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::string();
  }
}

// ------------------------------------------------------------------ temporary directory
// Owns the fetch's TemporaryDirectory. `remove` raises the download guard's
// flag (see download_guard.hpp) and removes the directory; its ordinary
// errors never replace the installation's outcome (the directory is then
// left), an interrupt during it is raised once it is done. A fetch that is
// abandoned without being resumed removes it in the destructor.
class TempDir {
  Ref dir_;
  std::string where_;  // its path, to measure the removal's progress
  tct::skills::DownloadGuard guard_;

 public:
  // A failure (an interrupt) once the directory exists removes it here,
  // where a destructor would not run.
  TempDir() {
    Ref factory = module_attr("tempfile", "TemporaryDirectory");
    dir_ = call(factory.get(), {}, {{"ignore_cleanup_errors", true}});
    try {
      Ref root = path();
      guard_.open(root.get());
      where_ = measured_path(root.get());
    } catch (const PyError& e) {
      Handling h(e);
      remove();
      throw;
    }
  }
  Ref path() const { return getattr(dir_.get(), "name"); }
  // The download's awaitable, each of its steps run with the guard published.
  Ref guarded(Ref download) const { return guard_.steps(std::move(download)); }
  void remove() {
    if (!dir_) return;
    Ref dir = std::move(dir_);
    guard_.close();
    // The tree goes first where no interrupt can stop it, however many come.
    remove_tree(where_);
    // Then TemporaryDirectory.cleanup, for its finalizer and for what the
    // native walk could not reach: the finalizer detached (a look-up and a
    // pop of a dict; nothing once detached) and the tree removed with errors
    // ignored (what is gone is passed over), so it may be run again from any
    // point; it takes no lock. Progress: entries removed.
    Cleanup cleanup;
    cleanup.step([&] { attr_call(dir.get(), "cleanup"); }, [&] { return entries_left(where_); });
    cleanup.finish();
  }
  ~TempDir() {
    if (!dir_ || !holds_thread_state()) return;
    without_unwind([this] {
      PyObject* pending = PyErr_GetRaisedException();  // none is expected; kept intact if set
      try {
        remove();
      } catch (const PyError& e) {  // only an interrupt: reported as a finalizer reports it
        e.restore();
        PyErr_WriteUnraisable(nullptr);
      } catch (...) {  // a C++ error (memory): no Python exception to lose
        rethrow_forced_unwind();
      }
      PyErr_SetRaisedException(pending);
    });
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// ------------------------------------------------------------------ file system steps
Ref os_call(const char* function, std::initializer_list<Arg> args) {
  return call(module_attr("os", function).get(), args);
}
Ref path_call(const char* function, std::initializer_list<Arg> args) {
  return call(module_attr("os.path", function).get(), args);
}

// Removes `path` (a file this installation made under a hidden name) as a
// clean-up of its own: errors dropped, an interrupt raised after it is done.
void unlink_quietly(PyObject* path) {
  Cleanup cleanup;
  cleanup.step([&] { os_call("unlink", {path}); });  // one system call (once done: FileNotFoundError, dropped)
  cleanup.finish();
}

// `os.lstat(path)`, or an empty Ref when nothing is there (a link counts as
// something, whatever it points at).
Ref lstat_opt(PyObject* path) {
  try {
    return os_call("lstat", {path});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return Ref();
  }
}
// The same for the entry `name` of the folder `dir_fd`.
Ref lstat_opt(PyObject* name, int dir_fd) {
  try {
    return call(module_attr("os", "lstat").get(), {name}, {{"dir_fd", integer(dir_fd)}});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    return Ref();
  }
}
bool is_directory(const Ref& st) { return st && S_ISDIR(as_integer(getattr(st.get(), "st_mode"))); }

// A new hidden name, unique for this process (its id, a counter) and
// against other processes (random bits), so that concurrent installers never
// pick the same one.
std::string unique_leaf(const char* kind) {
  static unsigned long long counter = 0;  // only read and written under the interpreter lock
  // (The seed's source is made on the heap: a random_device holds some 5 KB.)
  static std::mt19937_64 random_bits{(*std::make_unique<std::random_device>())()};
  char leaf[96];
  std::snprintf(leaf, sizeof leaf, ".skill-%s-%ld-%llu-%016llx", kind, static_cast<long>(getpid()), ++counter,
                static_cast<unsigned long long>(random_bits()));
  return leaf;
}
// The same, as a path in `dir`.
Ref unique_name(PyObject* dir, const char* kind) { return path_call("join", {dir, str(unique_leaf(kind))}); }

// Creates a new empty file under a unique name in `dir` (never one that is
// already there) and returns its path.
Ref new_file_in(PyObject* dir, int mode) {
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
void make_removable(PyObject* tree) {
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

// ------------------------------------------------------------------ system calls
// The system calls of the copy run with the interpreter lock released, as
// the os module makes them; each raises the audit event of the os function
// it stands for (an open, a listing, a link, a rename), before it is made.

// `f()` (system calls only: no Python object is touched, nothing is thrown)
// with the interpreter lock released: its result, or -errno when it is -1.
template <class F>
long unlocked(F&& f) {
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
long sys_call(F&& f) {
  for (;;) {
    long r = unlocked(f);
    if (r != -EINTR) return r;
    check_signals();
  }
}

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
std::string joined(const std::string& dir, const std::string& name) {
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
long open_beneath(int at, const std::string& rel, std::string& walk) noexcept {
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
long open_beneath(int at, const std::string& rel) {
  std::string walk = rel;
  return sys_call([&] { return open_beneath(at, rel, walk); });
}

// The folder part of a relative path (bytes): before its last '/', or empty.
std::string folder_of(const std::string& rel) {
  const size_t slash = rel.find_last_of('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
std::string leaf_of(const std::string& rel) {
  const size_t slash = rel.find_last_of('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// An OSError of an os call made relative to a folder descriptor names the
// entry's whole path instead of the name it was given, as the call by path
// would have named it.
void name_paths(const PyError& e, PyObject* name, PyObject* path, PyObject* name2 = nullptr,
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

// ------------------------------------------------------------------ the journal of one target
// What one installation changed, so that it can be undone when it fails and
// finished when it succeeds. Only the paths the skill brings are ever
// touched: an entry the installation replaces is kept under a hidden unique
// name beside it until the end (a hard link to it, or the entry itself moved
// aside), then removed, or put back when the installation fails. A step is
// recorded right after the system call that made it: room for its record is
// made first (`reserve`), so nothing can come between.
//
// Every entry is reached from the target directory (the anchor, a
// descriptor held while the target is installed), each folder below it
// opened with no link followed (open_beneath): a folder replaced by a link
// meanwhile is never written, removed or changed through.
class Journal {
  enum class Kind { Kept, Made, MadeDir, ReusedDir };
  struct Step {
    Kind kind;
    Ref path;
    std::string rel;        // below the anchor
    Ref extra;              // Kept: where the previous entry is kept; ReusedDir: its status before
    std::string extra_rel;  // Kept: that place below the anchor
  };
  std::vector<Step> steps_;
  Fd anchor_;
  Fd spare_;  // held until the undo or the end: room for the descriptor each of their steps opens
  std::string anchor_path_;

  // The spare descriptor goes: an undo or an end at the descriptor limit
  // still opens the folder of each step (one at a time).
  void make_room() noexcept { spare_.reset(); }

 public:
  // The entry `rel` below the anchor: its folder's descriptor, its name as
  // the system calls and as the os module take it, and its whole path.
  struct Spot {
    int at;    // the folder's descriptor: the anchor, or `owned`
    Fd owned;
    std::string leaf;
    Ref name;
    PyObject* path;
  };

  // Opens the target directory `dir` (a path, followed as the caller wrote
  // it), through which every entry is reached from here on.
  void open_anchor(PyObject* dir) {
    Ref text = fspath(Ref::borrow(dir));
    std::string where = fs_encode(text.get());
    long r = sys_call([&] { return ::open(where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (r < 0) raise_os_error(static_cast<int>(-r), text.get());
    anchor_.take(static_cast<int>(r));
    anchor_path_ = std::move(where);
    const int anchor = anchor_.get();
    r = sys_call([&] { return ::fcntl(anchor, F_DUPFD_CLOEXEC, 0); });
    if (r < 0) raise_os_error(static_cast<int>(-r), text.get());
    spare_.take(static_cast<int>(r));
  }
  int anchor() const { return anchor_.get(); }
  const std::string& anchor_path() const { return anchor_path_; }
  // The place of the entry `leaf` (a name) of the anchor itself, at `path`.
  Place top(const std::string& leaf, PyObject* path) const {
    std::string dir = fs_encode(path);  // os.path.dirname: trailing slashes go, unless it is all slashes
    const size_t slash = dir.find_last_of('/');
    dir.resize(slash == std::string::npos ? 0 : slash + 1);
    const size_t end = dir.find_last_not_of('/');
    if (end != std::string::npos) dir.resize(end + 1);
    return Place{anchor(), leaf, std::move(dir), path, leaf};
  }

  Spot spot(const std::string& rel, PyObject* path) const {
    Spot s{anchor(), Fd(), leaf_of(rel), Ref(), path};
    const std::string folder = folder_of(rel);
    if (!folder.empty()) {
      long r = open_beneath(anchor(), folder);
      if (r < 0) raise_os_error(static_cast<int>(-r), path);
      s.owned.take(static_cast<int>(r));
      s.at = s.owned.get();
    }
    s.name = fs_decode(s.leaf);
    return s;
  }

  void reserve() {
    if (steps_.size() == steps_.capacity()) steps_.reserve(std::max<size_t>(16, steps_.capacity() * 2));
  }
  // Each record's strings are made before the step's system call: `std::move`d in, nothing allocated.
  void kept(Ref path, std::string& rel, Ref keep, std::string& keep_rel) {
    steps_.push_back({Kind::Kept, std::move(path), std::move(rel), std::move(keep), std::move(keep_rel)});
  }
  void made(Ref path, std::string& rel) {
    steps_.push_back({Kind::Made, std::move(path), std::move(rel), Ref(), std::string()});
  }
  void made_dir(Ref path, std::string rel) {
    steps_.push_back({Kind::MadeDir, std::move(path), std::move(rel), Ref(), std::string()});
  }
  void reused_dir(Ref path, std::string rel, Ref st) {
    steps_.push_back({Kind::ReusedDir, std::move(path), std::move(rel), std::move(st), std::string()});
  }
  // Drops the last record (a step that did not happen after all).
  void forget_last() { steps_.pop_back(); }

  // The installation succeeded: the kept entries go. One that cannot be
  // removed is logged as a warning naming where it is, and the others still
  // go; an interrupt is raised once all were tried.
  void finish() {
    make_room();
    Cleanup cleanup;
    for (const Step& s : steps_) {
      if (s.kind != Kind::Kept) continue;
      // Looks again at what stands there, makes its directories writable
      // and removes what is left: may be run again from any point; no lock.
      // Progress: entries removed.
      const std::string kept = measured_path(s.extra.get());
      std::optional<PyError> failed =
          cleanup.step([&] { remove_entry(spot(s.extra_rel, s.extra.get())); }, [&] { return entries_left(kept); });
      if (failed) {
        cleanup.once([&] {  // the logging module's locks: never run again
          Ref before = str("Failed to remove the previous entry kept at "), between = str(": ");
          call(module_attr("logging", "warning").get(), {fstring({before, s.extra, between, to_str(failed->exc())})});
        });
      }
    }
    steps_.clear();
    cleanup.finish();
  }

  // The installation failed with `outcome` (being handled): the new entries
  // go, the kept ones come back, and the directories it reused get their
  // permission bits and times back. A kept entry is removed only once it is
  // back in place, or when it is the very entry that stands there (a hard
  // link); one that cannot be put back stays where it is kept, and a note on
  // `outcome` says where.
  void undo(const PyError& outcome) {
    make_room();
    Cleanup cleanup;
    auto mode_of = [](const Step& s) { return static_cast<int>(as_integer(getattr(s.extra.get(), "st_mode")) & 07777); };
    // Each retried step below is one system call, or sets fixed values, or
    // (put_back) looks again at what stands where before each change.
    for (const Step& s : steps_) {  // every directory writable before its entries go
      if (s.kind == Kind::MadeDir) cleanup.step([&] { chmod_entry(spot(s.rel, s.path.get()), 0700); });
      if (s.kind == Kind::ReusedDir) cleanup.step([&] { chmod_entry(spot(s.rel, s.path.get()), mode_of(s) | 0700); });
    }
    for (auto s = steps_.rbegin(); s != steps_.rend(); ++s) {
      switch (s->kind) {
        case Kind::Made:
          cleanup.step([&] { os_at("unlink", spot(s->rel, s->path.get())); });
          break;
        case Kind::MadeDir:  // left when entries it did not make are in it
          cleanup.step([&] { os_at("rmdir", spot(s->rel, s->path.get())); });
          break;
        case Kind::Kept:
          if (std::optional<PyError> failed = cleanup.step([&] { put_back(*s); })) {
            cleanup.once([&] {  // a second run could add the note twice
              Ref note = fstring({str("The previous entry of "), s->path, str(" could not be put back ("),
                                  to_str(failed->exc()), str("); it is kept at "), s->extra});
              call_method(outcome.exc(), "add_note", {note});
            });
          }
          break;
        case Kind::ReusedDir:
          break;
      }
    }
    for (const Step& s : steps_)  // last: removing entries changed the times
      if (s.kind == Kind::ReusedDir)
        cleanup.step([&] {
          Spot at = spot(s.rel, s.path.get());
          chmod_entry(at, mode_of(s));
          Ref times = tuple({getattr(s.extra.get(), "st_atime_ns"), getattr(s.extra.get(), "st_mtime_ns")});
          os_at("utime", at, {{"ns", times}, {"follow_symlinks", false}});
        });
    steps_.clear();
    cleanup.finish();
  }

  // `os.<function>(name, dir_fd=...)` on the entry at `at`, with more
  // keywords; an error names its whole path.
  static Ref os_at(const char* function, const Spot& at, std::initializer_list<Kw> more = {}) {
    Ref kwargs = dict({{"dir_fd", integer(at.at)}});
    for (const Kw& kw : more) setitem(kwargs, kw.name, kw.value.get());
    try {
      return call(module_attr("os", function).get(), {at.name}, kwargs.get());
    } catch (const PyError& e) {
      name_paths(e, at.name.get(), at.path);
      throw;
    }
  }

 private:
  // `os.chmod(path, mode)` of a directory the installation made or reused,
  // never through a link standing there: one system call, with its audit
  // event.
  static void chmod_entry(const Spot& at, int mode) {
    audit("os.chmod", "Oii", at.path, mode, -1);
    long r = sys_call([&] { return ::fchmodat(at.at, at.leaf.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW); });
    if (r < 0) raise_os_error(static_cast<int>(-r), at.path);
  }

  // Removes whatever stands at `at`: a directory tree, or any other entry
  // (a link itself, never what it points at).
  static void remove_entry(const Spot& at) {
    Ref st = lstat_opt(at.name.get(), at.at);
    if (!st) return;
    if (is_directory(st)) {
      make_removable(at.path);
      call(module_attr("shutil", "rmtree").get(), {at.name}, {{"dir_fd", integer(at.at)}});
    } else {
      os_at("unlink", at);
    }
  }

  // The entry kept for `s` back at its place; may be run again.
  void put_back(const Step& s) const {
    Spot place = spot(s.rel, s.path.get());  // the kept entry is beside it
    Spot keep{place.at, Fd(), leaf_of(s.extra_rel), Ref(), s.extra.get()};
    keep.name = fs_decode(keep.leaf);
    Ref kept = lstat_opt(keep.name.get(), keep.at);
    if (!kept) return;  // back in place already
    Ref samestat = module_attr("os.path", "samestat");
    Ref standing = lstat_opt(place.name.get(), place.at);
    if (!standing || !truthy(call(samestat.get(), {kept, standing}).get())) {
      try {
        call(module_attr("os", "replace").get(), {keep.name, place.name},
             {{"src_dir_fd", integer(keep.at)}, {"dst_dir_fd", integer(place.at)}});
      } catch (const PyError& e) {
        name_paths(e, keep.name.get(), keep.path, place.name.get(), place.path);
        throw;
      }
      standing = lstat_opt(place.name.get(), place.at);
    }
    // A hard link renamed over the entry it links to leaves both names.
    if (lstat_opt(keep.name.get(), keep.at) && standing && truthy(call(samestat.get(), {kept, standing}).get()))
      os_at("unlink", keep);
  }
};

// Keeps the entry at `place` (anything but a directory) under a unique name
// beside it and records it: a hard link to the entry itself, so that the
// entry stays in place until it is replaced; where no link can be made, the
// entry itself is moved aside. Nothing is kept when the entry is gone.
// Whether something was kept.
bool keep_previous(Journal& journal, const Place& place, bool moved_aside) {
  for (int attempt = 0;; ++attempt) {
    auto [keep_name, keep_rel] = place.beside(unique_leaf("old"));
    Ref keep = fs_decode(joined(place.dir, keep_name));
    std::string rel = place.rel;
    journal.reserve();
    audit(moved_aside ? "os.rename" : "os.link", "OOii", place.path, keep.get(), -1, -1);
    long r = sys_call([&] {
      return moved_aside ? ::renameat(place.at, place.name.c_str(), place.at, keep_name.c_str())
                         : ::linkat(place.at, place.name.c_str(), place.at, keep_name.c_str(), 0);
    });
    if (r == 0) {
      journal.kept(Ref::borrow(place.path), rel, std::move(keep), keep_rel);
      return true;
    }
    const int err = static_cast<int>(-r);
    if (err == ENOENT) return false;
    if (err == EEXIST && attempt < 100) continue;
    if (moved_aside) raise_os_error(err, place.path, keep.get());
    moved_aside = true;  // no hard link here (file system, permission, link count)
  }
}

// Makes the directory at `place` and records it: first, so that an
// interrupt right after the step still finds it; an ordinary failure made
// nothing.
void make_dir(Journal& journal, const Place& place) {
  journal.made_dir(Ref::borrow(place.path), place.rel);
  Ref name = fs_decode(place.name);
  try {
    call(module_attr("os", "mkdir").get(), {name}, {{"dir_fd", integer(place.at)}});
  } catch (const PyError& e) {
    name_paths(e, name.get(), place.path);
    if (e.matches(PyExc_Exception)) journal.forget_last();
    throw;
  }
}

// The directory the skill needs at `place`: an existing directory is reused;
// anything else standing there (a file, a link, a FIFO...) is kept aside and
// replaced by a new directory, but only when overwriting. In a folder this
// installation made (`fresh`), nothing is looked for before the directory
// is made. Whether it made the directory.
bool prepare_directory(Journal& journal, const Place& place, bool overwrite, bool fresh) {
  for (int attempt = 0;; ++attempt) {
    if (!fresh || attempt > 0) {
      Ref name = fs_decode(place.name);
      Ref st;
      try {
        st = lstat_opt(name.get(), place.at);
      } catch (const PyError& e) {
        name_paths(e, name.get(), place.path);
        throw;
      }
      if (is_directory(st)) {
        journal.reused_dir(Ref::borrow(place.path), place.rel, st);
        return false;
      }
      if (st && overwrite) keep_previous(journal, place, true);
    }
    try {
      make_dir(journal, place);  // without overwrite, what stands there makes this fail
      return true;
    } catch (const PyError& e) {
      // Another installer made it meanwhile: look again.
      if (!e.matches(PyExc_FileExistsError) || attempt == 10) throw;
      if (!overwrite && !(fresh && attempt == 0)) throw;
    }
  }
}

// A folder of the copy: its path (bytes and text) and, while its entries are
// handled, a descriptor through which they are reached. It is opened when
// first needed and closed while a subfolder is copied, so that a deep tree
// holds the descriptors of one level, not of every level. A folder of the
// source is opened by its path (links followed, as the copy follows them);
// one of the target, from the journal's anchor with no link followed
// (`rel`, its path below the anchor), so that a folder replaced by a link is
// never written through.
class Folder {
  Fd fd_;
  int anchor_ = -1;

 public:
  std::string path;
  Ref text;
  std::string rel;
  Folder(std::string bytes, Ref text_) : path(std::move(bytes)), text(std::move(text_)) {}
  Folder(std::string bytes, Ref text_, const Journal& journal, std::string rel_)
      : anchor_(journal.anchor()), path(std::move(bytes)), text(std::move(text_)), rel(std::move(rel_)) {}
  // Its descriptor; the error of opening it names the folder.
  int fd() {
    if (fd_.get() < 0) {
      long r = anchor_ >= 0 ? open_beneath(anchor_, rel)
                            : sys_call([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
      if (r < 0) raise_os_error(static_cast<int>(-r), text.get());
      fd_.take(static_cast<int>(r));
    }
    return fd_.get();
  }
  void close() noexcept { fd_.reset(); }
  // The place of its entry `name` (bytes), at `path`.
  Place entry(const std::string& name, PyObject* at) { return Place{fd(), name, this->path, at, joined(rel, name)}; }
};

// An entry of a source folder: its name (bytes) and what the listing says
// of it: a directory ('d'), a link or unknown ('?', to be looked at), or
// anything else ('f').
struct Entry {
  std::string name;
  char kind;
};

// `os.listdir` of a source folder (its entries in the order the file system
// gives them), with its audit event and its errors.
std::vector<Entry> list_folder(Folder& source) {
  audit("os.listdir", "O", source.text.get());
  std::vector<Entry> names;
  const int fd = source.fd();
  const int dup = static_cast<int>(sys_call([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }));
  if (dup < 0) raise_os_error(-dup, source.text.get());
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(dup), &closedir);
  if (!stream) {
    const int err = errno;
    ::close(dup);
    raise_os_error(err, source.text.get());
  }
  for (;;) {
    struct dirent* e;
    int err;
    Py_BEGIN_ALLOW_THREADS
    errno = 0;
    e = ::readdir(stream.get());
    err = errno;
    Py_END_ALLOW_THREADS
    if (!e) {
      if (err) raise_os_error(err, source.text.get());
      return names;
    }
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    names.push_back({e->d_name, e->d_type == DT_DIR                               ? 'd'
                                : e->d_type == DT_LNK || e->d_type == DT_UNKNOWN ? '?'
                                                                                 : 'f'});
  }
}

// Whether the entry `name` of the source folder is a directory, as
// `os.path.isdir` answers (a link followed; an error is no directory).
bool source_is_dir(Folder& source, const std::string& name, char kind) {
  if (kind != '?') return kind == 'd';
  struct stat st;
  const int at = source.fd();
  return sys_call([&] { return ::fstatat(at, name.c_str(), &st, 0); }) == 0 && S_ISDIR(st.st_mode);
}

// The data of `in` written to `out`, as the tree copy writes it: sendfile,
// or where it cannot start (nothing written yet), a read/write loop through
// a buffer on the heap. Errors as the copy raises them: sendfile's name both
// files, those of the loop neither.
void copy_data(int in, int out, off_t size, PyObject* from, PyObject* to) {
  const size_t block = static_cast<size_t>(std::max<off_t>(size, off_t{1} << 23));
  off_t offset = 0;
  for (;;) {
    long sent = sys_call([&] { return ::sendfile(out, in, &offset, block); });
    if (sent == 0) return;
    if (sent > 0) continue;
    const int err = static_cast<int>(-sent);
    if (err == ENOSPC || (err != ENOTSOCK && (offset != 0 || ::lseek(out, 0, SEEK_CUR) != 0)))
      raise_os_error(err, from, to);
    break;  // sendfile cannot copy this one
  }
  std::unique_ptr<char[]> buffer(new char[1 << 16]);
  for (;;) {
    long got = sys_call([&] { return ::read(in, buffer.get(), 1 << 16); });
    if (got < 0) raise_os_error(static_cast<int>(-got));
    if (got == 0) return;
    for (long done = 0; done < got;) {
      long put = sys_call([&] { return ::write(out, buffer.get() + done, static_cast<size_t>(got - done)); });
      if (put < 0) raise_os_error(static_cast<int>(-put));
      done += put;
    }
  }
}

// The extended attributes of `in` set on `out`, as the tree copy sets them:
// a file system without them, or an attribute that cannot be read or set
// (permission, support), is passed over.
void copy_xattrs(int in, int out, PyObject* from, PyObject* to) {
  auto passed_over = [](long r) {
    return r == -EPERM || r == -ENOTSUP || r == -ENODATA || r == -EINVAL || r == -EACCES;
  };
  std::vector<char> names;
  for (;;) {
    long n = sys_call([&] { return ::flistxattr(in, nullptr, 0); });
    if (n == -ENOTSUP || n == -ENODATA || n == -EINVAL || n == 0) return;
    if (n < 0) raise_os_error(static_cast<int>(-n), from);
    names.resize(static_cast<size_t>(n));
    n = sys_call([&] { return ::flistxattr(in, names.data(), names.size()); });
    if (n == -ERANGE) continue;  // grown meanwhile
    if (n == -ENOTSUP || n == -ENODATA || n == -EINVAL || n == 0) return;
    if (n < 0) raise_os_error(static_cast<int>(-n), from);
    names.resize(static_cast<size_t>(n));
    names.push_back(0);  // the last name ends here whatever the list held
    break;
  }
  std::vector<char> value;
  for (size_t i = 0; i < names.size(); i += std::char_traits<char>::length(names.data() + i) + 1) {
    const char* attr = names.data() + i;
    if (!*attr) continue;
    long size;
    for (;;) {
      size = sys_call([&] { return ::fgetxattr(in, attr, nullptr, 0); });
      if (size < 0) break;
      value.resize(static_cast<size_t>(size));
      size = sys_call([&] { return ::fgetxattr(in, attr, value.data(), value.size()); });
      if (size != -ERANGE) break;
    }
    if (size >= 0) size = sys_call([&] { return ::fsetxattr(out, attr, value.data(), static_cast<size_t>(size), 0); });
    if (size < 0 && !passed_over(size)) raise_os_error(static_cast<int>(-size), to);
  }
}

// The hidden file of one copy, once made: removed again unless it was
// renamed into place.
struct Hidden {
  int at = -1;
  std::string name;
  bool made = false;
  Hidden() = default;
  Hidden(const Hidden&) = delete;
  Hidden& operator=(const Hidden&) = delete;
  ~Hidden() {
    if (made) ::unlinkat(at, name.c_str(), 0);
  }
};

// One file of the skill, as `shutil.copy2` copies it (its data, times,
// extended attributes and permission bits; links in the source followed):
// written through the descriptor that made it, under a unique hidden name
// beside its place, then renamed over it, so that a link at the place is
// replaced, never followed. A directory standing there is not the skill's to
// replace. In a folder this installation made (`fresh`), nothing else can
// stand there: the file is renamed in without replacing, and nothing is
// looked for unless that finds something after all.
void install_file(Journal& journal, Folder& source, Folder& dir, const std::string& name, PyObject* from,
                  PyObject* to, bool fresh) {
  // The source, opened without waiting for the writer of a named pipe.
  constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  audit("open", "OOi", from, Py_None, read_flags);
  const int source_at = source.fd();
  Fd in;
  long r = sys_call([&] { return ::openat(source_at, name.c_str(), read_flags); });
  if (r < 0) raise_os_error(static_cast<int>(-r), from);
  in.take(static_cast<int>(r));
  struct stat st;
  r = sys_call([&] { return ::fstat(in.get(), &st); });
  if (r < 0) raise_os_error(static_cast<int>(-r), from);
  if (S_ISFIFO(st.st_mode)) {
    Ref special = module_attr("shutil", "SpecialFileError");
    raise_object(call(special.get(), {fstring({"`", from, "` is a named pipe"})}));
  }
  if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, from);  // a directory put there since it was listed
  if (!S_ISREG(st.st_mode)) sys_call([&] { return ::fcntl(in.get(), F_SETFL, O_RDONLY); });  // reads wait again

  // The copy, under a hidden name.
  constexpr int write_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int at = dir.fd();
  Fd out;
  Hidden hidden;
  Ref temp;
  for (int attempt = 0;; ++attempt) {
    std::string leaf = unique_leaf("new");
    temp = fs_decode(joined(dir.path, leaf));
    audit("open", "OOi", temp.get(), Py_None, write_flags);
    r = sys_call([&] { return ::openat(at, leaf.c_str(), write_flags, 0600); });
    if (r >= 0) {
      out.take(static_cast<int>(r));
      hidden.at = at;
      hidden.name = std::move(leaf);  // no allocation: moved
      hidden.made = true;
      break;
    }
    if (r != -EEXIST || attempt == 100) raise_os_error(static_cast<int>(-r), temp.get());
  }
  copy_data(in.get(), out.get(), st.st_size, from, temp.get());
  // The metadata as `shutil.copystat` sets it: the source's status after
  // the read; times, extended attributes, then the permission bits.
  r = sys_call([&] { return ::fstat(in.get(), &st); });
  if (r < 0) raise_os_error(static_cast<int>(-r), from);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  r = sys_call([&] { return ::futimens(out.get(), times); });
  if (r < 0) raise_os_error(static_cast<int>(-r), temp.get());
  copy_xattrs(in.get(), out.get(), from, temp.get());
  r = sys_call([&] { return ::fchmod(out.get(), st.st_mode & 07777); });
  if (r < 0) raise_os_error(static_cast<int>(-r), temp.get());
  in.reset();
  if (int err = out.reset()) raise_os_error(err);

  // Into place.
  Place place = dir.entry(name, to);
  std::string rel = place.rel;
  bool noreplace = true;  // until the file system says it has no such rename
  for (int attempt = 0;; ++attempt) {
    bool kept = false;
    if (!fresh || attempt > 0) {
      struct stat there;
      r = sys_call([&] { return ::fstatat(at, name.c_str(), &there, AT_SYMLINK_NOFOLLOW); });
      if (r < 0 && r != -ENOENT) raise_os_error(static_cast<int>(-r), to);
      if (r == 0 && S_ISDIR(there.st_mode)) raise_os_error(EISDIR, to);
      if (r == 0) kept = keep_previous(journal, place, false);
    }
    journal.reserve();
    audit("os.rename", "OOii", temp.get(), to, -1, -1);
    const unsigned flags = kept || !noreplace ? 0 : RENAME_NOREPLACE;
    r = sys_call([&] { return ::renameat2(at, hidden.name.c_str(), at, name.c_str(), flags); });
    if (r == 0) {
      hidden.made = false;
      if (!kept) journal.made(Ref::borrow(to), rel);
      return;
    }
    if (flags && (r == -EINVAL || r == -ENOSYS)) {
      noreplace = false;
    } else if (!(flags && r == -EEXIST && attempt < 10)) {  // something came meanwhile: look again
      raise_os_error(static_cast<int>(-r), temp.get(), to);
    }
  }
}

// `shutil.copystat(source, dir)` on the very folder `dir` reached without a
// link (its descriptor, named through /proc/self/fd, whose link leads to it
// alone); an error names the folder's path as the call by path would. Where
// /proc is missing, by its path.
void copy_folder_status(PyObject* source, Folder& dir) {
  Ref copystat = module_attr("shutil", "copystat");
  static const bool proc = ::access("/proc/self/fd", F_OK) == 0;
  if (!proc) {
    call(copystat.get(), {source, dir.text});
    return;
  }
  Ref named = fs_decode("/proc/self/fd/" + std::to_string(dir.fd()));
  try {
    call(copystat.get(), {source, named});
  } catch (const PyError& e) {
    name_paths(e, named.get(), dir.text.get());
    throw;
  }
}

// Copies the content of the source folder into the folder `dir`, as a tree
// copy does: links in the source are followed, every directory gets its
// source's permission bits and times after its entries, and an entry that
// fails does not stop the others; its error joins `errors`. `fresh`: `dir`
// was made by this installation. An interrupt stops the copy between two
// entries at the latest.
void copy_into(Journal& journal, Folder& source, Folder& dir, bool overwrite, bool fresh, PyObject* errors) {
  RecursionGuard guard(" while copying a skill");
  for (const Entry& entry : list_folder(source)) {
    check_signals();
    const std::string& name = entry.name;
    std::string from_bytes = joined(source.path, name), to_bytes = joined(dir.path, name);
    Ref from = fs_decode(from_bytes), to = fs_decode(to_bytes);
    try {
      if (source_is_dir(source, name, entry.kind)) {
        bool made = prepare_directory(journal, dir.entry(name, to.get()), overwrite, fresh);
        source.close();
        dir.close();
        Folder inner_source(std::move(from_bytes), from), inner(std::move(to_bytes), to, journal, joined(dir.rel, name));
        copy_into(journal, inner_source, inner, overwrite, made, errors);
      } else {
        install_file(journal, source, dir, name, from.get(), to.get(), fresh);
      }
    } catch (const PyError& e) {
      if (!e.matches(PyExc_OSError)) throw;
      append(errors, tuple({from, to, to_str(e.exc())}));
    }
  }
  source.close();
  try {
    copy_folder_status(source.text.get(), dir);
  } catch (const PyError& e) {
    if (!e.matches(PyExc_OSError)) throw;
    append(errors, tuple({source.text, dir.text, to_str(e.exc())}));
  }
  dir.close();
}

// The skill's folder copied to `path`; the failed entries reported together.
void install_copy(Journal& journal, PyObject* downloaded, PyObject* path, const std::string& leaf, bool overwrite) {
  bool made = true;
  const Place place = journal.top(leaf, path);
  if (overwrite) {
    made = prepare_directory(journal, place, true, false);
  } else {
    make_dir(journal, place);  // a directory made meanwhile is not merged into
  }
  Ref errors = list();
  Ref top = fspath(downloaded);
  Folder source(fs_encode(top.get()), top), dir(fs_encode(path), Ref::borrow(path), journal, leaf);
  copy_into(journal, source, dir, overwrite, made, errors.get());
  if (truthy(errors.get())) raise_object(call(module_attr("shutil", "Error").get(), {errors}));
}

// The archive written beside `path` under a unique name and renamed over
// what stands there; a directory in its place is kept aside first. The
// rename installs it: an interrupt that comes once it is done is handed
// back, to be raised after the target's clean-up.
std::optional<PyError> install_archive(Journal& journal, PyObject* self, PyObject* downloaded, PyObject* path_class,
                                       PyObject* path, const std::string& leaf) {
  Ref temp = new_file_in(path_call("dirname", {path}).get(), 0666);
  try {
    attr_call(self, "_zip_skill", {downloaded, call(path_class, {temp})});
    for (int attempt = 0;; ++attempt) {
      try {
        os_call("replace", {temp, path});
        return std::nullopt;
      } catch (const PyError& e) {
        if (!e.matches(PyExc_Exception) && !lstat_opt(temp.get())) return e;
        if (!e.matches(PyExc_IsADirectoryError) || attempt == 10) throw;
        Ref st = lstat_opt(path);
        if (is_directory(st)) keep_previous(journal, journal.top(leaf, path), true);
      }
    }
  } catch (const PyError& e) {
    Handling h(e);
    unlink_quietly(temp.get());
    throw;
  }
}

// ------------------------------------------------------------------ names
// A name that can stand as one entry inside a target directory: not empty,
// not "." or "..", without "/" or NUL.
bool usable_leaf(const Chars& chars) {
  Py_ssize_t n = chars.size();
  if (n == 0 || (chars[0] == '.' && (n == 1 || (n == 2 && chars[1] == '.')))) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (chars[i] == '/' || chars[i] == 0) return false;
  return true;
}

// The install name's tests, made on the name's own characters (no method of
// a text subclass is asked); the result is a plain text of those characters,
// the one used for every path. The last test keeps a name from reaching
// outside its target directory: "." and ".." already fail the one before.
Ref check_install_name(PyObject* globals, PyObject* name) {
  Ref invalid = g(globals, "InvalidSkillException");
  if (!is_str(name)) raise(invalid.get(), "Skill name must be a string");
  Chars chars(name);
  if (chars.size() == 0) raise(invalid.get(), "Skill name cannot be empty");
  bool letter_or_number = false;
  for (Py_ssize_t i = 0; i < chars.size() && !letter_or_number; ++i) letter_or_number = Py_UNICODE_ISALNUM(chars[i]);
  if (!letter_or_number) raise(invalid.get(), "Skill name must contain at least one alphanumeric character");
  if (!usable_leaf(chars)) raise(invalid.get(), "Skill name cannot contain '/' or NUL characters");
  return chars.piece(0, chars.size());
}

// The folder name a skill is installed under when no name was given, as a
// plain text; one that would not name an entry inside the target directory
// is refused.
Ref folder_name(PyObject* globals, PyObject* downloaded_path) {
  Ref folder = getattr(downloaded_path, "name");
  if (is_str(folder.get())) {
    Chars chars(folder.get());
    if (usable_leaf(chars)) return chars.piece(0, chars.size());
  }
  raise_formatted(g(globals, "InvalidSkillException").get(), "Skill folder name is not usable: ",
                  repr(folder.get()).get(), "");
}

// ------------------------------------------------------------------ the target directories' locks
// Installations into one target directory take turns, across threads and
// processes: each holds an advisory lock (flock) on a descriptor of the
// directory itself, so no lock file is ever left. A target directory that
// does not exist yet is guarded by its nearest existing ancestor, the folder
// in which the missing rest is made: a fetch takes the locks of these
// folders right after the download (see take_locks_and_install) and gives
// each up once the last target it guards is done. The missing folders are
// made in their target's own turn, each locked before it appears at its path
// (made under a hidden name, locked, renamed into place), so an installer
// that finds one there waits for this fetch; their locks are kept to the
// fetch's end. A descriptor is open only for a lock held or being tried.

using FolderKey = std::pair<dev_t, ino_t>;

// Opens the folder at `path` (its bytes) for its lock: the descriptor, or -1
// and the error in `err`.
int open_folder(const std::string& path, int& err) {
  for (;;) {
    int fd;
    Py_BEGIN_ALLOW_THREADS
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    err = errno;
    Py_END_ALLOW_THREADS
    if (fd >= 0 || err != EINTR) return fd;
    check_signals();
  }
}

class DirLock {
  int fd_ = -1;
  bool held_ = false;
  pid_t owner_ = 0;  // the process that opened fd_

  // A process forked from the one that opened the descriptor shares its
  // open file, and with it the lock: the child neither holds nor gives up
  // the parent's lock through it.
  bool ours() const noexcept { return fd_ >= 0 && owner_ == ::getpid(); }

  // A file system that cannot lock a directory (a network file system may
  // refuse flock on a descriptor opened for reading): the installation goes
  // on without the lock, as it did before there was one.
  static bool cannot_lock(int err) noexcept {
    return err == ENOLCK || err == EOPNOTSUPP || err == EBADF || err == EINVAL;
  }

 public:
  // Opens the folder at `path`: 0, or the error of the open.
  int open(const std::string& path) {
    release();
    int err;
    int fd = open_folder(path, err);
    if (fd < 0) return err;
    fd_ = fd;
    owner_ = ::getpid();
    return 0;
  }
  // Takes over the descriptor `fd`, whose lock is held.
  void adopt_held(int fd) noexcept {
    release();
    fd_ = fd;
    owner_ = ::getpid();
    held_ = true;
  }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Whether its lock is held.
  bool held() const noexcept { return held_ && ours(); }
  // The open folder's identity: its device and inode.
  FolderKey key(PyObject* dir) const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) raise_os_error(errno, dir);
    return {st.st_dev, st.st_ino};
  }
  // Takes the lock if it is free: true once it is held (or when the file
  // system cannot lock the directory, which is then released), false while
  // another installer holds it. Never waits.
  bool try_lock(PyObject* dir) {
    for (;;) {
      if (fd_ < 0) return true;
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return held_ = true;
      int err = errno;
      if (err == EWOULDBLOCK) return false;
      if (cannot_lock(err)) {
        release();
        return true;
      }
      if (err != EINTR) raise_os_error(err, dir);
      check_signals();
    }
  }
  // Waits for the lock in the lock call, with the interpreter lock released;
  // only where no event loop runs that the wait would stop. A signal whose
  // handler raises (the KeyboardInterrupt of Ctrl-C) ends it.
  void wait(PyObject* dir) {
    for (;;) {
      int rc, err;
      Py_BEGIN_ALLOW_THREADS
      rc = ::flock(fd_, LOCK_EX);
      err = errno;
      Py_END_ALLOW_THREADS
      if (rc == 0) {
        held_ = true;
        return;
      }
      if (cannot_lock(err)) return release();
      if (err != EINTR) raise_os_error(err, dir);
      check_signals();
    }
  }
  // The lock is given up explicitly: a process forked meanwhile shares the
  // descriptor's open file, and closing this descriptor alone would leave
  // the lock to that process until it ends.
  void release() noexcept {
    if (fd_ >= 0) {
      if (ours() && held_) ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
    fd_ = -1;
    held_ = false;
  }
  DirLock() = default;
  ~DirLock() { release(); }
  DirLock(DirLock&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), held_(std::exchange(o.held_, false)), owner_(o.owner_) {}
  DirLock& operator=(DirLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::exchange(o.fd_, -1);
      held_ = std::exchange(o.held_, false);
      owner_ = o.owner_;
    }
    return *this;
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
};

// The folder that guards a target directory: the directory itself when it
// exists, else its nearest existing ancestor, found through the path's own
// parents as `Path.mkdir(parents=True)` walks them. Not lockable when there
// is none, or when it cannot be opened for reading (write and search
// permission only): the target is then installed into without a lock, as it
// was before there was one.
struct Anchor {
  Ref dir;           // its path, as `os.fspath` gives it
  std::string path;  // the same, as the file system takes it
  FolderKey key{};
  bool lockable = false;

  bool same(const Anchor& o) const { return lockable == o.lockable && (!lockable || (path == o.path && key == o.key)); }
};

Anchor anchor_of(PyObject* base) {
  Ref at = Ref::borrow(base);
  for (;;) {
    Anchor a{fspath(at), std::string(), FolderKey{}, false};
    a.path = fs_encode(a.dir.get());
    DirLock probe;  // open for a moment, never locked
    const int err = probe.open(a.path);
    if (err == 0) {
      a.key = probe.key(a.dir.get());
      a.lockable = true;
      return a;
    }
    if (err == EACCES) return a;
    if (err != ENOENT && err != ENOTDIR) raise_os_error(err, a.dir.get());
    Ref parent = getattr(at.get(), "parent");
    if (eq(parent.get(), at.get())) return a;
    at = std::move(parent);
  }
}

// One folder whose lock a fetch takes before installing; entries of `paths`
// guarded by the same folder share it.
struct TargetDir {
  DirLock lock;
  Anchor anchor;                 // as the first of its entries found it
  size_t last = 0;               // the last entry of `paths` it guards
  std::optional<PyError> error;  // an ordinary error of taking its lock, raised at its first entry
};

// One entry of `paths`.
struct TargetEntry {
  Ref base;                      // the entry as a path, the home directory expanded
  int dir = -1;                  // its TargetDir, or -1 when it is installed into without a lock
  Anchor anchor;                 // the folder that guards it, as found when the locks were taken
  std::optional<PyError> error;  // an ordinary error of finding that folder
};

// A folder that a target's turn made (or found made after the locks were
// taken), with its lock.
struct HeldFolder {
  DirLock lock;
  FolderKey key;
};

// Everything a fetch does after the download, kept where the collector sees
// it while the fetch waits for a lock. An ordinary error met before the
// installation proper (listing `paths`, finding or locking a target's
// folder) is raised where the installation of that entry would have met it:
// after the validation, the name test and the entries before it, as if the
// entries were handled one after the other.
struct Installation {
  Ref globals, self, downloaded, mode, paths, name;
  bool zipped = false, overwrite = false;
  std::vector<TargetEntry> targets;
  std::optional<PyError> stop;     // an ordinary error listing the entry after the last of `targets`
  std::vector<TargetDir> dirs;     // in the order their locks are taken
  std::vector<HeldFolder> folders; // locked in the targets' turns, held to the end
  std::vector<std::string> made;   // the folders made for the targets, outermost first

  int traverse(visitproc visit, void* arg) const {
    for (const Ref* r : {&globals, &self, &downloaded, &mode, &paths, &name}) Py_VISIT(r->get());
    for (const TargetEntry& t : targets) {
      Py_VISIT(t.base.get());
      Py_VISIT(t.anchor.dir.get());
      if (t.error) Py_VISIT(t.error->exc());
    }
    for (const TargetDir& d : dirs) {
      Py_VISIT(d.anchor.dir.get());
      if (d.error) Py_VISIT(d.error->exc());
    }
    if (stop) Py_VISIT(stop->exc());
    return 0;
  }
  // The identities of the folders whose locks this fetch holds.
  std::vector<FolderKey> held() const {
    std::vector<FolderKey> keys;
    for (const TargetDir& d : dirs)
      if (d.lock.held()) keys.push_back(d.anchor.key);
    for (const HeldFolder& f : folders)
      if (f.lock.held()) keys.push_back(f.key);
    return keys;
  }
  bool holds(const FolderKey& key) const {
    std::vector<FolderKey> keys = held();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
  // An ordinary error of the entry `i`, raised in its turn: the entries
  // after it are never reached.
  void fail_entry(size_t i, const PyError& e) {
    targets[i].error.emplace(e);
    targets[i].dir = -1;
    targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(i) + 1, targets.end());
    stop.reset();
  }
};

// Every entry of `paths`, iterated once, as a path with the home directory
// expanded; an ordinary error ends the list there.
void list_targets(Installation& s) {
  try {
    Ref path_class = g(s.globals.get(), "Path");
    for (Ref entry : iterate(s.paths.get())) {
      Ref base = attr_call(call(path_class.get(), {entry}).get(), "expanduser");
      s.targets.push_back(TargetEntry{std::move(base), -1, Anchor{}, std::nullopt});
    }
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
    s.stop.emplace(e);
  }
}

// Finds the folder that guards every target, one TargetDir per folder,
// ordered by (device, inode). Nothing is opened but for a moment and nothing
// is made. An ordinary error ends the list at its entry, which raises it
// when its turn comes.
void find_dirs(Installation& s) {
  std::vector<TargetDir> dirs;
  for (size_t i = 0; i < s.targets.size(); ++i) {
    TargetEntry& t = s.targets[i];
    t.dir = -1;
    if (t.error) break;  // the last entry
    try {
      t.anchor = anchor_of(t.base.get());
    } catch (const PyError& e) {
      if (!e.matches(PyExc_Exception)) throw;
      s.fail_entry(i, e);
      break;
    }
    if (!t.anchor.lockable) continue;
    auto same = std::find_if(dirs.begin(), dirs.end(), [&](const TargetDir& d) { return d.anchor.key == t.anchor.key; });
    if (same != dirs.end()) {
      t.dir = static_cast<int>(same - dirs.begin());
      same->last = i;
      continue;
    }
    t.dir = static_cast<int>(dirs.size());
    dirs.push_back(TargetDir{DirLock(), t.anchor, i, std::nullopt});
  }
  std::vector<size_t> order(dirs.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return dirs[a].anchor.key < dirs[b].anchor.key; });
  std::vector<int> rank(dirs.size());
  s.dirs.clear();
  for (size_t k = 0; k < order.size(); ++k) {
    rank[order[k]] = static_cast<int>(k);
    s.dirs.push_back(std::move(dirs[order[k]]));
  }
  for (TargetEntry& t : s.targets)
    if (t.dir >= 0) t.dir = rank[t.dir];
}

// Whether, with every lock taken, each target is still guarded by the folder
// locked for it: the folder is still the one at its path, and nothing was
// made between it and the target directory while this fetch waited.
bool still_guarded(Installation& s) {
  for (size_t i = 0; i < s.targets.size(); ++i) {
    TargetEntry& t = s.targets[i];
    if (t.error) break;
    if (t.dir < 0 || !s.dirs[static_cast<size_t>(t.dir)].lock.held()) continue;
    try {
      if (!anchor_of(t.base.get()).same(t.anchor)) return false;
    } catch (const PyError& e) {
      if (!e.matches(PyExc_Exception)) throw;
      s.fail_entry(i, e);
      break;
    }
  }
  return true;
}

enum class Turn { Held, Busy, Replaced };

// One attempt at the lock of `d`, on a descriptor opened for it; with
// `block`, a taken lock is waited for in the lock call. A lock found taken
// closes the descriptor again (Busy), so that a fetch waiting for its turn
// keeps none. A folder that is no longer the one found at its path (or no
// longer there) starts the round again. An ordinary error is kept for the
// folder's first target, which then raises it; the folder counts as done.
Turn take_turn(TargetDir& d, bool block) {
  try {
    if (!d.lock.is_open()) {
      int err = d.lock.open(d.anchor.path);
      if (err == ENOENT || err == ENOTDIR || err == EACCES) return Turn::Replaced;
      if (err) raise_os_error(err, d.anchor.dir.get());
      if (d.lock.key(d.anchor.dir.get()) != d.anchor.key) {
        d.lock.release();
        return Turn::Replaced;
      }
    }
    if (!d.lock.try_lock(d.anchor.dir.get())) {
      if (!block) {
        d.lock.release();
        return Turn::Busy;
      }
      d.lock.wait(d.anchor.dir.get());
    }
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
    d.lock.release();
    d.error.emplace(e);
  }
  return Turn::Held;
}

// In a target's turn, before its existence test: the lock of its target
// directory `dir` (a path) when one stands there that this fetch does not
// hold (one made after the locks were taken, by an earlier target's copy or
// by someone else), taken when it is free and kept to the end. It is never
// waited for: a wait here, holding other locks, could be a wait in a ring.
// One that another installer holds meanwhile is installed into without it,
// as one that cannot be locked is.
void hold_target_dir(Installation& s, PyObject* dir) {
  Ref text = fspath(dir);
  DirLock lock;
  if (lock.open(fs_encode(text.get())) != 0) return;  // missing (made in the turn) or not to be read
  try {
    FolderKey key = lock.key(text.get());
    if (s.holds(key)) return;
    s.folders.reserve(s.folders.size() + 1);
    if (!lock.try_lock(text.get()) || !lock.held()) return;
    s.folders.push_back(HeldFolder{std::move(lock), key});
  } catch (const PyError& e) {  // no lock to be had: as one that cannot be locked
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// The lock of a folder just made at `path`, with its status in `st`: its
// descriptor, or -1 when it cannot be locked (the folder is made all the
// same). System calls only: runs with the interpreter lock released.
int lock_new_folder(const char* path, struct stat& st) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// `os.mkdir(path)` for a folder of a target's turn, the new folder locked
// before it appears at its path: made under a hidden name beside it, locked,
// and renamed to `path` unless something stands there by then. Its lock is
// kept to the fetch's end and its path recorded in `made` (see remove_made).
// A directory already there is accepted, as `Path.mkdir(exist_ok=True)`
// accepts it; a missing parent is handed back as its FileNotFoundError.
std::optional<PyError> make_dir_locked(Installation& s, PyObject* path) {
  Ref text = fspath(Ref::borrow(path));
  const std::string where = fs_encode(text.get());
  const size_t slash = where.find_last_of('/');
  const std::string beside = slash == std::string::npos ? std::string() : where.substr(0, slash + 1);
  s.made.reserve(s.made.size() + 1);  // nothing can fail between the rename and the record
  s.folders.reserve(s.folders.size() + 1);
  for (int attempt = 0;; ++attempt) {
    const std::string hidden = beside + unique_leaf("dir");
    int err = 0, fd = -1;
    bool placed = false, hidden_taken = false;
    struct stat st {};
    Py_BEGIN_ALLOW_THREADS
    if (::mkdir(hidden.c_str(), 0777) != 0) {
      err = errno;
      hidden_taken = err == EEXIST;
    } else {
      fd = lock_new_folder(hidden.c_str(), st);
      if (::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, where.c_str(), RENAME_NOREPLACE) == 0) {
        placed = true;
      } else {
        err = errno;
        ::rmdir(hidden.c_str());
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (err == EINVAL || err == ENOSYS) {
          // A file system without a rename that keeps what stands there: the
          // folder is made in place and locked right after, when it is free.
          err = 0;
          if (::mkdir(where.c_str(), 0777) != 0) {
            err = errno;
          } else {
            placed = true;
            fd = lock_new_folder(where.c_str(), st);
          }
        }
      }
    }
    Py_END_ALLOW_THREADS
    if (placed) {
      s.made.push_back(where);
      if (fd >= 0) {
        DirLock lock;
        lock.adopt_held(fd);
        s.folders.push_back(HeldFolder{std::move(lock), FolderKey{st.st_dev, st.st_ino}});
      }
      return std::nullopt;
    }
    if (hidden_taken && attempt < 100) continue;
    if (err == EINTR) {
      check_signals();
      continue;
    }
    try {
      raise_os_error(err, text.get());
    } catch (const PyError& e) {
      if (e.matches(PyExc_FileNotFoundError)) return e;
      if (!e.matches(PyExc_FileExistsError) || !truthy(attr_call(path, "is_dir").get())) throw;
      return std::nullopt;
    }
  }
}

// `dir.mkdir(parents=True, exist_ok=True)`, as a loop, every folder it makes
// made by make_dir_locked.
void make_dirs(Installation& s, PyObject* dir) {
  if (truthy(attr_call(dir, "is_dir").get())) return;
  std::vector<Ref> missing;  // from `dir` upwards
  Ref at = Ref::borrow(dir);
  while (std::optional<PyError> no_parent = make_dir_locked(s, at.get())) {
    Ref parent = getattr(at.get(), "parent");
    if (eq(parent.get(), at.get())) throw *no_parent;
    missing.push_back(std::move(at));
    at = std::move(parent);
  }
  for (; !missing.empty(); missing.pop_back())
    if (std::optional<PyError> gone = make_dir_locked(s, missing.back().get())) throw *gone;
}

// The folders made for the targets, removed again when the fetch fails:
// innermost first, each only while it is empty and no other installer holds
// its lock (one that holds it may be about to install into it). System
// calls only, with the interpreter lock released; their failures leave the
// folder as it is.
void remove_made(const Installation& s) {
  const std::vector<FolderKey> held = s.held();
  Py_BEGIN_ALLOW_THREADS
  for (auto path = s.made.rbegin(); path != s.made.rend(); ++path) {
    int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      if (std::find(held.begin(), held.end(), FolderKey{st.st_dev, st.st_ino}) != held.end()) {
        ::rmdir(path->c_str());
      } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::rmdir(path->c_str());
        ::flock(fd, LOCK_UN);
      }
    }
    if (fd >= 0) ::close(fd);
  }
  Py_END_ALLOW_THREADS
}

// ------------------------------------------------------------------ installing
struct Install {
  PyObject* globals;
  PyObject* self;
  PyObject* downloaded;
  Ref name;  // the checked install name, or empty
  bool zipped;
  bool overwrite;
};

// The entry `i` of `paths`; appends the installed path to `installed`
// unless the target is skipped. Whatever stands at the target path, a link
// included (dangling or not), counts as existing. The lock of the folder
// that guards the target directory is held from before the existence test
// until the target's clean-up is done, and given up after the last target it
// guards; the skip's warning comes after that. The target directory and its
// missing ancestors are made here, in the target's own turn, after its
// existence test, as the earlier targets left things.
void install_target(const Install& in, Installation& s, size_t i, PyObject* installed) {
  const TargetEntry& t = s.targets[i];
  TargetDir* dir = t.dir >= 0 ? &s.dirs[static_cast<size_t>(t.dir)] : nullptr;
  Ref path_class = g(in.globals, "Path");
  Ref leaf = in.name ? in.name : folder_name(in.globals, in.downloaded);
  if (in.zipped) leaf = concat(leaf.get(), ".zip");
  Ref target = truediv(t.base.get(), leaf.get());

  // An operating-system error of creating the target directory, taking its
  // lock or installing is the installation's failure.
  auto installing = [&](auto&& body) {
    try {
      body();
    } catch (const PyError& e) {
      if (!e.matches(PyExc_OSError)) throw;
      Ref before = str("Failed to install skill to ");
      raise_from(g(in.globals, "SkillInstallationException").get(), fstring({before.get(), target.get()}), e);
    }
  };
  Ref parent = getattr(target.get(), "parent");
  auto make_parent = [&] { make_dirs(s, parent.get()); };
  auto done = [&] {
    if (dir && dir->last == i) dir->lock.release();
  };

  installing([&] {
    if (t.error) throw *t.error;
    if (dir && dir->error) throw *dir->error;
  });

  hold_target_dir(s, parent.get());
  if (truthy(path_call("lexists", {target}).get()) && !in.overwrite) {
    done();
    Ref warning = module_attr("logging", "warning");
    Ref before = str("Target path already exists: "), after = str(", skipping installation...");
    call(warning.get(), {fstring({before.get(), target.get(), after.get()})});
    return;
  }

  Ref path = fspath(target);
  Journal journal;
  std::optional<PyError> late;  // an interrupt that came once the target was installed
  try {
    installing([&] {
      make_parent();
      journal.open_anchor(parent.get());
      const std::string name = fs_encode(leaf.get());
      if (in.zipped) {
        late = install_archive(journal, in.self, in.downloaded, path_class.get(), path.get(), name);
      } else {
        install_copy(journal, in.downloaded, path.get(), name, in.overwrite);
      }
    });
  } catch (const PyError& e) {
    Handling h(e);
    journal.undo(e);
    throw;
  }
  {
    std::optional<Handling> handling;
    if (late) handling.emplace(*late);
    journal.finish();
  }
  done();
  append(installed, target);
  if (late) throw *late;
}

// Validation, the name, every target, with every lock held.
Ref install_all(Installation& s) {
  Ref validate = getattr(s.self.get(), "validate_skill");
  call(validate.get(), {s.downloaded}, {{"checking", s.mode}});
  Install in{s.globals.get(), s.self.get(), s.downloaded.get(),
             s.name.is_none() ? Ref() : check_install_name(s.globals.get(), s.name.get()), s.zipped, s.overwrite};
  Ref installed = list();
  for (size_t i = 0; i < s.targets.size(); ++i) install_target(in, s, i, installed.get());
  if (s.stop) throw *s.stop;
  return installed;
}

// Everything after the download. First the lock of the folder that guards
// every target directory (the directory, or its nearest existing ancestor),
// one folder at a time in the order of their (device, inode), so that
// installers whose lists overlap never wait for each other in a ring. A
// free lock is taken at once, without suspending; one that another
// installer holds is tried again after a pause awaited on the event loop
// (1 ms, doubling up to 50 ms), its descriptor closed meanwhile, so the
// loop's other tasks, its time-outs, its signal handlers and the fetch's
// cancellation all go on, and a fetch that ends there leaves every target
// as it was: it has made nothing yet. With no event loop running, the wait
// blocks in the lock call instead. A folder that is no longer the one at its
// path, or no longer the one that guards its target (one was made between
// them meanwhile), starts the round again. Then the
// validation and the installation, which never suspend, so the file work of
// installations that run at once on one loop never interleaves.
Task take_locks_and_install(Installation installation) {
  Installation& s = installation;
  std::optional<PyError> failure;
  Ref installed;
  try {
    list_targets(s);
    bool block = false;
    Ref sleep;  // asyncio.sleep, once a lock was found taken with a loop running
    for (;;) {
      find_dirs(s);
      const pid_t process = ::getpid();
      bool replaced = false;
      for (TargetDir& d : s.dirs) {
        double pause = 0.001;
        Turn turn;
        while ((turn = take_turn(d, block)) == Turn::Busy) {
          if (!sleep) {
            Ref loop = call(module_attr("asyncio", "_get_running_loop").get());
            if (loop.is_none()) {
              block = true;
              continue;
            }
            sleep = module_attr("asyncio", "sleep");
          }
          Ref paused = call(sleep.get(), {pause});
          co_await std::move(paused);
          // A process forked meanwhile (by a task of this loop) goes on with
          // a copy of this fetch: the locks it holds are the parent's, and
          // its round starts again with descriptors of its own.
          if (::getpid() != process) {
            turn = Turn::Replaced;
            break;
          }
          pause = std::min(pause * 2, 0.05);
        }
        if (turn == Turn::Replaced) {
          replaced = true;
          break;
        }
      }
      if (!replaced && still_guarded(s)) break;
      for (TargetDir& d : s.dirs) d.lock.release();
      check_signals();
    }
    installed = install_all(s);
  } catch (const PyError& e) {
    failure.emplace(e);
  }
  if (failure) remove_made(s);
  for (TargetDir& d : s.dirs) d.lock.release();
  for (HeldFolder& f : s.folders) f.lock.release();
  if (failure) throw *failure;
  co_return installed;
}

// The validation and installation read the skill directory that
// `_internal_fetch` gives as a pathlib.Path: anything else is refused with
// what the source returned.
void check_downloaded(PyObject* self, PyObject* downloaded) {
  if (isinstance(downloaded, import_attr("pathlib", "Path"))) return;
  Ref qualname = getattr(type_of(self), "__qualname__");
  raise_format(PyExc_TypeError,
               "%S._internal_fetch must return the downloaded skill directory as a pathlib.Path, "
               "not %.200s: %.200R",
               qualname.get(), type_name(downloaded), downloaded);
}

Task fetch(Args a) {
  PyObject* self = a[0];
  PyObject* globals = function_globals(a.fn);
  PyObject* kwargs = a[7];
  Ref coerce = g(globals, "coerce_validation_mode");
  Ref mode = call(coerce.get(), {a[6]});
  tct::skills::refuse_single_path(a[2], "'paths'");
  // The bound methods hold `self`, which the collector sees only through the
  // parameters: they are gone before the frame suspends.
  Ref preflight = call(getattr(self, "preflight_validate").get(), {a[1]}, kwargs);
  co_await std::move(preflight);

  TempDir temp;
  std::optional<PyError> failure;
  Ref installed;
  try {
    Ref download = temp.guarded(call(getattr(self, "_internal_fetch").get(), {a[1], temp.path()}, kwargs));
    Ref downloaded = co_await std::move(download);
    check_downloaded(self, downloaded.get());
    Installation after{Ref::borrow(globals), Ref::borrow(self), std::move(downloaded), std::move(mode),
                       Ref::borrow(a[2]), Ref::borrow(a[4]), truthy(a[3]), truthy(a[5])};
    Task rest = take_locks_and_install(std::move(after));
    installed = co_await std::move(rest);
  } catch (const PyError& e) {
    failure.emplace(e);
  }
  {
    std::optional<Handling> handling;  // an interrupt of the removal gets the failure as its context
    if (failure) handling.emplace(*failure);
    temp.remove();
  }
  if (failure) throw *failure;
  co_return installed;
}

Task nothing(Args) { co_return Ref::none(); }

// ------------------------------------------------------------------ helpers of the sources
Ref extract_http_error_message(PyObject* exc) {
  Ref body;
  try {
    body = attr_call(exc, "read");
  } catch (const PyError& e) {
    // A body that cannot be read gives no message; running out of memory is
    // no property of the body and passes.
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
    return Ref::none();
  }
  if (!truthy(body.get())) return Ref::none();
  Ref parsed;
  try {
    Ref text = attr_call(body.get(), "decode", {"utf-8"});
    Ref loads = module_attr("json", "loads");
    parsed = call(loads.get(), {text});
  } catch (const PyError& e) {
    Ref json_error = module_attr("json", "JSONDecodeError");
    if (e.matches(PyExc_UnicodeDecodeError) || e.matches(json_error.get()) || e.matches(PyExc_TypeError))
      return Ref::none();
    throw;
  }
  if (!is_dict(parsed.get())) return Ref::none();
  Ref message = lookup(parsed.get(), "message");
  if (!message || !is_str(message.get())) return Ref::none();
  Ref stripped = attr_call(message.get(), "strip");
  return truthy(stripped.get()) ? stripped : Ref::none();
}

// The status of `path` (links followed when `follow`), or an empty Ref when
// the error says there is no such entry, as a path's file test reads it
// (missing, a dangling or looping link, a component that is no directory).
Ref status_opt(PyObject* path, bool follow) {
  try {
    return os_call(follow ? "stat" : "lstat", {path});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_OSError)) throw;
    Ref code = getattr(e.exc(), "errno");
    if (!is_int(code.get())) throw;
    long long err = as_integer(code.get());
    if (err != ENOENT && err != ENOTDIR && err != EBADF && err != ELOOP) throw;
    return Ref();
  }
}

// Adds every regular file below `dir` (links followed) to the archive under
// `prefix` + its name, and descends into every directory that is no link.
// An error listing a directory, or any error of a status but "no such
// entry", propagates: an archive never leaves out what it could not read.
void zip_tree(PyObject* zf, PyObject* dir, PyObject* prefix) {
  RecursionGuard guard(" while archiving a skill");
  for (Ref entry : iterate(os_call("listdir", {dir}).get())) {
    Ref path = path_call("join", {dir, entry});
    Ref arcname = concat(prefix, entry.get());
    Ref st = status_opt(path.get(), false);
    if (!st) continue;
    long long mode = as_integer(getattr(st.get(), "st_mode"));
    if (S_ISDIR(mode)) {
      zip_tree(zf, path.get(), concat(arcname.get(), "/").get());
      continue;
    }
    if (S_ISLNK(mode)) {
      st = status_opt(path.get(), true);
      if (!st) continue;
      mode = as_integer(getattr(st.get(), "st_mode"));
    }
    if (S_ISREG(mode)) attr_call(zf, "write", {path, arcname});
  }
}

// The archive is written through a file this function opens, so that it can
// be closed on every way out: when the writing fails, the archive is still
// completed where it can be, and an interrupt comes out as itself, never as
// the ZIP writer's complaint about the entry it was writing.
Ref zip_skill(PyObject* source_path, PyObject* destination_path) {
  Ref zip_file = module_attr("zipfile", "ZipFile");
  Ref deflated = module_attr("zipfile", "ZIP_DEFLATED");
  Ref file = call(module_attr("io", "open").get(), {destination_path, "w+b"});
  std::optional<PyError> failure;
  try {
    Ref archive = call(zip_file.get(), {file, "w", deflated});
    try {
      Ref top = fspath(source_path);
      zip_tree(archive.get(), top.get(), str("").get());
    } catch (const PyError& e) {
      Handling h(e);
      try {
        attr_call(archive.get(), "close");
      } catch (const PyError& close_error) {  // Python's `with` would raise this one...
        if (e.matches(PyExc_Exception) || !close_error.matches(PyExc_Exception)) throw;
        // ...but an interrupt is never replaced by an ordinary error. A writer
        // stuck on the entry it was writing when the interrupt came refuses
        // to close; the file is closed below, and the writer is told so,
        // lest it try again when it is collected.
        ignoring_errors([&] { setattr(archive.get(), name("fp"), Py_None); });
      }
      throw;
    }
    attr_call(archive.get(), "close");
  } catch (const PyError& e) {
    failure.emplace(e);
  }
  {
    std::optional<Handling> handling;
    if (failure) handling.emplace(*failure);
    Cleanup cleanup;
    // A file object's close closes its descriptor whatever its flush does,
    // and does nothing once closed: may be run again.
    std::optional<PyError> close_error = cleanup.step([&] { attr_call(file.get(), "close"); });
    cleanup.finish();
    if (close_error && !failure) throw *close_error;
  }
  if (failure) throw *failure;
  return Ref::none();
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.skills.sources.skill_source") {
  module.set("__doc__", str("Abstract base class for skill sources."));
  module.from_import("abc", {"ABC", "abstractmethod"});
  module.from_import("pathlib", {"Path"});
  module.from_import("typing", {"Any"});
  module.from_import("tarvo_connectors_tools.skills.exceptions.exception",
                     {"InvalidSkillException", "SkillInstallationException"});
  module.from_import("tarvo_connectors_tools.skills.validation",
                     {"ValidationMode", "coerce_validation_mode", "validate_skill_frontmatter"});

  PyObject* str_t = types::str;
  PyObject* bool_t = types::bool_;
  Ref Any = module.attr("Any"), Path = module.attr("Path"), ValidationMode = module.attr("ValidationMode");
  Ref lax = getattr(ValidationMode.get(), "LAX");
  Ref mode_or_text = or_(ValidationMode.get(), str_t);
  Ref path_or_text = or_(str_t, Path.get());
  Ref paths_t = subscript(types::list, path_or_text.get());
  Ref installed_t = subscript(types::list, Path.get());
  Ref optional_str = optional_of(str_t);

  ClassBuilder b(module, "SkillSource");
  b.bases({module.attr("ABC")});
  b.doc(
      "This class serves as the base class for all skill sources.\n\n"
      "It provides a common interface for fetching skills from different sources: a\n"
      "source downloads a skill into a temporary directory (`_internal_fetch`) and may\n"
      "refuse a reference before that (`preflight_validate`); `fetch` validates the\n"
      "download and installs it into every target directory, as a copy or a ZIP archive.");

  b.async_method("fetch",
                 Signature{{arg("self"), arg("source", str_t), arg("paths", paths_t.get()),
                            arg_default("zipped", Ref::boolean(false), bool_t),
                            arg_default("name", Ref::none(), optional_str.get()),
                            arg_default("overwrite", Ref::boolean(false), bool_t),
                            arg_default("checking", lax, mode_or_text.get()), var_kwargs("kwargs", Any.get())},
                           installed_t},
                 fetch, "Fetch a skill from the source.");

  b.method("validate_skill",
           Signature{{arg("self"), arg("path", Path.get()), arg_default("checking", lax, mode_or_text.get())},
                     Ref::none()},
           [](Args& a) -> Ref {
             PyObject* globals = function_globals(a.fn);
             Ref skill_md = truediv(a[1], str("SKILL.md").get());
             Ref invalid = g(globals, "InvalidSkillException");
             if (!truthy(attr_call(skill_md.get(), "is_file").get())) raise(invalid.get(), "SKILL.md not found");
             Ref size = getattr(attr_call(skill_md.get(), "stat").get(), "st_size");
             Ref zero = integer(0);
             if (eq(size.get(), zero.get())) raise(invalid.get(), "SKILL.md is empty");
             Ref mode = call(g(globals, "coerce_validation_mode").get(), {a[2]});
             Ref strict = getattr(g(globals, "ValidationMode").get(), "STRICT");
             if (mode.is(strict.get())) call(g(globals, "validate_skill_frontmatter").get(), {skill_md});
             return Ref::none();
           },
           "Validate the downloaded skill directory before installation.");

  b.async_method("preflight_validate", Signature{{arg("self"), arg("source", str_t), var_kwargs("kwargs", Any.get())},
                                                 Ref::none()},
                 nothing, "Optionally validate a source before downloading.");

  b.async_method("_internal_fetch",
                 Signature{{arg("self"), arg("source", str_t), arg("temp_dir_path", str_t),
                            var_kwargs("kwargs", Any.get())},
                           Path},
                 nothing, "Fetch a skill from the source.");
  b.decorate("_internal_fetch", module.attr("abstractmethod").get());

  b.staticmethod("_extract_http_error_message",
                 Signature{{arg("exc", str("HTTPError").get())}, optional_str}, [](Args& a) {
                   return extract_http_error_message(a[0]);
                 },
                 "Extract a human-readable error message from an HTTP error response.");

  b.staticmethod("_zip_skill", Signature{{arg("source_path", Path.get()), arg("destination_path", Path.get())},
                                         Ref::none()},
                 [](Args& a) { return zip_skill(a[0], a[1]); }, "Zip a skill directory into a single archive.");

  module.set("SkillSource", b.build());
}
