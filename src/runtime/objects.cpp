/*
 * Carries out Python's everyday object operations on top of the CPython C API. Each wrapper calls
 * the matching API function and turns its failure result (null, or a negative code) into a thrown
 * PyError through check, check_rc or an explicit test, so the interpreter's own exception travels
 * with the throw. Exact builtin dicts, lists and strs take direct API paths, while other objects
 * are reached through their own Python methods. ItemIteration picks one of three walks once, in
 * its constructor: direct PyDict_Next over an exact dict, the keys of an exact OrderedDict with
 * each value looked up, or a generic items() iterator.
 */
#include "objects.hpp"

#include "internals.hpp"

namespace tct::rt {

// ====================================================================== arguments
Arg::Arg(const char* s) : owned_(check(PyUnicode_FromString(s))) { p_ = owned_.get(); }
Arg::Arg(std::string_view s) : owned_(str(s)) { p_ = owned_.get(); }
Arg::Arg(double d) : owned_(floating(d)) { p_ = owned_.get(); }
// The unnamed int only selects this overload; as in the other Arg constructors, owned_ keeps the
// new object alive while p_ points at it.
Arg::Arg(long long v, int) : owned_(integer(v)) { p_ = owned_.get(); }

Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
long long as_integer(Arg o) {
  const long long v = PyLong_AsLongLong(o.get());
  // -1 is also a valid result, so only a set error indicator marks failure: as_integer(-1) returns
  // -1 with no error set.
  if (v == -1 && PyErr_Occurred()) throw PyError();
  return v;
}
Ref floating(double v) { return check(PyFloat_FromDouble(v)); }

// ====================================================================== type tests
bool isinstance(Arg o, Arg cls) {
  int r = PyObject_IsInstance(o.get(), cls.get());
  if (r < 0) throw PyError();
  return r != 0;
}

bool issubclass(Arg c, Arg cls) {
  int r = PyObject_IsSubclass(c.get(), cls.get());
  if (r < 0) throw PyError();
  return r != 0;
}

// ====================================================================== comparisons
namespace {
// A rich comparison may return any object; the identity tests settle the usual True/False results
// without a truth test, and only other results go through truthy, which may run their __bool__.
bool compare(PyObject* a, PyObject* b, int op) {
  Ref r = check(PyObject_RichCompare(a, b, op));
  if (r.get() == Py_True) return true;
  if (r.get() == Py_False) return false;
  return truthy(r.get());
}
}  // namespace

bool eq(Arg a, Arg b) { return compare(a.get(), b.get(), Py_EQ); }
bool ne(Arg a, Arg b) { return compare(a.get(), b.get(), Py_NE); }

bool same_or_eq(Arg a, Arg b) {
  // PyObject_RichCompareBool treats identical objects as equal before asking __eq__; that is the
  // difference from eq().
  int r = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
  if (r < 0) throw PyError();
  return r != 0;
}

bool str_equals(PyObject* o, std::string_view s) {
  return PyUnicode_Check(o) && PyUnicode_EqualToUTF8AndSize(o, s.data(), (Py_ssize_t)s.size());
}

// ====================================================================== operators
Ref add(Arg a, Arg b) { return check(PyNumber_Add(a.get(), b.get())); }

// ====================================================================== text
Ref to_str(Arg o) { return check(PyObject_Str(o.get())); }
Ref repr(Arg o) { return check(PyObject_Repr(o.get())); }

bool startswith(Arg text, Arg prefix) {
  // The fast path is limited to an exact str text so that a subclass's own startswith still runs.
  // Direction -1 matches at the start, and the result is 1 on a match, 0 otherwise, -1 on error.
  if (PyUnicode_CheckExact(text.get()) && PyUnicode_Check(prefix.get())) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw PyError();
    return r == 1;
  }
  return truthy(call_method(text, name("startswith"), {prefix}));
}

Ref join(Arg sep, Arg pieces) { return check(PyUnicode_Join(sep.get(), pieces.get())); }
Ref concat(Arg a, Arg b) { return check(PyUnicode_Concat(a.get(), b.get())); }
bool text_is(PyObject* o, const char* ascii) noexcept {
  return PyUnicode_Check(o) && PyUnicode_CompareWithASCIIString(o, ascii) == 0;
}

