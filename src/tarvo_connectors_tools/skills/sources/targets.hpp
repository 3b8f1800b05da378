// The target directories of an installation (the `paths` of a source's fetch,
// the `destination` of a request): a list, or any other iterable, of paths.
#pragma once
#include "runtime/runtime.hpp"

namespace tct::skills {

using namespace tct::rt;

// A single path (text, bytes or path-like) where the list of target
// directories belongs would be iterated into one directory per character:
// refused with a TypeError naming `what`.
inline void refuse_single_path(PyObject* value, const char* what) {
  if (is_str(value) || is_bytes(value) || isinstance(value, import_attr("os", "PathLike")))
    raise_format(PyExc_TypeError, "%s must be a list of paths, not %.200s", what, type_name(value));
}

}  // namespace tct::skills
