// tarvo_connectors_tools.shared: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.shared") { (void)module; }
