/*
 * Makes Python-callable function objects whose bodies are C++ functions. make_layout turns a
 * Signature into a Layout, and a code object owns that layout and the body. Function objects take
 * a reference to the code and copy its pointers, so functions made from one definition share both.
 * On a call, fn_vectorcall either takes a fast path for (self) or (self, **kwargs) or lets bind
 * fill the argument vector. Binding reports errors with the interpreter's own texts. The call then
 * runs a synchronous body, or returns a coroutine for an async or tail body. __signature__ and
 * __annotations__ are built from the layout on first read and cached on the function.
 */
#include "function.hpp"

#include <structmember.h>

#include <memory>
#include <stdexcept>

#include "coro.hpp"

namespace tct::rt {

// A parameter without a default carries an empty Ref, which make_layout and bind both read as
// "required".
Param arg(const char* n, Arg ann) { return Param{n, Kind::PositionalOrKeyword, Ref(), Ref::borrow(ann.get())}; }
Param arg_default(const char* n, Ref d, Arg ann) {
  return Param{n, Kind::PositionalOrKeyword, std::move(d), Ref::borrow(ann.get())};
}
Param kwonly(const char* n, Arg ann) { return Param{n, Kind::KeywordOnly, Ref(), Ref::borrow(ann.get())}; }
Param kwonly_default(const char* n, Ref d, Arg ann) {
  return Param{n, Kind::KeywordOnly, std::move(d), Ref::borrow(ann.get())};
}
// Variadic parameters never take a default; bind gives them a fresh tuple or dict instead.
Param var_args(const char* n, Arg ann) { return Param{n, Kind::VarPositional, Ref(), Ref::borrow(ann.get())}; }
Param var_kwargs(const char* n, Arg ann) { return Param{n, Kind::VarKeyword, Ref(), Ref::borrow(ann.get())}; }

namespace {

// What the binder needs, precomputed from the Signature.
struct Layout {
  // Owned by the layout, so the defaults and annotations inside it live as long as the code
  // object.
  Signature sig;
  // Interned so that bind can first match keywords by pointer before falling back to string
  // equality.
  std::vector<Ref> names;      // interned parameter names
  Py_ssize_t posonly = 0;      // leading positional-only parameters
  Py_ssize_t argcount = 0;     // positional parameters (posonly included)
  Py_ssize_t kwonly = 0;       // keyword-only parameters (after *args)
  Py_ssize_t varpos = -1;      // index of *args, or -1
  Py_ssize_t varkw = -1;       // index of **kwargs, or -1
  // make_layout rejects a required positional after a defaulted one, so the defaults are always
  // the last defcount positionals; for (a, b=1, c=2), argcount is 3 and defcount is 2.
  Py_ssize_t defcount = 0;     // trailing positional parameters with defaults
  // Indexes into sig.params of the keyword-only parameters, in declaration order; bind and the
  // error texts walk it.
  std::vector<Py_ssize_t> kwonly_idx;
  // Enables the fast paths in fn_vectorcall and call_method_with_kwargs, where every keyword goes
  // to **kwargs without binding.
  bool kwargs_only_method = false;  // exactly (self, **kwargs)
};

// The instance layout of both function types; the offsets of vectorcall, dict and weakreflist are
// published to the type through fn_members.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* dict;
  // The class that super_of passes to super(); null until set_function_owner sets it.
  PyObject* owner;
  // Where load_global looks names up; null until set_function_globals sets it.
  PyObject* globals;
  PyObject* signature;    // cached inspect.Signature (or what was assigned)
  PyObject* annotations;  // cached dict (or what was assigned)
  PyObject* weakreflist;
  PyObject* code;  // the CodeObject below, shared by the functions made from one definition
  // Borrowed from `code`, which outlives every use.
  Layout* layout;
  SyncImpl* sync;
  AsyncImpl* async;
  TailImpl tail;
};

// What functions made from one definition share, as Python functions share
// their code object: the parameter layout and the C++ body.
struct CodeObject {
  PyObject_HEAD
  Layout* layout;
  SyncImpl* sync;
  AsyncImpl* async;
  TailImpl tail;  // a coroutine body of the tail form (coro.hpp), or null
};

PyTypeObject* g_function_type = nullptr;
// Coroutine functions: the same type but for the marker below, which it
// holds as a class attribute.
PyTypeObject* g_async_function_type = nullptr;
PyTypeObject* g_code_type = nullptr;

CodeObject* as_code(PyObject* o) { return reinterpret_cast<CodeObject*>(o); }

// Visits the Python objects held inside the C++ layout (defaults and annotations), so the
// collector can find cycles that run through a default value. The type is visited too, because it
// is a heap type made from a spec.
int code_traverse(PyObject* o, visitproc visit, void* arg) {
  CodeObject* c = as_code(o);
  Py_VISIT(Py_TYPE(o));
  if (c->layout) {
    for (const Param& p : c->layout->sig.params) {
      Py_VISIT(p.default_value.get());
      Py_VISIT(p.annotation.get());
    }
    Py_VISIT(c->layout->sig.return_annotation.get());
  }
  return 0;
}

// Drops only the Python objects inside the layout, not the layout itself, because function objects
// still hold pointers to it until the code is deallocated.
int code_clear(PyObject* o) {
  CodeObject* c = as_code(o);
  if (c->layout) {
    for (Param& p : c->layout->sig.params) {
      p.default_value.reset();
      p.annotation.reset();
    }
    c->layout->sig.return_annotation.reset();
  }
  return 0;
}

// Untracks the object before clearing so the collector never sees it half torn down. The heap
// type's reference is released last, after tp_free has used it.
void code_dealloc(PyObject* o) {
  CodeObject* c = as_code(o);
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  code_clear(o);
  delete c->layout;
  delete c->sync;
  delete c->async;
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyType_Slot code_slots[] = {{Py_tp_traverse, (void*)code_traverse},
                            {Py_tp_clear, (void*)code_clear},
                            {Py_tp_dealloc, (void*)code_dealloc},
                            {0, nullptr}};
// Cannot be created from Python; new_function is the only place code objects are made.
PyType_Spec code_spec = {"tarvo_connectors_tools.function_code", sizeof(CodeObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, code_slots};

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// ---------------------------------------------------------------- error texts
// The interpreter's own messages for a failed binding (Python/ceval.c).
void format_missing(FunctionObject* f, const char* kind, std::vector<PyObject*>& names) {
  Ref parts = check(PyList_New(0));
  for (PyObject* n : names) check_rc(PyList_Append(parts.get(), Ref::steal(PyObject_Repr(n)).get()));
  Py_ssize_t len = PyList_GET_SIZE(parts.get());
  Ref name_str;
  if (len == 1) {
    name_str = Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
  } else if (len == 2) {
    name_str = check(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(parts.get(), 0), PyList_GET_ITEM(parts.get(), 1)));
  } else {
    Ref tail = check(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(parts.get(), len - 2),
                                          PyList_GET_ITEM(parts.get(), len - 1)));
    check_rc(PyList_SetSlice(parts.get(), len - 2, len, nullptr));
    Ref comma = str(", ");
    Ref head = check(PyUnicode_Join(comma.get(), parts.get()));
    name_str = check(PyUnicode_Concat(head.get(), tail.get()));
  }
  PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->qualname, (int)len, kind,
               len == 1 ? "" : "s", name_str.get());
  throw PyError();
}

