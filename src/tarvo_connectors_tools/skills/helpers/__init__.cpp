// An empty package: documentation only, no names.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.skills.helpers") { module.set("__doc__", str("Skill-related helpers.")); }
