// Shared utility domains, one subpackage per domain. The package itself binds
// nothing and imports neither its modules nor its domains.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.shared") {
  module.set("__doc__", str("Shared utility domains of the toolkit, one subpackage per domain."));
}
