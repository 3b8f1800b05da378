// Checking modes of skill installation and the strict validation of a
// skill's SKILL.md frontmatter.
//
// `validate_skill_frontmatter` reads the file, cuts the YAML block out of its
// top, parses it with PyYAML's safe loader and runs the six field validators
// of `_FIELD_VALIDATORS` over the mapping, in registry order.
//
// The validators are ordinary classes that callers may extend, so their
// methods dispatch through the instance as Python methods would. The
// registry's own validators, whose classes nobody has changed, are run
// directly: same checks, same order, same texts, without the method calls.
#include "tarvo_connectors_tools/skills/validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iterator>
#include <memory>
#include <string>

using namespace tct::rt;

namespace {

constexpr const char* kModule = "tarvo_connectors_tools.skills.validation";
constexpr long long kNameMaxLength = 64;
constexpr long long kDescriptionMaxLength = 1024;
constexpr long long kCompatibilityMaxLength = 500;

// ------------------------------------------------------------------ module state
// Set once by the module body; the names are read from the namespace at call
// time, as the functions of a Python module read their globals.
PyObject* g_globals = nullptr;          // the module's namespace (kept alive)
PyObject* g_validate_function = nullptr;
PyObject* g_normalize = nullptr;        // unicodedata.normalize

Ref global(const char* n) { return global_value(g_globals, name(n)); }

// The concrete validator classes of this module and what their methods
// resolved to when they were made; an instance of one of them whose class
// still resolves to the same objects is validated directly.
enum class Rule { String, Name, Metadata };
constexpr const char* kDispatched[] = {"validate", "validate_value", "_normalize", "_validate_normalized", "_fail"};
constexpr size_t kDispatchedCount = std::size(kDispatched);
PyObject* g_dispatched[kDispatchedCount] = {};  // interned
// The resolved objects are held, so that none of them can be freed once a
// class attribute replaces it and its address be reused by a replacement.
struct KnownClass {
  PyTypeObject* type = nullptr;
  PyObject* resolved[kDispatchedCount] = {};
};
KnownClass g_known[3];

void remember_class(Rule rule, PyObject* cls) {
  for (size_t i = 0; i < kDispatchedCount; ++i) g_dispatched[i] = name(kDispatched[i]);
  KnownClass& k = g_known[(int)rule];
  Py_XSETREF(k.type, (PyTypeObject*)Py_NewRef(cls));
  for (size_t i = 0; i < kDispatchedCount; ++i)
    Py_XSETREF(k.resolved[i], Py_XNewRef(internals::type_lookup(k.type, g_dispatched[i])));
}

// The rule to run directly for `v`, or false when `v` must be called.
bool known_rule(PyObject* v, Rule* rule) {
  for (int r = 0; r < 3; ++r) {
    const KnownClass& k = g_known[r];
    if (Py_TYPE(v) != k.type) continue;
    for (size_t i = 0; i < kDispatchedCount; ++i)
      if (internals::type_lookup(k.type, g_dispatched[i]) != k.resolved[i]) return false;
    *rule = (Rule)r;
    return true;
  }
  return false;
}

// ------------------------------------------------------------------ text
// `text.strip()` for a str.
Ref strip(PyObject* text) {
  Chars c(text);
  Py_ssize_t b = 0, e = c.size();
  while (b < e && Py_UNICODE_ISSPACE(c[b])) ++b;
  while (e > b && Py_UNICODE_ISSPACE(c[e - 1])) --e;
  if (b == 0 && e == c.size() && PyUnicode_CheckExact(text)) return Ref::borrow(text);
  return c.piece(b, e);
}

bool blank(PyObject* text) {
  Chars c(text);
  for (Py_ssize_t i = 0; i < c.size(); ++i)
    if (!Py_UNICODE_ISSPACE(c[i])) return false;
  return true;
}

// ------------------------------------------------------------------ failures
[[noreturn]] void raise_frontmatter(Ref message) {
  raise_message(global("InvalidSkillFrontmatterException").get(), message);
}
[[noreturn]] void raise_frontmatter(const char* message) { raise_frontmatter(str(message)); }

// `self._fail(detail)`: a direct raise for the module's own validators, the
// method otherwise (which, if overridden, may return).
void fail(PyObject* self, bool dispatch, Ref detail) {
  if (dispatch) {
    call_method(self, TCT_NAME("_fail"), {detail});
    return;
  }
  Ref field = getattr(self, TCT_NAME("field"));
  Ref before = str("SKILL.md frontmatter field '"), after = str("' ");
  raise_frontmatter(fstring({before.get(), field.get(), after.get(), detail.get()}));
}
void fail(PyObject* self, bool dispatch, const char* detail) { fail(self, dispatch, str(detail)); }

// ------------------------------------------------------------------ the rules
Ref normalize_name(PyObject* value) {
  Ref trimmed = strip(value);
  if (PyUnicode_IS_ASCII(trimmed.get())) return trimmed;  // ASCII text is its own NFKC form
  Ref form = str("NFKC");
  return call(g_normalize, {form.get(), trimmed.get()});
}

void validate_name(PyObject* self, bool dispatch, PyObject* value) {
  Chars c(value);
  bool lower;
  if (PyUnicode_IS_ASCII(value)) {
    lower = true;
    for (Py_ssize_t i = 0; i < c.size() && lower; ++i) lower = !(c[i] >= 'A' && c[i] <= 'Z');
  } else {
    Ref lowered = call_method(value, TCT_NAME("lower"));
    lower = eq(value, lowered.get());
  }
  if (!lower) fail(self, dispatch, "must be lowercase");
  const Py_ssize_t n = c.size();
  if (n > 0 && (c[0] == '-' || c[n - 1] == '-')) fail(self, dispatch, "cannot start or end with a hyphen");
  for (Py_ssize_t i = 1; i < n; ++i)
    if (c[i] == '-' && c[i - 1] == '-') {
      fail(self, dispatch, "cannot contain consecutive hyphens");
      break;
    }
  for (Py_ssize_t i = 0; i < n; ++i)
    if (c[i] != '-' && !Py_UNICODE_ISALNUM(c[i])) {
      fail(self, dispatch, "may only contain letters, numbers, and hyphens");
      break;
    }
}

// StringFieldValidator.validate_value, with `_normalize` and
// `_validate_normalized` either dispatched or those of `rule`.
void validate_string(PyObject* self, bool dispatch, Rule rule, PyObject* raw) {
  if (!is_str(raw)) fail(self, dispatch, "must be a string");
  Ref value = dispatch ? call_method(self, TCT_NAME("_normalize"), {raw})
                       : (rule == Rule::Name ? normalize_name(raw) : Ref::borrow(raw));
  if (!truthy(getattr(self, TCT_NAME("allow_blank")).get())) {
    bool empty = is_str(value.get()) ? blank(value.get())
                                              : !truthy(call_method(value.get(), TCT_NAME("strip")).get());
    if (empty) fail(self, dispatch, "cannot be empty");
  }
  Ref max_length = getattr(self, TCT_NAME("max_length"));
  if (!max_length.is_none()) {
    Ref length = integer(len(value.get()));
    if (truthy(compare(length.get(), max_length.get(), Py_GT).get())) {
      Ref before = str("must be at most "), after = str(" characters");
      fail(self, dispatch, fstring({before.get(), max_length.get(), after.get()}));
    }
  }
  if (dispatch)
    call_method(self, TCT_NAME("_validate_normalized"), {value});
  else if (rule == Rule::Name)
    validate_name(self, false, value.get());
}

void validate_metadata(PyObject* self, bool dispatch, PyObject* value) {
  if (!is_dict(value)) fail(self, dispatch, "must be a mapping");
  for (auto [k, v] : items(value))
    if (!is_str(k.get()) || !is_str(v.get())) fail(self, dispatch, "keys and values must be strings");
}

// FieldValidator.validate: presence, then the value's rule.
void validate_field(PyObject* self, bool dispatch, Rule rule, PyObject* frontmatter) {
  Ref field = getattr(self, TCT_NAME("field"));
  if (!contains(frontmatter, field)) {
    if (truthy(getattr(self, TCT_NAME("required")).get())) {
      Ref before = str("SKILL.md frontmatter is missing required field '"), after = str("'");
      raise_frontmatter(fstring({before.get(), field.get(), after.get()}));
    }
    return;
  }
  Ref value = getitem(frontmatter, field);
  if (dispatch)
    call_method(self, TCT_NAME("validate_value"), {value});
  else if (rule == Rule::Metadata)
    validate_metadata(self, false, value.get());
  else
    validate_string(self, false, rule, value.get());
}

// ------------------------------------------------------------------ reading
// The whole file as bytes, read with the GIL released. Failures are the
// OSErrors that opening and reading the path object raise: opening (a
// directory included) names the file, reading does not. A file too large to
// hold (a sparse one, say) is a MemoryError, raised once the GIL is back.
std::string read_file(const char* fs_path, PyObject* filename) {
  std::string data;
  int err = 0;
  bool named = true;
  bool no_memory = false;
  Py_BEGIN_ALLOW_THREADS
  int fd = open(fs_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      err = errno;
      named = false;
    } else if (S_ISDIR(st.st_mode)) {
      err = EISDIR;
    } else {
      try {
        if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve((size_t)st.st_size);
        // The buffer is on the heap: a frame holds no more than a few KB, as
        // this one may run on a small thread stack.
        constexpr size_t kChunk = 65536;
        std::unique_ptr<char[]> buf(new char[kChunk]);
        for (;;) {
          ssize_t n = read(fd, buf.get(), kChunk);
          if (n > 0) {
            data.append(buf.get(), (size_t)n);
          } else if (n == 0) {
            break;
          } else if (errno != EINTR) {
            err = errno;
            named = false;
            break;
          }
        }
      } catch (const std::exception&) {  // bad_alloc, or a size beyond what a string holds
        no_memory = true;
      }
    }
    close(fd);
  }
  Py_END_ALLOW_THREADS
  if (no_memory) {
    std::string().swap(data);
    PyErr_NoMemory();
    throw PyError();
  }
  if (err) raise_os_error(err, named ? filename : nullptr);
  return data;
}

