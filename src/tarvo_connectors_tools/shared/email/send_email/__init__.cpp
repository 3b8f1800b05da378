// The send-e-mail tool's public names. Importing the package loads every
// e-mail module but never the connectors client library.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email") {
  module.from_import("tarvo_connectors_tools.shared.email.send_email.adapter", {"EmailAdapter"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.adapters",
                     {"GmailEmailAdapter", "OutlookEmailAdapter"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.models",
                     {"EmailAttachment", "EmailProvider", "SendEmailInput", "SendEmailResult"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.tool", {"SendEmailTool"});
  module.set_all({"EmailAdapter", "EmailAttachment", "EmailProvider", "GmailEmailAdapter", "OutlookEmailAdapter",
                  "SendEmailInput", "SendEmailResult", "SendEmailTool"});
}
