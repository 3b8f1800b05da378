// The predefined tools: the function tool, the REST tool with its models, and
// the time tool with its input model.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.predefined") {
  module.from_import("tarvo_connectors_tools.predefined.function_tool", {"FunctionTool"});
  module.from_import("tarvo_connectors_tools.predefined.rest_api_tool",
                     {"ApiParameter", "AuthConfig", "HttpMethod", "ParameterLocation", "RestApiEndpoint", "RestApiTool"});
  module.from_import("tarvo_connectors_tools.predefined.time_tool", {"TimeTool", "TimeToolInput"});
  module.set_all({"ApiParameter", "AuthConfig", "FunctionTool", "HttpMethod", "ParameterLocation", "RestApiEndpoint",
                  "RestApiTool", "TimeTool", "TimeToolInput"});
}