bool is_module_function(PyObject* fn, PyObject* module, const char* name) noexcept {
  if (!PyFunction_Check(fn) || !PyModule_Check(module)) return false;
  if (PyFunction_GET_GLOBALS(fn) != PyModule_GetDict(module)) return false;
  // Only the code object's name is read, so nothing defined by fn can run here.
  return text_is(reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn))->co_name, name);
}

namespace {
// `str.<method>(args...)` through str's own method descriptor.
Ref call_str_method(PyObject* method, std::initializer_list<Arg> args) {
  // The lookup is made on the str type itself, not on the argument, so a subclass's override is
  // never found. A null result with no error set means str has no such attribute, and an
  // AttributeError naming it is raised.
  PyObject* descr = internals::type_lookup(&PyUnicode_Type, method);  // borrowed from str, which never changes
  if (!descr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, method);
    throw PyError();
  }
  // The unbound descriptor takes the text as its first argument and raises its own TypeError for a
  // non-str.
  return call(descr, args);
}
}  // namespace

StrPartition str_partition(Arg text, Arg sep) {
  // The three pieces are taken out before parts goes out of scope; found() later tells a hit by a
  // non-empty separator piece.
  Ref parts = call_str_method(TCT_NAME("partition"), {text, sep});  // str's exact 3-tuple of exact texts
  return {Ref::borrow(PyTuple_GET_ITEM(parts.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(parts.get(), 1)),
          Ref::borrow(PyTuple_GET_ITEM(parts.get(), 2))};
}

Ref str_strip(Arg text, Arg chars) { return call_str_method(TCT_NAME("strip"), {text, chars}); }

bool str_endswith(Arg text, Arg suffix) {
  // str.endswith returns exactly True or False, so an identity test is enough.
  return call_str_method(TCT_NAME("endswith"), {text, suffix}).get() == Py_True;
}

std::vector<Ref> str_split(PyObject* text, PyObject* sep) {
  // A maxsplit of -1 means no limit on the number of pieces.
  Ref parts = check(PyUnicode_Split(text, sep, -1));  // a new list of exact texts, ours alone
  std::vector<Ref> out;
  out.reserve(static_cast<size_t>(PyList_GET_SIZE(parts.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) out.push_back(Ref::borrow(PyList_GET_ITEM(parts.get(), i)));
  return out;
}

Ref utf8_bytes(PyObject* text) {
  if (!PyUnicode_Check(text))
    raise_format(PyExc_TypeError, "descriptor 'encode' for 'str' objects doesn't apply to a '%.100s' object",
                 Py_TYPE(text)->tp_name);
  return check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
}

// PyBUF_SIMPLE asks for one contiguous run of bytes. When this throws, the constructor never
// completes, so the destructor never releases a view that was not obtained.
BytesView::BytesView(PyObject* o) { check_rc(PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE)); }

Chars::Chars(PyObject* text, const char* what) : text_(text) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "%s, got '%.200s'", what, Py_TYPE(text)->tp_name);
    throw PyError();
  }
  // Read once; a str never changes, so these stay valid for as long as the text lives.
  data_ = PyUnicode_DATA(text);
  kind_ = PyUnicode_KIND(text);
  size_ = PyUnicode_GET_LENGTH(text);
}

Ref Chars::piece(Py_ssize_t from, Py_ssize_t to) const { return check(PyUnicode_Substring(text_, from, to)); }

bool url_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

