// tarvo_connectors_tools.skills.catalog: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.catalog") { (void)module; }