// The file's text: strict UTF-8 without one leading byte-order mark, every
// line end a line feed. Carriage returns and line feeds never occur inside a
// multi-byte UTF-8 sequence, so line ends are translated on the bytes.
Ref decode_skill_md(std::string data) {
  size_t from = data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  if (data.find('\r', from) != std::string::npos) {
    std::string out;
    out.reserve(data.size() - from);
    for (size_t i = from; i < data.size(); ++i) {
      if (data[i] != '\r') {
        out.push_back(data[i]);
        continue;
      }
      out.push_back('\n');
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    }
    data = std::move(out);
    from = 0;
  }
  PyObject* text = PyUnicode_DecodeUTF8(data.data() + from, (Py_ssize_t)(data.size() - from), "strict");
  if (!text) {
    PyError decode_error;
    raise_from_none(global("InvalidSkillFrontmatterException").get(), "SKILL.md is not valid UTF-8", decode_error);
  }
  return Ref::steal(text);
}

// ------------------------------------------------------------------ the block
// `loader = _SafeLoader(text); try: return loader.get_single_data() finally:
// loader.dispose()`, with every ordinary error of the loader reported as
// invalid YAML.
Ref load_yaml(PyObject* text) {
  try {
    Ref loader_class = global("_SafeLoader");
    Ref loader = call(loader_class.get(), {text});
    Ref data;
    try {
      data = call_method(loader.get(), TCT_NAME("get_single_data"));
    } catch (const PyError& e) {
      Handling h(e);
      call_method(loader.get(), TCT_NAME("dispose"));
      throw;
    }
    call_method(loader.get(), TCT_NAME("dispose"));
    return data;
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
    Ref prefix = str("SKILL.md frontmatter is not valid YAML: ");
    raise_from(global("InvalidSkillFrontmatterException").get(), fstring({prefix.get(), e.exc()}), e);
  }
}

