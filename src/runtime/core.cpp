#include "core.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdarg>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <unordered_map>

namespace tct::rt {

// ====================================================================== the interpreter's exit
void park_thread() noexcept {
  for (;;) ::pause();
}

void decref_last(PyObject* p) noexcept {
  without_unwind([p] { Py_DECREF(p); });
}

#if defined(__SANITIZE_ADDRESS__)
__attribute__((noinline)) void clear_stack_below_for_unwind() noexcept {
  if (thread_state_attached()) return;  // no forced unwind: a throw has cleared it
  const stack::Bounds& b = stack::bounds();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (b.size && here > b.low && here - b.low <= b.size)
    __asan_unpoison_memory_region(reinterpret_cast<void*>(b.low), here - b.low);
}
#else
void clear_stack_below_for_unwind() noexcept {}
#endif

// (Out of line: the sanitizer's null check stays off only where the handler is.)
TCT_CATCHES_FORCED_UNWIND __attribute__((noinline)) void without_unwind_call(void (*fn)(void*), void* f) noexcept {
  try {
    fn(f);
  } catch (abi::__forced_unwind&) {
    clear_stack_below_for_unwind();
    park_thread();
  }
}

TCT_CATCHES_FORCED_UNWIND void rethrow_forced_unwind() {
  clear_stack_below_for_unwind();
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

// ====================================================================== errors
PyError::PyError() : exc_(Ref::steal(PyErr_GetRaisedException())) {
  if (!exc_) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    exc_ = Ref::steal(PyErr_GetRaisedException());
  }
}

const char* PyError::what() const noexcept {
  if (what_.empty() && !holds_thread_state()) return "a Python exception";
  if (what_.empty()) without_unwind([this] {
    PyObject* saved = PyErr_GetRaisedException();
    PyObject* s = PyObject_Str(exc_.get());
    const char* text = s ? PyUnicode_AsUTF8(s) : nullptr;
    what_ = std::string(Py_TYPE(exc_.get())->tp_name) + ": " + (text ? text : "?");
    Py_XDECREF(s);
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
  });
  return what_.c_str();
}

Ref check(PyObject* p) {
  if (!p) throw PyError();
  return Ref::steal(p);
}

Ref new_exception(PyObject* type, std::string_view msg) {
  Ref m = str(msg);
  Ref exc = check(PyObject_CallOneArg(type, m.get()));
  if (!PyExceptionInstance_Check(exc.get())) raise_object(std::move(exc));  // what `raise` makes of it
  return exc;
}

// Mirrors _PyErr_SetObject: the handled exception becomes the new one's
// context, with any cycle through the context chain broken. What is no
// exception instance (a rebound class name, a class whose __new__ returns
// something else) raises the `raise` statement's TypeError instead.
void raise_object(Ref exc) {
  if (!PyExceptionInstance_Check(exc.get())) {
    Ref msg = str("exceptions must derive from BaseException");
    exc = check(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
  }
  PyObject* handled = PyErr_GetHandledException();
  if (handled && handled != exc.get()) {
    // The chain from `handled` is cut where it reaches `exc`, so that no new
    // cycle forms; a cycle already in the chain ends the walk once it has
    // gone round (tortoise and hare, as the interpreter walks it): every
    // exception on it has been checked then.
    PyObject* o = handled;
    PyObject* slow = handled;
    bool move_slow = false;
    PyObject* ctx;
    while ((ctx = PyException_GetContext(o))) {
      Py_DECREF(ctx);  // the chain keeps it
      if (ctx == exc.get()) {
        PyException_SetContext(o, nullptr);
        break;
      }
      o = ctx;
      if (o == slow) break;
      if (move_slow) {
        slow = PyException_GetContext(slow);
        Py_DECREF(slow);
      }
      move_slow = !move_slow;
    }
    PyException_SetContext(exc.get(), handled);  // steals
  } else {
    Py_XDECREF(handled);
  }
  throw PyError(std::move(exc));
}

void raise(PyObject* type, std::string_view msg) { raise_object(new_exception(type, msg)); }

// `raise X from cause` evaluates X inside the `except` block of `cause`, and
// an X that is no exception fails before any cause is attached. The forms
// that take a class call it inside that block as well, so what the call
// raises (or the TypeError for what it returned) gets `cause` as context.
void raise_from(Ref exc, const PyError& cause) {
  Handling h(cause);
  if (!PyExceptionInstance_Check(exc.get())) raise_object(std::move(exc));
  PyException_SetCause(exc.get(), Py_NewRef(cause.exc()));  // sets __suppress_context__ too
  raise_object(std::move(exc));
}

void raise_from(PyObject* type, std::string_view msg, const PyError& cause) {
  Handling h(cause);
  raise_from(new_exception(type, msg), cause);
}

void raise_from(PyObject* type, const Ref& message, const PyError& cause) {
  Handling h(cause);
  raise_from(check(PyObject_CallOneArg(type, message.get())), cause);
}

void raise_from_none(Ref exc, const PyError& ctx) {
  Handling h(ctx);
  if (!PyExceptionInstance_Check(exc.get())) raise_object(std::move(exc));
  PyException_SetCause(exc.get(), nullptr);
  check_rc(PyObject_SetAttrString(exc.get(), "__suppress_context__", Py_True));
  raise_object(std::move(exc));
}

void raise_from_none(PyObject* type, std::string_view msg, const PyError& ctx) {
  Handling h(ctx);
  raise_from_none(new_exception(type, msg), ctx);
}

void raise_from_none(PyObject* type, const Ref& message, const PyError& ctx) {
  Handling h(ctx);
  raise_from_none(check(PyObject_CallOneArg(type, message.get())), ctx);
}

void raise_in_context(PyObject* type, std::string_view msg, const PyError& ctx) {
  Handling h(ctx);
  raise_object(new_exception(type, msg));
}

// The top entry of the thread's exception-state stack is exactly what an
// `except` block sets; saving and restoring that entry itself (not the
// topmost exception found below it) leaves the stack as it was.
Handling::Handling(PyObject* exc) noexcept {
  if (!exc) return;
  item_ = internals::top_exc_state();
  prev_ = internals::exchange_handled(item_, Py_NewRef(exc));
}
Handling::~Handling() {
  if (item_ && holds_thread_state()) Ref::steal(internals::exchange_handled(item_, prev_));
}

namespace stack {
thread_local constinit Bounds t_bounds __attribute__((tls_model("initial-exec")));

const Bounds& read_bounds() noexcept {
  Bounds b;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
      b.low = reinterpret_cast<std::uintptr_t>(addr);
      b.size = size;
      b.reserve = std::min<std::uintptr_t>(kReserve, size / 8);
    }
    pthread_attr_destroy(&attr);
  }
  b.known = true;
  t_bounds = b;
  return t_bounds;
}
}  // namespace stack

