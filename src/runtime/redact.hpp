// Keeping configured secrets (tokens, keys, passwords) out of error texts.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "core.hpp"

namespace tct::rt {

// Every form in which a set of secrets can show in a text a peer or an error
// message wrote: each character of a secret as it stands or escaped as
// escapes go (a backslash before a quote, slash or backslash, as JSON writes
// "\/" and a repr writes "\'"; the short escapes \n \r \t \b \f; \xHH,
// \uHHHH (a surrogate pair above the BMP, as JSON writes it) and
// \UHHHHHHHH; its UTF-8 bytes as %HH, as percent-encoding writes them, or as
// \xHH, as a bytes repr does; a space also as "+", as a query string writes
// it), hex digits in either case, an escape's backslash doubled any number
// of times (an escaped text inside a repr) and the "%" of percent-encoding
// encoded again up to three times (a URL inside another URL's query). A run
// of backslashes of a secret is found as any run of backslashes, however
// often escaped (their number is not kept). So
// the secret is found as it stands, inside the repr or ascii() of a text or
// a bytes repr, JSON-escaped (every encoder's choice of what to escape), and
// percent-encoded, whatever mix of these an occurrence uses. Only the exact
// characters of a text count (a subclass's own methods are never asked);
// secrets that are not texts or are empty are skipped. The longer secrets
// are masked first.
class SecretMatcher {
 public:
  explicit SecretMatcher(const std::vector<Ref>& secrets);
  // Whether no secret was given (nothing is ever found).
  bool empty() const { return patterns_.empty(); }
  // Whether `text` holds any form of a secret.
  bool found_in(PyObject* text) const;
  // `text` with every form of every secret replaced by `mask`.
  Ref masked(PyObject* text, PyObject* mask) const;
  // Three of the first character from "*" on that no form of any secret can
  // hold ("***" for any ordinary token): a mask that shares no character with
  // the forms can never make one again together with the text around it.
  Ref own_mask() const;

 private:
  std::vector<Ref> patterns_;   // one compiled pattern per secret, longest secret first
  std::vector<Py_UCS4> chars_;  // every character a form can hold
};

// `text` with every form of each secret replaced by "***".
Ref redact(PyObject* text, const std::vector<Ref>& secrets);

// `text` with the credential of every URL's user information masked, as
// package installers show such a URL: the password ("https://user:****@host/"),
// or a user information without one, a token as a host takes it, wholly
// ("https://****@host/").
Ref mask_url_credentials(PyObject* text);
// The credentials of the URLs' user information in `text` (the password; a
// user information without one wholly, as mask_url_credentials masks it,
// with the "@" that ends it), as secrets to find in any other form (a path
// made of the URL, an encoded copy).
std::vector<Ref> url_credentials(PyObject* text);

// A text to its masked form.
using TextMask = std::function<Ref(PyObject*)>;

// `mask` applied to the texts `exc` shows, in place: its text arguments, its
// notes and the attributes that hold a peer's or a file's text (`msg`,
// `reason`, `strerror`, `filename`, `filename2`, `line`, `doc`, `text`).
// Each is set only where it changed; one that refuses setting keeps its text.
void mask_texts_of(PyObject* exc, const TextMask& mask);

// mask_texts_of for `exc` and every exception chained to it (its cause and
// its context, and theirs), each once however the chain loops: the error of
// a masked message stays its cause without showing what the message hides.
void mask_exception_chain(PyObject* exc, const TextMask& mask);

// A mask of `secrets`, every form of each replaced by `stars` (redact's
// "***" unless told), its matcher built once for all the texts it is given
// (one masking operation: an error and its links, a header block).
TextMask secrets_mask(const std::vector<Ref>& secrets, const char* stars = "***");

}  // namespace tct::rt