// Where the YAML block of `content` ends: the start of the first line after
// the opening line that is "---" with only spaces and tabs (and a carriage
// return) before its line feed or the end of the text; -1 when there is none.
Py_ssize_t closing_line(const Chars& c, Py_ssize_t start) {
  const Py_ssize_t n = c.size();
  for (Py_ssize_t p = start; p < n;) {
    if (p + 3 <= n && c[p] == '-' && c[p + 1] == '-' && c[p + 2] == '-') {
      Py_ssize_t j = p + 3;
      while (j < n && (c[j] == ' ' || c[j] == '\t')) ++j;
      if (j < n && c[j] == '\r') ++j;
      if (j == n || c[j] == '\n') return p;
    }
    while (p < n && c[p] != '\n') ++p;
    ++p;
  }
  return -1;
}

Ref extract_frontmatter(PyObject* content) {
  if (!is_str(content)) {
    PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(content)->tp_name);
    throw PyError();
  }
  Chars c(content);
  const Py_ssize_t n = c.size();
  if (n < 3 || c[0] != '-' || c[1] != '-' || c[2] != '-')
    raise_frontmatter("SKILL.md frontmatter not found: first line must be '---'");
  Py_ssize_t eol = 3;
  while (eol < n && c[eol] != '\n') ++eol;
  Py_ssize_t j = 3;
  while (j < eol && (c[j] == ' ' || c[j] == '\t')) ++j;
  if (j < eol && c[j] == '\r') ++j;
  if (j != eol) raise_frontmatter("SKILL.md frontmatter opening line must be exactly '---'");
  Py_ssize_t close = eol < n ? closing_line(c, eol + 1) : -1;
  if (close < 0) raise_frontmatter("SKILL.md frontmatter is missing its closing '---'");
  Ref block = c.piece(eol + 1, close);
  Ref data = load_yaml(block.get());
  if (!is_dict(data.get())) raise_frontmatter("SKILL.md frontmatter must be a YAML mapping of fields");
  return data;
}

