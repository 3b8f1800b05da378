// The fetch's temporary directory (TempDir) and the native walk that removes
// a tree: descriptors relative to their parents, no link followed, nothing an
// interrupt can stop, each folder made accessible before it is entered.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/cleanup.hpp"
#include "tarvo_connectors_tools/skills/sources/download_guard.hpp"

namespace tct::skills::install {

using namespace tct::rt;

// Walks the tree at `top` (a path's bytes, relative to the folder `at`) as a
// safe tree removal does:
// each folder opened relative to its parent's descriptor without following
// a link (a folder replaced by a link meanwhile is not entered), its names
// read before any is visited. No Python code runs, so no interrupt stops
// it, and the interpreter lock is released. Each entry comes as its
// parent's descriptor and its name (`top` as `at` and `top`):
// `folder(at, name, mode)` before a folder is opened, `other(at,
// name)` for any other entry, `done(at, name)` once a folder's entries were
// visited (or it could not be opened). A loop over a list of open folders,
// one per level, not a recursion.
template <class Folder, class Other, class Done>
inline void walk_tree(int at, const std::string& top, Folder&& folder, Other&& other, Done&& done) {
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
    enter(at, top);
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next < level.names.size()) {
        enter(level.fd, level.names[level.next++]);
        continue;
      }
      std::string name = std::move(level.name);
      close(level.fd);
      levels.pop_back();
      done(levels.empty() ? at : levels.back().fd, name.c_str());
    }
  } catch (const std::bad_alloc&) {  // what was walked stands; the rest is left
    for (Level& level : levels) close(level.fd);
  }
  Py_END_ALLOW_THREADS
}

// What a removal of `path` still has to remove: the number of entries there
// (the entry itself and, for a folder, everything below it).
inline size_t entries_left(const std::string& path) {
  size_t count = 0;
  walk_tree(AT_FDCWD, path, [&](int, const char*, mode_t) { ++count; }, [&](int, const char*) { ++count; },
            [](int, const char*) {});
  return count;
}

// Removes the tree at `path` (relative to the folder `dir_fd`) as far as it can,
// each folder made accessible to its owner first (as TemporaryDirectory's
// clean-up does when it meets a permission error); errors are passed over:
// the first removal's error is handed back (0: none). Nothing in it can be
// stopped by an interrupt.
inline int remove_tree(const std::string& path, int dir_fd = AT_FDCWD) {
  int first = 0;
  auto removed = [&](int r) {
    if (r != 0 && !first && errno != ENOENT) first = errno;
  };
  walk_tree(
      dir_fd, path,
      [](int at, const char* name, mode_t mode) {
        if ((mode & 0700) != 0700) fchmodat(at, name, (mode & 07777) | 0700, 0);
      },
      [&](int at, const char* name) { removed(unlinkat(at, name, 0)); },
      [&](int at, const char* name) { removed(unlinkat(at, name, AT_REMOVEDIR)); });
  return first;
}

// The bytes of a path for the native steps of a clean-up (its measure with
// entries_left, its completion by system calls), encoded before the
// clean-up starts; empty (no progress seen, nothing found) when the path has
// none.
inline std::string measured_path(PyObject* path) {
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
    // point; it takes no lock. Progress: entries removed. Natively: the tree
    // again (the finalizer, left attached, finds nothing when it runs).
    Cleanup cleanup;
    cleanup.step([&] { attr_call(dir.get(), "cleanup"); }, [&] { return entries_left(where_); },
                 [&] { remove_tree(where_); });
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

}  // namespace tct::skills::install
