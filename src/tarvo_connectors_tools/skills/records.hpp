// Records of the skills' frozen dataclasses filled in directly: the instance
// made by object.__new__ and each field stored, in order, as the generated
// constructor stores it (without running that constructor).
#pragma once
#include <initializer_list>
#include <utility>

#include "runtime/runtime.hpp"

namespace tct::skills {

namespace detail {
inline PyObject* field_key(PyObject* key) { return key; }
inline PyObject* field_key(const char* key) { return tct::rt::name(key); }

template <class Key>
tct::rt::Ref fill_record(PyObject* cls, std::initializer_list<std::pair<Key, PyObject*>> fields) {
  using namespace tct::rt;
  Ref empty = check(PyTuple_New(0));
  Ref record = check(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), empty.get(), nullptr));
  for (const auto& [field, value] : fields) check_rc(PyObject_GenericSetAttr(record.get(), field_key(field), value));
  return record;
}
}  // namespace detail

// A record of `cls` (a frozen dataclass) with `fields` stored, keys as names.
inline tct::rt::Ref fill_record(PyObject* cls, std::initializer_list<std::pair<PyObject*, PyObject*>> fields) {
  return detail::fill_record(cls, fields);
}
// The same with the keys as C texts.
inline tct::rt::Ref fill_record(PyObject* cls, std::initializer_list<std::pair<const char*, PyObject*>> fields) {
  return detail::fill_record(cls, fields);
}

}  // namespace tct::skills
