// What a walk of listings holds until each entry's turn, counted at its
// real cost: a plain JSON entry kept in its marshal form (plain_json tells
// which entries have one), the bytes each held entry counts, and what a
// request of a URL that a listing names takes at its peak.
#pragma once
#include <cstddef>
#include <vector>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/skill_errors.hpp"

namespace tct::skills {

using namespace tct::rt;

// True when `value` is a tree made only of what a JSON parse gives (exact
// dicts with text keys, lists, texts, numbers, booleans and none, each list
// and dict below it held by its container alone): such a value comes back
// equal from its marshal form, and is read here once, in time in proportion
// to its size (a list that holds itself, or one list twice at every level,
// is no tree).
inline bool plain_json(PyObject* value) {
  std::vector<PyObject*> todo{value};  // borrowed: no Python code runs while they are read
  bool below = false;                  // past `value` itself, which its caller holds too
  while (!todo.empty()) {
    PyObject* v = todo.back();
    todo.pop_back();
    if (v == Py_None || is_bool(v) || is_exact_int(v) || is_exact_float(v) || is_exact_str(v)) continue;
    if (below && !held_once(v)) return false;
    below = true;
    if (is_exact_list(v)) {
      for (Ref item : iterate(v)) todo.push_back(item.get());  // the list keeps it
      continue;
    }
    if (!is_exact_dict(v)) return false;
    for (auto& [key, item] : items(v)) {
      if (!is_exact_str(key.get())) return false;
      todo.push_back(item.get());  // the dict keeps it
    }
  }
  return true;
}

// One entry of a listing as the walk holds it until its turn: a plain JSON
// value in its marshal form (a parsed value takes many times the bytes of
// its text; marshal writes each text as its UTF-8 bytes, lone surrogates
// kept, and each number in at most 9 bytes, straight into one bytes object,
// and gives back the same values), anything else (an override's answer) as
// it stands. `counted` is what it adds to the walk's held bytes: the marshal
// form and, for every entry, a bytes object's head (33 bytes and the
// allocator's rounding) and its slot in the walk's list of entries, which
// holds up to three slots an entry while it doubles.
struct PendingEntry {
  Ref held;
  bool as_bytes;
  size_t counted;
};
inline constexpr size_t kHeldEntryHead = 48 + 3 * sizeof(PendingEntry);

// A plain entry nested deeper than marshal goes (2,000 levels) has no
// marshal form: it is refused, as the walk refuses a listing nested too
// deeply (`too_deep`, the walk's message), rather than held in a form that
// nothing counts.
inline PendingEntry hold_entry(PyObject* entry, const char* too_deep) {
  if (!plain_json(entry)) return {Ref::borrow(entry), false, kHeldEntryHead};
  Ref form;
  try {
    form = call(import_attr("marshal", "dumps").get(), {entry});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise(errors().installation.get(), too_deep);
  }
  const size_t counted = (size_t)len(form.get()) + kHeldEntryHead;
  return {std::move(form), true, counted};
}

inline Ref held_entry(const PendingEntry& pending) {
  if (!pending.as_bytes) return pending.held;
  return call(import_attr("marshal", "loads").get(), {pending.held});
}

// What a request of a URL a listing names takes at its peak: the text
// percent-encoded (a byte outside the unreserved ones and "/" as three
// characters), copied some eight times over by its encoding, the request
// and its request line. Such a URL can be as long as its listing.
inline constexpr size_t kRequestCopies = 8;
inline size_t request_cost(PyObject* url) {
  if (!url || !is_str(url)) return 0;  // no request is made of it
  Chars chars(url);
  size_t encoded = 0;
  for (Py_ssize_t i = 0; i < chars.size(); ++i) {
    const Py_UCS4 c = chars[i];
    encoded += c < 0x80 ? (url_unreserved((unsigned char)c) || c == '/' ? 1 : 3) : c < 0x800 ? 6 : c < 0x10000 ? 9 : 12;
  }
  return kRequestCopies * encoded + 64;
}

}  // namespace tct::skills
