// Keeping configured secrets (tokens, keys, passwords) out of error texts.
#pragma once
#include <vector>

#include "core.hpp"

namespace tct::rt {

// `text` with every occurrence of each secret replaced by "***": the secret
// as it stands, and as it shows inside the repr (or ascii()) of a text or the
// repr of its UTF-8 bytes (the way error messages quote values, escapes
// included). Secrets that
// are not text or are empty are skipped; longer forms are replaced first.
Ref redact(PyObject* text, const std::vector<Ref>& secrets);

}  // namespace tct::rt
