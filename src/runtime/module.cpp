/*
 * Registers module bodies under their full dotted names so that the exported init entry can give
 * CPython a multi-phase module definition whose exec slot runs the registered body on a Module
 * wrapper. Module works on the new module's namespace dict: it sets and reads names, imports, and
 * binds runtime functions so that their globals are that dict and their __module__ defaults to the
 * module's name. ClassBuilder collects a class body in statement order, and build() replays a
 * class statement: it picks the metaclass, gets the __prepare__ namespace, calls the metaclass,
 * then records the new class as the owner of each collected function. Small helpers make
 * text-valued enum classes and typing expressions.
 */
#include "module.hpp"

#include <map>
#include <memory>

namespace tct::rt {

// ====================================================================== registry
namespace {

// Each Entry lives on the heap behind a unique_ptr, so def's name (short_name's buffer) and its
// slot table (slots) point into memory that stays where it is while the entry is registered.
struct Entry {
  ModuleBody body;
  std::string short_name;
  PyModuleDef_Slot slots[3];
  PyModuleDef def;
};

// Built on first use, so a registration made from a static initializer in any translation unit
// finds it whatever the initialization order; it is never freed, so the module defs stay valid
// through process exit.
std::map<std::string, std::unique_ptr<Entry>>& registry() {
  static auto* r = new std::map<std::string, std::unique_ptr<Entry>>();
  return *r;
}

// The Py_mod_exec slot: it finds the body by the module's __name__ and turns any C++ exception
// into a set Python error and -1, as the slot protocol requires.
int exec_module(PyObject* m) {
  try {
    Ref nm = getattr(m, name("__name__"));
    auto it = registry().find(utf8(nm.get()));
    // The key is __name__, not the def, so a module whose __name__ is not a registered full name
    // fails here with ImportError.
    if (it == registry().end()) raise(PyExc_ImportError, "no body registered for module " + utf8(nm.get()));
    Module mod(m);
    it->second->body(mod);
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

}  // namespace

// The short name is the part after the last dot: for "pkg.sub.mod", rfind gives the last '.', and
// +1 yields "mod"; with no dot, rfind gives npos, npos + 1 wraps to 0, and the whole name is kept.
// Registering the same full name again replaces and destroys the earlier entry.
ModuleRegistration::ModuleRegistration(const char* fullname, ModuleBody body) {
  auto e = std::make_unique<Entry>();
  e->body = body;
  std::string full(fullname);
  e->short_name = full.substr(full.rfind('.') + 1);
  e->slots[0] = {Py_mod_exec, (void*)exec_module};
  e->slots[1] = {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
  // The zero entry ends the slot table.
  e->slots[2] = {0, nullptr};
  // No per-module state (size 0), no method table and no traverse, clear or free hooks; everything
  // is set by the exec slot.
  e->def = {PyModuleDef_HEAD_INIT, e->short_name.c_str(), nullptr, 0, nullptr, e->slots, nullptr, nullptr, nullptr};
  registry()[full] = std::move(e);
}

}  // namespace tct::rt

// Called by each module's PyInit_<name> stub.
extern "C" __attribute__((visibility("default"))) PyObject* tct_module_init(const char* fullname) {
  auto& reg = tct::rt::registry();
  auto it = reg.find(fullname);
  if (it == reg.end()) {
    PyErr_Format(PyExc_ImportError, "module %s is not part of this build", fullname);
    return nullptr;
  }
  // For multi-phase init this returns the def itself; the interpreter then creates the module and
  // runs exec_module on it.
  return PyModuleDef_Init(&it->second->def);
}

namespace tct::rt {

// ====================================================================== Module
Module::Module(PyObject* m) : m_(m), dict_(PyModule_GetDict(m)) {
  // The full dotted name, which owned() gives as the default __module__ of functions defined here.
  name_ = utf8(getattr(m, name("__name__")).get());
}

void Module::set(const char* attr, const Ref& value) { check_rc(PyDict_SetItemString(dict_, attr, value.get())); }

Ref Module::attr(const char* attr) const {
  // Borrowed lookup with no error of its own; a missing name raises NameError with the
  // interpreter's wording.
  PyObject* v = PyDict_GetItemString(dict_, attr);
  if (!v) raise(PyExc_NameError, std::string("name '") + attr + "' is not defined");
  return Ref::borrow(v);
}

// Like `from module import a, b`: each name is bound here under the same name. Returns the last
// value, or an empty Ref for an empty list.
Ref Module::from_import(const char* module, std::initializer_list<const char*> names) {
  Ref last;
  for (const char* n : names) {
    last = import_attr(module, n);
    set(n, last);
  }
  return last;
}

// Like `import a.b` without `as`: the full module is imported first, then the top package "a" (for
// "a.b.c", find('.') gives 1, so top is "a") is bound. With `as`, the alias is bound to what
// import(module) returned.
void Module::import_module(const char* module, const char* as) {
  Ref mod = import(module);
  if (as) {
    set(as, mod);
    return;
  }
  std::string top(module);
  top = top.substr(0, top.find('.'));
  set(top.c_str(), import(top.c_str()));
}

void Module::set_all(std::initializer_list<const char*> names) { set("__all__", list_of_str(names)); }

// Code of fn then reads its global names from this module's dict through load_global.
void Module::adopt(PyObject* fn) const { set_function_globals(fn, dict_); }

FunctionDef Module::owned(FunctionDef d) const {
  if (d.module.empty()) d.module = name_;
  return d;
}

// The function gets this module's globals before it becomes visible under its name.
Ref Module::bind(const std::string& n, Ref f) {
  adopt(f.get());
  set(n.c_str(), f);
  return f;
}

Ref Module::def(FunctionDef d, SyncImpl impl) {
  // The name is copied before d is moved into owned().
  std::string n = d.name;
  return bind(n, make_function(owned(std::move(d)), std::move(impl)));
}

Ref Module::def_async(FunctionDef d, AsyncImpl impl) {
  std::string n = d.name;
  return bind(n, make_async_function(owned(std::move(d)), std::move(impl)));
}
Ref Module::def_async(FunctionDef d, TailImpl impl) {
  std::string n = d.name;
  return bind(n, make_async_function(owned(std::move(d)), impl));
}

// ====================================================================== ClassBuilder
ClassBuilder::ClassBuilder(const Module& m, std::string nm, std::string qualname)
    : ClassBuilder(m.fullname(), std::move(nm), std::move(qualname)) {
  // Runs after the delegated constructor has already called start(), so only globals_ is added.
  globals_ = m.globals();
}

ClassBuilder::ClassBuilder(std::string module, std::string nm, std::string qualname)
    : name_(std::move(nm)), qualname_(qualname.empty() ? name_ : std::move(qualname)), module_(std::move(module)) {
  name_obj_ = Ref::borrow(name(name_.c_str()));
  qualname_obj_ = str(qualname_);
  module_name_ = Ref::borrow(name(module_.c_str()));
  start();
}

// The text fields stay empty here; texts() derives them from these objects when a function
// definition first needs them.
ClassBuilder::ClassBuilder(PyObject* module, PyObject* nm, PyObject* qualname)
    : name_obj_(Ref::borrow(nm)), qualname_obj_(Ref::borrow(qualname)), module_name_(Ref::borrow(module)) {
  start();
}

// A class body's namespace starts with __module__ and __qualname__; head_ counts the entries at
// its front that build() writes itself rather than copying.
void ClassBuilder::start() {
  functions_.reserve(4);
  ns_ = new_dict();
  check_rc(PyDict_SetItem(ns_.get(), TCT_NAME("__module__"), module_name_.get()));
  check_rc(PyDict_SetItem(ns_.get(), TCT_NAME("__qualname__"), qualname_obj_.get()));
  head_ = 2;
}

void ClassBuilder::texts() {
  // An empty module_ marks the texts as not yet derived from the objects.
  if (!module_.empty()) return;
  name_ = utf8(name_obj_.get());
  qualname_ = utf8(qualname_obj_.get());
  module_ = utf8(module_name_.get());
}

// A key already present keeps its first place in the dict and takes the new value.
void ClassBuilder::body_entry(PyObject* key, PyObject* value) {
  body_started_ = true;
  check_rc(PyDict_SetItem(ns_.get(), key, value));
}

ClassBuilder& ClassBuilder::globals(PyObject* module_globals) {
  globals_ = module_globals;
  return *this;
}
ClassBuilder& ClassBuilder::bases(std::initializer_list<Arg> b) {
  bases_ = tuple(b);
  return *this;
}
ClassBuilder& ClassBuilder::metaclass(PyObject* meta) {
  meta_ = Ref::borrow(meta);
  return *this;
}
ClassBuilder& ClassBuilder::class_kwarg(const char* key, Arg value) {
  if (!class_kwargs_) class_kwargs_ = new_dict();
  check_rc(PyDict_SetItemString(class_kwargs_.get(), key, value.get()));
  return *this;
}
// With head_ == 2, only __module__ and __qualname__ precede it, so the docstring becomes the third
// entry, as in a class statement; otherwise the order no longer matches, and in_order_ = false
// makes build() write a new namespace.
ClassBuilder& ClassBuilder::doc(const char* d) {
  doc_ = str(d);
  // The docstring comes first in a class body.
  if (!body_started_ && !annotations_ && head_ == 2) {
    check_rc(PyDict_SetItem(ns_.get(), TCT_NAME("__doc__"), doc_.get()));
    ++head_;
  } else {
    in_order_ = false;
  }
  return *this;
}
ClassBuilder& ClassBuilder::annotate(const char* field, Arg annotation) {
  // The dict goes into the namespace when it is created, so annotations added later appear there
  // through the same object.
  if (!annotations_) {
    annotations_ = new_dict();
    if (!body_started_) {
      check_rc(PyDict_SetItem(ns_.get(), TCT_NAME("__annotations__"), annotations_.get()));
      ++head_;
    } else {
      in_order_ = false;
    }
  }
  check_rc(PyDict_SetItem(annotations_.get(), name(field), annotation.get()));
  return *this;
}
ClassBuilder& ClassBuilder::attr(const char* nm, Ref value) {
  body_entry(name(nm), value.get());
  return *this;
}
// Annotation first, then the value, as `x: int = 0` does.
ClassBuilder& ClassBuilder::field(const char* nm, Arg annotation, Ref value) {
  annotate(nm, std::move(annotation));
  return attr(nm, std::move(value));
}

FunctionDef ClassBuilder::fdef(const char* nm, Signature sig, const char* doc) const {
  // texts() only caches strings derived from the name objects, hence the const_cast in a const
  // method.
  const_cast<ClassBuilder*>(this)->texts();
  // The qualified name nests under the class's: for class "Outer" and method "run", it gives
  // "Outer.run".
  return FunctionDef{.name = nm,
                     .qualname = qualname_ + "." + nm,
                     .module = module_,
                     .doc = doc ? doc : "",
                     .sig = std::move(sig)};
}

// functions_ keeps the plain function so that build() can record its owner; the namespace gets the
// wrapper (classmethod, staticmethod, property) when one is given.
Ref ClassBuilder::add_function(const char* nm, Ref f, Ref bound) {
  set_function_globals(f.get(), globals_);
  functions_.push_back(f);
  attr(nm, bound ? std::move(bound) : f);
  return f;
}

Ref ClassBuilder::method(const char* nm, Signature sig, SyncImpl impl, const char* doc) {
  return add_function(nm, make_function(fdef(nm, std::move(sig), doc), std::move(impl)));
}
Ref ClassBuilder::async_method(const char* nm, Signature sig, AsyncImpl impl, const char* doc) {
  return add_function(nm, make_async_function(fdef(nm, std::move(sig), doc), std::move(impl)));
}
Ref ClassBuilder::async_method(const char* nm, Signature sig, TailImpl impl, const char* doc) {
  return add_function(nm, make_async_function(fdef(nm, std::move(sig), doc), impl));
}
Ref ClassBuilder::method_like(PyObject* proto) {
  Ref f = function_like(proto, module_name_.get());
  set_function_globals(f.get(), globals_);
  functions_.push_back(f);
  body_entry(function_name(proto), f.get());
  return f;
}
Ref ClassBuilder::classmethod(const char* nm, Signature sig, SyncImpl impl, const char* doc) {
  Ref f = make_function(fdef(nm, std::move(sig), doc), std::move(impl));
  return add_function(nm, f, check(PyClassMethod_New(f.get())));
}
Ref ClassBuilder::staticmethod(const char* nm, Signature sig, SyncImpl impl, const char* doc) {
  Ref f = make_function(fdef(nm, std::move(sig), doc), std::move(impl));
  return add_function(nm, f, check(PyStaticMethod_New(f.get())));
}
Ref ClassBuilder::property(const char* nm, SyncImpl getter, const char* doc, PyObject* return_annotation) {
  // A getter is a one-parameter function of self, wrapped by property(f).
  Signature sig{{arg("self")}, Ref::borrow(return_annotation)};
  Ref f = make_function(fdef(nm, std::move(sig), doc), std::move(getter));
  return add_function(nm, f, call(reinterpret_cast<PyObject*>(&PyProperty_Type), {f}));
}
ClassBuilder& ClassBuilder::decorate(const char* nm, PyObject* decorator) {
  // Replaces the entry with decorator(entry), keeping its place in the namespace; a name not yet
  // defined raises KeyError.
  PyObject* cur = PyDict_GetItemString(ns_.get(), nm);
  if (!cur) raise(PyExc_KeyError, nm);
  return attr(nm, call(decorator, {cur}));
}

namespace {
bool is_pydantic_model_metaclass(PyObject* meta) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed: the modules the import system knows
  PyObject* pyd = PyDict_GetItemWithError(modules, TCT_NAME("pydantic"));
  if (!pyd) {
    if (PyErr_Occurred()) throw PyError();
    return false;  // no model can exist before pydantic is loaded
  }
  // An entry that is no usable pydantic (None blocks the import) must not
  // break a plain class statement, which never consults pydantic.
  Ref base_model = getattr_opt(pyd, TCT_NAME("BaseModel"));
  if (!base_model) return false;
  // Real type objects are checked without calling any __subclasscheck__.
  if (PyType_Check(meta)) return PyType_IsSubtype((PyTypeObject*)meta, Py_TYPE(base_model.get()));
  int r = PyObject_IsSubclass(meta, (PyObject*)Py_TYPE(base_model.get()));
  if (r < 0) throw PyError();
  return r == 1;
}
}  // namespace

namespace {

// What a class statement starts from, as types.prepare_class finds it: the
// explicit metaclass, else the type of the first base (else `type`); a class
// as metaclass gives way to the most derived metaclass among the bases'
// types; the namespace is what the metaclass's __prepare__ returns (a dict
// when it has none). An empty namespace in the answer stands for a new plain
// dict that nothing else has seen.
std::pair<Ref, Ref> prepare_class(PyObject* nm, PyObject* bases, PyObject* explicit_meta, PyObject* kwds) {
  Py_ssize_t n = PyTuple_GET_SIZE(bases);
  // For example, meta = type and a base whose metaclass M derives from type: type is not a subtype
  // of M, M is a subtype of type, so M wins; two unrelated metaclasses raise the conflict error.
  PyObject* meta = explicit_meta    ? explicit_meta
                   : n > 0          ? (PyObject*)Py_TYPE(PyTuple_GET_ITEM(bases, 0))
                                    : (PyObject*)&PyType_Type;
  if (PyType_Check(meta)) {
    PyTypeObject* winner = (PyTypeObject*)meta;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTypeObject* base_meta = Py_TYPE(PyTuple_GET_ITEM(bases, i));
      if (PyType_IsSubtype(winner, base_meta)) continue;
      if (PyType_IsSubtype(base_meta, winner)) {
        winner = base_meta;
        continue;
      }
      raise(PyExc_TypeError,
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
            "metaclasses of all its bases");
    }
    meta = (PyObject*)winner;
  }
  // A metaclass class that keeps type.__prepare__ (which gives a new dict and
  // ignores its arguments) gets that dict without the call; with keywords the
  // call is made, so that keywords it cannot take fail as they would.
  if (PyType_Check(meta) && PyDict_GET_SIZE(kwds) == 0 && Py_TYPE(meta)->tp_getattro == PyType_Type.tp_getattro) {
    PyObject* own = internals::type_lookup((PyTypeObject*)meta, TCT_NAME("__prepare__"));
    PyObject* of_metatype = internals::type_lookup(Py_TYPE(meta), TCT_NAME("__prepare__"));
    bool metatype_decides = of_metatype && Py_TYPE(of_metatype)->tp_descr_set;  // a data descriptor wins
    if (!metatype_decides && own && own == internals::type_lookup(&PyType_Type, TCT_NAME("__prepare__")))
      return {Ref::borrow(meta), Ref()};
  }
  // Any other metaclass, or a call with keywords, goes through the attribute; with none, the
  // namespace is a new dict.
  Ref prepare = getattr_opt(meta, TCT_NAME("__prepare__"));
  if (!prepare) return {Ref::borrow(meta), Ref()};
  PyObject* args[] = {nm, bases};
  return {Ref::borrow(meta), check(PyObject_VectorcallDict(prepare.get(), args, 2, kwds))};
}

}  // namespace

Ref ClassBuilder::build() {
  // A copy, so anything __prepare__ or the metaclass does to the keywords dict leaves the
  // builder's own unchanged.
  Ref kwds = class_kwargs_ ? check(PyDict_Copy(class_kwargs_.get())) : new_dict();
  if (!bases_) bases_ = check(PyTuple_New(0));
  auto [meta_ref, ns_ref] = prepare_class(name_obj_.get(), bases_.get(), meta_.get(), kwds.get());
  PyObject* meta = meta_ref.get();
  // pydantic takes every non-dunder attribute of a model's namespace that is
  // not a Python function (or another type it knows) for a field or private
  // attribute; plain methods of ours are therefore attached to a model class
  // right after it is made.
  bool model = is_pydantic_model_metaclass(meta);
  std::vector<std::pair<Ref, Ref>> late;
  if (!ns_ref && in_order_ && !model) {
    // A plain new dict filled in this order is what the builder holds.
    ns_ref = ns_;
  } else {
    // Entries are rewritten, in statement order, into the prepared mapping through
    // PyObject_SetItem, so a custom mapping's __setitem__ sees each of them.
    if (!ns_ref) ns_ref = new_dict();
    PyObject* ns = ns_ref.get();
    auto put = [&](PyObject* k, PyObject* v) { check_rc(PyObject_SetItem(ns, k, v)); };
    // Each of these with the value the namespace holds last (a body entry
    // may have replaced it), in the place the statement gives it.
    auto put_own = [&](PyObject* k, PyObject* own) {
      PyObject* held = PyDict_GetItemWithError(ns_.get(), k);  // borrowed
      if (!held && PyErr_Occurred()) throw PyError();
      put(k, held ? held : own);
    };
    put_own(TCT_NAME("__module__"), module_name_.get());
    put_own(TCT_NAME("__qualname__"), qualname_obj_.get());
    if (doc_) put_own(TCT_NAME("__doc__"), doc_.get());
    if (annotations_) put_own(TCT_NAME("__annotations__"), annotations_.get());
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // i counts entries of the builder's dict: the first head_ ones (for example, __module__,
    // __qualname__ and a leading __doc__ when head_ == 3) were already put above.
    for (Py_ssize_t i = 0; PyDict_Next(ns_.get(), &pos, &k, &v); ++i) {
      if (i < head_) continue;  // given above
      // With direction -1, Tailmatch compares the prefix, so any name starting with "__" stays in
      // the namespace.
      if (model && is_function(v) && !PyUnicode_Tailmatch(k, TCT_NAME("__"), 0, 2, -1)) {
        late.emplace_back(Ref::borrow(k), Ref::borrow(v));
        continue;
      }
      put(k, v);
    }
  }
  Ref args = tuple({name_obj_.get(), bases_.get(), ns_ref.get()});
  // The class statement's call: metaclass(name, bases, namespace, **keywords).
  Ref cls = check(PyObject_Call(meta, args.get(), kwds.get()));
  for (auto& [key, value] : late) check_rc(PyObject_SetAttr(cls.get(), key.get(), value.get()));
  // Owners are set only once the class exists; super_of relies on them to find the next class in
  // the MRO.
  for (Ref& f : functions_) set_function_owner(f.get(), cls.get());
  return cls;
}

// ====================================================================== typing helpers
Ref text_enum(Module& m, const char* name, std::initializer_list<Arg> bases, const char* doc,
              std::initializer_list<std::pair<const char*, const char*>> members) {
  // Each member is a plain str attribute of the class, which the given bases interpret.
  ClassBuilder b(m, name);
  b.bases(bases);
  if (doc) b.doc(doc);
  for (const auto& [member, value] : members) b.attr(member, str(value));
  Ref cls = b.build();
  m.set(name, cls);
  return cls;
}

// `t | None`, the union that Optional[t] is equal to.
Ref optional_of(PyObject* t) { return check(PyNumber_Or(t, Py_None)); }
Ref subscript(PyObject* generic, PyObject* a) { return check(PyObject_GetItem(generic, a)); }
Ref subscript(PyObject* generic, std::initializer_list<Arg> args) {
  Ref t = tuple(args);
  return check(PyObject_GetItem(generic, t.get()));
}

}  // namespace tct::rt
