// GmailEmailAdapter: one e-mail, attachments included, in one "send_email"
// request of the "google_mail" connector.
#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/shared/email/send_email/adapters/support.hpp"

using namespace tct::rt;
using namespace tct::email;

namespace {

// result_of compares a result's error with this text. When they are equal, the error holds nothing
// from the body, so it is not summarised again.
constexpr const char* kMissingId = "send succeeded without a message id";

// The wire parameters of "send_email" for one e-mail.
Ref wire_params(PyObject* self, PyObject* email) {
  // The address lists, subject and HTML body are passed on as read from the input. The
  // mail_attachments key is added only when attachments is truthy, so an empty list sends no key
  // at all.
  Ref params = dict({{"mail_to", getattr(email, TCT_NAME("to"))},
                     {"mail_cc", getattr(email, TCT_NAME("cc"))},
                     {"mail_bcc", getattr(email, TCT_NAME("bcc"))},
                     {"mail_subject", getattr(email, TCT_NAME("subject"))},
                     {"mail_body", getattr(email, TCT_NAME("body_html"))}});
  Ref attachments = getattr(email, TCT_NAME("attachments"));
  if (truthy(attachments.get())) {
    Ref files = list();
    // Each attachment goes through self._to_connector_file, looked up on the instance, so a
    // subclass override shapes the files.
    for (Ref attachment : iterate(attachments.get()))
      append(files.get(), call_method(self, TCT_NAME("_to_connector_file"), {attachment}));
    setitem(params.get(), "mail_attachments", files);
  }
  return params;
}

// One attachment as the client library's file: its content strictly decoded.
Ref connector_file(PyObject* fn, PyObject* attachment) {
  // The client library is imported at call time, so loading this module never needs it.
  Ref ConnectorFile = import_attr("tarvo_connectors_sdk.models.file", "ConnectorFile");
  Ref base64 = load_global(fn, TCT_NAME("base64"));
  Ref b64decode = getattr(base64.get(), TCT_NAME("b64decode"));
  Ref content = getattr(attachment, TCT_NAME("content_base64"));
  Ref data;
  // validate=True makes b64decode reject characters outside the base64 alphabet instead of
  // skipping them. Its error is a ValueError, because binascii.Error subclasses it.
  try {
    data = call(b64decode.get(), {content}, {{"validate", true}});
  } catch (const PyError& e) {
    // Only a ValueError is rewrapped; any other error propagates unchanged.
    if (!e.matches(PyExc_ValueError)) throw;
    Handling handling(e);
    Ref filename = getattr(attachment, TCT_NAME("filename"));
    Ref message = fstring({str("invalid base64 in attachment ").get(), repr(filename.get()).get()});
    // The new ValueError names the attachment by repr of its filename and is chained to the decode
    // error, which stays as its cause.
    raise_from(call(PyExc_ValueError, {message}), e);
  }
  Ref filename = getattr(attachment, TCT_NAME("filename"));
  Ref mime_type = getattr(attachment, TCT_NAME("mime_type"));
  return call(ConnectorFile.get(), {}, {{"file", data}, {"filename", filename}, {"content_type", mime_type}});
}

Ref chain(PyObject* fn, PyObject* self, PyObject* builder, PyObject* email) {
  Ref action = load_global(fn, TCT_NAME("SEND_EMAIL_ACTION"));
  return finish_chain(self, builder, action.get(),
                      [&] { return call_method(self, TCT_NAME("_params"), {email}); });
}

// Async counterpart of _executor: it awaits the client's asynchronous connect, then builds the
// same chain as the synchronous path.
Task aexecutor_body(Args a) {
  PyObject *self = a[0], *email = a[1];
  Ref connecting = aconnect(a.fn, self);
  Ref builder = co_await std::move(connecting);
  co_return chain(a.fn, self, builder.get(), email);
}

// The send result of one answer, with the token kept out of its error text.
Ref result_of(PyObject* fn, PyObject* self, const Answer& answer) {
  // A raised failure has no body. Its exception text, built with the token masked, becomes the
  // error result, and the finished result is masked once more.
  if (answer.failure) {
    Ref secret = secret_of(self);
    Ref text = error_text(fn, secret.get(), answer.failure->exc());
    return without_secret(fn, secret.get(), error_result(fn, text.get()));
  }
  // Otherwise to_send_result judges the body and status. A result whose status is not "error" is
  // returned as it is.
  Ref to_send_result = load_global(fn, TCT_NAME("to_send_result"));
  Ref result = call(to_send_result.get(), {answer.body, answer.status});
  Ref status = getattr(result.get(), TCT_NAME("status"));
  if (!eq(status.get(), str("error").get())) return result;
  Ref secret = secret_of(self);
  // With no token there is nothing to mask, so the result stays untouched.
  if (!secret) return result;
  // The error is either the fixed missing-id text or the summary of the body;
  // the summary is made again with the token masked before shortening.
  Ref error = getattr(result.get(), TCT_NAME("error"));
  // A body summary is rebuilt from the raw body with the token masked, replacing the one
  // to_send_result made. The fixed missing-id text only gets the final masking.
  if (!eq(error.get(), str(kMissingId).get())) {
    Ref text = error_text(fn, secret.get(), answer.body.get());
    result = error_result(fn, text.get());
  }
  return without_secret(fn, secret.get(), result);
}

// Builds the executor by awaiting self._aexecutor, awaits its run, then judges the answer through
// result_of exactly as send does.
Task asend_body(Args a) {
  PyObject *self = a[0], *email = a[1];
  Ref building = call_method(self, TCT_NAME("_aexecutor"), {email});
  Ref executor = co_await std::move(building);
  Ref outcome = co_await aexecute(executor);
  co_return result_of(a.fn, self, awaited_answer(outcome.get()));
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email.adapters.gmail") {
  module.import_module("base64");
  Ref Any = module.from_import("typing", {"Any"});
  Ref EmailAdapter = module.from_import("tarvo_connectors_tools.shared.email.send_email.adapter", {"EmailAdapter"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.adapters.responses",
                     {"summarize", "to_send_result"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.models",
                     {"EmailAttachment", "SendEmailInput", "SendEmailResult"});
  Ref EmailAttachment = module.attr("EmailAttachment");
  Ref SendEmailInput = module.attr("SendEmailInput");
  Ref SendEmailResult = module.attr("SendEmailResult");
  module.set("SERVICE", str("google_mail"));
  module.set("SEND_EMAIL_ACTION", str("send_email"));
  Ref params_type = subscript(types::dict, {types::str, Any});

  ClassBuilder b(module, "GmailEmailAdapter");
  b.bases({EmailAdapter});
  b.doc(
      "Sends an e-mail through the \"google_mail\" connector: one \"send_email\" request\n"
      "that carries the message and all its attachments.");
  // The constructor only keeps the fields; each request connects on its own in _executor or
  // _aexecutor.
  b.method("__init__", adapter_init_signature(Any.get()), [](Args& a) { return keep_adapter_fields(a); },
           "Keep the client, the integration identifier and the token; nothing else happens.");
  b.method(
      "_params", Signature{{arg("self"), arg("email", SendEmailInput.get())}, params_type},
      [](Args& a) { return wire_params(a[0], a[1]); },
      "The wire parameters of \"send_email\": the address lists, subject and body, and the attachments as "
      "connector files when there are any.");
  b.method(
      "_to_connector_file", Signature{{arg("self"), arg("attachment", EmailAttachment.get())}, Any},
      [](Args& a) { return connector_file(a.fn, a[1]); },
      "One attachment as a connector file; ValueError when its content is not strict base64.");
  b.method(
      "_executor", Signature{{arg("self"), arg("email", SendEmailInput.get())}, Any},
      [](Args& a) {
        // Connects synchronously on every call, so each send gets a fresh builder.
        Ref builder = connect(a.fn, a[0]);
        return chain(a.fn, a[0], builder.get(), a[1]);
      },
      "The executor of the e-mail's request, built but not run.");
  b.async_method("_aexecutor", Signature{{arg("self"), arg("email", SendEmailInput.get())}, Any}, aexecutor_body,
                 "The executor of the e-mail's request, from the client's asynchronous connect.");
  // send and asend differ only in how the executor is built and run; both end in result_of, so
  // their results match.
  b.method(
      "send", Signature{{arg("self"), arg("email", SendEmailInput.get())}, SendEmailResult},
      [](Args& a) {
        Ref executor = call_method(a[0], TCT_NAME("_executor"), {a[1]});
        return result_of(a.fn, a[0], execute(executor.get()));
      },
      "Send the e-mail on the caller's thread.");
  b.async_method("asend", Signature{{arg("self"), arg("email", SendEmailInput.get())}, SendEmailResult}, asend_body,
                 "Send the e-mail on the caller's running event loop.");
  module.set("GmailEmailAdapter", b.build());
}