// Runs after keywords are bound, so values shows how many keyword-only arguments came too. For
// argcount 3, defcount 1 and 5 given, it says "f() takes from 2 to 3 positional arguments but 5
// were given".
void too_many_positional(FunctionObject* f, Py_ssize_t given, const ArgValues& values) {
  const Layout& L = *f->layout;
  Py_ssize_t kwonly_given = 0;
  for (Py_ssize_t i : L.kwonly_idx)
    if (values[i]) ++kwonly_given;
  Ref sig;
  bool plural;
  if (L.defcount) {
    plural = true;
    sig = check(PyUnicode_FromFormat("from %zd to %zd", L.argcount - L.defcount, L.argcount));
  } else {
    plural = L.argcount != 1;
    sig = check(PyUnicode_FromFormat("%zd", L.argcount));
  }
  Ref kwonly_sig = kwonly_given ? check(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                             given != 1 ? "s" : "", kwonly_given,
                                                             kwonly_given != 1 ? "s" : ""))
                                : str("");
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname, sig.get(),
               plural ? "s" : "", given, kwonly_sig.get(), given == 1 && !kwonly_given ? "was" : "were");
  throw PyError();
}

// The candidates are the names that may be passed by keyword: positional-only and variadic
// parameters are skipped. The interpreter's _suggestions module is asked for a near match. If it
// is missing or finds nothing, the plain message is used.
[[noreturn]] void unexpected_keyword(FunctionObject* f, PyObject* kw) {
  const Layout& L = *f->layout;
  Ref suggestion;
  Ref possible = check(PyList_New(0));
  for (size_t j = (size_t)L.posonly; j < L.sig.params.size(); ++j) {
    Kind k = L.sig.params[j].kind;
    if (k == Kind::VarPositional || k == Kind::VarKeyword) continue;
    check_rc(PyList_Append(possible.get(), L.names[j].get()));
  }
  if (PyList_GET_SIZE(possible.get()) > 0) {
    PyObject* mod = PyImport_ImportModule("_suggestions");
    if (mod) {
      PyObject* r = PyObject_CallMethod(mod, "_generate_suggestions", "OO", possible.get(), kw);
      Py_DECREF(mod);
      if (r && r != Py_None) suggestion = Ref::steal(r);
      else Py_XDECREF(r);
    }
    // No suggestion then; an interrupt meanwhile is raised in the TypeError's place.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw PyError();
    // Discards an ordinary failure of the import or the lookup, so the TypeError below is the
    // error that is raised.
    PyErr_Clear();
  }
  if (suggestion)
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", f->qualname, kw,
                 suggestion.get());
  else
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, kw);
  throw PyError();
}

