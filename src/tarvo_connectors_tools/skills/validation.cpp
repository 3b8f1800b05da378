// tarvo_connectors_tools.skills.validation: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.validation") { (void)module; }
