// tarvo_connectors_tools.skills.sources: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.sources") { (void)module; }
