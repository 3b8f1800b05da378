// Keeping configured secrets (tokens, keys, passwords) out of error texts.
#pragma once
#include <vector>

#include "core.hpp"

namespace tct::rt {

// The forms in which `secret` shows in a text, longest first: the secret as
// it stands, and as it shows inside the repr (or ascii()) of a text or the
// repr of its UTF-8 bytes (the way error messages quote values, escapes
// included), each in both quote styles (a text quoted alone and the same
// characters inside a longer text that the repr quotes the other way). Only
// the exact characters of a text count (a subclass's own methods are never
// asked); a secret that is not a text or is empty has no forms.
std::vector<Ref> secret_forms(PyObject* secret);

// Whether `text` holds any of `forms` (a text's characters, no method asked).
bool holds_any(PyObject* text, const std::vector<Ref>& forms);

// `text` with every occurrence of each of `forms` (longest first) replaced
// by `mask`.
Ref mask_forms(PyObject* text, const std::vector<Ref>& forms, PyObject* mask);

// `text` with every form of each secret replaced by "***". Secrets that are
// not text or are empty are skipped; longer forms are replaced first.
Ref redact(PyObject* text, const std::vector<Ref>& secrets);

}  // namespace tct::rt
