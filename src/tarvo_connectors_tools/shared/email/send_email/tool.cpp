// SendEmailTool: the tool an agent calls to send one HTML e-mail through the
// connectors service, fixed to one provider when it is built. It owns the
// client it builds and closes it; a lent client stays the lender's.
#include "runtime/runtime.hpp"

#include <optional>

using namespace tct::rt;

namespace {

Ref global(PyObject* fn, const char* n) { return load_global(fn, name(n)); }

// `from tarvo_connectors_sdk import TarvoConnectors`, a missing or unloadable
// library reported as OptionalDependencyError caused by the import failure.
Ref client_class(PyObject* fn) {
  // The SDK is imported on each construction rather than at module load, so this module imports
  // without it. ImportError (ModuleNotFoundError included) or OSError, as when a native part fails
  // to load, becomes OptionalDependencyError for the "email" extra, raised from the original
  // error; any other exception passes through unchanged.
  try {
    return import_attr("tarvo_connectors_sdk", "TarvoConnectors");
  } catch (const PyError& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_OSError)) throw;
    Handling handling(e);
    Ref OptionalDependencyError = global(fn, "OptionalDependencyError");
    raise_from(call(OptionalDependencyError.get(), {"email", "tarvo-connectors-sdk", e.exc()}), e);
  }
}

// Steps after the client: the adapter of the provider and the description.
void attach_adapter(PyObject* fn, PyObject* self, PyObject* provider, PyObject* integration_identifier,
                    PyObject* token) {
  Ref table = getattr(self, TCT_NAME("_ADAPTERS"));
  Ref adapter_class;
  try {
    // A provider without an entry in _ADAPTERS raises ValueError naming its repr, raised from None
    // so the KeyError is not shown as its context.
    adapter_class = getitem(table.get(), provider);
  } catch (const PyError& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    Handling handling(e);
    Ref message = fstring({str("No adapter registered for provider ").get(), repr(provider).get()});
    raise_from_none(call(PyExc_ValueError, {message}), e);
  }
  Ref connector = getattr(self, TCT_NAME("_connector"));
  // The shared connector is passed positionally and the identifier and token as keywords, matching
  // the adapter constructor's (connector, integration_identifier, token) signature.
  Ref adapter = call(adapter_class.get(), {connector}, {{"integration_identifier", integration_identifier}, {"token", token}});
  setattr(self, TCT_NAME("_adapter"), adapter.get());

  Ref value = getattr(provider, TCT_NAME("value"));
  // The instance description replaces the class default: GMAIL gives "Send an email through
  // gmail", and OUTLOOK additionally gets " (attachments are not supported)" appended.
  setattr(self, TCT_NAME("description"), fstring({str("Send an email through ").get(), value.get()}).get());
  Ref EmailProvider = global(fn, "EmailProvider");
  Ref outlook = getattr(EmailProvider.get(), TCT_NAME("OUTLOOK"));
  if (provider == outlook.get()) {
    Ref description = getattr(self, TCT_NAME("description"));
    Ref suffix = str(" (attachments are not supported)");
    setattr(self, TCT_NAME("description"), check(PyNumber_InPlaceAdd(description.get(), suffix.get())).get());
  }
}