int enter_recursion(const char* where) noexcept {
  if (stack::short_of()) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return -1;
  }
  return Py_EnterRecursiveCall(where);
}

TCT_CATCHES_FORCED_UNWIND PyObject* set_error_from_current_exception() {
  clear_stack_below_for_unwind();
  try {
    throw;
  } catch (const PyError& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
  return nullptr;
}

// ====================================================================== helpers
PyObject* name(const char* s) {
  // Called with the GIL held; the table only grows. Keyed by content, so any
  // text may be passed (hot paths cache the result with TCT_NAME). In front
  // of it sits a small cache keyed by the text's address, which answers the
  // usual call with a literal without hashing the text; a hit is confirmed
  // by comparing the content, so a reused buffer never gets a stale name.
  struct Slot {
    const char* text;
    PyObject* name;
  };
  static Slot recent[1024];
  Slot& slot = recent[(reinterpret_cast<std::uintptr_t>(s) * 0x9E3779B97F4A7C15ull) >> 54];
  if (slot.text == s && PyUnicode_IS_COMPACT_ASCII(slot.name) &&
      std::strcmp(static_cast<const char*>(PyUnicode_DATA(slot.name)), s) == 0)
    return slot.name;
  static auto* table = new std::unordered_map<std::string, PyObject*>();
  auto it = table->find(s);
  PyObject* o;
  if (it != table->end()) {
    o = it->second;
  } else {
    o = PyUnicode_InternFromString(s);
    if (!o) throw PyError();
    table->emplace(s, o);
  }
  slot = Slot{s, o};
  return o;
}

Ref str(std::string_view s) { return check(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size())); }

