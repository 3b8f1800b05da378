// The vocabulary module files speak: Python's everyday operations on objects,
// written so that C++ reads like the Python it implements.
//
//   for (Ref item : iterate(obj)) { ... }        // for item in obj:
//   for (auto [k, v] : items(mapping)) { ... }   // for k, v in mapping.items():
//   if (contains(d, "key")) { ... }              // if "key" in d:
//   if (Ref v = lookup(d, "key")) { ... }        // d.get("key") with a missing key told apart
//   Ref r = call(f, {"text", 3, obj}, {{"flag", true}});  // f("text", 3, obj, flag=True)
//   Ref l = list({"a", obj});  append(l, 5);     // ["a", obj]; l.append(5)
//   Ref d = dict({{"name", text}, {"n", 2}});     // {"name": text, "n": 2}
//   if (isinstance(v, types::list)) { ... }
//
// Every operation raises PyError where the interpreter raises, with the
// interpreter's own exception; none leaves the error indicator set.
#pragma once
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core.hpp"

namespace tct::rt {

// Python values from C++ values.
Ref integer(long long v);
Ref floating(double v);

// ------------------------------------------------------------------ builtin types
// The builtin classes by their Python names (borrowed, immortal).
namespace types {
inline PyObject* const object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
inline PyObject* const type = reinterpret_cast<PyObject*>(&PyType_Type);
inline PyObject* const str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
inline PyObject* const bytes = reinterpret_cast<PyObject*>(&PyBytes_Type);
inline PyObject* const int_ = reinterpret_cast<PyObject*>(&PyLong_Type);
inline PyObject* const float_ = reinterpret_cast<PyObject*>(&PyFloat_Type);
inline PyObject* const bool_ = reinterpret_cast<PyObject*>(&PyBool_Type);
inline PyObject* const list = reinterpret_cast<PyObject*>(&PyList_Type);
inline PyObject* const tuple = reinterpret_cast<PyObject*>(&PyTuple_Type);
inline PyObject* const dict = reinterpret_cast<PyObject*>(&PyDict_Type);
inline PyObject* const set = reinterpret_cast<PyObject*>(&PySet_Type);
inline PyObject* const frozenset = reinterpret_cast<PyObject*>(&PyFrozenSet_Type);
inline PyObject* const NoneType = reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
}  // namespace types

// ------------------------------------------------------------------ type tests
// The fast checks the interpreter itself uses (`isinstance` with a builtin
// class, or `type(o) is cls` for the *_exact forms).
inline bool is_str(PyObject* o) noexcept { return PyUnicode_Check(o); }
inline bool is_exact_str(PyObject* o) noexcept { return PyUnicode_CheckExact(o); }
inline bool is_bytes(PyObject* o) noexcept { return PyBytes_Check(o); }
inline bool is_int(PyObject* o) noexcept { return PyLong_Check(o); }
inline bool is_bool(PyObject* o) noexcept { return PyBool_Check(o); }
inline bool is_float(PyObject* o) noexcept { return PyFloat_Check(o); }
inline bool is_list(PyObject* o) noexcept { return PyList_Check(o); }
inline bool is_exact_list(PyObject* o) noexcept { return PyList_CheckExact(o); }
inline bool is_tuple(PyObject* o) noexcept { return PyTuple_Check(o); }
inline bool is_dict(PyObject* o) noexcept { return PyDict_Check(o); }
inline bool is_exact_dict(PyObject* o) noexcept { return PyDict_CheckExact(o); }
inline bool is_type(PyObject* o) noexcept { return PyType_Check(o); }
inline bool is_callable(PyObject* o) noexcept { return PyCallable_Check(o); }
// `isinstance(o, cls)` / `issubclass(c, cls)`: the full protocol.
bool isinstance(PyObject* o, PyObject* cls);
bool issubclass(PyObject* c, PyObject* cls);
// `type(o)` (borrowed) and its name as `type(o).__name__` shows it in messages.
inline PyObject* type_of(PyObject* o) noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(o)); }
inline const char* type_name(PyObject* o) noexcept { return Py_TYPE(o)->tp_name; }

