// EmailAdapter: the contract between the send-e-mail tool and one adapter per
// provider. An adapter owns the whole exchange with its provider, so the tool
// always sees a single send or asend that returns a SendEmailResult.
#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/shared/email/send_email/adapters/support.hpp"

using namespace tct::rt;

namespace {

// Body of the abstract asend: a coroutine that finishes with None at once. The Gmail and Outlook
// adapters each register their own asend in its place.
Task asend_body(Args) { co_return Ref::none(); }

}  // namespace

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email.adapter") {
  module.from_import("abc", {"ABC", "abstractmethod"});
  Ref Any = module.from_import("typing", {"Any"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.models", {"SendEmailInput", "SendEmailResult"});
  Ref abstractmethod = module.attr("abstractmethod");
  Ref SendEmailInput = module.attr("SendEmailInput");
  Ref SendEmailResult = module.attr("SendEmailResult");

  ClassBuilder b(module, "EmailAdapter");
  b.bases({module.attr("ABC")});
  b.doc(
      "Sends one e-mail through one provider.\n\n"
      "A concrete adapter is built with the connectors client and, as keywords,\n"
      "`integration_identifier` and `token`; it keeps the three in `_connector`,\n"
      "`_integration_identifier` and `_token` and implements `send` and `asend`.\n"
      "Running a request may fail in two ways: value, type and attribute errors are\n"
      "raised, any other ordinary exception becomes an error result.");
  // The base constructor only raises NotImplementedError. It takes its signature from the shared
  // helper that the Gmail and Outlook constructors also use, so all three present the same
  // parameters.
  b.method(
      "__init__",
      tct::email::adapter_init_signature(Any.get()),
      [](Args&) -> Ref { raise_object(call(PyExc_NotImplementedError)); },
      "Every adapter replaces this constructor with its own.");
  // The abstract send returns None if it is reached through super().
  b.method(
      "send", Signature{{arg("self"), arg("email", SendEmailInput.get())}, SendEmailResult},
      [](Args&) { return Ref::none(); }, "Send one e-mail on the caller's thread.");
  // Marking send (and asend below) abstract makes the ABC refuse to instantiate any subclass that
  // does not override both.
  b.decorate("send", abstractmethod.get());
  b.async_method("asend", Signature{{arg("self"), arg("email", SendEmailInput.get())}, SendEmailResult}, asend_body,
                 "Send one e-mail on the caller's running event loop.");
  b.decorate("asend", abstractmethod.get());
  module.set("EmailAdapter", b.build());
}
