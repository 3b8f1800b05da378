// What other skill modules use of tarvo_connectors_tools.skills.validation
// without going through Python calls.
#pragma once
#include "runtime/runtime.hpp"

namespace tct::skills {

using namespace tct::rt;

// The function object `validate_skill_frontmatter` of the loaded validation
// module (borrowed), or null before that module has run. A caller that finds
// this very object under the name in its own namespace may call the body
// below instead of the object.
PyObject* validate_skill_frontmatter_function();

// The body of `validate_skill_frontmatter` for the file at `fs_path` (bytes
// in the file-system encoding); `filename` is the path text that read errors
// name, as opening the path object would name it. Returns the frontmatter.
Ref validate_skill_frontmatter_at(const char* fs_path, PyObject* filename);

}  // namespace tct::skills
