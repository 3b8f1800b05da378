// The e-mail domain: the send-e-mail tool's public names.
#include "runtime/runtime.hpp"

using namespace tct::rt;

TCT_MODULE("tarvo_connectors_tools.shared.email") {
  // Re-exports the eight send-e-mail names from the send_email package, whose own import loads its
  // adapter, adapters, models and tool modules.
  module.from_import("tarvo_connectors_tools.shared.email.send_email",
                     {"EmailAdapter", "EmailAttachment", "EmailProvider", "GmailEmailAdapter", "OutlookEmailAdapter",
                      "SendEmailInput", "SendEmailResult", "SendEmailTool"});
  // `__all__` lists exactly the eight names imported above, so a star import gets these and
  // nothing else.
  module.set_all({"EmailAdapter", "EmailAttachment", "EmailProvider", "GmailEmailAdapter", "OutlookEmailAdapter",
                  "SendEmailInput", "SendEmailResult", "SendEmailTool"});
}