Ref percent_encode_if(PyObject* text, const std::function<bool(unsigned char)>& keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string raw = utf8(text), out;
  // Three bytes per input byte is the worst case, when every byte is escaped.
  out.reserve(raw.size() * 3);
  for (unsigned char c : raw) {
    if (keep(c)) {
      out.push_back((char)c);
    } else {
      out.push_back('%');
      // E.g. byte 0xC3: 0xC3 >> 4 is 12, giving 'C', and 0xC3 & 15 is 3, giving '3', so the output
      // is "%C3".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return str(out);
}

Ref percent_encode(PyObject* text, std::string_view also_safe) {
  return percent_encode_if(text, [also_safe](unsigned char c) {
    // The c < 0x80 test keeps any byte of a multi-byte UTF-8 sequence from being kept just because
    // also_safe holds a matching byte.
    return url_unreserved(c) || (c < 0x80 && also_safe.find((char)c) != std::string_view::npos);
  });
}

// ====================================================================== containers
Py_ssize_t len(Arg o) {
  Py_ssize_t n = PyObject_Size(o.get());
  if (n < 0) throw PyError();
  return n;
}

bool contains(Arg container, Arg item) {
  // An exact dict is tested directly; anything else goes through PySequence_Contains, which uses
  // __contains__ or, failing that, iteration.
  int r = PyDict_CheckExact(container.get()) ? PyDict_Contains(container.get(), item.get())
                                             : PySequence_Contains(container.get(), item.get());
  if (r < 0) throw PyError();
  return r != 0;
}

Ref getitem(Arg obj, Arg key) { return check(PyObject_GetItem(obj.get(), key.get())); }
void setitem(Arg obj, Arg key, Arg value) {
  check_rc(PyDict_CheckExact(obj.get()) ? PyDict_SetItem(obj.get(), key.get(), value.get())
                                        : PyObject_SetItem(obj.get(), key.get(), value.get()));
}
void delitem(Arg obj, Arg key) { check_rc(PyObject_DelItem(obj.get(), key.get())); }

Ref slice(Arg obj, Arg start, Arg stop) {
  // A null step gives the slice no step, as in obj[start:stop].
  Ref s = check(PySlice_New(start.get(), stop.get(), nullptr));
  return check(PyObject_GetItem(obj.get(), s.get()));
}

Ref lookup(Arg mapping, Arg key) {
  PyObject* v = nullptr;
  // Both calls return 1 when found, 0 when missing with no error, -1 on error; v stays null when
  // the key is missing, so the result is an empty Ref.
  int r = PyDict_CheckExact(mapping.get()) ? PyDict_GetItemRef(mapping.get(), key.get(), &v)
                                           : PyMapping_GetOptionalItem(mapping.get(), key.get(), &v);
  if (r < 0) throw PyError();
  return Ref::steal(v);
}

Ref get(Arg mapping, Arg key, Arg default_value) {
  return call_method(std::move(mapping), name("get"), {key, default_value});
}

Ref list(std::initializer_list<Arg> items) {
  Ref l = check(PyList_New((Py_ssize_t)items.size()));
  Py_ssize_t i = 0;
  // PyList_SET_ITEM takes over a reference, so each item gets a new one; the fresh list cannot be
  // seen by other code until every slot is filled.
  for (const Arg& a : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(a.get()));
  return l;
}

void append(Arg list, Arg item) {
  PyObject* l = list.get();
  // Only an exact list is appended to directly: a subclass may have its own append.
  check_rc(PyList_CheckExact(l) ? PyList_Append(l, item.get()) : (call_method(l, name("append"), {item}), 0));
}

Ref dict(std::initializer_list<std::pair<Arg, Arg>> items) {
  Ref d = check(PyDict_New());
  for (const auto& [k, v] : items) check_rc(PyDict_SetItem(d.get(), k.get(), v.get()));
  return d;
}

Ref compare(Arg a, Arg b, int op) { return check(PyObject_RichCompare(a.get(), b.get(), op)); }
Ref call_star(Arg f, Arg args, PyObject* kwargs) { return check(PyObject_Call(f.get(), args.get(), kwargs)); }
Ref tuple_from(Arg iterable) { return check(PySequence_Tuple(iterable.get())); }
Ref or_(Arg a, Arg b) { return check(PyNumber_Or(a.get(), b.get())); }
Ref truediv(Arg a, Arg b) { return check(PyNumber_TrueDivide(a.get(), b.get())); }
Ref set_from(PyObject* iterable) { return check(PySet_New(iterable)); }
void set_add(PyObject* s, Arg item) { check_rc(PySet_Add(s, item.get())); }
Ref fspath(Arg path) { return check(PyOS_FSPath(path.get())); }
std::string fs_encode(PyObject* path) {
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(path, &converted)) throw PyError();
  // Owning the converted bytes releases them once the string below has copied them out.
  Ref bytes = Ref::steal(converted);  // exact bytes: made by the converter
  return std::string(PyBytes_AS_STRING(converted), (size_t)PyBytes_GET_SIZE(converted));
}
Ref fs_decode(std::string_view bytes) {
  return check(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}
void check_signals() { check_rc(PyErr_CheckSignals()); }

Ref list_from(Arg iterable) { return check(PySequence_List(iterable.get())); }
Ref dict_copy(Arg d) { return check(PyDict_Copy(d.get())); }
void update(Arg target, Arg source) { check_rc(PyDict_Update(target.get(), source.get())); }
Ref setdefault(Arg d, Arg key, Arg default_value) {
  // The value comes from the dict without a reference of its own, hence borrow rather than steal.
  PyObject* v = PyDict_SetDefault(d.get(), key.get(), default_value.get());  // borrowed
  if (!v) throw PyError();
  return Ref::borrow(v);
}

// ====================================================================== iteration
Iteration iterate(Arg iterable) { return Iteration(check(PyObject_GetIter(iterable.get()))); }

void Iteration::iterator::advance() {
  // PyIter_Next returns null both at the end and on error; only the error indicator tells them
  // apart. At the end cur_ is empty, which matches end(), whose cur_ is empty too.
  cur_ = Ref::steal(PyIter_Next(it_));
  if (!cur_ && PyErr_Occurred()) throw PyError();
}

namespace {
// The exact dict or OrderedDict behind a read-only view of it (whose items()
// are the mapping's own), else the mapping itself.
PyObject* walked_mapping(PyObject* mapping) {
  // Only an exact dict or OrderedDict is unwrapped; any other proxied mapping is walked through
  // the proxy's own items().
  if (Py_IS_TYPE(mapping, &PyDictProxy_Type)) {
    PyObject* inner = internals::proxied_mapping(mapping);
    if (PyDict_CheckExact(inner) || PyODict_CheckExact(inner)) return inner;
  }
  return mapping;
}
}  // namespace

ItemIteration::ItemIteration(Arg mapping) : src_(Ref::borrow(walked_mapping(mapping.get()))) {
  // it_ stays null, and the iterator then walks the dict with PyDict_Next.
  if (PyDict_CheckExact(src_.get())) return;
  if (PyODict_CheckExact(src_.get())) {
    // Its items() iterator walks the keys as iter() does and reads each value.
    it_ = check(PyObject_GetIter(src_.get()));
    keyed_ = true;
    return;
  }
  Ref pairs = call_method(src_, name("items"));
  it_ = check(PyObject_GetIter(pairs.get()));
}

ItemIteration::iterator::iterator(ItemIteration* owner) : owner_(owner), done_(false) {
  if (owner_->it_) {
    advance_items();
  } else {
    // For a dict of 3 entries, size_ and left_ both start at 3. A size change raises at once; each
    // yielded entry decrements left_, and a fourth entry after keys were swapped raises
    // keys_changed.
    left_ = size_ = PyDict_GET_SIZE(owner_->src_.get());
    advance_dict();
  }
}

void ItemIteration::iterator::size_changed() { raise(PyExc_RuntimeError, "dictionary changed size during iteration"); }
void ItemIteration::iterator::keys_changed() { raise(PyExc_RuntimeError, "dictionary keys changed during iteration"); }

void ItemIteration::iterator::advance_items() {
  Ref pair = Ref::steal(PyIter_Next(owner_->it_.get()));
  if (!pair) {
    if (PyErr_Occurred()) throw PyError();
    done_ = true;
    cur_ = {};
    return;
  }
  if (owner_->keyed_) {  // `pair` is the key
    // The key is looked up again in the OrderedDict; a key gone by then raises KeyError.
    PyObject* value = PyDict_GetItemWithError(owner_->src_.get(), pair.get());  // borrowed
    if (!value) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, pair.get());
      throw PyError();
    }
    cur_ = {std::move(pair), Ref::borrow(value)};
    return;
  }
  // An exact pair is read in place; anything else is unpacked to exactly two values, raising as
  // tuple unpacking would.
  if (PyTuple_CheckExact(pair.get()) && PyTuple_GET_SIZE(pair.get()) == 2) {  // what items() views yield
    cur_.first = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
    cur_.second = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
    return;
  }
  std::vector<Ref> kv = unpack(pair.get(), 2);
  cur_ = {std::move(kv[0]), std::move(kv[1])};
}

// ====================================================================== attributes
Ref getattr_or(Arg o, const char* attr, Arg default_value) {
  Ref v = getattr_opt(std::move(o), name(attr));
  // A missing attribute gives an empty Ref, and then the default is returned in its place.
  return v ? v : Ref::borrow(default_value.get());
}

void setattr(Arg o, const char* attr, Arg value) { check_rc(PyObject_SetAttr(o.get(), name(attr), value.get())); }

bool hasattr(Arg o, const char* attr) {
  PyObject* n = name(attr);
  // When class_supplies_function answers true, no attribute lookup runs at all; otherwise presence
  // is whatever getattr_opt finds.
  if (class_supplies_function(o.get(), n)) return true;
  return bool(getattr_opt(std::move(o), n));
}

}  // namespace tct::rt
