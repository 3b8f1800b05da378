// The e-mail data types: the provider enumeration, the tool's input models and
// the result every adapter returns.
#include "runtime/runtime.hpp"

using namespace tct::rt;

namespace {

// `Field(description=...)`, `Field(default=..., description=...)` or
// `Field(default_factory=..., description=...)`.
Ref described(PyObject* Field, const char* description) {
  return call(Field, {}, {{"description", description}});
}
Ref described_default(PyObject* Field, PyObject* default_value, const char* description) {
  return call(Field, {}, {{"default", default_value}, {"description", description}});
}
Ref described_factory(PyObject* Field, PyObject* factory, const char* description) {
  return call(Field, {}, {{"default_factory", factory}, {"description", description}});
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.shared.email.send_email.models") {
  Ref Enum = module.from_import("enum", {"Enum"});
  Ref Literal = module.from_import("typing", {"Literal"});
  // BaseModel and Field are bound on the module by this import and then read back from it.
  module.from_import("pydantic", {"BaseModel", "Field"});
  Ref BaseModel = module.attr("BaseModel");
  Ref Field = module.attr("Field");
  PyObject* str_t = types::str;
  Ref list_of_str = subscript(types::list, str_t);

  // A text enum over str and Enum, so each member is also its string: EmailProvider("gmail") gives
  // GMAIL, and EmailProvider.GMAIL == "gmail" holds.
  text_enum(module, "EmailProvider", {str_t, Enum}, "The providers that have an adapter.",
            {{"GMAIL", "gmail"}, {"OUTLOOK", "outlook"}});

  Ref EmailAttachment;
  {
    ClassBuilder b(module, "EmailAttachment");
    b.bases({BaseModel});
    b.doc("A single file attachment, encoded for wire transport.");
    b.field("filename", str_t, described(Field.get(), "Name of the attached file"));
    b.field("content_base64", str_t, described(Field.get(), "Base64-encoded file content"));
    b.field("mime_type", str_t, described(Field.get(), "MIME type of the attached file, e.g. application/pdf"));
    // The built class is kept so that the attachments field of SendEmailInput can name it as its
    // item type.
    EmailAttachment = b.build();
    module.set("EmailAttachment", EmailAttachment);
  }

  {
    ClassBuilder b(module, "SendEmailInput");
    b.bases({BaseModel});
    b.doc("Input schema for SendEmailTool.");
    b.field("to", list_of_str.get(), described(Field.get(), "Recipient email addresses"));
    // cc and bcc default through a factory, so every model instance gets its own new empty list;
    // to, subject and body_html have no default and must be given.
    b.field("cc", list_of_str.get(), described_factory(Field.get(), types::list, "CC email addresses"));
    b.field("bcc", list_of_str.get(), described_factory(Field.get(), types::list, "BCC email addresses"));
    b.field("subject", str_t, described(Field.get(), "Email subject"));
    b.field("body_html", str_t, described(Field.get(), "Email body, as HTML"));
    // Attachments are validated as EmailAttachment models, each needing a filename, base64 content
    // and a MIME type.
    Ref attachments = subscript(types::list, EmailAttachment.get());
    b.field("attachments", attachments.get(),
            described_factory(Field.get(), types::list, "Files to attach to the email"));
    module.set("SendEmailInput", b.build());
  }

  {
    ClassBuilder b(module, "SendEmailResult");
    b.bases({BaseModel});
    b.doc("Normalized result of a send attempt, common across all providers.");
    // status accepts only "sent" or "error"; message_id and error both default to None, and
    // nothing in the model ties either field to the status, so that pairing rests on the code that
    // builds results.
    Ref status = subscript(Literal.get(), {"sent", "error"});
    Ref optional_str = optional_of(str_t);
    b.field("status", status.get(), described(Field.get(), "Whether the email was sent"));
    b.field("message_id", optional_str.get(),
            described_default(Field.get(), Py_None,
                              "Id of the sent message, populated when status is sent and the provider returns one"));
    b.field("error", optional_str.get(),
            described_default(Field.get(), Py_None, "Error message, populated when status is error"));
    module.set("SendEmailResult", b.build());
  }
}
