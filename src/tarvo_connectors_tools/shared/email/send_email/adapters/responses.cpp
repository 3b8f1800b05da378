// How the e-mail adapters read a connector's answer, the pair of response body
// and HTTP status code: the success test, the message ids of the envelope
// ({"data": {...}, "meta": {...}}), a bounded error text without any echoed
// "input", and the translation of one request's answer into a send result.
#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/shared/email/send_email/adapters/support.hpp"

using namespace tct::rt;

namespace {

// Error texts longer than this many characters are cut to it and get "..." appended, so the
// longest summary is 503 characters; the module also exports the value as MAX_ERROR_LENGTH.
constexpr Py_ssize_t kMaxErrorLength = 500;

// `200 <= status_code < 300`, with the chained comparison's own result.
Ref is_success(PyObject* status_code) {
  Ref low = integer(200), high = integer(300);
  Ref first = compare(low.get(), status_code, Py_LE);
  // When the lower bound fails, that comparison's own falsy result is returned unchanged, as
  // Python's chained comparison does, and the upper bound is never compared; for a status of 404
  // the second comparison decides and gives false.
  if (!truthy(first.get())) return first;
  return compare(status_code, high.get(), Py_LT);
}

// The body is first stripped of "input" entries, then turned into text, then shortened: a
// 620-character text becomes its first 500 characters plus "...", while a text of exactly 500
// characters stays whole.
Ref summarize(PyObject* value) {
  Ref text = to_str(tct::email::redact(value).get());
  if (PyUnicode_GET_LENGTH(text.get()) <= kMaxErrorLength) return text;
  Ref head = Chars(text.get()).piece(0, kMaxErrorLength);
  return concat(head, str("..."));
}

// The text under `key` of the "data" mapping, or None.
Ref nested_text(PyObject* data, const char* key, bool top_level_fallback) {
  if (!is_dict(data)) return Ref::none();
  Ref nested = get(data, "data");
  PyObject* target = data;
  // With {"data": {"id": "m1"}} the key is read from the inner mapping; when "data" is missing or
  // is no mapping, the top level is searched only if the fallback is asked for, else the answer is
  // None.
  if (is_dict(nested.get())) {
    target = nested.get();
  } else if (!top_level_fallback) {
    return Ref::none();
  }
  Ref value = get(target, key);
  // A value that is present but is not a string, such as a numeric id, also yields None.
  return is_str(value.get()) ? value : Ref::none();
}

// Message ids never fall back to the top level, so {"id": "m1"} on its own gives None.
Ref extract_message_id(PyObject* data) { return nested_text(data, "id", false); }

Ref error_result(PyObject* fn, PyObject* error) {
  Ref SendEmailResult = load_global(fn, name("SendEmailResult"));
  return call(SendEmailResult.get(), {}, {{"status", "error"}, {"error", error}});
}

}  // namespace

namespace tct::email {

// Keys are compared to "input" with Python inequality, so any key equal to it is dropped. Mappings
// and lists are rebuilt as new containers whose remaining items are redacted in turn. Every other
// value, tuples and strings included, is handed back as the same object without being descended
// into.
Ref redact(PyObject* value) {
  if (is_dict(value)) {
    RecursionGuard guard(" while redacting a response body");
    Ref copy = dict();
    Ref input = str("input");
    for (const auto& [key, item] : items(value)) {
      Ref differs = compare(key.get(), input.get(), Py_NE);
      if (truthy(differs.get())) setitem(copy.get(), key, redact(item.get()));
    }
    return copy;
  }
  if (is_list(value)) {
    RecursionGuard guard(" while redacting a response body");
    Ref copy = list();
    for (Ref item : iterate(value)) append(copy.get(), redact(item.get()));
    return copy;
  }
  return Ref::borrow(value);
}

}  // namespace tct::email

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email.adapters.responses") {
  Ref SendEmailResult = module.from_import("tarvo_connectors_tools.shared.email.send_email.models", {"SendEmailResult"});
  module.set("MAX_ERROR_LENGTH", integer(kMaxErrorLength));
  PyObject* int_t = types::int_;
  PyObject* str_t = types::str;
  PyObject* object_t = types::object;
  Ref optional_str = optional_of(str_t);

  module.def(FunctionDef{.name = "is_success",
                         .doc = "Whether the status code lies in 200 to 299.",
                         .sig = Signature{{arg("status_code", int_t)}, Ref::borrow(types::bool_)}},
             [](Args& a) { return is_success(a[0]); });
  module.def(FunctionDef{.name = "_redact",
                         .doc = "A copy of a response body in which no mapping, at any depth of mappings and lists, "
                                "has an \"input\" entry.",
                         .sig = Signature{{arg("value", object_t)}, Ref::borrow(object_t)}},
             [](Args& a) { return tct::email::redact(a[0]); });
  module.def(FunctionDef{.name = "summarize",
                         .doc = "The text of a response body or exception for an error result, without any \"input\" "
                                "entry and shortened to MAX_ERROR_LENGTH characters followed by \"...\".",
                         .sig = Signature{{arg("value", object_t)}, Ref::borrow(str_t)}},
             [](Args& a) { return summarize(a[0]); });
  module.def(FunctionDef{.name = "extract_message_id",
                         .doc = "The text \"id\" of the envelope's \"data\" mapping, or None.",
                         .sig = Signature{{arg("data", object_t)}, optional_str}},
             [](Args& a) { return extract_message_id(a[0]); });
  module.def(FunctionDef{.name = "extract_internet_message_id",
                         .doc = "The text \"internet_message_id\" of the envelope's \"data\" mapping (of the envelope "
                                "itself when \"data\" is no mapping), or None.",
                         .sig = Signature{{arg("data", object_t)}, optional_str}},
             [](Args& a) { return nested_text(a[0], "internet_message_id", true); });
  module.def(FunctionDef{.name = "to_send_result",
                         .doc = "The send result of one request's answer: an error for a failure status or a missing "
                                "message id, else \"sent\" with the id.",
                         .sig = Signature{{arg("data", object_t), arg("status_code", int_t)}, SendEmailResult}},
             [](Args& a) -> Ref {
               PyObject *data = a[0], *status_code = a[1];
               // A status outside 200 to 299 makes the whole body, redacted and shortened, the
               // error text; the message id is not looked at.
               if (!truthy(is_success(status_code).get())) return error_result(a.fn, summarize(data).get());
               Ref message_id = extract_message_id(data);
               // An answer with a success status whose envelope holds no text id is still reported
               // as an error, so a "sent" result from here always carries a message id.
               if (message_id.is_none()) return error_result(a.fn, str("send succeeded without a message id").get());
               Ref result_type = load_global(a.fn, name("SendEmailResult"));
               return call(result_type.get(), {}, {{"status", "sent"}, {"message_id", message_id}});
             });
}
