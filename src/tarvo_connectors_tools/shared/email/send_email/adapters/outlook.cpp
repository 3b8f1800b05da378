// tarvo_connectors_tools.shared.email.send_email.adapters.outlook: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email.adapters.outlook") { (void)module; }
