// The <available_skills> catalogue of a skills directory: every discovered
// skill validated with the strict frontmatter rules, the valid ones listed by
// name, description and location, the others reported as diagnostics.
#include <vector>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/discovery.hpp"
#include "tarvo_connectors_tools/skills/records.hpp"
#include "tarvo_connectors_tools/skills/validation.hpp"

using namespace tct::rt;

namespace {

// Reads a module global when the calling code runs, so a rebound `Path`, validator or exception
// class is used instead of the one bound at import.
Ref g(PyObject* globals, const char* n) { return global_value(globals, name(n)); }

// The record classes as this module made them; a record of one of them is
// filled in directly, as their generated constructor would fill it.
PyObject* g_entry_class = nullptr;
PyObject* g_diagnostic_class = nullptr;

// If the module's binding still names the class built here, the record is filled in directly; if
// the binding was replaced, the replacement is called with the fields as keyword arguments, so it
// is constructed the normal way.
Ref make_record(PyObject* globals, const char* class_name, PyObject* made,
                std::initializer_list<std::pair<const char*, PyObject*>> fields) {
  Ref cls = g(globals, class_name);
  if (cls.get() != made) return call_kw(cls.get(), dict_of(fields).get());
  return tct::skills::fill_record(made, fields);
}

// `text.strip()`.
Ref strip(PyObject* text) { return call_method(text, TCT_NAME("strip")); }

// ------------------------------------------------------------------ XML
// "&" first, so that no reference is escaped twice; nothing else changes.
Ref escape(PyObject* text) {
  // Starts from the input itself, so a text with none of the three characters comes back as the
  // same object, with no copy.
  Ref out = Ref::borrow(text);
  static const std::pair<const char*, const char*> kReferences[] = {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}};
  for (const auto& [plain, reference] : kReferences) {
    // A forward search for the character; -1 means it is absent and the replace is skipped.
    // Example: "a<b&c" becomes "a<b&amp;c" on the first pass and "a&lt;b&amp;c" on the second.
    if (PyUnicode_FindChar(out.get(), (Py_UCS4)plain[0], 0, PyUnicode_GET_LENGTH(out.get()), 1) == -1) continue;
    out = check(PyUnicode_Replace(out.get(), str(plain).get(), str(reference).get(), -1));
  }
  return out;
}

// A field that is not text (a Path location, say) is passed through str() before escaping.
Ref escaped_field(PyObject* entry, PyObject* field) {
  Ref value = getattr(entry, field);
  if (!is_str(value.get())) value = to_str(value.get());
  return escape(value.get());
}

// The six fixed pieces are interned once. One entry with name "x", description "d" and location
// "/s/x/SKILL.md" renders as "<available_skills>\n  <skill>\n    <name>x</name>\n
// <description>d</description>\n    <location>/s/x/SKILL.md</location>\n
// </skill>\n</available_skills>".
Ref render_catalog_xml(PyObject* entries) {
  static PyObject* const pieces_text[] = {
      name("<available_skills>\n"),  name("  <skill>\n    <name>"), name("</name>\n    <description>"),
      name("</description>\n    <location>"), name("</location>\n  </skill>\n"), name("</available_skills>"),
  };
  Ref pieces = list({pieces_text[0]});
  // Entries are rendered in the order given; build_skill_catalog passes them in discovery order.
  for (Ref entry : iterate(entries)) {
    append(pieces.get(), pieces_text[1]);
    append(pieces.get(), escaped_field(entry.get(), TCT_NAME("name")));
    append(pieces.get(), pieces_text[2]);
    append(pieces.get(), escaped_field(entry.get(), TCT_NAME("description")));
    append(pieces.get(), pieces_text[3]);
    append(pieces.get(), escaped_field(entry.get(), TCT_NAME("location")));
    append(pieces.get(), pieces_text[4]);
  }
  append(pieces.get(), pieces_text[5]);
  return join("", pieces.get());
}

// ------------------------------------------------------------------ the catalogue
Ref excluded_names(PyObject* exclude) {
  // A single text is one name, not a sequence of characters; None or an empty value gives an empty
  // set; any other iterable is taken as the names.
  if (is_str(exclude)) return set_from(tuple({exclude}).get());
  if (!truthy(exclude)) return set_from();
  return set_from(exclude);
}

bool in_set(PyObject* set, PyObject* key) { return contains(set, key); }

