// The root package: the base class of every tool and the version text.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools") {
  module.from_import("tarvo_connectors_tools.tools", {"BaseTool"});
  module.set_all({"BaseTool"});
  module.set("__version__", str("0.1.0"));
}