std::string utf8(PyObject* text) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text, &n);
  if (!p) throw PyError();
  return std::string(p, (size_t)n);
}

std::string str_of(PyObject* o) {
  Ref empty = str("");
  Ref s = check(PyObject_Format(o, empty.get()));
  return utf8(s.get());
}

Ref import(const char* m) { return check(PyImport_ImportModule(m)); }

Ref import_attr(const char* module, const char* attr) {
  // A module already imported (and done initializing) answers from its
  // namespace, as the import statement's own check of the attribute does;
  // anything else takes the import machinery's full path.
  if (Ref loaded = Ref::steal(PyImport_GetModule(name(module))); loaded && !loaded.is_none()) {
    if (Ref v = getattr_opt(loaded.get(), name(attr))) return v;
  } else if (PyErr_Occurred()) {
    throw PyError();
  }
  Ref fromlist = list_of_str({attr});
  Ref mod = check(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.get(), 0));
  Ref a = str(attr);
  PyObject* v = nullptr;
  if (PyObject_GetOptionalAttr(mod.get(), a.get(), &v) < 0) throw PyError();
  if (v) return Ref::steal(v);
  // Same text and attributes as the import statement's failure, which names
  // the module by its own __name__ (os.path is posixpath).
  PyObject* file = nullptr;
  if (PyObject_GetOptionalAttrString(mod.get(), "__file__", &file) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyError();  // an interrupt is never dropped
    PyErr_Clear();
  }
  Ref fileref = Ref::steal(file);
  Ref mod_name = getattr_opt(mod.get(), TCT_NAME("__name__"));
  if (mod_name && !PyUnicode_Check(mod_name.get())) mod_name = Ref();
  Ref shown = mod_name ? mod_name : str("<unknown module name>");
  Ref msg = check(fileref && PyUnicode_Check(fileref.get())
                      ? PyUnicode_FromFormat("cannot import name %R from %R (%U)", a.get(), shown.get(),
                                             fileref.get())
                      : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", a.get(),
                                             shown.get()));
  PyErr_SetImportError(msg.get(), mod_name ? mod_name.get() : nullptr, fileref ? fileref.get() : nullptr);
  Ref e = Ref::steal(PyErr_GetRaisedException());
  if (e) PyObject_SetAttrString(e.get(), "name_from", a.get());
  raise_object(std::move(e));
}

std::vector<Ref> import_attrs(const char* module, std::initializer_list<const char*> attrs) {
  std::vector<Ref> out;
  out.reserve(attrs.size());
  // One look-up of the loaded module serves every name it already has.
  if (Ref loaded = Ref::steal(PyImport_GetModule(name(module))); loaded && !loaded.is_none()) {
    for (const char* a : attrs) {
      Ref v = getattr_opt(loaded.get(), name(a));
      if (!v) break;
      out.push_back(std::move(v));
    }
    if (out.size() == attrs.size()) return out;
    out.clear();
  } else if (PyErr_Occurred()) {
    throw PyError();
  }
  for (const char* a : attrs) out.push_back(import_attr(module, a));
  return out;
}

Ref getattr(Arg o, const char* attr) { return check(PyObject_GetAttr(o.get(), name(attr))); }
Ref getattr(Arg o, PyObject* attr) { return check(PyObject_GetAttr(o.get(), attr)); }

Ref getattr_opt(Arg o, PyObject* attr) {
  PyObject* v = nullptr;
  if (PyObject_GetOptionalAttr(o.get(), attr, &v) < 0) throw PyError();
  return Ref::steal(v);
}
Ref getattr_opt(Arg o, const char* attr) { return getattr_opt(std::move(o), name(attr)); }

void setattr(Arg o, PyObject* attr, Arg v) { check_rc(PyObject_SetAttr(o.get(), attr, v.get())); }

bool class_supplies_function(PyObject* o, PyObject* attr) {
  PyTypeObject* tp = Py_TYPE(o);
  if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* found = internals::type_lookup(tp, attr);  // borrowed, from the type's method cache
  return found && PyFunction_Check(found);
}

