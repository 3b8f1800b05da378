// tarvo_connectors_tools.shared.email.send_email: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email") { (void)module; }
