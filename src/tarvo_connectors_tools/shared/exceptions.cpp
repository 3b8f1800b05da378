// tarvo_connectors_tools.shared.exceptions: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.shared.exceptions") { (void)module; }
