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
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core.hpp"

namespace tct::rt {

// Python values from C++ values.
Ref integer(long long v);
// The value of an int (or of an object with __index__) as a C integer;
// OverflowError when it does not fit.
long long as_integer(Arg o);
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
inline bool is_exact_int(PyObject* o) noexcept { return PyLong_CheckExact(o); }
inline bool is_exact_float(PyObject* o) noexcept { return PyFloat_CheckExact(o); }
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
// True when a single reference keeps `o` (for a value read borrowed out of
// a container: only that container holds it, it appears nowhere else).
inline bool held_once(PyObject* o) noexcept { return Py_REFCNT(o) == 1; }
// An exception instance (what `raise` accepts as an object).
inline bool is_exception(PyObject* o) noexcept { return PyExceptionInstance_Check(o); }
// `isinstance(o, cls)` / `issubclass(c, cls)`: the full protocol.
bool isinstance(Arg o, Arg cls);
bool issubclass(Arg c, Arg cls);
// `type(o)` (borrowed) and its name as `type(o).__name__` shows it in messages.
inline PyObject* type_of(PyObject* o) noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(o)); }
inline const char* type_name(PyObject* o) noexcept { return Py_TYPE(o)->tp_name; }

// ------------------------------------------------------------------ comparisons
// `a == b` / `a != b` as the interpreter evaluates them: __eq__ / __ne__ is
// always asked.
bool eq(Arg a, Arg b);
bool ne(Arg a, Arg b);
// `a == b` as containers compare (`in`, list.index, dict keys): an object is
// equal to itself without asking __eq__.
bool same_or_eq(Arg a, Arg b);
// Whether `o` is a text (str or a subclass) with exactly the characters of
// `s`, compared without calling any method of `o`.
bool str_equals(PyObject* o, std::string_view s);

// ------------------------------------------------------------------ operators
// `a + b` as the interpreter evaluates it (__add__, then __radd__; for two
// texts, their concatenation).
Ref add(Arg a, Arg b);

// ------------------------------------------------------------------ text
// `str(o)`, `repr(o)` as objects.
Ref to_str(Arg o);
Ref repr(Arg o);
// `text.startswith(prefix)` for a str (fast) or any object with startswith.
bool startswith(Arg text, Arg prefix);
// `sep.join(pieces)` for texts.
Ref join(Arg sep, Arg pieces);
// The concatenation of two texts (str's own `+`, whatever their classes).
Ref concat(Arg a, Arg b);
// Whether `o` is a text equal to the ASCII literal `ascii`.
bool text_is(PyObject* o, const char* ascii) noexcept;
// Whether `fn` is the Python function `name` of `module` itself (a function
// whose code is named so and whose globals are the module's namespace), not
// something put in its place; no code of `fn` runs.
bool is_module_function(PyObject* fn, PyObject* module, const char* name) noexcept;

// str's own methods run on the characters of a text (a subclass's overrides
// are not asked, so what comes back is what str returns); anything that is no
// text gets the TypeError of the method called as `str.<method>(obj, ...)`.
// `str.partition(text, sep)`: the three exact texts, and whether sep was found.
struct StrPartition {
  Ref before, sep, after;
  bool found() const noexcept { return PyUnicode_GET_LENGTH(sep.get()) > 0; }
};
StrPartition str_partition(Arg text, Arg sep);
// `str.strip(text, chars)` (white space for Py_None).
Ref str_strip(Arg text, Arg chars = Py_None);
// `str.endswith(text, suffix)`.
bool str_endswith(Arg text, Arg suffix);
// `str.split(text, sep)` on a text's characters: its pieces, exact texts
// (anything but a text gets the TypeError "must be str, not <type>").
std::vector<Ref> str_split(PyObject* text, PyObject* sep);

// `text.encode("utf-8", "surrogatepass")` as str encodes the characters
// (a lone surrogate kept as its three bytes; a subclass's own encode is not
// asked); the descriptor's TypeError for anything that is no text.
Ref utf8_bytes(PyObject* text);

// Whether `o` offers its bytes (`memoryview(o)` would work).
inline bool is_bytes_like(PyObject* o) noexcept { return PyObject_CheckBuffer(o); }
// The bytes of a bytes-like object, held until the view ends; anything else
// gets the interpreter's TypeError "a bytes-like object is required, not
// '<type>'".
class BytesView {
  Py_buffer view_;

 public:
  explicit BytesView(PyObject* o);
  ~BytesView() {
    if (holds_thread_state()) without_unwind([this] { PyBuffer_Release(&view_); });  // may run Python
  }
  BytesView(const BytesView&) = delete;
  BytesView& operator=(const BytesView&) = delete;
  const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(view_.buf); }
  size_t size() const noexcept { return static_cast<size_t>(view_.len); }
};

// Read access to the code points of a text; a TypeError "<what>, got '<type>'"
// for anything else. The text must outlive the Chars.
class Chars {
  PyObject* text_;
  const void* data_;
  int kind_;
  Py_ssize_t size_;

 public:
  Chars(PyObject* text, const char* what);
  // For a value already known to be a str.
  explicit Chars(PyObject* text) : Chars(text, "expected str") {}
  Py_ssize_t size() const { return size_; }
  Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
  // The characters [from, to) as a new str (no method of the text is called).
  Ref piece(Py_ssize_t from, Py_ssize_t to) const;
};
// RFC 3986 percent-encoding of the UTF-8 form of `text` (`urllib.parse.quote`
// with `safe=also_safe`): ASCII letters, digits, "_.-~" and the ASCII
// characters of `also_safe` stay, every other byte becomes "%XX" (upper case).
Ref percent_encode(PyObject* text, std::string_view also_safe = "");
// The same with the bytes to keep chosen by `keep`.
Ref percent_encode_if(PyObject* text, const std::function<bool(unsigned char)>& keep);
// Letters, digits and "-._~".
bool url_unreserved(unsigned char c);