// Gathers the positional-only names that appear among the keywords, compared by equality. It
// returns false when there are none, so the caller reports an unexpected keyword instead;
// otherwise it throws.
bool positional_only_passed_as_keyword(FunctionObject* f, PyObject* const* kwvalues_names, Py_ssize_t nkw) {
  const Layout& L = *f->layout;
  Ref names = check(PyList_New(0));
  for (Py_ssize_t k = 0; k < L.posonly; ++k) {
    PyObject* pn = L.names[k].get();
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      int eq = PyObject_RichCompareBool(pn, kwvalues_names[i], Py_EQ);
      if (eq < 0) throw PyError();
      if (eq) {
        check_rc(PyList_Append(names.get(), pn));
        break;
      }
    }
  }
  if (PyList_GET_SIZE(names.get()) == 0) return false;
  Ref comma = str(", ");
  Ref joined = check(PyUnicode_Join(comma.get(), names.get()));
  PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
               f->qualname, joined.get());
  throw PyError();
}

// ---------------------------------------------------------------- binding
void bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ArgValues& values) {
  const Layout& L = *f->layout;
  const size_t total = L.sig.params.size();
  values.resize(total);
  // Only the first argcount positionals go into named slots; with argcount 2 and 5 given, n is 2
  // and the other 3 go to *args, or trigger too_many_positional.
  Py_ssize_t n = nargs < L.argcount ? nargs : L.argcount;
  for (Py_ssize_t i = 0; i < n; ++i) values[i] = Ref::borrow(args[i]);
  if (L.varpos >= 0) {
    Py_ssize_t extra = nargs > L.argcount ? nargs - L.argcount : 0;
    Ref t = check(PyTuple_New(extra));
    for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(args[L.argcount + i]));
    values[L.varpos] = std::move(t);
  }
  Ref kwdict;
  if (L.varkw >= 0) kwdict = new_dict();
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // In a vectorcall the keyword values follow the positionals in args, in the same order as
    // kwnames.
    PyObject* const* knames = &PyTuple_GET_ITEM(kwnames, 0);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      PyObject* kw = knames[i];
      PyObject* value = args[nargs + i];
      Py_ssize_t found = -1;
      // The search starts after the positional-only names, so those can never be bound by keyword.
      for (size_t j = (size_t)L.posonly; j < total; ++j) {
        if (L.names[j].get() == kw) {
          found = (Py_ssize_t)j;
          break;
        }
      }
      if (found < 0) {
        for (size_t j = (size_t)L.posonly; j < total; ++j) {
          Kind k = L.sig.params[j].kind;
          if (k == Kind::VarPositional || k == Kind::VarKeyword) continue;
          int eq = PyObject_RichCompareBool(kw, L.names[j].get(), Py_EQ);
          if (eq < 0) throw PyError();
          if (eq) {
            found = (Py_ssize_t)j;
            break;
          }
        }
      }
      // An identity match on the name of *args or **kwargs is not a binding, so such a keyword is
      // treated as unknown.
      if (found >= 0) {
        Kind k = L.sig.params[found].kind;
        if (k == Kind::VarPositional || k == Kind::VarKeyword) found = -1;
      }
      if (found < 0) {
        // Without **kwargs an unknown keyword is an error. If any keyword names a positional-only
        // parameter, that message takes precedence.
        if (!kwdict) {
          if (L.posonly) positional_only_passed_as_keyword(f, knames, nkw);
          unexpected_keyword(f, kw);
        }
        check_rc(PyDict_SetItem(kwdict.get(), kw, value));
        continue;
      }
      // The slot was already filled positionally, or by an earlier keyword equal to this one.
      if (values[found]) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, kw);
        throw PyError();
      }
      values[found] = Ref::borrow(value);
    }
  }
  if (kwdict) values[L.varkw] = std::move(kwdict);
  // Checked only after the keywords are bound, so the message can count the keyword-only arguments
  // that were given.
  if (nargs > L.argcount && L.varpos < 0) too_many_positional(f, nargs, values);
  // Only with fewer positionals than argcount can a positional slot still be empty. For (a, b,
  // c=1) called as f(1), m is 2, slot 1 is empty and the error reads "missing 1 required
  // positional argument: 'b'"; called as f(1, 2), slot 2 takes the default.
  if (nargs < L.argcount) {
    Py_ssize_t m = L.argcount - L.defcount;
    std::vector<PyObject*> missing;
    for (Py_ssize_t i = 0; i < m; ++i)
      if (!values[i] && i >= nargs) missing.push_back(L.names[i].get());
    if (!missing.empty()) format_missing(f, "positional", missing);
    for (Py_ssize_t i = m; i < L.argcount; ++i)
      if (!values[i]) values[i] = L.sig.params[i].default_value;
  }
  // Each unfilled keyword-only slot takes its default; those without one are all reported
  // together.
  if (L.kwonly) {
    std::vector<PyObject*> missing;
    for (Py_ssize_t i : L.kwonly_idx) {
      if (values[i]) continue;
      if (L.sig.params[i].default_value) {
        values[i] = L.sig.params[i].default_value;
        continue;
      }
      missing.push_back(L.names[i].get());
    }
    if (!missing.empty()) format_missing(f, "keyword-only", missing);
  }
}

