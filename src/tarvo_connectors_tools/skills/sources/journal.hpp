// The journal of one target's installation: what it changed (entries kept
// aside, entries and folders made, folders reused), so that a failed
// installation is undone exactly and a finished one drops what it kept.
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
//
// Each step of the undo and the end goes through the os module, and has its
// twin made by system calls alone (`natively`), which completes it when
// interrupts keep stopping its attempts (see Cleanup): however many come,
// every kept entry is removed or put back, every new entry removed.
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
  //
  // Removing them changes the times of their folders, which the copy gave
  // their sources' status before: that status is read first and set again
  // once the folder's kept entries are gone, the last change made in it. A
  // folder whose source bits deny its owner writing or searching it is made
  // writable meanwhile (the copy gave it those bits; without them nobody
  // but the superuser could remove an entry from it).
  void finish() {
    make_room();
    Cleanup cleanup;
    std::vector<std::string> holding;  // the folders (below the anchor) of the kept entries
    for (const Step& s : steps_)
      if (s.kind == Kind::Kept) holding.push_back(folder_of(s.extra_rel));
    std::sort(holding.begin(), holding.end());
    struct Status {
      const Step* dir;
      int mode;
      struct timespec atime, mtime;
      bool opened() const { return (mode & 0300) == 0300; }
    };
    std::vector<Status> status;
    for (const Step& s : steps_) {
      if ((s.kind != Kind::MadeDir && s.kind != Kind::ReusedDir) ||
          !std::binary_search(holding.begin(), holding.end(), s.rel))
        continue;
      struct stat st;
      Fd owned;
      const std::string leaf = leaf_of(s.rel);
      const long at = folder_natively(s.rel, owned);
      if (at >= 0 && uninterrupted([&] { return ::fstatat(static_cast<int>(at), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) == 0 &&
          S_ISDIR(st.st_mode))
        status.push_back({&s, static_cast<int>(st.st_mode & 07777), st.st_atim, st.st_mtim});
    }
    for (const Status& f : status)
      if (!f.opened()) {
        chmod_step(cleanup, *f.dir, f.mode | 0300);
      }
    for (const Step& s : steps_) {
      if (s.kind != Kind::Kept) continue;
      // Looks again at what stands there, makes its directories writable
      // and removes what is left: may be run again from any point; no lock.
      // Progress: entries removed.
      const std::string kept = measured_path(s.extra.get());
      std::optional<PyError> failed =
          cleanup.step([&] { remove_entry(spot(s.extra_rel, s.extra.get())); }, [&] { return entries_left(kept); },
                       [&] { remove_natively(s); });
      if (failed) {
        cleanup.once([&] {  // the logging module's locks: never run again
          Ref before = str("Failed to remove the previous entry kept at "), between = str(": ");
          call(module_attr("logging", "warning").get(), {fstring({before, s.extra, between, to_str(failed->exc())})});
        });
      }
    }
    for (const Status& f : status)  // (the ints made in the step: an interrupt there is met as in any attempt)
      set_status(cleanup, *f.dir, f.opened() ? std::nullopt : std::optional<int>(f.mode),
                 [&] { return std::pair{ns_of(f.atime), ns_of(f.mtime)}; });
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
    // (put_back) looks again at what stands where before each change; each
    // has its twin by system calls alone.
    for (const Step& s : steps_) {  // every directory writable before its entries go
      if (s.kind == Kind::MadeDir) chmod_step(cleanup, s, 0700);
      if (s.kind == Kind::ReusedDir) chmod_step(cleanup, s, mode_of(s) | 0700);
    }
    for (auto s = steps_.rbegin(); s != steps_.rend(); ++s) {
      switch (s->kind) {
        case Kind::Made:
          cleanup.step([&] { os_at("unlink", spot(s->rel, s->path.get())); }, [&] {
            natively(s->rel, s->path.get(), [](int at, const char* leaf) { return ::unlinkat(at, leaf, 0); });
          });
          break;
        case Kind::MadeDir:  // left when entries it did not make are in it
          cleanup.step([&] { os_at("rmdir", spot(s->rel, s->path.get())); }, [&] {
            natively(s->rel, s->path.get(), [](int at, const char* leaf) { return ::unlinkat(at, leaf, AT_REMOVEDIR); });
          });
          break;
        case Kind::Kept:
          if (std::optional<PyError> failed = cleanup.step([&] { put_back(*s); }, [&] { put_back_natively(*s); })) {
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
        set_status(cleanup, s, mode_of(s), [&] {
          return std::pair{getattr(s.extra.get(), "st_atime_ns"), getattr(s.extra.get(), "st_mtime_ns")};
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
    long r = sys_call([&] { return chmod_at(at.at, at.leaf.c_str(), mode); });
    if (r < 0) raise_os_error(static_cast<int>(-r), at.path);
  }
  static int chmod_at(int at, const char* leaf, int mode) {
    return ::fchmodat(at, leaf, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW);
  }
  // The folder of `s` given the permission bits `mode`, as a step of
  // `cleanup`: one system call, with its twin.
  void chmod_step(Cleanup& cleanup, const Step& s, int mode) const {
    cleanup.step([&] { chmod_entry(spot(s.rel, s.path.get()), mode); }, [&] {
      natively(s.rel, s.path.get(), [&](int at, const char* leaf) { return chmod_at(at, leaf, mode); });
    });
  }
  // The folder of `s` given the permission bits `mode` (when set) and the
  // times `times()` gives (a pair of ints, nanoseconds), as a step of
  // `cleanup`: one system call each, with their twin.
  template <class Times>
  void set_status(Cleanup& cleanup, const Step& s, std::optional<int> mode, Times&& times_ns) const {
    cleanup.step(
        [&] {
          Spot at = spot(s.rel, s.path.get());
          if (mode) chmod_entry(at, *mode);
          auto [atime, mtime] = times_ns();
          os_at("utime", at, {{"ns", tuple({atime, mtime})}, {"follow_symlinks", false}});
        },
        [&] {
          auto [atime, mtime] = times_ns();
          const struct timespec times[2] = {timespec_of(as_integer(atime)), timespec_of(as_integer(mtime))};
          natively(s.rel, s.path.get(), [&](int at, const char* leaf) {
            return !mode || chmod_at(at, leaf, *mode) == 0 ? ::utimensat(at, leaf, times, AT_SYMLINK_NOFOLLOW) : -1;
          });
        });
  }
  // A time as `os.stat` gives it in nanoseconds (an int of any size).
  static Ref ns_of(const struct timespec& t) {
    Ref seconds = integer(static_cast<long long>(t.tv_sec)), billion = integer(1000000000LL);
    Ref whole = check(PyNumber_Multiply(seconds.get(), billion.get()));
    Ref fraction = integer(static_cast<long long>(t.tv_nsec));
    return check(PyNumber_Add(whole.get(), fraction.get()));
  }
  static struct timespec timespec_of(long long ns) {
    struct timespec t {};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    if (t.tv_nsec < 0) {  // before 1970: the nanoseconds count up from the second below
      t.tv_nsec += 1000000000;
      --t.tv_sec;
    }
    return t;
  }

  // ---- the steps by system calls alone (see Cleanup): no Python code runs,
  // so no interrupt stops them; EINTR is met by trying again.

  // The folder of the entry `rel`, opened from the anchor with no link
  // followed: its descriptor (the anchor, or one `owned` now holds), or
  // -errno.
  long folder_natively(const std::string& rel, Fd& owned) const {
    const std::string folder = folder_of(rel);
    if (folder.empty()) return anchor();
    std::string walk = folder;
    long r = uninterrupted([&] {
      std::copy(folder.begin(), folder.end(), walk.begin());  // an attempt cuts it into names
      return open_beneath(anchor(), folder, walk);
    });
    if (r >= 0) owned.take(static_cast<int>(r));
    return r;
  }
  // `f(at, leaf)` (system calls alone: 0, or -1 with errno) on the entry
  // `rel`, `at` the descriptor of its folder; an error raised as an OSError
  // naming `path` (and `path2`).
  template <class F>
  void natively(const std::string& rel, PyObject* path, F&& f, PyObject* path2 = nullptr) const {
    Fd owned;
    const std::string leaf = leaf_of(rel);
    const long at = folder_natively(rel, owned);
    const long r = at < 0 ? at : uninterrupted([&] { return f(static_cast<int>(at), leaf.c_str()); });
    if (r < 0) raise_os_error(static_cast<int>(-r), path, path2);
  }
  // remove_entry: the kept entry and, for a folder, everything below it.
  void remove_natively(const Step& s) const {
    Fd owned;
    const std::string leaf = leaf_of(s.extra_rel);
    const long at = folder_natively(s.extra_rel, owned);
    if (at < 0) raise_os_error(static_cast<int>(-at), s.extra.get());
    const int err = remove_tree(leaf, static_cast<int>(at));
    struct stat st;
    if (uninterrupted([&] { return ::fstatat(static_cast<int>(at), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) == 0)
      raise_os_error(err ? err : ENOTEMPTY, s.extra.get());
  }
  // put_back: the kept entry back at its place, unless it stands there (a
  // hard link), and then gone.
  void put_back_natively(const Step& s) const {
    const std::string keep = leaf_of(s.extra_rel);
    auto back = [&](int at, const char* leaf) -> long {
      struct stat kept, standing;
      auto same = [&] { return kept.st_dev == standing.st_dev && kept.st_ino == standing.st_ino; };
      if (::fstatat(at, keep.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
      bool there = ::fstatat(at, leaf, &standing, AT_SYMLINK_NOFOLLOW) == 0;
      if (!there && errno != ENOENT) return -1;
      if (!there || !same()) {
        if (::renameat(at, keep.c_str(), at, leaf) != 0) return -1;
        there = ::fstatat(at, leaf, &standing, AT_SYMLINK_NOFOLLOW) == 0;
      }
      // A hard link renamed over the entry it links to leaves both names.
      if (there && same() && ::unlinkat(at, keep.c_str(), 0) != 0 && errno != ENOENT) return -1;
      return 0;
    };
    natively(s.rel, s.extra.get(), back, s.path.get());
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
inline bool keep_previous(Journal& journal, const Place& place, bool moved_aside) {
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
inline void make_dir(Journal& journal, const Place& place) {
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
inline bool prepare_directory(Journal& journal, const Place& place, bool overwrite, bool fresh) {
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

}  // namespace tct::skills::install
