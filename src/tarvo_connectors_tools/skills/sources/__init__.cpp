// tarvo_connectors_tools.skills.sources: the skill source classes.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.skills.sources") {
  module.set("__doc__", str("Skill sourcing mechanisms."));
  // Each from_import loads its submodule as this package is initialised and binds the class here,
  // so importing the package runs all three submodules.
  module.from_import("tarvo_connectors_tools.skills.sources.clawhub_source", {"ClawHubSource"});
  module.from_import("tarvo_connectors_tools.skills.sources.github_source", {"GitHubSource"});
  module.from_import("tarvo_connectors_tools.skills.sources.skill_source", {"SkillSource"});
  // __all__ names the three classes bound above, so a star import of the package gives only them.
  module.set_all({"ClawHubSource", "GitHubSource", "SkillSource"});
}
