// tarvo_connectors_tools.skills.factory: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.factory") { (void)module; }
