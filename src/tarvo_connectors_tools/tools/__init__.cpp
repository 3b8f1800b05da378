// Package of the tool base class.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.tools") {
  module.from_import("tarvo_connectors_tools.tools.base", {"BaseTool"});
  module.set_all({"BaseTool"});
}
