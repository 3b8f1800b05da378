// tarvo_connectors_tools.skills: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills") { (void)module; }