// Whether a keyword names the first parameter (then binding must report it).
bool names_self(const Layout& L, PyObject* kwnames) {
  if (!kwnames) return false;
  PyObject* self_name = L.names[0].get();
  Py_ssize_t len = PyUnicode_GET_LENGTH(self_name);
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i) {
    PyObject* k = PyTuple_GET_ITEM(kwnames, i);
    if (k == self_name) return true;
    if (PyUnicode_GET_LENGTH(k) == len && PyUnicode_Compare(k, self_name) == 0) return true;
  }
  return false;
}

// A synchronous body's call. A body that calls Python which calls one of
// these again nests in C: one level of recursion per call, as a Python
// function's call takes. Once it is left, the coroutines the call put off
// for want of stack are finalized if the stack allows it now (at the latest
// when the outermost such call returns: see put_off in coro.hpp).
PyObject* call_sync(const SyncImpl& sync, Args& a) {
  // The guard's scope ends before finalize_put_off_frees, so the deferred finalization runs
  // outside this call's recursion level. release() hands the body's new reference to the
  // interpreter. If the body throws, fn_vectorcall's handler does the cleanup instead.
  PyObject* r;
  {
    RecursionGuard level("");
    r = sync(a).release();
  }
  finalize_put_off_frees();
  return r;
}

PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_fn(callable);
  try {
    // Masks off the vectorcall offset flag so that nargs is the true count of positionals.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Layout& L = *f->layout;
    // (self, **kwargs) with self positional: every keyword belongs to
    // **kwargs, so binding is trivial and the dict is made only if used. A
    // tail coroutine makes its arguments in place.
    if (f->tail && L.kwargs_only_method && nargs == 1 && !names_self(L, kwnames))
      return make_tail_method_coroutine(callable, args, nargs, kwnames, f->tail, f->name, f->qualname).release();
    Args a;
    a.fn = callable;
    if (f->sync && L.kwargs_only_method && nargs == 1 && !names_self(L, kwnames)) {
      // Slot 1, the **kwargs dict, stays empty. pending_kwargs = 1 marks it unbuilt, and
      // build_pending_kwargs makes it from raw only if the body asks.
      a.values.resize(2);
      a.values[0] = Ref::borrow(args[0]);
      a.pending_kwargs = 1;
      a.raw = args;
      a.raw_nargs = nargs;
      a.raw_kwnames = kwnames;
      return call_sync(*f->sync, a);
    }
    if (f->async && L.kwargs_only_method && nargs == 1 && !names_self(L, kwnames)) {
      // The same for a coroutine, whose frame keeps its own copy of the vector.
      a.values.resize(2);
      a.values[0] = Ref::borrow(args[0]);
      a.pending_kwargs = 1;
      a.keep_call(args, nargs, kwnames);
      Task t = (*f->async)(std::move(a));
      return make_coroutine(std::move(t), f->name, f->qualname, callable).release();
    }
    // Exactly (self) with one positional and no keywords: slot 0 is the whole binding.
    if (L.sig.params.size() == 1 && L.argcount == 1 && nargs == 1 && !kwnames) {
      a.values.resize(1);  // (self): nothing else to bind
      a.values[0] = Ref::borrow(args[0]);
    } else {
      bind(f, args, nargs, kwnames, a.values);
    }
    // A tail body is checked before an async one, and a function with neither runs its sync body.
    if (f->tail) return make_tail_coroutine(std::move(a), f->tail, f->name, f->qualname, callable).release();
    if (f->async) {
      Task t = (*f->async)(std::move(a));
      return make_coroutine(std::move(t), f->name, f->qualname, callable).release();
    }
    // The caller's raw vector is kept for call_method_with_kwargs; it is valid only during this
    // call.
    a.raw = args;
    a.raw_nargs = nargs;
    a.raw_kwnames = kwnames;
    return call_sync(*f->sync, a);
  } catch (...) {
    set_error_from_current_exception();
    finalize_put_off_frees();  // (what the failed call put off, as above)
    return nullptr;
  }
}

