// tarvo_connectors_tools.skills.sources.skill_source: not written yet.
#include "runtime/runtime.hpp"

TCT_MODULE("tarvo_connectors_tools.skills.sources.skill_source") { (void)module; }
