// Modules and classes built the way the interpreter builds them from source.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include "core.hpp"
#include "coro.hpp"
#include "function.hpp"

namespace tct::rt {

// ------------------------------------------------------------------ modules
// The namespace of one extension module while its body runs. Binds exactly
// what the module's imports and definitions bind.
class Module {
  PyObject* m_;  // borrowed: the module object being executed
  PyObject* dict_;
  std::string name_;

 public:
  explicit Module(PyObject* m);
  PyObject* get() const { return m_; }
  PyObject* globals() const { return dict_; }
  const std::string& fullname() const { return name_; }

  void set(const char* attr, const Ref& value);
  Ref attr(const char* attr) const;  // current value in the namespace (KeyError-free: throws NameError)
  // `from module import a, b` (binds a and b); returns the last value
  Ref from_import(const char* module, std::initializer_list<const char*> names);
  // `import a.b.c` binds `a`; `import a.b.c as x` binds x to a.b.c
  void import_module(const char* module, const char* as = nullptr);
  void set_all(std::initializer_list<const char*> names);

  // A module-level function, bound under its name.
  Ref def(FunctionDef d, SyncImpl impl);
  Ref def_async(FunctionDef d, AsyncImpl impl);
  Ref def_async(FunctionDef d, TailImpl impl);
  // Fills in module and globals of a function made elsewhere.
  void adopt(PyObject* fn) const;

 private:
  FunctionDef owned(FunctionDef d) const;     // the module named when none is
  Ref bind(const std::string& n, Ref f);      // adopted and bound under `n`
};

// Body of a module: runs when the module is first imported.
using ModuleBody = void (*)(Module& m);

// Registers the body of the module `fullname` (a static object per module file).
struct ModuleRegistration {
  ModuleRegistration(const char* fullname, ModuleBody body);
};

#define TCT_MODULE(FULLNAME)                                                  \
  static void tct_module_body(::tct::rt::Module& module);                     \
  static ::tct::rt::ModuleRegistration tct_module_registration(FULLNAME,       \
                                                               tct_module_body); \
  static void tct_module_body(::tct::rt::Module& module)

// ------------------------------------------------------------------ classes
// Follows the `class` statement: resolves the metaclass and calls its
// __prepare__, fills the namespace in source order, then calls the metaclass.
class ClassBuilder {
  std::string name_, qualname_, module_;  // texts; for a builder made of objects, filled on first need
  Ref name_obj_, qualname_obj_, module_name_;
  PyObject* globals_ = nullptr;
  Ref doc_, ns_, annotations_, bases_, meta_, class_kwargs_;
  std::vector<Ref> functions_;
  // `ns_` is the namespace in the order the statement fills it. It begins
  // with `head_` entries of the builder's own (`__module__`, `__qualname__`,
  // then `__doc__` and `__annotations__` when given before the body);
  // `in_order_` holds while that is the order build() gives them, so that a
  // plain dict namespace can be `ns_` itself.
  Py_ssize_t head_ = 0;
  bool body_started_ = false, in_order_ = true;

 public:
  // qualname defaults to name (a module-level class).
  ClassBuilder(const Module& m, std::string name, std::string qualname = "");
  ClassBuilder(std::string module, std::string name, std::string qualname = "");
  // All three as text objects (the module a module's `__name__`, which
  // becomes the class's `__module__` as it is), for a class statement run
  // again and again with the same names.
  ClassBuilder(PyObject* module, PyObject* name, PyObject* qualname);

  // The namespace the class statement runs in (its methods' __globals__), for a
  // class made inside a call rather than in a module body.
  ClassBuilder& globals(PyObject* module_globals);
  ClassBuilder& bases(std::initializer_list<Arg> bases);
  ClassBuilder& metaclass(PyObject* meta);
  ClassBuilder& class_kwarg(const char* key, Arg value);  // class C(B, key=value)
  ClassBuilder& doc(const char* d);
  // Annotations are objects or texts (as stored under postponed evaluation).
  ClassBuilder& annotate(const char* field, Arg annotation);  // order kept
  ClassBuilder& attr(const char* name, Ref value);
  // `name: annotation = value`
  ClassBuilder& field(const char* name, Arg annotation, Ref value);

  // Methods: the signature lists `self` (or `cls`) explicitly.
  Ref method(const char* name, Signature sig, SyncImpl impl, const char* doc = "");
  Ref async_method(const char* name, Signature sig, AsyncImpl impl, const char* doc = "");
  Ref async_method(const char* name, Signature sig, TailImpl impl, const char* doc = "");
  // A method made anew from the code of `proto` (a function made once with
  // the method's name and full qualified name, e.g. kept by the caller across
  // the classes it builds), as executing the same `def` again makes a new
  // function of the same code; bound under the prototype's name.
  Ref method_like(PyObject* proto);
  Ref classmethod(const char* name, Signature sig, SyncImpl impl, const char* doc = "");
  Ref staticmethod(const char* name, Signature sig, SyncImpl impl, const char* doc = "");
  // `@property` with a getter only.
  Ref property(const char* name, SyncImpl getter, const char* doc = "", PyObject* return_annotation = nullptr);
  // Applies a decorator to the last-defined attribute `name` (e.g. abstractmethod).
  ClassBuilder& decorate(const char* name, PyObject* decorator);

  // Once per builder.
  Ref build();

 private:
  void start();              // the namespace's first entries
  void texts();              // name_, qualname_ and module_ from the objects
  void body_entry(PyObject* key, PyObject* value);
  FunctionDef fdef(const char* name, Signature sig, const char* doc) const;
  // Gives a method its module namespace and owner, and binds `bound` (a
  // classmethod, staticmethod or property around it) or else the function
  // itself under `name`.
  Ref add_function(const char* name, Ref f, Ref bound = Ref());
};

// A text enumeration, bound in the module under its name:
//   class <name>(<bases>):
//       """<doc>"""          (none when doc is null)
//       MEMBER = "value"     (each member, in order)
Ref text_enum(Module& m, const char* name, std::initializer_list<Arg> bases, const char* doc,
              std::initializer_list<std::pair<const char*, const char*>> members);

// Typing helpers used across modules.
Ref optional_of(PyObject* t);            // t | None
Ref subscript(PyObject* generic, PyObject* arg);   // generic[arg]
Ref subscript(PyObject* generic, std::initializer_list<Arg> args);

}  // namespace tct::rt