Ref validate_text(PyObject* content) {
  Ref frontmatter = extract_frontmatter(content);
  Ref validators = global("_FIELD_VALIDATORS");
  for (Ref v : iterate(validators.get())) {
    Rule rule;
    if (known_rule(v.get(), &rule))
      validate_field(v.get(), false, rule, frontmatter.get());
    else
      call_method(v.get(), TCT_NAME("validate"), {frontmatter});
  }
  return frontmatter;
}

// ------------------------------------------------------------------ modes
Ref coerce_validation_mode(PyObject* checking) {
  Ref mode_class = global("ValidationMode");
  if (isinstance(checking, mode_class.get())) return Ref::borrow(checking);
  try {
    Ref text = to_str(checking);
    Ref lowered = call_method(text.get(), TCT_NAME("lower"));
    return call(mode_class.get(), {lowered});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    Ref shown;
    {
      Handling h(e);
      shown = repr(checking);
    }
    Ref before = str("Invalid checking mode: "), after = str("; expected 'lax' or 'strict'");
    raise_from_none(global("InvalidSkillException").get(), fstring({before.get(), shown.get(), after.get()}), e);
  }
}

Signature self_only(std::initializer_list<Param> rest, PyObject* returns) {
  Signature s{{arg("self")}, Ref::borrow(returns)};
  for (const Param& p : rest) s.params.push_back(p);
  return s;
}

}  // namespace

namespace tct::skills {

PyObject* validate_skill_frontmatter_function() { return g_validate_function; }

Ref validate_skill_frontmatter_at(const char* fs_path, PyObject* filename) {
  return validate_text(decode_skill_md(read_file(fs_path, filename)).get());
}

}  // namespace tct::skills

