// The provider adapters. Loading the package loads both adapter modules, and
// with them the adapter contract, the response reading and the e-mail models;
// it never needs the connectors client library.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email.adapters") {
  module.from_import("tarvo_connectors_tools.shared.email.send_email.adapters.gmail", {"GmailEmailAdapter"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.adapters.outlook", {"OutlookEmailAdapter"});
  module.set_all({"GmailEmailAdapter", "OutlookEmailAdapter"});
}
