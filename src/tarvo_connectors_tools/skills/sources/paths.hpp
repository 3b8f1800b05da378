// Paths of the sources: the "/"-segments of source texts and URL paths,
// resolution (`os.path.realpath` for paths, partly native), containment, and
// the native folder creation of the archive extraction and the downloads.
#pragma once
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace tct::skills {

using namespace tct::rt;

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

}  // namespace tct::skills
