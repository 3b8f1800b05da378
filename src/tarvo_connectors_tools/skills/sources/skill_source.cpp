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
//
// This file holds the fetch's flow (the targets, their turns and locks
// taken in order, the installation of each); its parts live beside it:
//   cleanup.hpp      clean-ups that run to their end (Cleanup)
//   temp_dir.hpp     the temporary directory and the native walk removing a tree
//   file_steps.hpp   the file system steps, hidden names, system calls, places
//   journal.hpp      the journal of one target: its undo and its end
//   copy.hpp         the copy of a skill's folder, file by file, and the archive's placing
//   dir_lock.hpp     the lock of a target directory (DirLock)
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
#include "tarvo_connectors_tools/skills/sources/cleanup.hpp"
#include "tarvo_connectors_tools/skills/sources/copy.hpp"
#include "tarvo_connectors_tools/skills/sources/dir_lock.hpp"
#include "tarvo_connectors_tools/skills/sources/download_guard.hpp"
#include "tarvo_connectors_tools/skills/sources/file_steps.hpp"
#include "tarvo_connectors_tools/skills/sources/journal.hpp"
#include "tarvo_connectors_tools/skills/sources/temp_dir.hpp"
#include "tarvo_connectors_tools/skills/sources/targets.hpp"

using namespace tct::rt;

namespace {

using namespace tct::skills::install;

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
      // A writer stuck on the entry it was writing refuses to close: only an
      // exception that came from outside the writing (an interrupt, or what a
      // signal handler raised) leaves it so.
      const bool stuck = truthy(getattr(archive.get(), "_writing").get());
      try {
        attr_call(archive.get(), "close");
      } catch (const PyError& close_error) {  // Python's `with` would raise this one...
        if ((e.matches(PyExc_Exception) && !stuck) || !close_error.matches(PyExc_Exception)) throw;
        // ...but an interrupt is never replaced by an ordinary error, nor is
        // what stopped the writing by the writer's refusal. The file is
        // closed below, and the writer is told so, lest it try again when
        // it is collected.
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
    // and does nothing once closed: may be run again. Natively: nothing (the
    // object closes its descriptor when it goes; the file is no entry left).
    std::optional<PyError> close_error = cleanup.step([&] { attr_call(file.get(), "close"); }, [] {});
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