// The path is expanded and checked, resolved and listed. Each skill is then validated, filtered by
// exclusion and by duplicate name, and turned into an entry or a diagnostic. The diagnostics are
// logged and the XML is rendered. Returns a pair (catalogue text, diagnostics list).
Ref build_skill_catalog(PyObject* globals, PyObject* path_arg, PyObject* exclude) {
  Ref path_class = g(globals, "Path");
  // `~` is expanded before the directory check, so the error text shows the expanded but still
  // unresolved path.
  Ref path = call_method(call(path_class.get(), {path_arg}).get(), TCT_NAME("expanduser"));
  if (!truthy(call_method(path.get(), TCT_NAME("is_dir")).get())) {
    Ref before = str("Skill directory not found: ");
    raise_message(g(globals, "InvalidSkillException").get(), fstring({before.get(), path.get()}));
  }
  // Resolved only after the check, so every location and diagnostic directory is an absolute path.
  Ref root = call_method(path.get(), TCT_NAME("resolve"));
  Ref excluded = excluded_names(exclude);
  Ref root_text = to_str(root.get());
  // An OSError from listing an unreadable root is not caught here: it propagates to the caller and
  // does not become a diagnostic.
  std::vector<tct::skills::SkillDir> dirs = tct::skills::discover_skill_dirs(fs_encode(root_text.get()),
                                                                            root_text.get());

  Ref validate = g(globals, "validate_skill_frontmatter");
  // The direct path reads the file by its encoded path with no Path object. It is taken only while
  // the module's binding is still the compiled validator. A replaced validator is called with a
  // Path, as Python code would call it.
  const bool direct = validate.get() == tct::skills::validate_skill_frontmatter_function();
  Ref frontmatter_error = g(globals, "InvalidSkillFrontmatterException");
  Ref skill_md = str(tct::skills::kSkillMdFilename), skill_md_in_dir = str("/SKILL.md");
  // Keyed by the stripped frontmatter name; the dict's insertion order is the catalogue order.
  Ref entries = new_dict();
  Ref diagnostics = list();
  auto diagnose = [&](PyObject* directory, Ref error) {
    append(diagnostics.get(), make_record(globals, "SkillDiagnostic", g_diagnostic_class,
                                          {{"directory", directory}, {"error", error.get()}}));
  };

  for (const tct::skills::SkillDir& dir : dirs) {
    // First exclusion check, by directory name, before the SKILL.md is even read.
    if (in_set(excluded.get(), dir.name.get())) continue;
    const bool slash_ended = !dir.fs.empty() && dir.fs.back() == '/';  // the root "/" as a single skill
    // The location text that the entry reports and any error names. The root "/" gives "/SKILL.md"
    // rather than "//SKILL.md".
    Ref location = concat(dir.path, slash_ended ? skill_md : skill_md_in_dir);
    Ref frontmatter;
    try {
      if (direct) {
        std::string fs = dir.fs + (slash_ended ? "" : "/") + tct::skills::kSkillMdFilename;
        frontmatter = tct::skills::validate_skill_frontmatter_at(fs.c_str(), location.get());
      } else {
        Ref skill_md = call(path_class.get(), {location});
        frontmatter = call(validate.get(), {skill_md});
      }
    } catch (const PyError& e) {
      // Frontmatter errors become a diagnostic with the exception's text, and read failures one
      // prefixed "failed to read SKILL.md: ". Any other exception ends the whole build.
      if (e.matches(frontmatter_error.get())) {
        diagnose(dir.path.get(), to_str(e.exc()));
        continue;
      }
      if (e.matches(PyExc_OSError)) {
        Ref before = str("failed to read SKILL.md: ");
        diagnose(dir.path.get(), fstring({before.get(), e.exc()}));
        continue;
      }
      throw;
    }
    // Second exclusion check, by the stripped frontmatter name. A skill hidden this way, or by
    // directory name, leaves no diagnostic.
    Ref skill_name = strip(getitem(frontmatter.get(), "name").get());
    if (in_set(excluded.get(), skill_name.get())) continue;
    // The first skill in discovery order keeps the name; later ones are diagnosed. Example:
    // directories a and b both naming "x" give for b "duplicate skill name 'x': already provided
    // by /root/a".
    if (Ref existing = lookup(entries.get(), skill_name)) {
      Ref location_text = getattr(existing.get(), TCT_NAME("location"));
      Ref parent = to_str(getattr(call(path_class.get(), {location_text}).get(), TCT_NAME("parent")).get());
      Ref before = str("duplicate skill name '"), middle = str("': already provided by ");
      diagnose(dir.path.get(), fstring({before.get(), skill_name.get(), middle.get(), parent.get()}));
      continue;
    }
    Ref description = strip(getitem(frontmatter.get(), "description").get());
    setitem(entries.get(), skill_name, make_record(globals, "SkillCatalogEntry", g_entry_class,
                                                   {{"name", skill_name.get()},
                                                    {"description", description.get()},
                                                    {"location", location.get()}}));
  }

  // Each diagnostic is also logged once through the root logger, in the order found, after every
  // skill has been examined.
  if (len(diagnostics.get()) > 0) {
    Ref warning = import_attr("logging", "warning");
    Ref before = str("Skill excluded from catalog: "), between = str(": ");
    for (Ref d : iterate(diagnostics.get())) {
      Ref directory = getattr(d.get(), TCT_NAME("directory")), error = getattr(d.get(), TCT_NAME("error"));
      call(warning.get(), {fstring({before.get(), directory.get(), between.get(), error.get()})});
    }
  }
  // With no entries left the catalogue is the empty text, not an empty <available_skills> element.
  if (PyDict_GET_SIZE(entries.get()) == 0) return tuple({str(""), diagnostics});
  Ref values = list_from(call_method(entries.get(), TCT_NAME("values")).get());
  return tuple({render_catalog_xml(values.get()), diagnostics});
}

