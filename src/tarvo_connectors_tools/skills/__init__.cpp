// The skills package: the catalogue, environment validation, installation
// through the factory and the checking modes, gathered under one name.
#include "runtime/runtime.hpp"

using namespace tct::rt;

// Importing this package imports the catalog, environment, factory and validation submodules in
// that order, so a failure in any of them fails the package import itself.
TCT_MODULE("tarvo_connectors_tools.skills") {
  // The catalogue exposes only its diagnostic record and builder here; SkillCatalogEntry stays
  // reachable only through the catalog submodule.
  module.from_import("tarvo_connectors_tools.skills.catalog", {"SkillDiagnostic", "build_skill_catalog"});
  module.from_import("tarvo_connectors_tools.skills.environment",
                     {"AsyncRequirementExtractor", "EnvironmentAction", "EnvironmentProbe", "EnvironmentReport",
                      "EnvironmentRequirement", "ExtractedRequirement", "BrenloInferenceRequirementExtractor",
                      "LiteLLMRequirementExtractor", "LocalEnvironmentProbe", "RequirementExtractor",
                      "RequirementKind", "avalidate_environment", "build_requirements_prompt",
                      "parse_requirements_response", "validate_environment"});
  module.from_import("tarvo_connectors_tools.skills.factory", {"BatchResult", "SkillFactory", "SkillRequest", "SkillResult"});
  module.from_import("tarvo_connectors_tools.skills.validation", {"ValidationMode"});
  // `__all__` lists exactly the 22 names imported above; a name added to an import list must also
  // be added here to be exported by a star import.
  module.set_all({"AsyncRequirementExtractor", "BatchResult", "EnvironmentAction", "EnvironmentProbe",
                  "EnvironmentReport", "EnvironmentRequirement", "ExtractedRequirement",
                  "BrenloInferenceRequirementExtractor", "LiteLLMRequirementExtractor", "LocalEnvironmentProbe",
                  "RequirementExtractor", "RequirementKind", "SkillDiagnostic", "SkillFactory", "SkillRequest",
                  "SkillResult", "ValidationMode", "avalidate_environment", "build_requirements_prompt",
                  "build_skill_catalog", "parse_requirements_response", "validate_environment"});
}
