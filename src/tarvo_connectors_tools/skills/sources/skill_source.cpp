// SkillSource: the abstract base of every skill source and the one
// installation sequence they share.
//
// A concrete source only downloads (`_internal_fetch`) and may refuse a
// reference early (`preflight_validate`). `fetch` owns everything else: the
// checking mode, the temporary directory, validation, the install name, and
// the copy or ZIP archive written into every target directory.
//
// Overwriting keeps what was there until the new installation is complete:
// the previous entry is moved into a hidden holder directory next to it,
// moved back if the installation fails, and deleted once it succeeded.
#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/download_guard.hpp"

#include <optional>
#include <vector>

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

// ------------------------------------------------------------------ overwriting
// A previous entry set aside while its replacement is written.
struct SetAside {
  Ref holder;    // hidden directory next to the entry
  Ref aside;     // where the entry now is
  Ref original;  // where it was (and goes back to on failure)
};

SetAside set_aside(PyObject* entry) {
  Ref os_path = module_attr("os", "path");
  Ref parent = attr_call(os_path.get(), "dirname", {entry});
  Ref mkdtemp = module_attr("tempfile", "mkdtemp");
  Ref holder = call(mkdtemp.get(), {}, {{"prefix", ".skill-previous-"}, {"dir", parent}});
  Ref aside = attr_call(os_path.get(), "join", {holder, "previous"});
  Ref rename = module_attr("os", "rename");
  try {
    call(rename.get(), {entry, aside});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
    Handling h(e);
    ignoring_errors([&] { call(module_attr("os", "rmdir").get(), {holder}); });
    throw;
  }
  return SetAside{holder, aside, Ref::borrow(entry)};
}

// Gives the owner full access to every directory of a tree that this
// installation made or set aside and is about to delete, so that a directory
// without write permission (copied with its source's bits) cannot keep its
// entries. Links are never followed or changed.
void make_removable(PyObject* tree) {
  Ref os_path = module_attr("os", "path");
  if (truthy(attr_call(os_path.get(), "islink", {tree}).get()) ||
      !truthy(attr_call(os_path.get(), "isdir", {tree}).get()))
    return;
  Ref chmod = module_attr("os", "chmod");
  ignoring_errors([&] { call(chmod.get(), {tree, 0700}); });
  for (Ref step : iterate(call(module_attr("os", "walk").get(), {tree}).get())) {
    std::vector<Ref> parts = unpack(step.get(), 3);
    for (Ref dir : iterate(parts[1].get())) {
      Ref path = attr_call(os_path.get(), "join", {parts[0], dir});
      if (!truthy(attr_call(os_path.get(), "islink", {path}).get()))
        ignoring_errors([&] { call(chmod.get(), {path, 0700}); });
    }
  }
}

// Removes whatever stands at `path` (a link or file, or a directory tree).
void remove_entry(PyObject* path) {
  Ref os_path = module_attr("os", "path");
  if (!truthy(attr_call(os_path.get(), "lexists", {path}).get())) return;
  if (truthy(attr_call(os_path.get(), "isdir", {path}).get()) &&
      !truthy(attr_call(os_path.get(), "islink", {path}).get())) {
    make_removable(path);
    call(module_attr("shutil", "rmtree").get(), {path});
  } else {
    call(module_attr("os", "unlink").get(), {path});
  }
}

void put_back(const SetAside& s) {
  ignoring_errors([&] { remove_entry(s.original.get()); });
  ignoring_errors([&] {
    call(module_attr("os", "rename").get(), {s.aside, s.original});
    call(module_attr("os", "rmdir").get(), {s.holder});
  });
}

void discard(const SetAside& s) {
  ignoring_errors([&] {
    make_removable(s.holder.get());
    call(module_attr("shutil", "rmtree").get(), {s.holder}, {{"ignore_errors", true}});
  });
}

// ------------------------------------------------------------------ names
bool any_letter_or_number(PyObject* name) {
  if (is_str(name)) {
    Chars chars(name);
    for (Py_ssize_t i = 0; i < chars.size(); ++i)
      if (Py_UNICODE_ISALNUM(chars[i])) return true;
    return false;
  }
  for (Ref ch : iterate(name))
    if (truthy(attr_call(ch.get(), "isalnum").get())) return true;
  return false;
}