Ref construct(Args& a) {
  PyObject *fn = a.fn, *self = a[0], *base_url = a[1], *token = a[2], *provider_arg = a[3], *identifier = a[4],
           *connector = a[5];
  // The SDK class is loaded before anything else, so a missing SDK fails construction even when a
  // client is lent. EmailProvider(provider) then turns "gmail" or "outlook" into a member, and an
  // unknown value raises before any client exists, leaving nothing to close.
  Ref TarvoConnectors = client_class(fn);
  Ref provider = call(global(fn, "EmailProvider").get(), {provider_arg});
  // Only a None connector makes the tool build, and so own, its client; the flag stored here is
  // what close and aclose consult.
  bool owns = connector == Py_None;
  if (owns) {
    // The built client receives the base URL and an api_key of None; the user token goes only to
    // the adapter.
    Ref client = call(TarvoConnectors.get(), {}, {{"api_base_url", base_url}, {"api_key", Py_None}});
    setattr(self, TCT_NAME("_connector"), client.get());
    setattr(self, TCT_NAME("_owns_connector"), Py_True);
  } else {
    setattr(self, TCT_NAME("_connector"), connector);
    setattr(self, TCT_NAME("_owns_connector"), Py_False);
  }
  try {
    attach_adapter(fn, self, provider.get(), identifier, token);
  } catch (const PyError& e) {
    // A client the tool built is closed before the failure is raised; a
    // failure of that close never takes the construction error's place.
    if (owns) {
      Handling handling(e);
      try {
        Ref client = getattr(self, TCT_NAME("_connector"));
        call_method(client.get(), TCT_NAME("close"));
      } catch (const PyError& close_error) {
        if (!close_error.matches(PyExc_Exception)) throw;  // an interrupt is never dropped
      }
    }
    // After the cleanup, the original construction error is raised again.
    throw;
  }
  return Ref::none();
}

bool owns_connector(PyObject* self) {
  Ref owns = getattr(self, TCT_NAME("_owns_connector"));
  return truthy(owns.get());
}

Ref close(PyObject* self) {
  if (owns_connector(self)) {
    Ref client = getattr(self, TCT_NAME("_connector"));
    call_method(client.get(), TCT_NAME("close"));
  }
  return Ref::none();
}

Task aclose_body(Args a) {
  PyObject* self = a[0];
  if (owns_connector(self)) {
    Ref client = getattr(self, TCT_NAME("_connector"));
    Ref closing = call_method(client.get(), TCT_NAME("aclose"));
    // The owned client's aclose result is awaited here, so this coroutine finishes only after the
    // client has closed.
    co_await std::move(closing);
  }
  co_return Ref::none();
}

Task aenter_body(Args a) { co_return Ref::borrow(a[0]); }

Task aexit_body(Args a) {
  // Leaving an async with block awaits self.aclose, looked up on the instance, and returns None,
  // so an exception raised inside the block is never suppressed.
  Ref closing = call_method(a[0], TCT_NAME("aclose"));
  co_await std::move(closing);
  co_return Ref::none();
}

