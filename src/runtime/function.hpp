// The function type: C++ callables that look and bind like Python functions.
//
// A Function carries a parameter specification and binds arguments exactly as
// the interpreter binds them for the same `def` (same error texts), binds as a
// method through __get__, and exposes __name__, __qualname__, __module__,
// __doc__, __dict__, __annotations__, __signature__, __defaults__,
// __kwdefaults__ and __globals__. Async functions return a runtime coroutine
// and are reported as coroutine functions by inspect and asyncio.
#pragma once
#include <functional>
#include <string>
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

// Parameter shorthands, in the order they appear in a `def`.
Param arg(const char* name, PyObject* annotation = nullptr);
Param arg_default(const char* name, Ref default_value, PyObject* annotation = nullptr);
Param kwonly(const char* name, PyObject* annotation = nullptr);
Param kwonly_default(const char* name, Ref default_value, PyObject* annotation = nullptr);
Param var_args(const char* name, PyObject* annotation = nullptr);
Param var_kwargs(const char* name, PyObject* annotation = nullptr);

struct Signature {
  std::vector<Param> params;
  Ref return_annotation;  // empty: not annotated
};

// Bound argument values; small calls need no heap allocation.
class ArgValues {
  static constexpr size_t kInline = 6;
  Ref inline_[kInline];
  std::vector<Ref> heap_;
  size_t size_ = 0;

  Ref* data() { return size_ > kInline ? heap_.data() : inline_; }
  const Ref* data() const { return size_ > kInline ? heap_.data() : inline_; }

 public:
  void resize(size_t n) {
    size_ = n;
    if (n > kInline) heap_.resize(n);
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
  // The call's own vector (synchronous functions only; null in coroutines).
  PyObject* const* raw = nullptr;
  Py_ssize_t raw_nargs = 0;
  PyObject* raw_kwnames = nullptr;
  // A **kwargs dict not built yet (made from the raw vector on first use).
  mutable Py_ssize_t pending_kwargs = -1;

  PyObject* operator[](size_t i) const {
    if ((Py_ssize_t)i == pending_kwargs) build_pending_kwargs();
    return values[i].get();
  }
  size_t size() const { return values.size(); }

 private:
  void build_pending_kwargs() const;
};

// In a method `(self, **kwargs)`: `self.<method>(**kwargs)`, handing the
// caller's keywords on without rebuilding them when the call allows it.
Ref call_method_with_kwargs(const Args& a, PyObject* method);

using SyncImpl = std::function<Ref(Args&)>;
// Coroutine bodies take their arguments by value (the frame keeps them).
using AsyncImpl = std::function<Task(Args)>;

struct FunctionDef {
  std::string name;
  std::string qualname;  // defaults to name
  std::string module;
  std::string doc;       // empty: __doc__ is None
  Signature sig;
};

Ref make_function(FunctionDef def, SyncImpl impl);
Ref make_async_function(FunctionDef def, AsyncImpl impl);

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

PyTypeObject* function_type();

}  // namespace tct::rt
