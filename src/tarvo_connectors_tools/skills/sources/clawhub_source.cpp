// tarvo_connectors_tools.skills.sources.clawhub_source: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.sources.clawhub_source") { (void)module; }
