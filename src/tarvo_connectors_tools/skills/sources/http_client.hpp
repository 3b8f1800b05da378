// The one HTTP GET both sources go through: the scheme checks, the opener
// (urllib's, with handlers of its own: redirects, strict framing, watched
// connections, the proxy settings it is cached for), the size caps and the
// body read against them.
#pragma once
#include <optional>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/connections.hpp"
#include "tarvo_connectors_tools/skills/sources/download_guard.hpp"
#include "tarvo_connectors_tools/skills/sources/framing.hpp"
#include "tarvo_connectors_tools/skills/sources/skill_errors.hpp"
#include "tarvo_connectors_tools/skills/sources/source_types.hpp"

namespace tct::skills {

using namespace tct::rt;

// `urllib.parse.urlsplit(url)`, past its cache: the cached function keeps
// the parts of the last 128 texts it split for the life of the process, and
// the URLs a listing names can be as long as the listing. A stand-in put in
// its place is called as it stands.
inline Ref split_url(PyObject* url) {
  Ref urlsplit = import_attr("urllib.parse", "urlsplit");
  if (isinstance(urlsplit, import_attr("functools", "_lru_cache_wrapper")))
    urlsplit = getattr(urlsplit.get(), "__wrapped__");
  return call(urlsplit.get(), {url});
}

// `urllib.request.request_host(req)` of a request just made (no Host header
// yet): the host of its URL, without a port, in lower case; its URL read
// past urlparse's cache.
inline Ref request_host(PyObject* req) {
  Ref full_url = getattr(req, "full_url");
  Ref host = getattr(split_url(full_url.get()).get(), "netloc");
  if (!is_str(host.get())) return host;  // what a stand-in gives
  Chars chars(host.get());
  Py_ssize_t colon = chars.size();
  while (colon > 0 && chars[colon - 1] >= '0' && chars[colon - 1] <= '9') --colon;
  if (colon > 0 && colon < chars.size() && chars[colon - 1] == ':') host = chars.piece(0, colon - 1);
  return call_method(host.get(), "lower");
}

// True when `url` (text) names an http or https URL.
inline bool http_scheme(PyObject* url) {
  Ref parts = split_url(url);
  Ref scheme = call_method(getattr(parts.get(), "scheme").get(), "lower");
  return text_is(scheme.get(), "http") || text_is(scheme.get(), "https");
}

// A URL of another scheme than http or https is refused as the transport
// refuses what it cannot open: `urllib.error.URLError`, whose reason quotes
// the URL (`what` says which one), with `secrets` masked in the quote. It
// takes the transport failure's path through the sources' callers.
[[noreturn]] inline void refuse_scheme(const char* what, PyObject* url, const std::vector<Ref>& secrets = {}) {
  Ref quoted = repr(url);
  if (!secrets.empty()) quoted = redact(quoted.get(), secrets);
  Ref reason = fstring({"Refusing ", what, " ", quoted, ": the scheme must be http or https"});
  raise_message(import_attr("urllib.error", "URLError").get(), reason);
}
inline void require_http_scheme(PyObject* url, const char* what, const std::vector<Ref>& secrets = {}) {
  if (!http_scheme(url)) refuse_scheme(what, url, secrets);
}

// ------------------------------------------------------------------ the sources' HTTP client
// What the sources' opener adds to urllib's own handlers:
// - its responses parse a chunk-size line as a non-negative hexadecimal number
//   below 2^63 (chunk extensions and trailing blanks aside); any other line,
//   a sign, a blank in front or a negative size included, ends the body as the
//   transport error of a malformed chunk (http.client's IncompleteRead), so a
//   read of n bytes never reads more than n;
// - the body of an answer outside 200-299 (an error or a redirect) yields at
//   most kStatusBodyBytes bytes to `read`: the prefix the error message is
//   taken from, and all a redirect reads before it is followed; it is read in
//   the pieces that arrive, a cancelled fetch stopping it between them;
// - a redirect to any scheme but http or https ends the request before
//   anything is sent there, as the transport's URLError quoting the URL;
// - the proxy handler takes the very proxy settings the opener is cached for.

// A redirect followed on this thread sets the flag a caller put here (none:
// nobody asks).
inline thread_local bool* t_redirect_seen = nullptr;

// Notes, for a scope, whether the requests made in it followed a redirect.
class RedirectNote {
  bool seen_ = false;
  bool* previous_;