namespace {
MethodLookup method_lookup(PyObject* o, PyObject* attr, bool absent_ok) {
  PyObject* found = nullptr;
  const int unbound = internals::get_method(o, attr, &found);
  if (unbound < 0) {
    if (!absent_ok || !PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError();
    PyErr_Clear();
    return {};
  }
  return MethodLookup{Ref::steal(found), unbound == 1};
}
}  // namespace

MethodLookup getmethod(PyObject* o, PyObject* attr) { return method_lookup(o, attr, false); }
MethodLookup getmethod_opt(PyObject* o, PyObject* attr) { return method_lookup(o, attr, true); }

bool plain_instance_attribute(PyObject* o, PyObject* attr) {
  PyTypeObject* tp = Py_TYPE(o);
  return tp->tp_getattro == PyObject_GenericGetAttr && internals::type_lookup(tp, attr) == nullptr;
}

Ref instance_attribute(PyObject* o, PyObject* attr) {
  if (PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_MANAGED_DICT)) {
    // The namespace of an instance with a managed dict; made once if not yet
    // there (it shares the instance's inline values, which stay in use).
    Ref d = check(PyObject_GenericGetDict(o, nullptr));
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(d.get(), attr, &v) < 0) throw PyError();
    if (v) return Ref::steal(v);
  }
  return getattr(o, attr);  // anything else, and the error of a missing one
}

Ref class_attr(PyObject* cls, PyObject* attr) {
  // The usual case answered from the type's method cache: an attribute of
  // the class (not of its metaclass) that is a plain function or has no
  // __get__. Everything else goes through the full attribute protocol.
  if (PyType_Check(cls) &&
      internals::type_lookup(Py_TYPE(cls), attr) == nullptr) {
    PyObject* v = internals::type_lookup((PyTypeObject*)cls, attr);
    if (v) {
      descrgetfunc get = Py_TYPE(v)->tp_descr_get;
      if (!get) return Ref::borrow(v);
      return check(get(v, nullptr, cls));
    }
  }
  return getattr(cls, attr);
}

bool truthy(Arg o) {
  int r = PyObject_IsTrue(o.get());
  if (r < 0) throw PyError();
  return r != 0;
}

namespace {
// The borrowed pointers of a call's arguments, with room for `self` in front
// (PY_VECTORCALL_ARGUMENTS_OFFSET).
struct Stack {
  static constexpr size_t kInline = 8;
  PyObject* inline_[kInline + 1];
  std::vector<PyObject*> heap_;
  PyObject** base;
  size_t n = 0;
  explicit Stack(size_t count) {
    base = count + 1 <= kInline + 1 ? inline_ : (heap_.resize(count + 1), heap_.data());
  }
  void push(PyObject* o) { base[1 + n++] = o; }
  PyObject** args() { return base + 1; }
};
}  // namespace

