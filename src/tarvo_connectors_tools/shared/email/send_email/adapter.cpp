// tarvo_connectors_tools.shared.email.send_email.adapter: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email.adapter") { (void)module; }
