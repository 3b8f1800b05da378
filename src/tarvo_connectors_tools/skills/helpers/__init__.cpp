// tarvo_connectors_tools.skills.helpers: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.helpers") { (void)module; }
