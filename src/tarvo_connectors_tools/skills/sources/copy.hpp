// A skill's folder copied into a target as a tree copy does, each file
// written once through the descriptor that made it under a hidden name and
// renamed into place, every step recorded in the target's journal; and the
// archive placed the same way.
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
#include "tarvo_connectors_tools/skills/sources/journal.hpp"

namespace tct::skills::install {

using namespace tct::rt;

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
inline std::vector<Entry> list_folder(Folder& source) {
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
    check_signals();  // a folder of many entries: an interrupt is not held until its end
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    names.push_back({e->d_name, e->d_type == DT_DIR                               ? 'd'
                                : e->d_type == DT_LNK || e->d_type == DT_UNKNOWN ? '?'
                                                                                 : 'f'});
  }
}

// Whether the entry `name` of the source folder is a directory, as
// `os.path.isdir` answers (a link followed; an error is no directory).
inline bool source_is_dir(Folder& source, const std::string& name, char kind) {
  if (kind != '?') return kind == 'd';
  struct stat st;
  const int at = source.fd();
  return sys_call([&] { return ::fstatat(at, name.c_str(), &st, 0); }) == 0 && S_ISDIR(st.st_mode);
}

// The data of `in` written to `out`, as the tree copy writes it: sendfile,
// or where it cannot start (nothing written yet), a read/write loop through
// a buffer on the heap. Errors as the copy raises them: sendfile's name both
// files, those of the loop neither. The signal handlers run after every call
// that moved data (a signal cuts such a call short rather than failing it
// with EINTR), and each call moves one block at most, so that an interrupt
// stops a large file within a block.
inline void copy_data(int in, int out, PyObject* from, PyObject* to) {
  constexpr size_t block = size_t{1} << 23;
  off_t offset = 0;
  for (;;) {
    long sent = sys_call([&] { return ::sendfile(out, in, &offset, block); });
    if (sent == 0) return;
    if (sent > 0) {
      check_signals();
      continue;
    }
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
      check_signals();
    }
  }
}

// The extended attributes of `in` set on `out`, as the tree copy sets them:
// a file system without them, or an attribute that cannot be read or set
// (permission, support), is passed over.
inline void copy_xattrs(int in, int out, PyObject* from, PyObject* to) {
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
inline void install_file(Journal& journal, Folder& source, Folder& dir, const std::string& name, PyObject* from,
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
  copy_data(in.get(), out.get(), from, temp.get());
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
inline void copy_folder_status(PyObject* source, Folder& dir) {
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
inline void copy_into(Journal& journal, Folder& source, Folder& dir, bool overwrite, bool fresh, PyObject* errors) {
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
inline void install_copy(Journal& journal, PyObject* downloaded, PyObject* path, const std::string& leaf, bool overwrite) {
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
inline std::optional<PyError> install_archive(Journal& journal, PyObject* self, PyObject* downloaded, PyObject* path_class,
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

}  // namespace tct::skills::install