// The install name's tests. The last one keeps a name from reaching outside
// its target directory: "." and ".." already fail the test before it.
void check_install_name(PyObject* globals, PyObject* name) {
  Ref invalid = g(globals, "InvalidSkillException");
  if (!truthy(name)) raise(invalid.get(), "Skill name cannot be empty");
  if (!any_letter_or_number(name)) raise(invalid.get(), "Skill name must contain at least one alphanumeric character");
  if (contains(name, "/") || contains(name, std::string_view("\0", 1)))
    raise(invalid.get(), "Skill name cannot contain '/' or NUL characters");
}

// The folder name a skill is installed under when no name was given; one
// that would not name an entry inside the target directory is refused.
Ref folder_name(PyObject* globals, PyObject* downloaded_path) {
  Ref folder = getattr(downloaded_path, "name");
  if (text_is(folder.get(), "") || text_is(folder.get(), ".") || text_is(folder.get(), ".."))
    raise_formatted(g(globals, "InvalidSkillException").get(), "Skill folder name is not usable: ",
                    repr(folder.get()).get(), "");
  return folder;
}

// ------------------------------------------------------------------ installing
struct Install {
  PyObject* globals;
  PyObject* self;
  PyObject* downloaded;
  PyObject* name;  // None or the checked install name
  bool zipped;
  bool overwrite;
};

// One target directory; appends the installed path to `installed` unless
// the target is skipped.
void install_target(const Install& in, PyObject* entry, PyObject* installed) {
  Ref path_class = g(in.globals, "Path");
  Ref base = attr_call(call(path_class.get(), {entry}).get(), "expanduser");
  Ref target_name = in.name == Py_None ? folder_name(in.globals, in.downloaded) : Ref::borrow(in.name);
  Ref leaf = in.zipped ? fstring({target_name.get(), str(".zip").get()}) : target_name;
  Ref target = truediv(base.get(), leaf.get());

  std::optional<SetAside> previous;
  Ref merge_from, merge_into;  // an unzipped overwrite rebuilds the old tree first
  if (truthy(attr_call(target.get(), "exists").get())) {
    if (!in.overwrite) {
      Ref warning = module_attr("logging", "warning");
      Ref before = str("Target path already exists: "), after = str(", skipping installation...");
      call(warning.get(), {fstring({before.get(), target.get(), after.get()})});
      return;
    }
    bool is_dir = truthy(attr_call(target.get(), "is_dir").get());
    if (in.zipped && is_dir) {
      if (truthy(attr_call(target.get(), "is_symlink").get())) {
        call(module_attr("shutil", "rmtree").get(), {target});  // refuses a link, as removing it would
      }
      previous = set_aside(target.get());
    } else if (truthy(attr_call(target.get(), "is_file").get())) {
      previous = set_aside(target.get());
    } else if (is_dir) {
      // The skill's files merge into the old ones: the old tree is copied to
      // the place (through a link, to what it points at) before the skill.
      merge_into = call(module_attr("os.path", "realpath").get(), {target});
      previous = set_aside(merge_into.get());
      merge_from = previous->aside;
    }
  }

  try {
    try {
      Ref parent = getattr(target.get(), "parent");
      call(getattr(parent.get(), "mkdir").get(), {}, {{"parents", true}, {"exist_ok", true}});
      Ref copytree = module_attr("shutil", "copytree");
      if (merge_from) call(copytree.get(), {merge_from, merge_into}, {{"symlinks", true}});
      if (in.zipped) {
        attr_call(in.self, "_zip_skill", {in.downloaded, target});
      } else {
        call(copytree.get(), {in.downloaded, target}, {{"dirs_exist_ok", in.overwrite}});
      }
    } catch (const PyError& e) {
      if (!e.matches(PyExc_OSError)) throw;
      Ref before = str("Failed to install skill to ");
      raise_from(g(in.globals, "SkillInstallationException").get(), fstring({before.get(), target.get()}), e);
    }
  } catch (const PyError& e) {
    if (previous) {
      Handling h(e);
      put_back(*previous);
    }
    throw;
  }
  if (previous) discard(*previous);
  append(installed, target);
}

// Everything after the download: validation, the name, every target.
Ref install_all(PyObject* globals, PyObject* self, PyObject* downloaded, PyObject* mode, const Args& a) {
  PyObject *paths = a[2], *name = a[4];
  Ref validate = getattr(self, "validate_skill");
  call(validate.get(), {downloaded}, {{"checking", mode}});
  if (name != Py_None) check_install_name(globals, name);
  Install in{globals, self, downloaded, name, truthy(a[3]), truthy(a[5])};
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
