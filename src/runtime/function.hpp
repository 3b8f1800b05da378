// The function type: C++ callables that look and bind like Python functions.
//
// A Function carries a parameter specification and binds arguments exactly as
// the interpreter binds them for the same `def` (same error texts), binds as a
// method through __get__, and exposes __name__, __qualname__, __module__,
// __doc__, __dict__, __annotations__, __signature__, __defaults__,
// __kwdefaults__ and __globals__. Async functions return a runtime coroutine
// and are reported as coroutine functions by inspect and asyncio.
#pragma once
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core.hpp"

namespace tct::rt {

struct Task;

enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
  std::string name;
  Kind kind = Kind::PositionalOrKeyword;
  Ref default_value;  // empty: required
  Ref annotation;     // empty: not annotated
};

// Parameter shorthands, in the order they appear in a `def`. An annotation is
// an object or a text (as stored under postponed evaluation): arg("n", "int").
inline constexpr PyObject* kNoAnnotation = nullptr;
Param arg(const char* name, Arg annotation = kNoAnnotation);
Param arg_default(const char* name, Ref default_value, Arg annotation = kNoAnnotation);
Param kwonly(const char* name, Arg annotation = kNoAnnotation);
Param kwonly_default(const char* name, Ref default_value, Arg annotation = kNoAnnotation);
Param var_args(const char* name, Arg annotation = kNoAnnotation);
Param var_kwargs(const char* name, Arg annotation = kNoAnnotation);

struct Signature {
  std::vector<Param> params;
  Ref return_annotation;  // empty: not annotated
};

// Bound argument values; small calls need no heap allocation. The inline
// slots are raw storage that holds live references only in [0, size): a call
// pays for the slots it binds, not for clearing all of them.
class ArgValues {
  static constexpr size_t kInline = 6;
  alignas(Ref) unsigned char inline_[kInline * sizeof(Ref)];
  std::vector<Ref> heap_;
  size_t size_ = 0;

  bool on_heap() const { return size_ > kInline; }
  Ref* slots() { return std::launder(reinterpret_cast<Ref*>(inline_)); }
  const Ref* slots() const { return std::launder(reinterpret_cast<const Ref*>(inline_)); }
  Ref* data() { return on_heap() ? heap_.data() : slots(); }
  const Ref* data() const { return on_heap() ? heap_.data() : slots(); }
  void clear() {
    if (on_heap()) heap_.clear();
    else
      for (size_t i = 0; i < size_; ++i) slots()[i].~Ref();
    size_ = 0;
  }
  void assign(const ArgValues& o) {
    resize(o.size_);
    for (size_t i = 0; i < size_; ++i) data()[i] = o.data()[i];
  }
  void take(ArgValues&& o) {
    if (o.on_heap()) {
      heap_ = std::move(o.heap_);
      size_ = std::exchange(o.size_, 0);
      return;
    }
    // A Ref is one owning pointer: the inline values are relocated bytewise
    // (the whole fixed-size block, which compiles to a few moves) and the
    // source forgets them.
    std::memcpy(inline_, o.inline_, sizeof inline_);
    size_ = std::exchange(o.size_, 0);
  }

 public:
  ArgValues() noexcept {}
  ~ArgValues() { clear(); }
  ArgValues(const ArgValues& o) { assign(o); }
  ArgValues& operator=(const ArgValues& o) {
    if (this != &o) {
      clear();
      assign(o);
    }
    return *this;
  }
  // A moved-from instance is empty.
  ArgValues(ArgValues&& o) noexcept { take(std::move(o)); }
  ArgValues& operator=(ArgValues&& o) noexcept {
    if (this != &o) {
      clear();
      take(std::move(o));
    }
    return *this;
  }
  // Sets the number of values; new ones are empty, the kept ones keep theirs.
  void resize(size_t n) {
    if (n == size_) return;
    if (!on_heap() && n <= kInline) {
      for (size_t i = n; i < size_; ++i) slots()[i].~Ref();
      for (size_t i = size_; i < n; ++i) new (slots() + i) Ref();
      size_ = n;
      return;
    }
    std::vector<Ref> values;
    values.reserve(n);
    for (size_t i = 0; i < size_ && i < n; ++i) values.push_back(std::move(data()[i]));
    values.resize(n);
    clear();
    if (n > kInline) {
      heap_ = std::move(values);
      size_ = n;
    } else {
      for (size_t i = 0; i < n; ++i) new (slots() + i) Ref(std::move(values[i]));
      size_ = n;
    }
  }
  size_t size() const { return size_; }
  Ref& operator[](size_t i) { return data()[i]; }
  const Ref& operator[](size_t i) const { return data()[i]; }
};

// The arguments of one call, bound to the parameters in declaration order:
// a *args parameter holds a tuple, a **kwargs parameter a dict.
struct Args {
  PyObject* fn = nullptr;  // the Function object itself (borrowed; alive for the call)
  mutable ArgValues values;
  // The call's own vector: borrowed for a synchronous call; for a coroutine,
  // the frame's own copy of it (see keep_call), or null.
  PyObject* const* raw = nullptr;
  Py_ssize_t raw_nargs = 0;
  PyObject* raw_kwnames = nullptr;
  // A **kwargs dict not built yet (made from the raw vector on first use).
  mutable Py_ssize_t pending_kwargs = -1;

