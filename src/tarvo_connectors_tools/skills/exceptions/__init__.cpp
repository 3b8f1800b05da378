// The package that holds the skill exception family. It re-exports nothing:
// every user imports the classes from its module `exception`.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.skills.exceptions") { module.set("__doc__", str("Skill-related exceptions.")); }
