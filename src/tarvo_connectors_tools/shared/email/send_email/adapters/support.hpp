// What the e-mail adapters share: running one connector request inside the
// guard that decides between a raised and a returned failure, and keeping the
// user token out of every error text they return.
#pragma once
#include <optional>

#include "runtime/runtime.hpp"

namespace tct::email {

using namespace tct::rt;

// `_redact` of the responses module: a copy of a body without "input" entries.
Ref redact(PyObject* value);

// ------------------------------------------------------------------ construction
// `(self, connector: Any, integration_identifier: str | None = None, token: str | None = None) -> None`
inline Signature adapter_init_signature(PyObject* any) {
  Ref optional_str = optional_of(types::str);
  return Signature{{arg("self"), arg("connector", any), arg_default("integration_identifier", Ref::none(), optional_str.get()),
                    arg_default("token", Ref::none(), optional_str.get())},
                   Ref::none()};
}

// A concrete adapter's constructor: the three values kept unchanged, in order.
inline Ref keep_adapter_fields(const Args& a) {
  setattr(a[0], TCT_NAME("_connector"), a[1]);
  setattr(a[0], TCT_NAME("_integration_identifier"), a[2]);
  setattr(a[0], TCT_NAME("_token"), a[3]);
  return Ref::none();
}

// ------------------------------------------------------------------ requests
// `builder.action(action).identifier(self._integration_identifier)
//  .token(self._token).params(params())`: the parameters are computed after
// the `params` operation has been looked up, and the executor is not run.
inline Ref finish_chain(PyObject* adapter, PyObject* builder, PyObject* action, const std::function<Ref()>& params) {
  Ref step = call_method(builder, TCT_NAME("action"), {action});
  Ref identifier = getattr(adapter, TCT_NAME("_integration_identifier"));
  step = call_method(step.get(), TCT_NAME("identifier"), {identifier});
  Ref token = getattr(adapter, TCT_NAME("_token"));
  step = call_method(step.get(), TCT_NAME("token"), {token});
  Ref set_params = getattr(step.get(), TCT_NAME("params"));
  Ref values = params();
  return call(set_params.get(), {values});
}

// `self._connector.connect(SERVICE)`, SERVICE of the adapter's module.
inline Ref connect(PyObject* fn, PyObject* adapter) {
  Ref connector = getattr(adapter, TCT_NAME("_connector"));
  Ref connect_op = getattr(connector.get(), TCT_NAME("connect"));
  Ref service = load_global(fn, TCT_NAME("SERVICE"));
  return call(connect_op.get(), {service});
}

// `self._connector.aconnect(SERVICE)`: the awaitable.
inline Ref aconnect(PyObject* fn, PyObject* adapter) {
  Ref connector = getattr(adapter, TCT_NAME("_connector"));
  Ref connect_op = getattr(connector.get(), TCT_NAME("aconnect"));
  Ref service = load_global(fn, TCT_NAME("SERVICE"));
  return call(connect_op.get(), {service});
}

// The answer of one request: its body and status, or the ordinary exception
// that running it raised.
struct Answer {
  Ref body, status;
  std::optional<PyError> failure;
};

// Value, type and attribute errors (the unpacking's included) and everything
// that is not an `Exception` (a cancellation, an interrupt) propagate; any
// other exception becomes the answer's failure.
inline Answer failed(const PyError& e) {
  if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError) ||
      !e.matches(PyExc_Exception))
    throw e;
  return Answer{{}, {}, e};
}

inline Answer unpacked(PyObject* result) {
  std::vector<Ref> parts = unpack(result, 2);
  return Answer{parts[0], parts[1], std::nullopt};
}

// `body, status = executor.execute()` inside the guard.
inline Answer execute(PyObject* executor) {
  try {
    Ref result = call_method(executor, TCT_NAME("execute"));
    return unpacked(result.get());
  } catch (const PyError& e) {
    return failed(e);
  }
}