// ---------------------------------------------------------------- type slots
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Visiting the code lets the collector follow function → code → defaults cycles.
int fn_traverse(PyObject* o, visitproc visit, void* arg) {
  FunctionObject* f = as_fn(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->dict);
  Py_VISIT(f->owner);
  Py_VISIT(f->globals);
  Py_VISIT(f->signature);
  Py_VISIT(f->annotations);
  Py_VISIT(f->code);
  return 0;
}

int fn_clear(PyObject* o) {
  FunctionObject* f = as_fn(o);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->owner);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->annotations);
  // The code stays until the function goes: calls still use its layout.
  return 0;
}

// The code reference is dropped last; when this was the last function of its definition, that
// frees the layout and bodies.
void fn_dealloc(PyObject* o) {
  FunctionObject* f = as_fn(o);
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  if (f->weakreflist) PyObject_ClearWeakRefs(o);
  fn_clear(o);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->code);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* o) { return PyUnicode_FromFormat("<function %U at %p>", as_fn(o)->qualname, o); }

// Pickled and copied by qualified name, like functions written in Python.
PyObject* fn_reduce(PyObject* o, PyObject*) { return Py_NewRef(as_fn(o)->qualname); }

// kinds is indexed by the integer value of p.kind, so its order must follow Kind's enumerators. A
// missing default or annotation becomes Parameter.empty, as inspect expects.
PyObject* build_signature(FunctionObject* f) {
  Ref inspect = import("inspect");
  Ref Parameter = getattr(inspect.get(), "Parameter");
  Ref Signature_ = getattr(inspect.get(), "Signature");
  Ref empty = getattr(Parameter.get(), "empty");
  static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                "VAR_KEYWORD"};
  Ref params = check(PyList_New(0));
  for (const Param& p : f->layout->sig.params) {
    Ref kind = getattr(Parameter.get(), kinds[(int)p.kind]);
    Ref kw = new_dict();
    check_rc(PyDict_SetItemString(kw.get(), "default", p.default_value ? p.default_value.get() : empty.get()));
    check_rc(PyDict_SetItemString(kw.get(), "annotation", p.annotation ? p.annotation.get() : empty.get()));
    Ref nm = str(p.name);
    check_rc(PyList_Append(params.get(), call(Parameter.get(), {nm.get(), kind.get()}, kw.get()).get()));
  }
  Ref kw = new_dict();
  const Ref& ret = f->layout->sig.return_annotation;
  check_rc(PyDict_SetItemString(kw.get(), "return_annotation", ret ? ret.get() : empty.get()));
  return call(Signature_.get(), {params.get()}, kw.get()).release();
}

// Built on first read and cached. A failed build leaves the cache empty, so the next read tries
// again.
PyObject* fn_get_signature(PyObject* o, void*) {
  FunctionObject* f = as_fn(o);
  if (!f->signature) {
    try {
      f->signature = build_signature(f);
    } catch (...) {
      return set_error_from_current_exception();
    }
  }
  return Py_NewRef(f->signature);
}
// Any value may be assigned; deleting passes null, which empties the cache so the next read
// rebuilds from the layout.
int fn_set_signature(PyObject* o, PyObject* v, void*) {
  Py_XSETREF(as_fn(o)->signature, Py_XNewRef(v));
  return 0;
}

// Maps each annotated parameter name to its annotation, plus "return" for the return annotation.
// It is built and cached like __signature__.
PyObject* fn_get_annotations(PyObject* o, void*) {
  FunctionObject* f = as_fn(o);
  if (!f->annotations) {
    try {
      Ref d = new_dict();
      for (const Param& p : f->layout->sig.params)
        if (p.annotation) check_rc(PyDict_SetItem(d.get(), str(p.name).get(), p.annotation.get()));
      if (f->layout->sig.return_annotation)
        check_rc(PyDict_SetItemString(d.get(), "return", f->layout->sig.return_annotation.get()));
      f->annotations = d.release();
    } catch (...) {
      return set_error_from_current_exception();
    }
  }
  return Py_NewRef(f->annotations);
}
// Deleting (v null) is allowed and empties the cache, so the next read rebuilds the dict from the
// layout.
int fn_set_annotations(PyObject* o, PyObject* v, void*) {
  if (v && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_fn(o)->annotations, Py_XNewRef(v));
  return 0;
}

