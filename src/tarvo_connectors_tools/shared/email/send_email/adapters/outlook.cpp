// OutlookEmailAdapter: one e-mail through the "microsoft_outlook" connector,
// as a draft made from a Microsoft Graph message and then sent by its id.
// Attachments are refused; a failure after a draft was (or may have been)
// made says so, naming the draft when its id is known.
#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/shared/email/send_email/adapters/support.hpp"

using namespace tct::rt;
using namespace tct::email;

namespace {

// Reads a module global by name at call time, so a replaced binding is what gets used.
Ref global(PyObject* fn, const char* n) { return load_global(fn, name(n)); }

// [{"emailAddress": {"address": a}} for a in addresses]
Ref recipients(PyObject* addresses) {
  // Keeps the order of the addresses; an empty input gives an empty list.
  Ref out = list();
  for (Ref address : iterate(addresses)) {
    Ref inner = dict({{"address", address}});
    append(out.get(), dict({{"emailAddress", inner}}));
  }
  return out;
}

Ref graph_message(PyObject* email) {
  // The body is always sent as HTML. toRecipients is always present, even when empty, while
  // ccRecipients and bccRecipients appear only when their lists are truthy.
  Ref body = dict({{"contentType", "html"}, {"content", getattr(email, TCT_NAME("body_html"))}});
  Ref to = getattr(email, TCT_NAME("to"));
  Ref message = dict({{"subject", getattr(email, TCT_NAME("subject"))}, {"body", body}, {"toRecipients", recipients(to.get())}});
  Ref cc = getattr(email, TCT_NAME("cc"));
  if (truthy(cc.get())) setitem(message.get(), "ccRecipients", recipients(cc.get()));
  Ref bcc = getattr(email, TCT_NAME("bcc"));
  if (truthy(bcc.get())) setitem(message.get(), "bccRecipients", recipients(bcc.get()));
  return message;
}

// There are three cases, checked in order. A truthy draft id is named: reason "timeout" with id
// "abc" gives "timeout; draft abc left in Drafts". Otherwise a possible draft is mentioned.
// Otherwise the reason stands alone. An empty id counts as unknown.
Ref draft_failure(PyObject* fn, PyObject* draft_id, PyObject* reason, PyObject* draft_may_exist) {
  Ref error;
  if (truthy(draft_id)) {
    error = fstring({reason, str("; draft ").get(), draft_id, str(" left in Drafts").get()});
  } else if (truthy(draft_may_exist)) {
    error = fstring({reason, str("; a draft may be left in Drafts").get()});
  } else {
    error = Ref::borrow(reason);
  }
  return error_result(fn, error.get());
}

// `self._draft_failure(draft_id, reason[, draft_may_exist=...])`, with the
// token kept out of the reason and of the finished text.
Ref failure(PyObject* fn, PyObject* self, PyObject* secret, PyObject* draft_id, PyObject* reason,
            PyObject* draft_may_exist = nullptr) {
  // Goes through self._draft_failure, so an override is used. draft_may_exist is passed only when
  // given; otherwise the static method's default of True applies.
  Ref draft_failure_op = getattr(self, TCT_NAME("_draft_failure"));
  Ref result = draft_may_exist ? call(draft_failure_op.get(), {draft_id, reason}, {{"draft_may_exist", draft_may_exist}})
                               : call(draft_failure_op.get(), {draft_id, reason});
  return without_secret(fn, secret, result);
}

// Callers test the returned value with truthy, so any truthy value counts as success.
Ref is_success(PyObject* fn, PyObject* status) { return call(global(fn, "is_success").get(), {status}); }

// Step 1: an e-mail with attachments is refused before any request (the
// token kept out of that text too, should it be part of it).
Ref refused(PyObject* fn, PyObject* self, PyObject* email) {
  Ref attachments = getattr(email, TCT_NAME("attachments"));
  // An empty Ref is falsy and tells send and asend to go on. Only a truthy attachments value stops
  // them before any request.
  if (!truthy(attachments.get())) return {};
  // Both fixed error texts are module globals read at call time, so rebinding them changes the
  // messages.
  Ref text = global(fn, "ATTACHMENTS_UNSUPPORTED_ERROR");
  Ref secret = secret_of(self);
  return without_secret(fn, secret.get(), error_result(fn, text.get()));
}

// `{"body": self._graph_message(email)}`: the draft action's parameters,
// built before its request chain.
Ref draft_params(PyObject* self, PyObject* email) {
  // _graph_message is looked up on self, so a subclass's version shapes the draft.
  Ref message = call_method(self, TCT_NAME("_graph_message"), {email});
  return dict({{"body", message}});
}

// The send action carries the draft id as a path parameter and has no body.
Ref send_params(PyObject* draft_id) {
  Ref path = dict({{"message_id", draft_id}});
  return dict({{"path", path}});
}

// after_draft sets either result or id (with body), never both; callers test result first.
struct Draft {
  Ref result;  // set when the send ends after the draft step
  Ref id;      // the draft's id otherwise
  // Kept because the sent result's internet message id is read from the draft answer.
  Ref body;    // the draft answer's body
};

// Steps 3 to 5: the draft answer judged.
Draft after_draft(PyObject* fn, PyObject* self, const Answer& answer) {
  // A raised failure leaves no draft id, and draft_may_exist keeps its default of True, so the
  // text warns that a draft may exist.
  if (answer.failure) {
    Ref secret = secret_of(self);
    Ref reason = error_text(fn, secret.get(), answer.failure->exc());
    return Draft{failure(fn, self, secret.get(), Py_None, reason.get()), {}, {}};
  }
  Ref draft_id = call(global(fn, "extract_message_id").get(), {answer.body});
  // The draft step fails when the status is not a success or no id came back. A success with no id
  // gives the fixed missing-id text and says a draft may exist. A failing status summarises the
  // body, and its falsy is_success value stops any draft note.
  if (!truthy(is_success(fn, answer.status.get()).get()) || draft_id.is_none()) {
    Ref secret = secret_of(self);
    Ref reason = truthy(is_success(fn, answer.status.get()).get())
                     ? global(fn, "MISSING_DRAFT_ID_ERROR")
                     : error_text(fn, secret.get(), answer.body.get());
    Ref may_exist = is_success(fn, answer.status.get());
    return Draft{failure(fn, self, secret.get(), Py_None, reason.get(), may_exist.get()), {}, {}};
  }
  return Draft{{}, draft_id, answer.body};
}

// Steps 7 to 9: the send answer judged.
Ref after_send(PyObject* fn, PyObject* self, const Draft& draft, const Answer& answer) {
  // The draft now exists, so every failure below names it through draft.id.
  if (answer.failure) {
    Ref secret = secret_of(self);
    Ref reason = error_text(fn, secret.get(), answer.failure->exc());
    return failure(fn, self, secret.get(), draft.id.get(), reason.get());
  }
  if (!truthy(is_success(fn, answer.status.get()).get())) {
    Ref secret = secret_of(self);
    Ref reason = error_text(fn, secret.get(), answer.body.get());
    return failure(fn, self, secret.get(), draft.id.get(), reason.get());
  }
  // The sent result's message_id comes from the draft's answer; the send answer's body is never
  // read.
  Ref internet_id = call(global(fn, "extract_internet_message_id").get(), {draft.body});
  Ref SendEmailResult = global(fn, "SendEmailResult");
  return call(SendEmailResult.get(), {}, {{"status", "sent"}, {"message_id", internet_id}});
}

// Connects anew for each action, so the draft and send requests each get their own builder. The
// given params are returned as they are by the parameter callback.
Ref executor(PyObject* fn, PyObject* self, PyObject* action, PyObject* params) {
  Ref builder = connect(fn, self);
  return finish_chain(self, builder.get(), action, [&] { return Ref::borrow(params); });
}

// The order is: refuse attachments, create the draft, stop on a draft failure, then send by the
// draft id. Nothing is requested when the e-mail is refused.
Ref send(PyObject* fn, PyObject* self, PyObject* email) {
  if (Ref result = refused(fn, self, email)) return result;
  Ref params = draft_params(self, email);
  Ref draft_action = global(fn, "CREATE_DRAFT_ACTION");
  // Goes through self._executor, so an override can change how each request is built.
  Ref draft_executor = call_method(self, TCT_NAME("_executor"), {draft_action, params});
  Draft draft = after_draft(fn, self, execute(draft_executor.get()));
  if (draft.result) return draft.result;
  Ref send_action = global(fn, "SEND_ACTION");
  Ref send_executor = call_method(self, TCT_NAME("_executor"), {send_action, send_params(draft.id.get())});
  return after_send(fn, self, draft, execute(send_executor.get()));
}

// Async _aexecutor: the same chain as executor, built after awaiting the client's asynchronous
// connect.
Task aexecutor_body(Args a) {
  PyObject *self = a[0], *action = a[1], *params = a[2];
  Ref connecting = aconnect(a.fn, self);
  Ref builder = co_await std::move(connecting);
  co_return finish_chain(self, builder.get(), action, [&] { return Ref::borrow(params); });
}

// Follows the same steps as send. Each executor is built by awaiting _aexecutor and run by
// aexecute, and a draft failure ends the call before any send request.
Task asend_body(Args a) {
  PyObject *fn = a.fn, *self = a[0], *email = a[1];
  if (Ref result = refused(fn, self, email)) co_return result;
  Ref params = draft_params(self, email);
  Ref draft_action = global(fn, "CREATE_DRAFT_ACTION");
  Ref building = call_method(self, TCT_NAME("_aexecutor"), {draft_action, params});
  Ref draft_executor = co_await std::move(building);
  Ref draft_outcome = co_await aexecute(draft_executor);
  Draft draft = after_draft(fn, self, awaited_answer(draft_outcome.get()));
  if (draft.result) co_return draft.result;
  Ref send_action = global(fn, "SEND_ACTION");
  Ref path_params = send_params(draft.id.get());
  Ref send_building = call_method(self, TCT_NAME("_aexecutor"), {send_action, path_params});
  Ref send_executor = co_await std::move(send_building);
  Ref send_outcome = co_await aexecute(send_executor);
  co_return after_send(fn, self, draft, awaited_answer(send_outcome.get()));
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email.adapters.outlook") {
  Ref Any = module.from_import("typing", {"Any"});
  Ref EmailAdapter = module.from_import("tarvo_connectors_tools.shared.email.send_email.adapter", {"EmailAdapter"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.adapters.responses",
                     {"extract_internet_message_id", "extract_message_id", "is_success", "summarize"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.models", {"SendEmailInput", "SendEmailResult"});
  Ref SendEmailInput = module.attr("SendEmailInput");
  Ref SendEmailResult = module.attr("SendEmailResult");
  module.set("SERVICE", str("microsoft_outlook"));
  module.set("CREATE_DRAFT_ACTION", str("create_draft_message"));
  module.set("SEND_ACTION", str("send"));
  module.set("ATTACHMENTS_UNSUPPORTED_ERROR", str("attachments are not supported by the outlook adapter yet"));
  module.set("MISSING_DRAFT_ID_ERROR", str("draft creation succeeded without a message id"));
  PyObject* str_t = types::str;
  Ref params_type = subscript(types::dict, {str_t, Any});
  Ref optional_str = optional_of(str_t);

  ClassBuilder b(module, "OutlookEmailAdapter");
  b.bases({EmailAdapter});
  b.doc(
      "Sends an e-mail through the \"microsoft_outlook\" connector: \"create_draft_message\"\n"
      "with a Microsoft Graph message, then \"send\" with the draft's id. Attachments\n"
      "are not supported; an error after a draft was made names it for clean-up.");
  // The constructor only keeps the three fields; connections happen per action in _executor and
  // _aexecutor.
  b.method("__init__", adapter_init_signature(Any.get()), [](Args& a) { return keep_adapter_fields(a); },
           "Keep the client, the integration identifier and the token; nothing else happens.");
  // Unlike Gmail's, this _executor takes the action and its parameters, so one method serves both
  // the draft and the send requests.
  b.method(
      "_executor", Signature{{arg("self"), arg("action", str_t), arg("params", params_type.get())}, Any},
      [](Args& a) { return executor(a.fn, a[0], a[1], a[2]); },
      "The executor of one action with its wire parameters, built but not run.");
  b.async_method("_aexecutor", Signature{{arg("self"), arg("action", str_t), arg("params", params_type.get())}, Any},
                 aexecutor_body, "The executor of one action, from the client's asynchronous connect.");
  // Static, so it depends only on the e-mail and can be called without an adapter.
  b.staticmethod(
      "_graph_message", Signature{{arg("email", SendEmailInput.get())}, params_type},
      [](Args& a) { return graph_message(a[0]); },
      "The Microsoft Graph message of the e-mail; empty copy lists are left out.");
  // draft_may_exist defaults to True, so a caller that cannot tell gets the warning about a
  // possible leftover draft.
  b.staticmethod(
      "_draft_failure",
      Signature{{arg("draft_id", optional_str.get()), arg("reason", str_t),
                 arg_default("draft_may_exist", Ref::boolean(true), types::bool_)},
                SendEmailResult},
      [](Args& a) { return draft_failure(a.fn, a[0], a[1], a[2]); },
      "The error result of a failure after the draft step: the reason, then the draft to clean up.");
  // send and asend share refused, after_draft and after_send, so both give the same result for the
  // same answers.
  b.method(
      "send", Signature{{arg("self"), arg("email", SendEmailInput.get())}, SendEmailResult},
      [](Args& a) { return send(a.fn, a[0], a[1]); }, "Send the e-mail on the caller's thread.");
  b.async_method("asend", Signature{{arg("self"), arg("email", SendEmailInput.get())}, SendEmailResult}, asend_body,
                 "Send the e-mail on the caller's running event loop.");
  module.set("OutlookEmailAdapter", b.build());
}
