// tarvo_connectors_tools.skills.environment: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.environment") { (void)module; }