// Read from the layout on each access, with no setter. For (a, b=1, c=2), argcount 3 and defcount
// 2 give the tuple (1, 2); None when no positional has a default.
PyObject* fn_get_defaults(PyObject* o, void*) {
  const Layout& L = *as_fn(o)->layout;
  if (!L.defcount) Py_RETURN_NONE;
  PyObject* t = PyTuple_New(L.defcount);
  if (!t) return nullptr;
  for (Py_ssize_t i = 0; i < L.defcount; ++i)
    PyTuple_SET_ITEM(t, i, Py_NewRef(L.sig.params[L.argcount - L.defcount + i].default_value.get()));
  return t;
}

// The dict is created only when the first defaulted keyword-only parameter is found; None when
// there are none.
PyObject* fn_get_kwdefaults(PyObject* o, void*) {
  const Layout& L = *as_fn(o)->layout;
  PyObject* d = nullptr;
  for (Py_ssize_t i : L.kwonly_idx) {
    const Param& p = L.sig.params[i];
    if (!p.default_value) continue;
    if (!d && !(d = PyDict_New())) return nullptr;
    if (PyDict_SetItem(d, L.names[i].get(), p.default_value.get()) < 0) {
      Py_DECREF(d);
      return nullptr;
    }
  }
  return d ? d : Py_NewRef(Py_None);
}

// Without globals set, each read returns a new empty dict.
PyObject* fn_get_globals(PyObject* o, void*) {
  FunctionObject* f = as_fn(o);
  if (f->globals) return Py_NewRef(f->globals);
  return PyDict_New();
}

// __name__ and __qualname__ are formatted into the binder's error texts: like
// a Python function's, they only ever hold a string.
template <PyObject* FunctionObject::*Field>
int fn_set_text_name(PyObject* o, PyObject* v, void* closure) {
  if (!v || !PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(closure));
    return -1;
  }
  Py_XSETREF(as_fn(o)->*Field, Py_NewRef(v));
  return 0;
}
template <PyObject* FunctionObject::*Field>
PyObject* fn_get_field(PyObject* o, void*) {
  return Py_NewRef(as_fn(o)->*Field);
}

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

