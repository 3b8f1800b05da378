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
// existing directories are reused. What it replaces is kept under another
// unique name until the whole target is installed, then removed; when the
// installation fails, the kept entries are put back and the new ones removed,
// so the previous installation stands as it was. Everything else in the
// target keeps its inode, owner and links, and concurrent installations into
// one target never meet on a name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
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

// Runs a call whose errors are to be ignored (clean-up after the outcome is
// decided); interruptions still propagate.
template <class F>
void ignoring_errors(F&& f) {
  try {
    f();
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// ------------------------------------------------------------------ temporary directory
// Owns the fetch's TemporaryDirectory: removes it on every way out, the
// result, an error or the coroutine's abandonment alike, and never lets its
// removal replace the installation's outcome. A download step still running
// on a worker thread is told first (see download_guard.hpp).
class TempDir {
  Ref dir_;
  tct::skills::DownloadGuard guard_;

 public:
  TempDir() {
    Ref factory = module_attr("tempfile", "TemporaryDirectory");
    dir_ = call(factory.get(), {}, {{"ignore_cleanup_errors", true}});
    guard_.open(path().get());
  }
  Ref path() const { return getattr(dir_.get(), "name"); }
  void remove() noexcept {
    if (!dir_) return;
    Ref dir = std::move(dir_);
    PyObject* pending = PyErr_GetRaisedException();  // none is expected; kept intact if set
    guard_.close();
    try {
      attr_call(dir.get(), "cleanup");
    } catch (...) {
      PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
  }
  ~TempDir() { remove(); }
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
bool is_directory(const Ref& st) { return st && S_ISDIR(as_integer(getattr(st.get(), "st_mode"))); }

// A new hidden name in `dir`, unique for this process (its id, a counter) and
// against other processes (random bits), so that concurrent installers never
// pick the same one.
Ref unique_name(PyObject* dir, const char* kind) {
  static unsigned long long counter = 0;  // only read and written under the interpreter lock
  static std::mt19937_64 random_bits{std::random_device{}()};
  char leaf[96];
  std::snprintf(leaf, sizeof leaf, ".skill-%s-%ld-%llu-%016llx", kind, static_cast<long>(getpid()), ++counter,
                static_cast<unsigned long long>(random_bits()));
  return path_call("join", {dir, str(leaf)});
}

// Creates a new empty file under a unique name in `dir` (never one that is
// already there) and returns its path.
Ref new_file_in(PyObject* dir, int mode) {
  Ref flags = integer(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  for (int attempt = 0;; ++attempt) {
    Ref path = unique_name(dir, "new");
    try {
      Ref fd = os_call("open", {path, flags, mode});
      os_call("close", {fd});
      return path;
    } catch (const PyError& e) {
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

// Removes whatever stands at `path`: a directory tree, or any other entry
// (a link itself, never what it points at).
void remove_entry(PyObject* path) {
  Ref st = lstat_opt(path);
  if (!st) return;
  if (is_directory(st)) {
    make_removable(path);
    call(module_attr("shutil", "rmtree").get(), {path});
  } else {
    os_call("unlink", {path});
  }
}

// ------------------------------------------------------------------ the journal of one target
// What one installation changed, so that it can be undone when it fails and
// finished when it succeeds. Only the paths the skill brings are ever
// touched: an entry the installation replaces is kept under a hidden unique
// name beside it until the end (a hard link to it, or the entry itself moved
// aside), then removed, or put back when the installation fails.
class Journal {
  enum class Kind { Kept, Made, MadeDir, ReusedDir };
  struct Step {
    Kind kind;
    Ref path;
    Ref extra;  // Kept: where the previous entry is kept; ReusedDir: its status before
  };
  std::vector<Step> steps_;

 public:
  void kept(Ref path, Ref keep) { steps_.push_back({Kind::Kept, std::move(path), std::move(keep)}); }
  void made(Ref path) { steps_.push_back({Kind::Made, std::move(path), Ref()}); }
  void made_dir(Ref path) { steps_.push_back({Kind::MadeDir, std::move(path), Ref()}); }
  void reused_dir(Ref path, Ref st) { steps_.push_back({Kind::ReusedDir, std::move(path), std::move(st)}); }

  // The installation succeeded: the kept entries go.
  void finish() {
    for (const Step& s : steps_)
      if (s.kind == Kind::Kept) ignoring_errors([&] { remove_entry(s.extra.get()); });
    steps_.clear();
  }

  // The installation failed: the new entries go, the kept ones come back,
  // and the directories it reused get their permission bits and times back.
  void undo() {
    Ref chmod = module_attr("os", "chmod");
    auto mode_of = [](const Step& s) { return as_integer(getattr(s.extra.get(), "st_mode")) & 07777; };
    for (const Step& s : steps_) {  // every directory writable before its entries go
      if (s.kind == Kind::MadeDir) ignoring_errors([&] { call(chmod.get(), {s.path, 0700}); });
      if (s.kind == Kind::ReusedDir) ignoring_errors([&] { call(chmod.get(), {s.path, mode_of(s) | 0700}); });
    }
    for (auto s = steps_.rbegin(); s != steps_.rend(); ++s) {
      switch (s->kind) {
        case Kind::Made:
          ignoring_errors([&] { os_call("unlink", {s->path}); });
          break;
        case Kind::MadeDir:  // left when another installer's entries are in it
          ignoring_errors([&] { os_call("rmdir", {s->path}); });
          break;
        case Kind::Kept:
          ignoring_errors([&] { os_call("replace", {s->extra, s->path}); });
          // A hard link renamed over the entry it links to leaves both names.
          ignoring_errors([&] { remove_entry(s->extra.get()); });
          break;
        case Kind::ReusedDir:
          break;
      }
    }
    for (const Step& s : steps_)  // last: removing entries changed the times
      if (s.kind == Kind::ReusedDir)
        ignoring_errors([&] {
          call(chmod.get(), {s.path, mode_of(s)});
          Ref times = tuple({getattr(s.extra.get(), "st_atime_ns"), getattr(s.extra.get(), "st_mtime_ns")});
          call(module_attr("os", "utime").get(), {s.path}, {{"ns", times}});
        });
    steps_.clear();
  }
};

// Keeps the entry at `path` (anything but a directory) under a unique name
// beside it and records it: a hard link to the entry itself, so that the
// entry stays in place until it is replaced; where no link can be made, the
// entry itself is moved aside. Nothing is kept when the entry is gone.
void keep_previous(Journal& journal, PyObject* path, bool moved_aside) {
  Ref dir = path_call("dirname", {path});
  for (int attempt = 0;; ++attempt) {
    Ref keep = unique_name(dir.get(), "old");
    try {
      if (moved_aside) {
        os_call("rename", {path, keep});
      } else {
        call(module_attr("os", "link").get(), {path, keep}, {{"follow_symlinks", false}});
      }
      journal.kept(Ref::borrow(path), keep);
      return;
    } catch (const PyError& e) {
      if (e.matches(PyExc_FileNotFoundError)) return;
      if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
      if (moved_aside || !e.matches(PyExc_OSError)) throw;
      moved_aside = true;  // no hard link here (file system, permission, link count)
    }
  }
}

// The directory the skill needs at `path`: an existing directory is reused;
// anything else standing there (a file, a link, a FIFO...) is kept aside and
// replaced by a new directory, but only when overwriting.
void prepare_directory(Journal& journal, PyObject* path, bool overwrite) {
  for (int attempt = 0;; ++attempt) {
    Ref st = lstat_opt(path);
    if (is_directory(st)) {
      journal.reused_dir(Ref::borrow(path), st);
      return;
    }
    if (st && overwrite) keep_previous(journal, path, true);
    try {
      os_call("mkdir", {path});  // without overwrite, what stands there makes this fail
      journal.made_dir(Ref::borrow(path));
      return;
    } catch (const PyError& e) {
      // Another installer made it meanwhile: look again.
      if (!overwrite || !e.matches(PyExc_FileExistsError) || attempt == 10) throw;
    }
  }
}

// One file of the skill: written beside its place under a unique name, then
// renamed over it (a link at the place is replaced, never followed). A
// directory standing there is not the skill's to replace.
void install_file(Journal& journal, PyObject* source, PyObject* path) {
  Ref temp = new_file_in(path_call("dirname", {path}).get(), 0600);
  try {
    call(module_attr("shutil", "copy2").get(), {source, temp});
    Ref st = lstat_opt(path);
    if (is_directory(st)) {
      Ref error = call(PyExc_IsADirectoryError, {EISDIR, os_call("strerror", {EISDIR}), path});
      raise_object(error);
    }
    if (st) keep_previous(journal, path, false);
    os_call("replace", {temp, path});
    if (!st) journal.made(Ref::borrow(path));
  } catch (const PyError& e) {
    Handling h(e);
    ignoring_errors([&] { os_call("unlink", {temp}); });
    throw;
  }
}

// Copies the content of the directory `source` into the directory `dir`, as
// a tree copy does: links in the source are followed, every directory gets
// its source's permission bits and times after its entries, and an entry
// that fails does not stop the others; its error joins `errors`.
void copy_into(Journal& journal, PyObject* source, PyObject* dir, bool overwrite, PyObject* errors) {
  RecursionGuard guard(" while copying a skill");
  for (Ref entry : iterate(os_call("listdir", {source}).get())) {
    Ref from = path_call("join", {source, entry}), to = path_call("join", {dir, entry});
    try {
      if (truthy(path_call("isdir", {from}).get())) {
        prepare_directory(journal, to.get(), overwrite);
        copy_into(journal, from.get(), to.get(), overwrite, errors);
      } else {
        install_file(journal, from.get(), to.get());
      }
    } catch (const PyError& e) {
      if (!e.matches(PyExc_OSError)) throw;
      append(errors, tuple({from, to, to_str(e.exc())}));
    }
  }
  try {
    call(module_attr("shutil", "copystat").get(), {source, dir});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_OSError)) throw;
    append(errors, tuple({Ref::borrow(source), Ref::borrow(dir), to_str(e.exc())}));
  }
}

// The skill's folder copied to `path`; the failed entries reported together.
void install_copy(Journal& journal, PyObject* downloaded, PyObject* path, bool overwrite) {
  if (overwrite) {
    prepare_directory(journal, path, true);
  } else {
    os_call("mkdir", {path});  // a directory made meanwhile is not merged into
    journal.made_dir(Ref::borrow(path));
  }
  Ref errors = list();
  copy_into(journal, fspath(downloaded).get(), path, overwrite, errors.get());
  if (truthy(errors.get())) raise_object(call(module_attr("shutil", "Error").get(), {errors}));
}

// The archive written beside `path` under a unique name and renamed over
// what stands there; a directory in its place is kept aside first.
void install_archive(Journal& journal, PyObject* self, PyObject* downloaded, PyObject* path_class, PyObject* path) {
  Ref temp = new_file_in(path_call("dirname", {path}).get(), 0666);
  try {
    attr_call(self, "_zip_skill", {downloaded, call(path_class, {temp})});
    for (int attempt = 0;; ++attempt) {
      try {
        os_call("replace", {temp, path});
        return;
      } catch (const PyError& e) {
        if (!e.matches(PyExc_IsADirectoryError) || attempt == 10) throw;
        Ref st = lstat_opt(path);
        if (is_directory(st)) keep_previous(journal, path, true);
      }
    }
  } catch (const PyError& e) {
    Handling h(e);
    ignoring_errors([&] { os_call("unlink", {temp}); });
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

// ------------------------------------------------------------------ installing
struct Install {
  PyObject* globals;
  PyObject* self;
  PyObject* downloaded;
  Ref name;  // the checked install name, or empty
  bool zipped;
  bool overwrite;
};

// One target directory; appends the installed path to `installed` unless
// the target is skipped. Whatever stands at the target path, a link
// included (dangling or not), counts as existing.
void install_target(const Install& in, PyObject* entry, PyObject* installed) {
  Ref path_class = g(in.globals, "Path");
  Ref base = attr_call(call(path_class.get(), {entry}).get(), "expanduser");
  Ref leaf = in.name ? in.name : folder_name(in.globals, in.downloaded);
  if (in.zipped) leaf = concat(leaf.get(), ".zip");
  Ref target = truediv(base.get(), leaf.get());

  if (truthy(path_call("lexists", {target}).get()) && !in.overwrite) {
    Ref warning = module_attr("logging", "warning");
    Ref before = str("Target path already exists: "), after = str(", skipping installation...");
    call(warning.get(), {fstring({before.get(), target.get(), after.get()})});
    return;
  }

  Ref path = fspath(target);
  Journal journal;
  try {
    try {
      Ref parent = getattr(target.get(), "parent");
      call(getattr(parent.get(), "mkdir").get(), {}, {{"parents", true}, {"exist_ok", true}});
      if (in.zipped) {
        install_archive(journal, in.self, in.downloaded, path_class.get(), path.get());
      } else {
        install_copy(journal, in.downloaded, path.get(), in.overwrite);
      }
    } catch (const PyError& e) {
      if (!e.matches(PyExc_OSError)) throw;
      Ref before = str("Failed to install skill to ");
      raise_from(g(in.globals, "SkillInstallationException").get(), fstring({before.get(), target.get()}), e);
    }
  } catch (const PyError& e) {
    Handling h(e);
    journal.undo();
    throw;
  }
  journal.finish();
  append(installed, target);
}

// Everything after the download: validation, the name, every target.
Ref install_all(PyObject* globals, PyObject* self, PyObject* downloaded, PyObject* mode, const Args& a) {
  PyObject *paths = a[2], *name = a[4];
  Ref validate = getattr(self, "validate_skill");
  call(validate.get(), {downloaded}, {{"checking", mode}});
  Install in{globals, self, downloaded, name == Py_None ? Ref() : check_install_name(globals, name), truthy(a[3]),
             truthy(a[5])};
  Ref installed = list();
  for (Ref entry : iterate(paths)) install_target(in, entry.get(), installed.get());
  return installed;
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
  Ref download = call(getattr(self, "_internal_fetch").get(), {a[1], temp.path()}, kwargs);
  Ref downloaded = co_await std::move(download);
  Ref installed = install_all(globals, self, downloaded.get(), mode.get(), a);
  temp.remove();
  co_return installed;
}

Task nothing(Args) { co_return Ref::none(); }

// ------------------------------------------------------------------ helpers of the sources
Ref extract_http_error_message(PyObject* exc) {
  Ref body;
  try {
    body = attr_call(exc, "read");
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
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

Ref zip_skill(PyObject* source_path, PyObject* destination_path) {
  Ref zip_file = module_attr("zipfile", "ZipFile");
  Ref deflated = module_attr("zipfile", "ZIP_DEFLATED");
  Ref archive = call(zip_file.get(), {destination_path, "w", deflated});
  with_context(archive.get(), [&](PyObject* zf) -> Ref {
    Ref files = attr_call(source_path, "rglob", {"*"});
    for (Ref file : iterate(files.get())) {
      if (!truthy(attr_call(file.get(), "is_file").get())) continue;
      Ref relative = attr_call(file.get(), "relative_to", {source_path});
      attr_call(zf, "write", {file, attr_call(relative.get(), "as_posix")});
    }
    return Ref::none();
  });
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
