// tarvo_connectors_tools.skills.exceptions.exception: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.exceptions.exception") { (void)module; }