Task arun_body(Args a) {
  PyObject* self = a[0];
  // The keyword arguments given to arun go through validate_input before the adapter's asend is
  // awaited, and its result is returned as it comes.
  Ref email = call_method_with_kwargs(a, TCT_NAME("validate_input"));
  Ref adapter = getattr(self, TCT_NAME("_adapter"));
  Ref sending = call_method(adapter.get(), TCT_NAME("asend"), {email});
  Ref result = co_await std::move(sending);
  co_return result;
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email.tool") {
  // Any and ClassVar are bound on the module by this import and read back from it; the first Ref
  // is then replaced by Any.
  Ref Any = module.from_import("typing", {"Any", "ClassVar"});
  Any = module.attr("Any");
  Ref ClassVar = module.attr("ClassVar");
  Ref EmailAdapter = module.from_import("tarvo_connectors_tools.shared.email.send_email.adapter", {"EmailAdapter"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.adapters",
                     {"GmailEmailAdapter", "OutlookEmailAdapter"});
  module.from_import("tarvo_connectors_tools.shared.email.send_email.models",
                     {"EmailProvider", "SendEmailInput", "SendEmailResult"});
  module.from_import("tarvo_connectors_tools.shared.exceptions", {"OptionalDependencyError"});
  Ref BaseTool = module.from_import("tarvo_connectors_tools.tools", {"BaseTool"});
  Ref EmailProvider = module.attr("EmailProvider");
  Ref SendEmailInput = module.attr("SendEmailInput");
  Ref SendEmailResult = module.attr("SendEmailResult");
  PyObject* str_t = types::str;
  Ref optional_str = optional_of(str_t);
  Ref adapter_class = subscript(types::type, EmailAdapter.get());
  Ref table_type = subscript(ClassVar.get(), subscript(types::dict, {EmailProvider, adapter_class}).get());
  // provider accepts either a member or its text, since construct passes it through EmailProvider.
  Ref provider_type = or_(EmailProvider.get(), str_t);
  Ref object_or_none = optional_of(types::object);

  ClassBuilder b(module, "SendEmailTool");
  b.bases({BaseTool});
  b.doc(
      "Sends one HTML e-mail through a connectors-service provider (Gmail or Outlook).\n\n"
      "Built with the service's base URL, the user token and the provider; a client\n"
      "passed as `connector` is borrowed, otherwise the tool builds one and closes it\n"
      "on `close`, `aclose` or the end of a `with` / `async with` block.");
  b.field("name", str_t, str("send_email"));
  b.field("description", str_t, str("Send an email through a Tarvo Zirezazuve-backed provider"));
  b.field("input_schema", subscript(types::type, SendEmailInput.get()).get(), SendEmailInput);
  // _ADAPTERS is a ClassVar mapping each provider member to its adapter class, so a provider added
  // to EmailProvider without an entry here is rejected at construction with ValueError.
  b.field("_ADAPTERS", table_type.get(),
          dict({{getattr(EmailProvider.get(), TCT_NAME("GMAIL")), module.attr("GmailEmailAdapter")},
                {getattr(EmailProvider.get(), TCT_NAME("OUTLOOK")), module.attr("OutlookEmailAdapter")}}));

  b.method(
      "__init__",
      Signature{{arg("self"), arg("tarvo_connectors_api_base_url", str_t), arg("tarvo_connectors_token", str_t),
                 arg("provider", provider_type.get()),
                 arg_default("integration_identifier", Ref::none(), optional_str.get()),
                 arg_default("connector", Ref::none(), object_or_none.get())},
                Ref::none()},
      construct,
      "Fix the tool to one provider; build and own a client unless one is lent through `connector`.");
  b.method(
      "close", Signature{{arg("self")}, Ref::none()}, [](Args& a) { return close(a[0]); },
      "Close the client when the tool owns it; a lent client is left alone.");
  b.async_method("aclose", Signature{{arg("self")}, Ref::none()}, aclose_body,
                 "Close the client asynchronously when the tool owns it; a lent client is left alone.");
  b.method(
      "__enter__", Signature{{arg("self")}, str("SendEmailTool")}, [](Args& a) { return Ref::borrow(a[0]); });
  b.method(
      "__exit__",
      Signature{{arg("self"), arg("exc_type", Any.get()), arg("exc_value", Any.get()), arg("traceback", Any.get())},
                Ref::none()},
      [](Args& a) -> Ref {
        // Leaving a with block calls self.close and returns None, so an exception raised inside
        // the block still propagates.
        call_method(a[0], TCT_NAME("close"));
        return Ref::none();
      });
  b.async_method("__aenter__", Signature{{arg("self")}, str("SendEmailTool")}, aenter_body);
  b.async_method(
      "__aexit__",
      Signature{{arg("self"), arg("exc_type", Any.get()), arg("exc_value", Any.get()), arg("traceback", Any.get())},
                Ref::none()},
      aexit_body);
  b.method(
      "run", Signature{{arg("self"), var_kwargs("kwargs", Any.get())}, SendEmailResult},
      [](Args& a) {
        // The synchronous path mirrors arun: the keyword arguments pass through validate_input,
        // and the adapter's send gives the result directly.
        Ref email = call_method_with_kwargs(a, TCT_NAME("validate_input"));
        Ref adapter = getattr(a[0], TCT_NAME("_adapter"));
        return call_method(adapter.get(), TCT_NAME("send"), {email});
      },
      "Validate the keyword arguments into a SendEmailInput and send it.");
  b.async_method("arun", Signature{{arg("self"), var_kwargs("kwargs", Any.get())}, SendEmailResult}, arun_body,
                 "Validate the keyword arguments into a SendEmailInput and send it asynchronously.");
  module.set("SendEmailTool", b.build());
}