  Args() = default;
  Args(const Args& o) : fn(o.fn), values(o.values), pending_kwargs(o.pending_kwargs) {
    if (o.kept_n_ == 0) {
      raw = o.raw;
      raw_nargs = o.raw_nargs;
      raw_kwnames = o.raw_kwnames;
    } else {
      keep_call(o.raw, o.raw_nargs, o.raw_kwnames);
    }
  }
  Args(Args&& o) noexcept
      : fn(o.fn),
        values(std::move(o.values)),
        raw(std::exchange(o.raw, nullptr)),
        raw_nargs(o.raw_nargs),
        raw_kwnames(std::exchange(o.raw_kwnames, nullptr)),
        pending_kwargs(std::exchange(o.pending_kwargs, -1)),
        kept_heap_(std::move(o.kept_heap_)),
        kept_n_(std::exchange(o.kept_n_, 0)) {
    if (kept_n_ > 0 && kept_n_ <= kKeptInline) {
      std::memcpy(kept_inline_, o.kept_inline_, sizeof kept_inline_);
      raw = kept_inline_;
    }
  }
  Args& operator=(const Args&) = delete;
  Args& operator=(Args&&) = delete;
  ~Args() { release_kept(); }

  // Makes `raw` a copy of the call's vector that lives as long as this
  // object (its moves included), so that a coroutine can hand its keywords
  // on as the caller passed them.
  void keep_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    release_kept();
    const size_t n = (size_t)(nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0)) + 1;  // the names last
    PyObject** kept = kept_inline_;
    if (n > kKeptInline) {
      kept_heap_.resize(n);
      kept = kept_heap_.data();
    }
    for (size_t i = 0; i + 1 < n; ++i) kept[i] = Py_NewRef(args[i]);
    kept[n - 1] = Py_XNewRef(kwnames);
    kept_n_ = n;
    raw = kept;
    raw_nargs = nargs;
    raw_kwnames = kwnames;
  }

  PyObject* operator[](size_t i) const {
    if ((Py_ssize_t)i == pending_kwargs) build_pending_kwargs();
    return values[i].get();
  }
  size_t size() const { return values.size(); }
  // Visits the bound values (tp_traverse protocol).
  int traverse(visitproc visit, void* arg) const {
    for (size_t i = 0; i < values.size(); ++i) Py_VISIT(values[i].get());
    for (size_t i = 0; i < kept_n_; ++i) Py_VISIT(kept_data()[i]);
    return 0;
  }

 private:
  // The kept vector (strong references): inline when small, which `raw`
  // then points into (re-pointed on moves).
  static constexpr size_t kKeptInline = 6;
  PyObject* kept_inline_[kKeptInline];
  std::vector<PyObject*> kept_heap_;
  size_t kept_n_ = 0;

  PyObject* const* kept_data() const { return kept_n_ <= kKeptInline ? kept_inline_ : kept_heap_.data(); }
  void release_kept() {
    for (size_t i = 0; i < kept_n_; ++i)
      if (PyObject* p = kept_data()[i]) decref(p);
    kept_heap_.clear();
    kept_n_ = 0;
  }
  void build_pending_kwargs() const;
};

// In a method `(self, **kwargs)`: `self.<method>(**kwargs)`, handing the
// caller's keywords on without rebuilding them when the call allows it.
Ref call_method_with_kwargs(const Args& a, PyObject* method);

using SyncImpl = std::function<Ref(Args&)>;
// Coroutine bodies take their arguments by value (the frame keeps them).
using AsyncImpl = std::function<Task(Args)>;
// A coroutine body of the tail form (see coro.hpp).
struct Tail;
using TailImpl = Tail (*)(Args&);

struct FunctionDef {
  std::string name;
  std::string qualname;  // defaults to name
  std::string module;
  std::string doc;       // empty: __doc__ is None
  Signature sig;
};

Ref make_function(FunctionDef def, SyncImpl impl);
Ref make_async_function(FunctionDef def, AsyncImpl impl);
Ref make_async_function(FunctionDef def, TailImpl impl);
// A new function with the parameters, body, name, qualified name and doc of
// `proto` (made by the two above), as a `def` executed again makes a new
// function of the same code: its own globals, owner and attributes.
Ref function_like(PyObject* proto, PyObject* module);
// The `__name__` a function of the runtime was made with (borrowed).
PyObject* function_name(PyObject* fn);

bool is_function(PyObject* o);
// The class a method was defined in (set by ClassBuilder), borrowed, or null.
PyObject* function_owner(PyObject* fn);
void set_function_owner(PyObject* fn, PyObject* cls);
// `super()` inside the method `a.fn` called on `a[0]`: the proxy for the
// class after the one the method was defined in.
Ref super_of(const Args& a);
// The namespace of the defining module (borrowed), or null.
PyObject* function_globals(PyObject* fn);
void set_function_globals(PyObject* fn, PyObject* globals);
// A global name as code of `fn` reads it when it runs: the defining module's
// namespace, then the builtins; NameError as the interpreter raises it.
Ref load_global(PyObject* fn, PyObject* name);
Ref load_global(PyObject* fn, const char* name);

PyTypeObject* function_type();

}  // namespace tct::rt
