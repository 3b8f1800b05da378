// tarvo_connectors_tools.skills.sources.github_source: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.sources.github_source") { (void)module; }