Ref call(Arg callable, std::initializer_list<Arg> args, PyObject* kwargs) {
  PyObject* c = callable.get();
  Stack st(args.size());
  for (const Arg& a : args) st.push(a.get());
  if (!kwargs) return check(PyObject_Vectorcall(c, st.args(), st.n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return check(PyObject_VectorcallDict(c, st.args(), st.n, kwargs));
}

namespace {
// The tuple of keyword names of a call with keyword literals. A call site
// passes the same texts every time, so the tuple is kept by the texts'
// addresses (a few per slot), each hit confirmed by content as name() does.
Ref keyword_names(std::initializer_list<Kw> kwargs) {
  constexpr size_t kMaxKept = 8, kSlots = 128;
  const size_t n = kwargs.size();
  struct Slot {
    const char* texts[kMaxKept];
    size_t n;
    PyObject* names;  // strong reference, kept for the process
  };
  static Slot slots[kSlots];
  auto fresh = [&] {
    Ref names = check(PyTuple_New((Py_ssize_t)n));
    Py_ssize_t i = 0;
    for (const Kw& k : kwargs) PyTuple_SET_ITEM(names.get(), i++, Py_NewRef(name(k.name)));
    return names;
  };
  if (n == 0 || n > kMaxKept) return fresh();
  std::uintptr_t h = 0;
  for (const Kw& k : kwargs) h = h * 31 + reinterpret_cast<std::uintptr_t>(k.name);
  Slot& slot = slots[(h * 0x9E3779B97F4A7C15ull) >> 57];
  if (slot.names && slot.n == n) {
    bool same = true;
    size_t i = 0;
    for (const Kw& k : kwargs) {
      PyObject* kept = PyTuple_GET_ITEM(slot.names, (Py_ssize_t)i);
      if (slot.texts[i] != k.name || !PyUnicode_IS_COMPACT_ASCII(kept) ||
          std::strcmp(static_cast<const char*>(PyUnicode_DATA(kept)), k.name) != 0) {
        same = false;
        break;
      }
      ++i;
    }
    if (same) return Ref::borrow(slot.names);
  }
  Ref names = fresh();
  Py_XSETREF(slot.names, Py_NewRef(names.get()));
  slot.n = n;
  size_t i = 0;
  for (const Kw& k : kwargs) slot.texts[i++] = k.name;
  return names;
}
}  // namespace

Ref call(Arg callable, std::initializer_list<Arg> args, std::initializer_list<Kw> kwargs) {
  PyObject* c = callable.get();
  Stack st(args.size() + kwargs.size());
  for (const Arg& a : args) st.push(a.get());
  for (const Kw& k : kwargs) st.push(k.value.get());
  Ref names = keyword_names(kwargs);
  return check(PyObject_Vectorcall(c, st.args(), args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

Ref call_kw(Arg c, PyObject* kwargs) { return check(PyObject_VectorcallDict(c.get(), nullptr, 0, kwargs)); }

Ref call_method(Arg obj, PyObject* nm, std::initializer_list<Arg> args) {
  Stack st(args.size() + 1);
  PyObject* o = obj.get();
  st.push(o);
  for (const Arg& a : args) st.push(a.get());
  // An object with no namespace of its own (a text, a dict, a datetime...)
  // whose class supplies a method descriptor: nothing can shadow it, so the
  // method is called with the object in front, as the interpreter's method
  // call does, the class's answer coming from the runtime's type-attribute
  // cache. The method is held for the call (the call may change the class).
  PyTypeObject* tp = Py_TYPE(o);
  if (tp->tp_getattro == PyObject_GenericGetAttr && tp->tp_dictoffset == 0 &&
      !PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT) && PyUnicode_CheckExact(nm)) {
    PyObject* descr = internals::type_lookup(tp, nm);
    if (descr && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
      Ref method = Ref::borrow(descr);
      return check(PyObject_Vectorcall(descr, st.args(), st.n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
  }
  return check(PyObject_VectorcallMethod(nm, st.args(), st.n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_method(Arg obj, const char* method, std::initializer_list<Arg> args) {
  return call_method(std::move(obj), name(method), args);
}

Ref tuple(std::initializer_list<Arg> items) {
  Ref t = check(PyTuple_New((Py_ssize_t)items.size()));
  Py_ssize_t i = 0;
  for (const Arg& a : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(a.get()));
  return t;
}

Ref list_of_str(std::initializer_list<const char*> items) {
  Ref l = check(PyList_New(0));
  for (const char* s : items) check_rc(PyList_Append(l.get(), str(s).get()));
  return l;
}

Ref new_dict() { return check(PyDict_New()); }

Ref dict_of(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  Ref d = new_dict();
  for (const auto& [k, v] : items) check_rc(PyDict_SetItem(d.get(), name(k), v));
  return d;
}

namespace {
// Reads of module namespaces, answered from a small cache that is exactly as
// fresh as a look-up: each namespace is watched (the interpreter's dict
// watchers), and any change to a watched namespace, its deallocation
// included, moves the epoch on, which retires every entry. An entry's value
// is borrowed from the namespace, which cannot have dropped it while the
// epoch stands. (Only values found in the namespace itself are kept, and
// only from namespaces whose keys are all texts; the builtins fallback is
// always looked up.)
struct GlobalEntry {
  PyObject* globals;
  PyObject* name;   // strong reference
  PyObject* value;  // borrowed from `globals`
  std::uint64_t epoch;
};
constexpr size_t kGlobalCacheSize = 256;
GlobalEntry g_globals_cache[kGlobalCacheSize];
std::uint64_t g_globals_epoch = 1;
int g_globals_watcher = -2;  // -2: not yet asked for; -1: none to be had

int globals_changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++g_globals_epoch;
  return 0;
}

GlobalEntry& global_entry(PyObject* globals, PyObject* n) {
  const auto h = (reinterpret_cast<std::uintptr_t>(globals) >> 4) ^ (reinterpret_cast<std::uintptr_t>(n) >> 3) ^
                 (reinterpret_cast<std::uintptr_t>(n) >> 11);
  return g_globals_cache[h & (kGlobalCacheSize - 1)];
}

// Whether every key of `globals` is an exact text, so that looking a name up
// there compares texts only and runs no code (a key of another type can
// compare in Python, and that look-up must then happen on every read). The
// verdict is retired with the entries.
bool only_text_keys(PyObject* globals) {
  struct Verdict {
    PyObject* globals;
    std::uint64_t epoch;
    bool plain;
  };
  static Verdict verdicts[256];
  Verdict& v = verdicts[(reinterpret_cast<std::uintptr_t>(globals) >> 4) & 255];
  if (v.globals == globals && v.epoch == g_globals_epoch) return v.plain;
  bool plain = true;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (plain && PyDict_Next(globals, &pos, &key, &value)) plain = PyUnicode_CheckExact(key);
  v = {globals, g_globals_epoch, plain};
  return plain;
}

// Keeps `value` (found in `globals` under the exact text `n`) for later reads.
void remember_global(PyObject* globals, PyObject* n, PyObject* value) {
  if (!PyDict_CheckExact(globals) || !PyUnicode_CheckExact(n) || !PyUnicode_CHECK_INTERNED(n)) return;
  if (g_globals_watcher == -2) {
    g_globals_watcher = PyDict_AddWatcher(globals_changed);
    if (g_globals_watcher < 0) PyErr_Clear();  // all taken: no cache
  }
  if (g_globals_watcher < 0) return;
  if (PyDict_Watch(g_globals_watcher, globals) < 0) {
    PyErr_Clear();
    return;
  }
  if (!only_text_keys(globals)) return;  // (judged once watched: a later change retires the verdict)
  GlobalEntry& e = global_entry(globals, n);
  e.globals = globals;
  Py_XSETREF(e.name, Py_NewRef(n));  // kept alive: its address never names another text
  e.value = value;
  e.epoch = g_globals_epoch;
}
}  // namespace

Ref global_value(PyObject* globals, PyObject* n) {
  if (globals) {
    GlobalEntry& e = global_entry(globals, n);
    if (e.globals == globals && e.name == n && e.epoch == g_globals_epoch) return Ref::borrow(e.value);
    PyObject* v = PyDict_GetItemWithError(globals, n);
    if (v) {
      remember_global(globals, n, v);
      return Ref::borrow(v);
    }
    if (PyErr_Occurred()) throw PyError();
  }
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  if (builtins) {
    PyObject* v = PyDict_GetItemWithError(builtins, n);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw PyError();
  }
  Ref msg = check(PyUnicode_FromFormat("name '%U' is not defined", n));
  Ref e = check(PyObject_CallOneArg(PyExc_NameError, msg.get()));
  check_rc(PyObject_SetAttrString(e.get(), "name", n));
  raise_object(std::move(e));
}

Ref global_value(PyObject* globals, const char* n) { return global_value(globals, name(n)); }

Ref fstring(std::initializer_list<Arg> pieces) {
  Ref parts = check(PyTuple_New((Py_ssize_t)pieces.size()));
  Py_ssize_t i = 0;
  for (const Arg& piece : pieces) {
    PyObject* p = piece.get();
    PyTuple_SET_ITEM(parts.get(), i++, PyUnicode_CheckExact(p) ? Py_NewRef(p) : check(PyObject_Format(p, nullptr)).release());
  }
  return check(PyUnicode_Join(TCT_NAME(""), parts.get()));
}

void raise_message(PyObject* type, Arg message) { raise_object(call(type, {message})); }

void raise_format(PyObject* type, const char* format, ...) {
  va_list va;
  va_start(va, format);
  PyObject* message = PyUnicode_FromFormatV(format, va);
  va_end(va);
  raise_message(type, check(message));
}

void raise_formatted(PyObject* type, const char* before, PyObject* value, const char* after) {
  raise_message(type, fstring({before, value, after}));
}

Ref create_model_from(PyObject* globals, PyObject* create_model, PyObject* model_name, PyObject* kwargs) {
  Ref args = check(PyDict_Copy(kwargs));
  int has = PyDict_Contains(args.get(), name("__module__"));
  if (has < 0) throw PyError();
  if (!has) check_rc(PyDict_SetItem(args.get(), name("__module__"), global_value(globals, name("__name__")).get()));
  return call(create_model, {model_name}, args.get());
}

// ====================================================================== with
Ref lookup_special(PyObject* obj, PyObject* n) {
  PyTypeObject* tp = Py_TYPE(obj);
  PyObject* attr = internals::type_lookup(tp, n);  // borrowed
  if (!attr) {
    if (PyErr_Occurred()) throw PyError();
    return Ref();
  }
  descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
  if (!get) return Ref::borrow(attr);
  return check(get(attr, obj, reinterpret_cast<PyObject*>(tp)));
}

Ref with_context(PyObject* mgr, const std::function<Ref(PyObject*)>& body) {
  Ref enter = lookup_special(mgr, name("__enter__"));
  if (!enter) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(mgr)->tp_name);
    throw PyError();
  }
  Ref exit = lookup_special(mgr, name("__exit__"));
  if (!exit) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                 Py_TYPE(mgr)->tp_name);
    throw PyError();
  }
  Ref value = call(enter.get());
  Ref result;
  try {
    result = body(value.get());
  } catch (...) {
    set_error_from_current_exception();
    PyError e;
    Ref tb = Ref::steal(PyException_GetTraceback(e.exc()));
    bool suppress;
    {
      Handling h(e);
      Ref r = call(exit.get(), {(PyObject*)Py_TYPE(e.exc()), e.exc(), tb ? tb.get() : Py_None});
      suppress = truthy(r.get());
    }
    if (!suppress) throw e;
    return Ref();
  }
  call(exit.get(), {Py_None, Py_None, Py_None});
  return result;
}

}  // namespace tct::rt

// ====================================================================== interpreter idioms
namespace tct::rt {

// Mirrors _PyObject_FunctionStr.
Ref function_str(PyObject* fn) {
  Ref qualname = getattr_opt(fn, name("__qualname__"));
  if (!qualname || !PyUnicode_Check(qualname.get())) return check(PyObject_Str(fn));
  Ref module = getattr_opt(fn, name("__module__"));
  if (module && !module.is_none()) {
    int ne = PyObject_RichCompareBool(module.get(), name("builtins"), Py_NE);
    if (ne < 0) throw PyError();
    if (ne) return check(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
  }
  return check(PyUnicode_FromFormat("%S()", qualname.get()));
}

// Mirrors DICT_MERGE and _PyEval_FormatKwargsError for a key given twice.
Ref merge_kwargs(PyObject* fn, PyObject* first, PyObject* second) {
  Ref merged = check(PyDict_Copy(first));
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(second, &pos, &k, &v)) {
    Ref key = Ref::borrow(k), value = Ref::borrow(v);
    int has = PyDict_Contains(merged.get(), key.get());
    if (has < 0) throw PyError();
    if (has) {
      Ref fs = function_str(fn);
      PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", fs.get(), key.get());
      throw PyError();
    }
    check_rc(PyDict_SetItem(merged.get(), key.get(), value.get()));
  }
  return merged;
}

// Mirrors _PyEval_UnpackIterable without a starred target.
std::vector<Ref> unpack(PyObject* v, Py_ssize_t n) {
  if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) && Py_SIZE(v) == n) {
    // As the interpreter unpacks an exact tuple or list of the right length.
    std::vector<Ref> items;
    items.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i)
      items.push_back(Ref::borrow(PyTuple_CheckExact(v) ? PyTuple_GET_ITEM(v, i) : PyList_GET_ITEM(v, i)));
    return items;
  }
  Ref it = Ref::steal(PyObject_GetIter(v));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
    }
    throw PyError();
  }
  std::vector<Ref> items;
  items.reserve((size_t)n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref w = Ref::steal(PyIter_Next(it.get()));
    if (!w) {
      if (PyErr_Occurred()) throw PyError();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
      throw PyError();
    }
    items.push_back(std::move(w));
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (!extra) {
    if (PyErr_Occurred()) throw PyError();
    return items;
  }
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  throw PyError();
}

void raise_os_error(int err, PyObject* filename) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
  throw PyError();
}
void raise_os_error(int err, PyObject* filename, PyObject* filename2) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename, filename2);
  throw PyError();
}

}  // namespace tct::rt