// `body, status = await executor.aexecute()` inside the guard. Yields the pair
// as a tuple, or the failure's exception object; see awaited_answer.
inline Task aexecute(Ref executor) {
  std::optional<PyError> error;
  Ref pair;
  try {
    Ref awaitable = call_method(executor.get(), TCT_NAME("aexecute"));
    Ref result = co_await std::move(awaitable);
    Answer answer = unpacked(result.get());
    pair = tuple({answer.body, answer.status});
  } catch (const PyError& e) {
    error = e;
  }
  if (error) co_return Ref(failed(*error).failure->ref());
  co_return pair;
}

inline Answer awaited_answer(PyObject* outcome) {
  if (PyExceptionInstance_Check(outcome)) return Answer{{}, {}, PyError(Ref::borrow(outcome))};
  return unpacked(outcome);
}

// ------------------------------------------------------------------ the token
// The adapter's token when it is a non-empty text (only such a text can be
// found in another), else an empty Ref.
inline Ref secret_of(PyObject* adapter) {
  Ref token = getattr(adapter, TCT_NAME("_token"));
  if (!is_str(token.get()) || PyUnicode_GET_LENGTH(token.get()) == 0) return {};
  return token;
}

// The user token's matcher and the mask it is replaced with: one for a whole
// masking operation (a body of many texts), built once.
struct TokenMask {
  explicit TokenMask(PyObject* secret) : matcher({Ref::borrow(secret)}), mask(matcher.own_mask()) {}
  SecretMatcher matcher;
  Ref mask;
};

// `text` with the secret masked as it stands and in each of its quoted,
// escaped or encoded forms (an error that shows the token inside a tuple or
// among several arguments shows its repr), else the text itself. The mask
// shares no character with any form of the secret.
inline Ref scrub_text(PyObject* text, const TokenMask& token) {
  if (!token.matcher.found_in(text)) return Ref::borrow(text);
  return token.matcher.masked(text, token.mask.get());
}

// A copy of a redacted body whose texts (mapping keys and values, list items,
// at any depth) no longer hold the secret; everything else is kept as it is.
// A body of many texts is a long native walk: Ctrl-C is looked for at each.
inline Ref scrub_value(PyObject* value, const TokenMask& token) {
  if (is_str(value)) return scrub_text(value, token);
  if (!is_dict(value) && !is_list(value)) return Ref::borrow(value);
  RecursionGuard guard(" while masking a response body");
  if (is_list(value)) {
    Ref copy = list();
    for (Ref item : iterate(value)) {
      check_signals();
      append(copy.get(), scrub_value(item.get(), token));
    }
    return copy;
  }
  Ref copy = dict();
  for (const auto& [key, item] : items(value)) {
    check_signals();
    Ref shown_key = is_str(key.get()) ? scrub_text(key.get(), token) : key;
    setitem(copy.get(), shown_key, scrub_value(item.get(), token));
  }
  return copy;
}

// `summarize(value)` of the adapter's module, with the user token masked in
// the full text before `summarize` shortens it, so that no part of the token
// survives either.
inline Ref error_text(PyObject* fn, PyObject* secret, PyObject* value) {
  Ref summarize = load_global(fn, TCT_NAME("summarize"));
  if (!secret) return call(summarize.get(), {value});
  const TokenMask token(secret);
  Ref cleaned = PyExceptionInstance_Check(value) ? scrub_text(to_str(value).get(), token)
                                                 : scrub_value(redact(value).get(), token);
  Ref text = scrub_text(to_str(cleaned.get()).get(), token);
  return call(summarize.get(), {text});
}

// `SendEmailResult(status="error", error=text)` of the adapter's module.
inline Ref error_result(PyObject* fn, PyObject* text) {
  Ref SendEmailResult = load_global(fn, TCT_NAME("SendEmailResult"));
  return call(SendEmailResult.get(), {}, {{"status", "error"}, {"error", text}});
}

// The last guard: an error result whose text still holds the token (one that
// only the joining of several texts formed) gets it masked.
inline Ref without_secret(PyObject* fn, PyObject* secret, Ref result) {
  if (!secret) return result;
  Ref error = getattr(result.get(), TCT_NAME("error"));
  if (!is_str(error.get())) return result;
  const TokenMask token(secret);
  if (!token.matcher.found_in(error.get())) return result;
  return error_result(fn, scrub_text(error.get(), token).get());
}

}  // namespace tct::email