TCT_MODULE("tarvo_connectors_tools.skills.validation") {
  module.set("__doc__", str("Checking modes and strict SKILL.md frontmatter validation for skills."));
  module.import_module("re");
  module.import_module("unicodedata");
  module.from_import("abc", {"ABC", "abstractmethod"});
  module.from_import("enum", {"StrEnum"});
  module.from_import("pathlib", {"Path"});
  module.from_import("typing", {"Any", "NoReturn"});
  module.import_module("yaml");
  // PyYAML's libyaml-backed safe loader when this PyYAML has one, else its
  // pure-Python safe loader; both load plain data only.
  Ref yaml = module.attr("yaml");
  Ref safe_loader = getattr_opt(yaml.get(), name("CSafeLoader"));
  module.set("_SafeLoader", safe_loader ? safe_loader : getattr(yaml.get(), "SafeLoader"));
  module.from_import("tarvo_connectors_tools.skills.exceptions.exception",
                     {"InvalidSkillException", "InvalidSkillFrontmatterException"});

  g_globals = Py_NewRef(module.globals());
  g_normalize = getattr(module.attr("unicodedata").get(), "normalize").release();

  PyObject* str_t = types::str;
  PyObject* bool_t = types::bool_;
  Ref Any = module.attr("Any"), NoReturn = module.attr("NoReturn"), Path = module.attr("Path");
  Ref optional_int = optional_of(types::int_);
  Ref frontmatter_t = subscript(types::dict, {str_t, Any.get()});

  Ref ValidationMode = text_enum(module, "ValidationMode", {module.attr("StrEnum")},
                                "How strictly a skill is checked before it is installed.",
                                {{"LAX", "lax"}, {"STRICT", "strict"}});
  Ref mode_or_text = or_(ValidationMode.get(), str_t);

  Ref re = module.attr("re");
  Ref dotall_multiline = or_(getattr(re.get(), "DOTALL").get(), getattr(re.get(), "MULTILINE").get());
  module.set("_FRONTMATTER_PATTERN",
             call(getattr(re.get(), "compile").get(), {"\\A---[ \\t]*\\r?\\n(.*?)^---[ \\t]*\\r?(?:\\n|\\Z)",
                                                       dotall_multiline.get()}));
  module.set("_OPENING_LINE_PATTERN", call(getattr(re.get(), "compile").get(), {"---[ \\t]*\\r?"}));
  module.set("_NAME_MAX_LENGTH", integer(kNameMaxLength));
  module.set("_DESCRIPTION_MAX_LENGTH", integer(kDescriptionMaxLength));
  module.set("_COMPATIBILITY_MAX_LENGTH", integer(kCompatibilityMaxLength));

  module.def(FunctionDef{.name = "coerce_validation_mode",
                         .doc = "Return `checking` as a ValidationMode member: a member unchanged, anything else\n"
                                "converted to text and lower-cased.\n\n"
                                "Raises InvalidSkillException when no member has that value.",
                         .sig = Signature{{arg("checking", mode_or_text.get())}, ValidationMode}},
             [](Args& a) { return coerce_validation_mode(a[0]); });

  // FieldValidator and its subclasses.
  ClassBuilder base(module, "FieldValidator");
  base.bases({module.attr("ABC")});
  base.doc("Validates one frontmatter key: presence here, the value in `validate_value`.");
  base.method("__init__",
              self_only({arg("field", str_t), arg_default("required", Ref::boolean(false), bool_t)}, Py_None),
              [](Args& a) -> Ref {
                setattr(a[0], TCT_NAME("field"), a[1]);
                setattr(a[0], TCT_NAME("required"), a[2]);
                return Ref::none();
              });
  base.method("validate", self_only({arg("frontmatter", frontmatter_t.get())}, Py_None),
              [](Args& a) -> Ref {
                validate_field(a[0], true, Rule::String, a[1]);
                return Ref::none();
              },
              "Check the key's presence, then its value.");
  base.method("validate_value", self_only({arg("value", Any.get())}, Py_None), [](Args&) { return Ref::none(); },
              "Check a present value.");
  base.decorate("validate_value", module.attr("abstractmethod").get());
  base.method("_fail", self_only({arg("detail", str_t)}, NoReturn.get()),
              [](Args& a) -> Ref {
                Ref field = getattr(a[0], TCT_NAME("field"));
                Ref before = str("SKILL.md frontmatter field '"), after = str("' ");
                raise_frontmatter(fstring({before.get(), field.get(), after.get(), a[1]}));
              },
              "Raise InvalidSkillFrontmatterException for this key with `detail`.");
  Ref FieldValidator = base.build();
  module.set("FieldValidator", FieldValidator);

  ClassBuilder string(module, "StringFieldValidator");
  string.bases({FieldValidator});
  string.doc("A key whose value must be a string, optionally non-blank and of bounded length.");
  string.method("__init__",
                self_only({arg("field", str_t), arg_default("required", Ref::boolean(false), bool_t),
                           arg_default("max_length", Ref::none(), optional_int.get()),
                           arg_default("allow_blank", Ref::boolean(true), bool_t)},
                          Py_None),
                [](Args& a) -> Ref {
                  call_method(super_of(a).get(), TCT_NAME("__init__"), {a[1], a[2]});
                  setattr(a[0], TCT_NAME("max_length"), a[3]);
                  setattr(a[0], TCT_NAME("allow_blank"), a[4]);
                  return Ref::none();
                });
  string.method("validate_value", self_only({arg("value", Any.get())}, Py_None),
                [](Args& a) -> Ref {
                  validate_string(a[0], true, Rule::String, a[1]);
                  return Ref::none();
                },
                "Check that the value is a string, then its normalised form.");
  string.method("_normalize", self_only({arg("value", str_t)}, str_t), [](Args& a) { return Ref::borrow(a[1]); },
                "The form the later checks see; the value itself here.");
  string.method("_validate_normalized", self_only({arg("value", str_t)}, Py_None), [](Args&) { return Ref::none(); },
                "Further rules on the normalised value; none here.");
  Ref StringFieldValidator = string.build();
  module.set("StringFieldValidator", StringFieldValidator);

  ClassBuilder name_rule(module, "NameFieldValidator");
  name_rule.bases({StringFieldValidator});
  name_rule.doc("The `name` key: lower-case letters, numbers and single inner hyphens, at most 64 characters.");
  name_rule.method("__init__",
                   self_only({arg("field", str_t), arg_default("required", Ref::boolean(false), bool_t)}, Py_None),
                   [](Args& a) -> Ref {
                     Ref init = getattr(super_of(a).get(), TCT_NAME("__init__"));
                     Ref limit = global("_NAME_MAX_LENGTH");
                     call(init.get(), {a[1], a[2]}, {{"max_length", limit}, {"allow_blank", false}});
                     return Ref::none();
                   });
  name_rule.method("_normalize", self_only({arg("value", str_t)}, str_t),
                   [](Args& a) {
                     if (!is_str(a[1])) {
                       Ref trimmed = call_method(a[1], TCT_NAME("strip"));
                       Ref form = str("NFKC");
                       return call(g_normalize, {form.get(), trimmed.get()});
                     }
                     return normalize_name(a[1]);
                   },
                   "Trim, then apply Unicode NFKC.");
  name_rule.method("_validate_normalized", self_only({arg("value", str_t)}, Py_None),
                   [](Args& a) -> Ref {
                     if (!is_str(a[1])) raise(PyExc_TypeError, "the normalised name must be a string");
                     validate_name(a[0], true, a[1]);
                     return Ref::none();
                   },
                   "Lower case; no hyphen at either end; no double hyphen; letters, numbers and hyphens only.");
  Ref NameFieldValidator = name_rule.build();
  module.set("NameFieldValidator", NameFieldValidator);

  ClassBuilder metadata(module, "MetadataFieldValidator");
  metadata.bases({FieldValidator});
  metadata.doc("The `metadata` key: a mapping from strings to strings.");
  metadata.method("validate_value", self_only({arg("value", Any.get())}, Py_None),
                  [](Args& a) -> Ref {
                    validate_metadata(a[0], true, a[1]);
                    return Ref::none();
                  },
                  "Check that the value maps strings to strings.");
  Ref MetadataFieldValidator = metadata.build();
  module.set("MetadataFieldValidator", MetadataFieldValidator);

  remember_class(Rule::String, StringFieldValidator.get());
  remember_class(Rule::Name, NameFieldValidator.get());
  remember_class(Rule::Metadata, MetadataFieldValidator.get());

  Ref description_limit = integer(kDescriptionMaxLength), compatibility_limit = integer(kCompatibilityMaxLength);
  module.set("_FIELD_VALIDATORS",
             tuple({call(NameFieldValidator.get(), {"name"}, {{"required", true}}),
                    call(StringFieldValidator.get(), {"description"},
                         {{"required", true}, {"max_length", description_limit}, {"allow_blank", false}}),
                    call(StringFieldValidator.get(), {"license"}),
                    call(StringFieldValidator.get(), {"compatibility"},
                         {{"max_length", compatibility_limit}, {"allow_blank", false}}),
                    call(MetadataFieldValidator.get(), {"metadata"}),
                    call(StringFieldValidator.get(), {"allowed-tools"})}));

  module.def(FunctionDef{.name = "_extract_frontmatter",
                         .doc = "Parse the YAML frontmatter block at the top of a SKILL.md text into its mapping.",
                         .sig = Signature{{arg("content", str_t)}, frontmatter_t}},
             [](Args& a) { return extract_frontmatter(a[0]); });

  Ref validate = module.def(
      FunctionDef{.name = "validate_skill_frontmatter",
                  .doc = "Read a SKILL.md file and check its frontmatter with the strict rules.\n\n"
                         "Returns the frontmatter mapping exactly as parsed. Raises\n"
                         "InvalidSkillFrontmatterException for every fault of the file's text or fields;\n"
                         "other read failures propagate unchanged.",
                  .sig = Signature{{arg("skill_md_path", Path.get())}, frontmatter_t}},
      [](Args& a) -> Ref {
        const std::string fs_path = fs_encode(a[0]);
        Ref filename = fspath(a[0]);
        return tct::skills::validate_skill_frontmatter_at(fs_path.c_str(), filename.get());
      });
  g_validate_function = validate.release();
}