// ------------------------------------------------------------------ comparisons
// `a == b` as the interpreter evaluates it: __eq__ is always asked.
bool eq(PyObject* a, PyObject* b);
// `a == b` as containers compare (`in`, list.index, dict keys): an object is
// equal to itself without asking __eq__.
bool same_or_eq(PyObject* a, PyObject* b);

// ------------------------------------------------------------------ text
// `str(o)`, `repr(o)` as objects.
Ref to_str(PyObject* o);
Ref repr(PyObject* o);
// `text.startswith(prefix)` for a str (fast) or any object with startswith.
bool startswith(PyObject* text, Arg prefix);
// `sep.join(pieces)` for texts.
Ref join(Arg sep, PyObject* pieces);
// RFC 3986 percent-encoding of the UTF-8 form of `text` (`urllib.parse.quote`
// with `safe=also_safe`): ASCII letters, digits, "_.-~" and the ASCII
// characters of `also_safe` stay, every other byte becomes "%XX" (upper case).
Ref percent_encode(PyObject* text, std::string_view also_safe = "");

// ------------------------------------------------------------------ containers
Py_ssize_t len(PyObject* o);
// `item in container`.
bool contains(PyObject* container, Arg item);
// `obj[key]`, `obj[key] = value`, `del obj[key]`.
Ref getitem(PyObject* obj, Arg key);
void setitem(PyObject* obj, Arg key, Arg value);
void delitem(PyObject* obj, Arg key);
// `mapping[key]` when present, else an empty Ref (KeyError only is absorbed,
// as a missing key; any other error propagates). Exact dicts take the fast path.
Ref lookup(PyObject* mapping, Arg key);
// `mapping.get(key, default)` through the mapping's own `get` method.
Ref get(PyObject* mapping, Arg key, Arg default_value = Py_None);

// Builders.
Ref list(std::initializer_list<Arg> items = {});
void append(PyObject* list, Arg item);
Ref dict(std::initializer_list<std::pair<Arg, Arg>> items = {});
// `list(iterable)`, `dict(mapping)` copies.
Ref list_from(PyObject* iterable);
Ref dict_copy(PyObject* d);
// `target.update(source)` for a dict target (the dict's own merge rules).
void update(PyObject* target, PyObject* source);

// ------------------------------------------------------------------ iteration
// `for x in obj:` as a C++ range: yields owned references and throws PyError
// when creating the iterator or fetching the next item fails.
class Iteration {
  Ref it_;

 public:
  explicit Iteration(Ref it) : it_(std::move(it)) {}
  class iterator {
    PyObject* it_ = nullptr;
    Ref cur_;

   public:
    iterator() = default;
    explicit iterator(PyObject* it) : it_(it) { advance(); }
    Ref operator*() const { return cur_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator!=(const iterator& o) const noexcept { return cur_.get() != o.cur_.get(); }

   private:
    void advance();
  };
  iterator begin() { return iterator(it_.get()); }
  iterator end() { return iterator(); }
};
Iteration iterate(PyObject* iterable);

// `for key, value in mapping.items():`. Exact dicts are walked directly and,
// as their own iterator does, refuse a change of size while the loop runs;
// anything else goes through `items()` with each pair unpacked.
class ItemIteration {
  Ref src_;
  Ref it_;  // null for an exact dict

 public:
  explicit ItemIteration(PyObject* mapping);
  class iterator {
    ItemIteration* owner_ = nullptr;
    Py_ssize_t pos_ = 0, size_ = 0;
    std::pair<Ref, Ref> cur_;
    bool done_ = true;

   public:
    iterator() = default;
    explicit iterator(ItemIteration* owner);
    const std::pair<Ref, Ref>& operator*() const { return cur_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator!=(const iterator& o) const noexcept { return done_ != o.done_; }

   private:
    void advance();
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }
};
inline ItemIteration items(PyObject* mapping) { return ItemIteration(mapping); }

// ------------------------------------------------------------------ calls
// `getattr(o, name, default)`.
Ref getattr_or(PyObject* o, const char* attr, PyObject* default_value);
void setattr(PyObject* o, const char* attr, Arg value);
bool hasattr(PyObject* o, const char* attr);

}  // namespace tct::rt
