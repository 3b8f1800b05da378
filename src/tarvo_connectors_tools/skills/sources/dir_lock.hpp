// The lock of a target directory (DirLock): an advisory flock on a
// descriptor of the directory itself, taken in turns across threads and
// processes, its descriptor open only while the lock is held or tried.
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
#include "tarvo_connectors_tools/skills/sources/file_steps.hpp"

namespace tct::skills::install {

using namespace tct::rt;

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
inline int open_folder(const std::string& path, int& err) {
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

}  // namespace tct::skills::install