// Besides __module__ and __doc__, the three offset entries are read by PyType_FromSpec to set the
// type's dict, weak-reference and vectorcall offsets; that is what gives instances a __dict__,
// weak references and fn_vectorcall.
PyMemberDef fn_members[] = {
    // Any value, and None once deleted, as for a Python function.
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// __defaults__, __kwdefaults__ and __globals__ have no setter and so are read-only.
PyGetSetDef fn_getset[] = {
    {"__name__", fn_get_field<&FunctionObject::name>, fn_set_text_name<&FunctionObject::name>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", fn_get_field<&FunctionObject::qualname>, fn_set_text_name<&FunctionObject::qualname>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", fn_get_signature, fn_set_signature, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, fn_set_annotations, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", fn_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", fn_get_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// tp_call routes non-vectorcall calls through the vectorcall field. The method-descriptor flag
// lets the interpreter call a looked-up method with self prepended instead of making a bound
// method.
PyType_Slot fn_slots[] = {{Py_tp_call, (void*)PyVectorcall_Call},
                          {Py_tp_descr_get, (void*)fn_descr_get},
                          {Py_tp_traverse, (void*)fn_traverse},
                          {Py_tp_clear, (void*)fn_clear},
                          {Py_tp_dealloc, (void*)fn_dealloc},
                          {Py_tp_repr, (void*)fn_repr},
                          {Py_tp_members, fn_members},
                          {Py_tp_methods, fn_methods},
                          {Py_tp_getset, fn_getset},
                          {0, nullptr}};

PyType_Spec fn_spec = {"tarvo_connectors_tools.function", sizeof(FunctionObject), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                           Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                       fn_slots};

// One pass over the parameters computes the counts and indices. A positional without a default
// after one with a default is rejected with a logic_error. The partly built layout is deleted
// before each throw.
Layout* make_layout(Signature sig) {
  auto* L = new Layout();
  L->sig = std::move(sig);
  bool seen_default = false;
  for (size_t i = 0; i < L->sig.params.size(); ++i) {
    const Param& p = L->sig.params[i];
    PyObject* n = PyUnicode_InternFromString(p.name.c_str());
    if (!n) {
      delete L;
      throw PyError();
    }
    L->names.push_back(Ref::steal(n));
    switch (p.kind) {
      case Kind::PositionalOnly:
        ++L->posonly;
        [[fallthrough]];
      case Kind::PositionalOrKeyword:
        ++L->argcount;
        if (p.default_value) {
          seen_default = true;
          ++L->defcount;
        } else if (seen_default) {
          delete L;
          throw std::logic_error("parameter without a default follows parameter with a default");
        }
        break;
      case Kind::VarPositional:
        L->varpos = (Py_ssize_t)i;
        break;
      case Kind::KeywordOnly:
        ++L->kwonly;
        L->kwonly_idx.push_back((Py_ssize_t)i);
        break;
      case Kind::VarKeyword:
        L->varkw = (Py_ssize_t)i;
        break;
    }
  }
  // True only for (self, **kwargs) with a self that has no default: two parameters, **kwargs at
  // index 1.
  L->kwargs_only_method = L->sig.params.size() == 2 && L->sig.params[0].kind == Kind::PositionalOrKeyword &&
                          !L->sig.params[0].default_value && L->varkw == 1;
  return L;
}

// A function object around `code` (a new reference is taken), its texts
// set; the body is attached by the caller when the code is new.
FunctionObject* function_with_code(PyObject* code, PyObject* fn_name, PyObject* qualname, PyObject* module,
                                   PyObject* doc) {
  CodeObject* c = as_code(code);
  FunctionObject* f =
      PyObject_GC_New(FunctionObject, c->async || c->tail ? g_async_function_type : g_function_type);
  if (!f) throw PyError();
  f->vectorcall = fn_vectorcall;
  f->name = Py_NewRef(fn_name);
  f->qualname = Py_NewRef(qualname);
  f->module = Py_NewRef(module);
  f->doc = Py_NewRef(doc);
  // Every pointer field is set before GC tracking, so fn_traverse never reads an uninitialised
  // one.
  f->dict = nullptr;
  f->owner = nullptr;
  f->globals = nullptr;
  f->signature = nullptr;
  f->annotations = nullptr;
  f->weakreflist = nullptr;
  f->code = Py_NewRef(code);
  // These copies stay valid as long as f->code, which the function keeps until fn_dealloc.
  f->layout = c->layout;
  f->sync = c->sync;
  f->async = c->async;
  f->tail = c->tail;
  PyObject_GC_Track(f);
  return f;
}

FunctionObject* new_function(FunctionDef& def, std::unique_ptr<SyncImpl> sync, std::unique_ptr<AsyncImpl> async,
                             TailImpl tail = nullptr) {
  // The types are created on the first call. The coroutine-function type is a second type from the
  // same spec, so the marker can be placed on it alone.
  if (!g_function_type) g_function_type = (PyTypeObject*)check(PyType_FromSpec(&fn_spec)).release();
  if (!g_async_function_type) g_async_function_type = (PyTypeObject*)check(PyType_FromSpec(&fn_spec)).release();
  if (!g_code_type) g_code_type = (PyTypeObject*)check(PyType_FromSpec(&code_spec)).release();
  PyObject* fn_name = name(def.name.c_str());
  PyObject* fn_module = name(def.module.c_str());
  // An empty qualname falls back to the name, and an empty doc becomes None.
  Ref qualname = str(def.qualname.empty() ? def.name : def.qualname);
  Ref doc = def.doc.empty() ? Ref::none() : str(def.doc);
  // Held in unique_ptrs until the code object takes them, so a failed allocation frees the layout
  // and bodies.
  std::unique_ptr<Layout> layout(make_layout(std::move(def.sig)));
  CodeObject* c = PyObject_GC_New(CodeObject, g_code_type);
  if (!c) throw PyError();
  c->layout = layout.release();
  c->sync = sync.release();
  c->async = async.release();
  c->tail = tail;
  PyObject_GC_Track(c);
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(c));
  // The function takes its own reference to the code, so the code outlives this Ref and is owned
  // by the function alone.
  return function_with_code(code.get(), fn_name, qualname.get(), fn_module, doc.get());
}

}  // namespace

PyTypeObject* function_type() { return g_function_type; }

// Reads raw, so it must run while raw still points at live arguments. Setting pending_kwargs to -1
// stops call_method_with_kwargs from forwarding the raw vector, since the dict may now be changed.
void Args::build_pending_kwargs() const {
  pending_kwargs = -1;
  Ref d = new_dict();
  if (raw_kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(raw_kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i)
      check_rc(PyDict_SetItem(d.get(), PyTuple_GET_ITEM(raw_kwnames, i), raw[raw_nargs + i]));
  }
  values[1] = std::move(d);
}

// Calls method on self with the caller's keywords, forwarding the original vector when possible.
// Otherwise it uses the **kwargs dict from slot L.varkw, so the function must have a **kwargs
// parameter.
Ref call_method_with_kwargs(const Args& a, PyObject* method) {
  const Layout& L = *as_fn(a.fn)->layout;
  // The vector is [self, keyword values...] with every keyword bound to
  // **kwargs exactly when the signature is (self, **kwargs) and self came
  // positionally: then it can be handed on as it is.
  // (Once the dict has been made it may have been changed: hand that on.)
  if (a.raw && a.raw_nargs == 1 && L.kwargs_only_method && a.pending_kwargs == 1)
    return check(PyObject_VectorcallMethod(method, a.raw, 1, a.raw_kwnames));
  Ref bound = getattr(a[0], method);
  return check(PyObject_VectorcallDict(bound.get(), nullptr, 0, a[L.varkw]));
}

Ref make_function(FunctionDef def, SyncImpl impl) {
  FunctionObject* f = new_function(def, std::make_unique<SyncImpl>(std::move(impl)), nullptr);
  return Ref::steal(reinterpret_cast<PyObject*>(f));
}

namespace {
// The marker that inspect.iscoroutinefunction (and asyncio's) look for under
// `_is_coroutine_marker`: inspect.markcoroutinefunction marks the first
// coroutine function made; the marker then moves to the coroutine-function
// type, where every one of them finds it as a Python coroutine function finds
// its code flag (their own __dict__ stays free for what callers put there).
void mark_coroutine_function(PyObject* f) {
  // The marker is static, so only the first coroutine function made runs markcoroutinefunction.
  // Deleting the attribute from that function leaves it reading the type's, like every later one.
  static PyObject* marker = nullptr;
  if (marker) return;
  PyObject* attr = TCT_NAME("_is_coroutine_marker");
  Ref mark = import_attr("inspect", "markcoroutinefunction");
  call(mark.get(), {f});
  Ref found = getattr(f, attr);
  setattr(reinterpret_cast<PyObject*>(g_async_function_type), attr, found);
  check_rc(PyObject_DelAttr(f, attr));
  marker = found.release();
}
}  // namespace

// The new function shares proto's code, so it has the same layout and body, and takes proto's
// name, qualname and doc with another module. Owner and globals start unset.
Ref function_like(PyObject* proto, PyObject* module) {
  if (!is_function(proto)) throw std::logic_error("function_like needs a function of the runtime");
  FunctionObject* p = as_fn(proto);
  return Ref::steal(reinterpret_cast<PyObject*>(function_with_code(p->code, p->name, p->qualname, module, p->doc)));
}

// Returns a borrowed reference, valid while fn keeps its name.
PyObject* function_name(PyObject* fn) {
  if (!is_function(fn)) throw std::logic_error("function_name needs a function of the runtime");
  return as_fn(fn)->name;
}

Ref make_async_function(FunctionDef def, AsyncImpl impl) {
  FunctionObject* f = new_function(def, nullptr, std::make_unique<AsyncImpl>(std::move(impl)));
  Ref r = Ref::steal(reinterpret_cast<PyObject*>(f));
  mark_coroutine_function(r.get());
  return r;
}

Ref make_async_function(FunctionDef def, TailImpl impl) {
  FunctionObject* f = new_function(def, nullptr, nullptr, impl);
  Ref r = Ref::steal(reinterpret_cast<PyObject*>(f));
  mark_coroutine_function(r.get());
  return r;
}

// False before any function is made, since the types do not exist until then.
bool is_function(PyObject* o) {
  return g_function_type && (Py_IS_TYPE(o, g_function_type) || Py_IS_TYPE(o, g_async_function_type));
}

// Borrowed, and null for objects that are not runtime functions; the setters ignore such objects.
PyObject* function_owner(PyObject* fn) { return is_function(fn) ? as_fn(fn)->owner : nullptr; }
void set_function_owner(PyObject* fn, PyObject* cls) {
  if (is_function(fn)) Py_XSETREF(as_fn(fn)->owner, Py_XNewRef(cls));
}
PyObject* function_globals(PyObject* fn) { return is_function(fn) ? as_fn(fn)->globals : nullptr; }
void set_function_globals(PyObject* fn, PyObject* globals) {
  if (is_function(fn)) Py_XSETREF(as_fn(fn)->globals, Py_XNewRef(globals));
}

// For a function whose globals are unset, function_globals gives null, which is handed on to
// global_value as it is.
Ref load_global(PyObject* fn, PyObject* nm) { return global_value(function_globals(fn), nm); }
Ref load_global(PyObject* fn, const char* nm) { return load_global(fn, name(nm)); }

// Does what zero-argument super() does in a method: the owner is the class and the first argument
// is the instance. With no owner set it raises the interpreter's own RuntimeError message.
Ref super_of(const Args& a) {
  PyObject* owner = function_owner(a.fn);
  if (!owner) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
  return check(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, owner, a[0], nullptr));
}

}  // namespace tct::rt
