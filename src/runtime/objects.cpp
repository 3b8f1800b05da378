#include "objects.hpp"

namespace tct::rt {

// ====================================================================== arguments
Arg::Arg(const char* s) : owned_(check(PyUnicode_FromString(s))) { p_ = owned_.get(); }
Arg::Arg(std::string_view s) : owned_(str(s)) { p_ = owned_.get(); }
Arg::Arg(double d) : owned_(floating(d)) { p_ = owned_.get(); }
Arg::Arg(long long v, int) : owned_(integer(v)) { p_ = owned_.get(); }

Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
Ref floating(double v) { return check(PyFloat_FromDouble(v)); }

// ====================================================================== type tests
bool isinstance(PyObject* o, PyObject* cls) {
  int r = PyObject_IsInstance(o, cls);
  if (r < 0) throw PyError();
  return r != 0;
}

bool issubclass(PyObject* c, PyObject* cls) {
  int r = PyObject_IsSubclass(c, cls);
  if (r < 0) throw PyError();
  return r != 0;
}

// ====================================================================== comparisons
bool eq(PyObject* a, PyObject* b) {
  Ref r = check(PyObject_RichCompare(a, b, Py_EQ));
  if (r.get() == Py_True) return true;
  if (r.get() == Py_False) return false;
  return truthy(r.get());
}

bool same_or_eq(PyObject* a, PyObject* b) {
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw PyError();
  return r != 0;
}

// ====================================================================== text
Ref to_str(PyObject* o) { return check(PyObject_Str(o)); }
Ref repr(PyObject* o) { return check(PyObject_Repr(o)); }

bool startswith(PyObject* text, Arg prefix) {
  if (PyUnicode_CheckExact(text) && PyUnicode_Check(prefix.get())) {
    Py_ssize_t r = PyUnicode_Tailmatch(text, prefix.get(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw PyError();
    return r == 1;
  }
  return truthy(call_method(text, name("startswith"), {prefix}).get());
}

Ref join(Arg sep, PyObject* pieces) { return check(PyUnicode_Join(sep.get(), pieces)); }

Ref percent_encode(PyObject* text, std::string_view also_safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string raw = utf8(text), out;
  out.reserve(raw.size() * 3);
  for (unsigned char c : raw) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (c < 0x80 && also_safe.find((char)c) != std::string_view::npos)) {
      out.push_back((char)c);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return str(out);
}

// ====================================================================== containers
Py_ssize_t len(PyObject* o) {
  Py_ssize_t n = PyObject_Size(o);
  if (n < 0) throw PyError();
  return n;
}

bool contains(PyObject* container, Arg item) {
  int r = PyDict_CheckExact(container) ? PyDict_Contains(container, item.get())
                                       : PySequence_Contains(container, item.get());
  if (r < 0) throw PyError();
  return r != 0;
}

Ref getitem(PyObject* obj, Arg key) { return check(PyObject_GetItem(obj, key.get())); }
void setitem(PyObject* obj, Arg key, Arg value) {
  check_rc(PyDict_CheckExact(obj) ? PyDict_SetItem(obj, key.get(), value.get())
                                  : PyObject_SetItem(obj, key.get(), value.get()));
}
void delitem(PyObject* obj, Arg key) { check_rc(PyObject_DelItem(obj, key.get())); }

Ref lookup(PyObject* mapping, Arg key) {
  PyObject* v = nullptr;
  int r = PyDict_CheckExact(mapping) ? PyDict_GetItemRef(mapping, key.get(), &v)
                                     : PyMapping_GetOptionalItem(mapping, key.get(), &v);
  if (r < 0) throw PyError();
  return Ref::steal(v);
}

Ref get(PyObject* mapping, Arg key, Arg default_value) {
  return call_method(mapping, name("get"), {key, default_value});
}

Ref list(std::initializer_list<Arg> items) {
  Ref l = check(PyList_New((Py_ssize_t)items.size()));
  Py_ssize_t i = 0;
  for (const Arg& a : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(a.get()));
  return l;
}

void append(PyObject* l, Arg item) {
  check_rc(PyList_Check(l) ? PyList_Append(l, item.get()) : (call_method(l, name("append"), {item}), 0));
}

Ref dict(std::initializer_list<std::pair<Arg, Arg>> items) {
  Ref d = check(PyDict_New());
  for (const auto& [k, v] : items) check_rc(PyDict_SetItem(d.get(), k.get(), v.get()));
  return d;
}

Ref list_from(PyObject* iterable) { return check(PySequence_List(iterable)); }
Ref dict_copy(PyObject* d) { return check(PyDict_Copy(d)); }
void update(PyObject* target, PyObject* source) { check_rc(PyDict_Update(target, source)); }

// ====================================================================== iteration
Iteration iterate(PyObject* iterable) { return Iteration(check(PyObject_GetIter(iterable))); }

void Iteration::iterator::advance() {
  cur_ = Ref::steal(PyIter_Next(it_));
  if (!cur_ && PyErr_Occurred()) throw PyError();
}

ItemIteration::ItemIteration(PyObject* mapping) : src_(Ref::borrow(mapping)) {
  if (!PyDict_CheckExact(mapping)) {
    Ref pairs = call_method(mapping, name("items"));
    it_ = check(PyObject_GetIter(pairs.get()));
  }
}

ItemIteration::iterator::iterator(ItemIteration* owner) : owner_(owner), done_(false) {
  if (!owner_->it_) size_ = PyDict_GET_SIZE(owner_->src_.get());
  advance();
}

void ItemIteration::iterator::advance() {
  if (!owner_->it_) {
    PyObject* d = owner_->src_.get();
    if (PyDict_GET_SIZE(d) != size_) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    PyObject *k, *v;
    if (!PyDict_Next(d, &pos_, &k, &v)) {
      done_ = true;
      cur_ = {};
      return;
    }
    cur_ = {Ref::borrow(k), Ref::borrow(v)};
    return;
  }
  Ref pair = Ref::steal(PyIter_Next(owner_->it_.get()));
  if (!pair) {
    if (PyErr_Occurred()) throw PyError();
    done_ = true;
    cur_ = {};
    return;
  }
  std::vector<Ref> kv = unpack(pair.get(), 2);
  cur_ = {std::move(kv[0]), std::move(kv[1])};
}

// ====================================================================== attributes
Ref getattr_or(PyObject* o, const char* attr, PyObject* default_value) {
  Ref v = getattr_opt(o, name(attr));
  return v ? v : Ref::borrow(default_value);
}

void setattr(PyObject* o, const char* attr, Arg value) { check_rc(PyObject_SetAttr(o, name(attr), value.get())); }

bool hasattr(PyObject* o, const char* attr) { return bool(getattr_opt(o, name(attr))); }

}  // namespace tct::rt
