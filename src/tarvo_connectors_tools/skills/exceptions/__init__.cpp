// tarvo_connectors_tools.skills.exceptions: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.exceptions") { (void)module; }