 public:
  RedirectNote() : previous_(t_redirect_seen) { t_redirect_seen = &seen_; }
  ~RedirectNote() { t_redirect_seen = previous_; }
  RedirectNote(const RedirectNote&) = delete;
  RedirectNote& operator=(const RedirectNote&) = delete;
  bool seen() const { return seen_; }
};

// The response, connection and handler classes of the sources' opener (made
// once, kept for the life of the process).
struct SourceClasses {
  PyObject* response = nullptr;
  PyObject* http_connection = nullptr;
  PyObject* https_connection = nullptr;  // none without TLS support
  PyObject* http_handler = nullptr;
  PyObject* https_handler = nullptr;  // none without TLS support
  PyObject* redirect_handler = nullptr;
};
inline const SourceClasses& source_classes();

// `http_error_30x(self, req, fp, code, msg, headers)` of the redirect
// handler: a target of another scheme than http or https is refused (the
// standard handler raises an HTTP status error for most of them and follows
// ftp); the rest is the standard handler's. The scheme is read from the
// header as the standard handler reads it; a target without one is joined to
// the request's http or https URL.
inline Ref follow_http_redirect(Args& a) {
  PyObject *fp = a[2], *headers = a[5];
  Ref location;
  for (const char* field : {"location", "uri"}) {
    Ref key = str(field);
    if (contains(headers, key)) {
      location = getitem(headers, key);
      break;
    }
  }
  if (location) {
    Ref parts = call(import_attr("urllib.parse", "urlparse").get(), {location});
    Ref scheme = getattr(parts.get(), "scheme");
    if (!(text_is(scheme.get(), "http") || text_is(scheme.get(), "https") || text_is(scheme.get(), ""))) {
      if (Ref close = getattr_opt(fp, name("close"))) call(close.get());
      refuse_scheme("a redirect to", location.get());
    }
  }
  Ref base = import_attr("urllib.request", "HTTPRedirectHandler");
  return call(getattr(base.get(), "http_error_302").get(), {a[0], a[1], a[2], a[3], a[4], a[5]});
}

// `redirect_request(self, req, fp, code, msg, headers, newurl)`: the standard
// one, noting a redirect that is followed.
inline Ref note_redirect(Args& a) {
  Ref base = import_attr("urllib.request", "HTTPRedirectHandler");
  Ref method = getattr(base.get(), "redirect_request");
  Ref made = call(method.get(), {a[0], a[1], a[2], a[3], a[4], a[5], a[6]});
  if (!made.is_none() && t_redirect_seen) *t_redirect_seen = true;
  return made;
}

inline const SourceClasses& source_classes() {
  static SourceClasses* classes = nullptr;
  if (classes) return *classes;
  Ref http_client = import("http.client");
  Ref urllib_request = import("urllib.request");
  Ref response_ns = dict({{"_body_left", Ref::none()}, {"_read_ahead", Ref::none()}});
  setitem(response_ns.get(), "_read_next_chunk_size",
          source_method("_HTTPResponse._read_next_chunk_size", {arg("self")}, read_next_chunk_size));
  setitem(response_ns.get(), "begin", source_method("_HTTPResponse.begin", {arg("self")}, begin_response));
  setitem(response_ns.get(), "_read_and_discard_trailer",
          source_method("_HTTPResponse._read_and_discard_trailer", {arg("self")}, read_trailer));
  setitem(response_ns.get(), "read",
          source_method("_HTTPResponse.read", {arg("self"), arg_default("amt", Ref::none())}, read_response));
  Ref response = source_class("_HTTPResponse", getattr(http_client.get(), "HTTPResponse").get(), response_ns);

  // Each connection makes its socket with create_watched_connection.
  auto connection = [&](const char* qualname, const char* base) {
    Ref ns = dict({{"response_class", response}});
    std::string method = std::string(qualname) + ".connect";
    setitem(ns.get(), "connect", source_method(method.c_str(), {arg("self")}, [base](Args& a) {
              setattr(a[0], "_create_connection", watched_connection_function());
              return call(getattr(import_attr("http.client", base).get(), "connect").get(), {a[0]});
            }));
    return source_class(qualname, getattr(http_client.get(), base).get(), ns);
  };
  Ref http_connection = connection("_HTTPConnection", "HTTPConnection"), https_connection, https_handler;
  Ref http_ns = new_dict();
  setitem(http_ns.get(), "http_open", source_method("_HTTPHandler.http_open", {arg("self"), arg("req")}, [](Args& a) {
            return call_method(a[0], "do_open", {source_classes().http_connection, a[1]});
          }));
  Ref http_handler = source_class("_HTTPHandler", getattr(urllib_request.get(), "HTTPHandler").get(), http_ns);
  if (Ref https_base = getattr_opt(urllib_request.get(), "HTTPSHandler")) {
    https_connection = connection("_HTTPSConnection", "HTTPSConnection");
    Ref https_ns = new_dict();
    setitem(https_ns.get(), "https_open",
            source_method("_HTTPSHandler.https_open", {arg("self"), arg("req")}, [](Args& a) {
              Ref context = getattr(a[0], "_context");
              return call(getattr(a[0], "do_open").get(), {source_classes().https_connection, a[1]},
                          {{"context", context}});
            }));
    https_handler = source_class("_HTTPSHandler", https_base.get(), https_ns);
  }
  Ref follow = source_method("_HTTPRedirectHandler.http_error_302",
                             {arg("self"), arg("req"), arg("fp"), arg("code"), arg("msg"), arg("headers")},
                             follow_http_redirect);
  Ref redirect_ns = new_dict();
  for (const char* code : {"http_error_301", "http_error_302", "http_error_303", "http_error_307", "http_error_308"})
    setitem(redirect_ns.get(), code, follow);
  setitem(redirect_ns.get(), "redirect_request",
          source_method("_HTTPRedirectHandler.redirect_request",
                        {arg("self"), arg("req"), arg("fp"), arg("code"), arg("msg"), arg("headers"), arg("newurl")},
                        note_redirect));
  Ref redirect_handler =
      source_class("_HTTPRedirectHandler", getattr(urllib_request.get(), "HTTPRedirectHandler").get(), redirect_ns);
  // Another thread may have made them meanwhile (the calls above can switch
  // threads): either set serves.
  if (!classes) classes = new SourceClasses{response.release(), http_connection.release(), https_connection.release(),
                                            http_handler.release(), https_handler.release(),
                                            redirect_handler.release()};
  return *classes;
}

// The sources' opener: `urllib.request.build_opener` with the handlers above
// and `ProxyHandler(getproxies())`, built once and shared by every request and
// thread (an opener keeps no state of a request; building one loads the TLS
// trust store), as urlopen keeps its own. `build_opener` is looked up at each
// call, and a different one (a test's stand-in) builds the opener anew; so do
// other proxy settings than the opener's own: the settings read for the cache
// key are the ones its proxy handler is given, so a proxy set in the
// environment meanwhile is used, as a new opener for each request used it,
// and an opener never serves settings other than those it is cached under.
inline Ref source_opener() {
  static PyObject* built_by = nullptr;  // all three kept for the life of the process
  static PyObject* built_for = nullptr;
  static PyObject* opener = nullptr;
  Ref build_opener = import_attr("urllib.request", "build_opener");
  Ref proxies = call(import_attr("urllib.request", "getproxies").get());
  if (opener && built_by == build_opener.get() && eq(built_for, proxies.get())) return Ref::borrow(opener);
  const SourceClasses& classes = source_classes();
  Ref handlers = list({call(classes.redirect_handler),
                       call(import_attr("urllib.request", "ProxyHandler").get(), {proxies}),
                       call(classes.http_handler)});
  if (classes.https_handler) append(handlers.get(), call(classes.https_handler));
  Ref made = call_star(build_opener.get(), tuple_from(handlers).get(), nullptr);
  // Another thread may have built one meanwhile (the call above can switch
  // threads): the later one replaces it, and either serves.
  Py_XSETREF(built_by, build_opener.release());
  Py_XSETREF(built_for, proxies.release());
  Py_XSETREF(opener, Py_NewRef(made.get()));
  return made;
}

// A size cap of a class setting (one that is not positive sets no bound).
inline std::optional<size_t> cap_setting(PyObject* cls, const char* setting) {
  long long v = as_integer(getattr(cls, setting));
  return v > 0 ? std::optional<size_t>((size_t)v) : std::nullopt;
}

// The cap of one request and the message of a body above it.
struct ReadCap {
  std::optional<size_t> max;
  const char* too_large;
};

// Sets a thread-local pointer for a scope and gives it its previous value back.
template <class T>
class ScopedSet {
  T*& slot_;
  T* previous_;

