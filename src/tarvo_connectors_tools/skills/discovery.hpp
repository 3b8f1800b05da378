// Skill directory discovery, shared by the catalogue and environment
// validation.
//
// A root that holds a regular file named exactly "SKILL.md" (a link to one
// counts) is the only skill. Otherwise the skills are the root's immediate
// subdirectories (links to directories count) whose names do not begin with
// "." and that hold such a file, sorted by name in code-point order. An entry
// that cannot be examined is simply not a skill; only a root that cannot be
// listed is an error.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace tct::skills {

using namespace tct::rt;

inline constexpr const char* kSkillMdFilename = "SKILL.md";

struct SkillDir {
  Ref name;          // the directory's name as listed (text); the root's last component for a single skill
  Ref path;          // the root text, then "/" and the name for a subdirectory
  std::string fs;    // the same path in the file-system encoding
};

namespace detail {

inline bool stat_is(int dirfd, const char* rel, mode_t kind) {
  struct stat st;
  return fstatat(dirfd, rel, &st, 0) == 0 && (st.st_mode & S_IFMT) == kind;
}

inline Ref text_of(const std::string& fs) {
  return check(PyUnicode_DecodeFSDefaultAndSize(fs.data(), (Py_ssize_t)fs.size()));
}

}  // namespace detail

// The skill directories under the resolved root `root_text` (its path in the
// file-system encoding is `root_fs`), in catalogue order. The file-system
// work runs with the GIL released.
inline std::vector<SkillDir> discover_skill_dirs(const std::string& root_fs, PyObject* root_text) {
  bool single = false;
  int err = 0;
  bool no_memory = false, interrupted = false;
  std::vector<std::string> names;
  Py_BEGIN_ALLOW_THREADS
  // Looking up the root's own SKILL.md needs only search permission on the
  // root, listing it (only when it is not a skill itself) only read permission.
  int dirfd = open(root_fs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0 && detail::stat_is(dirfd, kSkillMdFilename, S_IFREG)) single = true;
  if (dirfd < 0) {
    err = errno;
  } else if (!single) {
    int listfd = open(root_fs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listfd >= 0 ? fdopendir(listfd) : nullptr;
    if (!dir) {
      err = errno;
      if (listfd >= 0) close(listfd);
    } else {
      std::string rel;
      // Running out of memory leaves the block as an error, never as a
      // C++ exception: that would skip the taking back of the GIL.
      try {
        for (size_t seen = 1;; ++seen) {
          if (seen % 256 == 0) {  // a root of many entries: the signal handlers run now and then
            Py_BLOCK_THREADS
            interrupted = PyErr_CheckSignals() != 0;
            Py_UNBLOCK_THREADS
            if (interrupted) break;
          }
          errno = 0;
          struct dirent* e = readdir(dir);
          if (!e) {
            err = errno;
            break;
          }
          if (e->d_name[0] == '.') continue;  // hidden entries, "." and ".."
          bool is_dir = e->d_type == DT_DIR || ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) &&
                                                detail::stat_is(dirfd, e->d_name, S_IFDIR));
          if (!is_dir) continue;
          rel.assign(e->d_name).append("/").append(kSkillMdFilename);
          if (detail::stat_is(dirfd, rel.c_str(), S_IFREG)) names.emplace_back(e->d_name);
        }
      } catch (const std::exception&) {  // bad_alloc, or a length beyond what a string holds
        no_memory = true;
      }
      closedir(dir);
    }
  }
  if (dirfd >= 0) close(dirfd);
  Py_END_ALLOW_THREADS
  if (no_memory) {
    std::vector<std::string>().swap(names);
    PyErr_NoMemory();
    throw PyError();
  }
  if (interrupted) throw PyError();  // what a signal handler raised
  if (err) raise_os_error(err, root_text);

  std::vector<SkillDir> dirs;
  if (single) {
    Ref sep = str("/");
    Ref parts = check(PyUnicode_RPartition(root_text, sep.get()));
    dirs.push_back(SkillDir{Ref::borrow(PyTuple_GET_ITEM(parts.get(), 2)), Ref::borrow(root_text), root_fs});
    return dirs;
  }
  const bool slash_ended = !root_fs.empty() && root_fs.back() == '/';
  Ref prefix = slash_ended ? Ref::borrow(root_text) : check(PyUnicode_FromFormat("%U/", root_text));
  const std::string fs_prefix = slash_ended ? root_fs : root_fs + "/";
  dirs.reserve(names.size());
  for (const std::string& n : names) {
    Ref name = detail::text_of(n);
    Ref path = concat(prefix, name);
    dirs.push_back(SkillDir{std::move(name), std::move(path), fs_prefix + n});
  }
  std::sort(dirs.begin(), dirs.end(),
            [](const SkillDir& a, const SkillDir& b) { return PyUnicode_Compare(a.name.get(), b.name.get()) < 0; });
  return dirs;
}

}  // namespace tct::skills