// The annotations are added in the order given, which fixes the dataclass's field and constructor
// order. The `dataclass` decorator is read from the module, so it must be imported before this
// runs.
Ref record_class(Module& module, const char* class_name, const char* doc, std::initializer_list<const char*> fields) {
  ClassBuilder b(module, class_name);
  b.doc(doc);
  for (const char* f : fields) b.annotate(f, types::str);
  Ref cls = b.build();
  Ref dataclass = module.attr("dataclass");
  Ref frozen = call(dataclass.get(), {}, {{"frozen", true}});
  return call(frozen.get(), {cls});
}

}  // namespace

// Order matters here: `dataclass` and `Path` must be bound before the record classes and the
// signatures that use them are built.
TCT_MODULE("tarvo_connectors_tools.skills.catalog") {
  module.set("__doc__", str("Skill catalog generation for agent tier-1 disclosure."));
  module.from_import("collections.abc", {"Iterable"});
  module.from_import("dataclasses", {"dataclass"});
  module.from_import("pathlib", {"Path"});
  module.from_import("tarvo_connectors_tools.skills.exceptions.exception",
                     {"InvalidSkillException", "InvalidSkillFrontmatterException"});
  module.from_import("tarvo_connectors_tools.skills.validation", {"validate_skill_frontmatter"});
  // Published for Python code; the functions here use the C++ constant directly.
  module.set("_SKILL_MD_FILENAME", str(tct::skills::kSkillMdFilename));

  Ref entry = record_class(module, "SkillCatalogEntry", "A valid skill included in the catalog.",
                           {"name", "description", "location"});
  module.set("SkillCatalogEntry", entry);
  Ref diagnostic = record_class(module, "SkillDiagnostic", "A skill directory that was excluded from the catalog.",
                                {"directory", "error"});
  module.set("SkillDiagnostic", diagnostic);
  // Py_XSETREF frees the classes of an earlier run of this body and keeps the new ones alive even
  // if the module's names are later rebound or deleted.
  Py_XSETREF(g_entry_class, entry.release());
  Py_XSETREF(g_diagnostic_class, diagnostic.release());

  PyObject* str_t = types::str;
  Ref Path = module.attr("Path");
  Ref path_list = subscript(types::list, Path.get());
  Ref entry_list = subscript(types::list, g_entry_class);
  Ref diagnostic_list = subscript(types::list, g_diagnostic_class);

  // Returns Path objects: the root itself for a single skill, else root / name for each
  // subdirectory.
  module.def(FunctionDef{.name = "_discover_skill_dirs",
                         .doc = "The skill directories under a resolved root, in catalogue order.",
                         .sig = Signature{{arg("root", Path.get())}, path_list}},
             [](Args& a) -> Ref {
               Ref root_text = to_str(fspath(a[0]).get());
               Ref result = list();
               for (const tct::skills::SkillDir& dir :
                    tct::skills::discover_skill_dirs(fs_encode(root_text.get()), root_text.get())) {
                 // An identity test: for a single skill, discovery stores the very root text
                 // object it was handed, so only that case matches.
                 if (dir.path.get() == root_text.get())
                   append(result.get(), Ref::borrow(a[0]));
                 else
                   append(result.get(), truediv(a[0], dir.name.get()));
               }
               return result;
             });

  module.def(FunctionDef{.name = "_render_catalog_xml",
                         .doc = "The <available_skills> XML text of the given entries, in order.",
                         .sig = Signature{{arg("entries", entry_list.get())}, Ref::borrow(str_t)}},
             [](Args& a) { return render_catalog_xml(a[0]); });

  // Annotations only: path accepts text or Path, and exclude accepts None, one text or an iterable
  // of texts.
  Ref path_or_text = or_(str_t, Path.get());
  Ref names = subscript(module.attr("Iterable").get(), str_t);
  Ref exclude_t = optional_of(or_(str_t, names.get()).get());
  Ref result_t = subscript(types::tuple, {str_t, diagnostic_list.get()});
  module.def(FunctionDef{.name = "build_skill_catalog",
                         .doc = "Render the <available_skills> XML catalogue of a skill directory or a skills root.\n\n"
                                "Every discovered skill is validated with the strict frontmatter rules; invalid,\n"
                                "unreadable and duplicate skills are left out and reported as diagnostics (and\n"
                                "logged as warnings), and skills named in `exclude`, by directory name or\n"
                                "frontmatter name, are hidden. Returns the catalogue text (\"\" when no skill\n"
                                "remains) and the diagnostics.",
                         .sig = Signature{{arg("path", path_or_text.get()),
                                           arg_default("exclude", Ref::none(), exclude_t.get())},
                                          result_t}},
             [](Args& a) { return build_skill_catalog(function_globals(a.fn), a[0], a[1]); });
}
