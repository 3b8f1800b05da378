// The one import point for the framework conversions. Loading it loads the
// three adapter modules, none of which imports its framework at load.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.adapters") {
  module.from_import("tarvo_connectors_tools.adapters.adk",
                     {"from_adk_function", "from_adk_functions", "to_adk_function", "to_adk_functions"});
  module.from_import("tarvo_connectors_tools.adapters.brenlo",
                     {"from_brenlo_tool", "from_brenlo_tools", "to_brenlo_tool", "to_brenlo_tools"});
  module.from_import("tarvo_connectors_tools.adapters.langchain",
                     {"LangChainToolWrapper", "from_langchain_tool", "from_langchain_tools", "to_langchain_tool",
                      "to_langchain_tools"});
  module.set_all({"to_brenlo_tool", "to_brenlo_tools", "from_brenlo_tool", "from_brenlo_tools", "to_langchain_tool",
                  "to_langchain_tools", "from_langchain_tool", "from_langchain_tools", "LangChainToolWrapper",
                  "to_adk_function", "to_adk_functions", "from_adk_function", "from_adk_functions"});
}