 public:
  ScopedSet(T*& slot, T* value) : slot_(slot), previous_(slot) { slot_ = value; }
  ~ScopedSet() { slot_ = previous_; }
  ScopedSet(const ScopedSet&) = delete;
  ScopedSet& operator=(const ScopedSet&) = delete;
};

// A body that ended before the length its response announced: the
// transport's IncompleteRead, as a plain `read()` raises it (a chunked body
// that ends without its last chunk raises it from the read itself).
inline void check_complete(PyObject* response, PyObject* body) {
  Ref left = getattr_opt(response, name("length"));
  if (!left || !is_int(left.get())) return;  // no announced length (or not an HTTP response)
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(left.get(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw PyError();
  if (overflow < 0 || (overflow == 0 && n <= 0)) return;
  Ref expected = Ref::borrow(left.get());
  raise_object(call(import_attr("http.client", "IncompleteRead").get(), {body, expected}));
}

// Reads the body of the HTTP status error `exc` now, while the request's
// sockets are watched, and keeps it in its response for the error's `read`
// (see read_response), closing the connection. A body that cannot be read
// is left unread: its connection closed, a later `read` gives no bytes.
inline void read_error_body_now(PyObject* exc) {
  Ref response = getattr_opt(exc, name("fp"));
  if (!response || !isinstance(response, source_classes().response)) return;
  try {
    Ref body = call_method(response.get(), "read");
    setattr(response.get(), "_read_ahead", body);
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  call_method(response.get(), "close");
}

// One GET through the sources' opener (whose redirect handler follows only
// http and https), with the sources' fixed headers. `authorization`, when
// given, goes on this request only: a redirect never carries it on. Reads the
// whole body in chunks and refuses a body above `max_bytes` (none: no cap)
// with `too_large`, reading no more than one byte past the cap; a body cut
// short of its announced length is the transport's IncompleteRead; closes
// the response on every way out. The body of an HTTP status error is read
// before the error leaves. Within a fetch's download, or a worker job, a
// cancel stops it before the request and between the pieces of the body as
// they arrive, and a job's cancel shuts its sockets down (WatchedSockets).
inline Ref http_get(PyObject* url, PyObject* accept, PyObject* authorization, PyObject* timeout,
                    std::optional<size_t> max_bytes, const char* too_large) {
  WatchedSockets watched;
  Ref guard = current_download_guard();
  check_not_cancelled(guard.get());
  Ref urllib_request = import("urllib.request");
  Ref Request = getattr(urllib_request.get(), "Request");
  // Its origin host given, so that the request's URL never enters urlparse's cache.
  Ref req = call(Request.get(), {url}, {{"origin_req_host", ""}});
  setattr(req.get(), "origin_req_host", request_host(req.get()));
  call_method(req.get(), "add_header", {"Accept", accept});
  call_method(req.get(), "add_header", {"User-Agent", "tarvo-connectors-tools"});
  if (authorization) call_method(req.get(), "add_unredirected_header", {"Authorization", authorization});
  Ref opener = source_opener();
  Ref response;
  try {
    response = call(getattr(opener.get(), "open").get(), {req.get()}, {{"timeout", timeout}});
  } catch (const PyError& e) {
    if (e.matches(import_attr("urllib.error", "HTTPError").get())) {
      Handling h(e);
      read_error_body_now(e.exc());
    }
    throw;
  }
  return with_context(response.get(), [&](PyObject* resp) -> Ref {
    if (!max_bytes && !guard && !watched.active()) return call_method(resp, "read");
    Ref body = read_pieces(resp, max_bytes ? *max_bytes + 1 : SIZE_MAX);
    if (max_bytes && (size_t)len(body.get()) > *max_bytes) raise(errors().installation.get(), too_large);
    check_complete(resp, body.get());
    return body;
  });
}

}  // namespace tct::skills