// ------------------------------------------------------------------ containers
Py_ssize_t len(Arg o);
// `item in container`.
bool contains(Arg container, Arg item);
// `obj[key]`, `obj[key] = value`, `del obj[key]`.
Ref getitem(Arg obj, Arg key);
void setitem(Arg obj, Arg key, Arg value);
void delitem(Arg obj, Arg key);
// `obj[start:stop]`; Py_None for an open end: slice(text, Py_None, 60) is text[:60].
Ref slice(Arg obj, Arg start, Arg stop);
// `mapping[key]` when present, else an empty Ref (KeyError only is absorbed,
// as a missing key; any other error propagates). Exact dicts take the fast path.
Ref lookup(Arg mapping, Arg key);
// `mapping.get(key, default)` through the mapping's own `get` method.
Ref get(Arg mapping, Arg key, Arg default_value = Py_None);

// `a <op> b` with op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE: the
// comparison's own result object (what a chained comparison hands on).
Ref compare(Arg a, Arg b, int op);
// `f(*args, **kwargs)` with a ready tuple and dict (kwargs may be null).
Ref call_star(Arg f, Arg args, PyObject* kwargs);
// `tuple(iterable)`.
Ref tuple_from(Arg iterable);
// `a | b` and `a / b` (unions of types, path joins, flags).
Ref or_(Arg a, Arg b);
Ref truediv(Arg a, Arg b);

// Builders.
Ref list(std::initializer_list<Arg> items = {});
// `list.append(item)`: a list subclass's own append is called.
void append(Arg list, Arg item);
Ref dict(std::initializer_list<std::pair<Arg, Arg>> items = {});
// `list(iterable)`.
Ref list_from(Arg iterable);
// `set(iterable)`, or `set()` for null.
Ref set_from(PyObject* iterable = nullptr);
// `s.add(item)` for a set.
void set_add(PyObject* s, Arg item);
// `os.fspath(path)`.
Ref fspath(Arg path);
// The bytes the file system takes for a path text, bytes or path object, as
// the os module converts it (an embedded NUL refused with its ValueError).
std::string fs_encode(PyObject* path);
// The text of a path's bytes as the os module gives it (`os.fsdecode`).
Ref fs_decode(std::string_view bytes);
// Runs the signal handlers due (after an EINTR); what a handler raises (the
// KeyboardInterrupt of Ctrl-C) raises here.
void check_signals();
// `d.copy()` of an exact dict (a subclass is copied as a plain dict, without
// its own methods; anything else is refused).
Ref dict_copy(Arg d);
// `d.setdefault(key, default_value)` of an exact dict.
Ref setdefault(Arg d, Arg key, Arg default_value);
// `{**target, **source}` merged into the dict `target`: a dict source is
// copied directly, any other goes through its keys() and [] (a sequence of
// pairs, which dict.update() would take, is refused).
void update(Arg target, Arg source);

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
Iteration iterate(Arg iterable);

// `for key, value in mapping.items():`. Exact dicts are walked directly and,
// as their own iterator does, refuse a change of size while the loop runs and
// a change of keys that would yield more entries than the dict had at the
// start; an exact OrderedDict yields its keys in its own order, each with its
// value, as its items() does; a MappingProxyType of either is its mapping;
// anything else goes through `items()` with each pair unpacked.
class ItemIteration {
  Ref src_;
  Ref it_;             // null for an exact dict
  bool keyed_ = false;  // it_ yields the keys of an exact OrderedDict

 public:
  explicit ItemIteration(Arg mapping);
  class iterator {
    ItemIteration* owner_ = nullptr;
    Py_ssize_t pos_ = 0, size_ = 0, left_ = 0;  // left_: entries still expected
    std::pair<Ref, Ref> cur_;
    bool done_ = true;

   public:
    iterator() = default;
    explicit iterator(ItemIteration* owner);
    const std::pair<Ref, Ref>& operator*() const { return cur_; }
    iterator& operator++() {
      if (owner_->it_) advance_items();
      else advance_dict();
      return *this;
    }
    bool operator!=(const iterator& o) const noexcept { return done_ != o.done_; }

   private:
    // An exact dict, walked directly (inline: the hot case).
    void advance_dict() {
      PyObject* d = owner_->src_.get();
      if (PyDict_GET_SIZE(d) != size_) size_changed();
      PyObject *k, *v;
      if (!PyDict_Next(d, &pos_, &k, &v)) {
        done_ = true;
        cur_ = {};
        return;
      }
      if (left_-- == 0) keys_changed();
      cur_.first = Ref::borrow(k);
      cur_.second = Ref::borrow(v);
    }
    [[noreturn]] static void size_changed();
    [[noreturn]] static void keys_changed();
    void advance_items();  // anything else, through `items()`
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }
};
inline ItemIteration items(Arg mapping) { return ItemIteration(std::move(mapping)); }

// ------------------------------------------------------------------ calls
// `getattr(o, name, default)`.
Ref getattr_or(Arg o, const char* attr, Arg default_value);
void setattr(Arg o, const char* attr, Arg value);
bool hasattr(Arg o, const char* attr);

}  // namespace tct::rt
