// RestApiTool: a tool that calls one REST endpoint, with the vocabulary it is
// configured with (HttpMethod, ParameterLocation, ApiParameter,
// RestApiEndpoint, AuthConfig) and its import from an OpenAPI operation.
//
// A call maps its keyword arguments onto the endpoint's path, query, headers,
// cookies and JSON body, opens one httpx client for that call, and returns the
// decoded answer, or a mapping with the single key "error" (or "text" for an
// answer that is not JSON).
#include <optional>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/predefined/shared.hpp"

using namespace tct::rt;
using namespace tct::predefined;

namespace {

// `model.model_validate(value)` when value is a dict, else value itself.
Ref validated_if_dict(PyObject* globals, const char* model, PyObject* value) {
  if (!is_dict(value)) return Ref::borrow(value);
  return call_method(global_value(globals, model), "model_validate", {value});
}

// ------------------------------------------------------------------ names
Ref python_safe_name(PyObject* api_name) {
  Ref result = Ref::borrow(api_name);
  for (const char* ch : {"-", ".", " "}) result = call_method(result, "replace", {ch, "_"});
  if (truthy(result) && truthy(call_method(getitem(result, 0), "isdigit"))) result = fstring({"param_", result});
  return result;
}

Ref to_snake_case(PyObject* globals, PyObject* text) {
  Ref sub = getattr(global_value(globals, "re"), "sub");
  Ref s1 = call(sub, {"(.)([A-Z][a-z]+)", "\\1_\\2", text});
  Ref s2 = call(sub, {"([a-z0-9])([A-Z])", "\\1_\\2", s1});
  return call_method(s2, "lower");
}

// OpenAPI type text -> Python type; anything else gives str.
PyObject* g_type_table = nullptr;  // kept for the life of the process

Ref type_str_to_python(PyObject* type_str) {
  if (Ref t = lookup(g_type_table, type_str)) return t;
  return Ref::borrow(types::str);
}

// ------------------------------------------------------------------ input model
Ref create_schema_from_parameters(PyObject* globals, PyObject* parameters, PyObject* tool_name) {
  Ref fields = dict();
  for (Ref param : iterate(parameters)) {
    Ref param_type = getattr(param, "param_type");
    Ref python_type = call_global(globals, "_type_str_to_python", param_type);
    Ref definition;
    bool required = truthy(getattr(param, "required")) && getattr(param, "default").is_none();
    if (required) {
      Ref description = getattr(param, "description");
      Ref declared = truthy(description) ? field_info(globals, description) : Ref::borrow(Py_Ellipsis);
      definition = tuple({python_type, declared});
    } else {
      Ref optional = optional_of(python_type.get());
      // Deliberate repeated read: `param.default` was read by the required
      // test above and is read again here, as in Python. Keep it.
      Ref default_value = getattr(param, "default");
      Ref description = getattr(param, "description");
      Ref declared = field_info(globals, description, default_value.get());
      definition = tuple({optional, declared});
    }
    setitem(fields, getattr(param, "py_name"), definition);
  }
  Ref model_name = input_model_name(tool_name);
  if (len(fields) == 0) {
    Ref optional_str = optional_of(types::str);
    Ref declared = field_info(globals, "No parameters", Py_None);
    setitem(fields, "placeholder", tuple({optional_str, declared}));
  }
  return create_input_model(globals, model_name.get(), fields.get());
}

// ------------------------------------------------------------------ request preparation
// The longest URL text the HTTP client's parser accepts.
constexpr Py_ssize_t kMaxUrlLength = 65536;

// RFC 6265's cookie-octet: printable ASCII but for '"', ',', ';' and '\\'. A
// cookie value keeps these, so no value can end its cookie and start another.
bool cookie_octet(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\'; }

[[noreturn]] void missing_path_parameter(PyObject* placeholder) {
  PyError key_error(call(PyExc_KeyError, {placeholder}));
  raise_from(PyExc_ValueError, "Missing required path parameter: " + utf8(to_str(key_error.exc()).get()), key_error);
}

// Watches one segment of the filled path, character by character, for the
// three texts that address another resource once the URL is resolved: the
// empty segment, "." and "..". "%2E" (either case) counts as a ".", as
// RFC 3986 makes a percent-encoded unreserved character equal to the
// character itself (a server that decodes it sees a dot segment).
class DotSegment {
  int dots_ = 0;       // dots so far (3 means: more than "..")
  int percent_ = 0;    // 1 after "%", 2 after "%2"
  bool other_ = false; // anything else was seen
  std::vector<Ref> placeholders_;

 public:
  void feed(Py_UCS4 c) {
    if (other_) return;
    if (percent_ == 1) {
      percent_ = c == '2' ? 2 : 0;
      other_ = c != '2';
    } else if (percent_ == 2) {
      percent_ = 0;
      if (c == 'e' || c == 'E') ++dots_;
      else other_ = true;
    } else if (c == '%') {
      percent_ = 1;
    } else if (c == '.') {
      ++dots_;
    } else {
      other_ = true;
    }
    if (dots_ > 2) other_ = true;
  }
  void feed(const Chars& text, Py_ssize_t from, Py_ssize_t to) {
    for (Py_ssize_t i = from; i < to && !other_; ++i) feed(text[i]);
  }
  void filled_by(const Ref& placeholder) {
    for (const Ref& p : placeholders_)
      if (same_or_eq(p, placeholder)) return;  // both exact texts
    placeholders_.push_back(placeholder);
  }
  // At the segment's end: refuses a segment that a placeholder filled and
  // that came out empty, "." or "..".
  void end() {
    const bool dot_segment = !other_ && percent_ == 0;
    if (dot_segment && !placeholders_.empty()) {
      if (placeholders_.size() == 1)
        raise(PyExc_ValueError,
              "Path parameter " + utf8(repr(placeholders_[0]).get()) + " must not be empty, '.' or '..'");
      std::string names;
      for (const Ref& p : placeholders_) names += (names.empty() ? "" : ", ") + utf8(repr(p).get());
      raise(PyExc_ValueError, "Path parameters " + names + " must not together make a segment empty, '.' or '..'");
    }
    *this = DotSegment();
  }
};

// Fills each `{name}` of the path template with the encoded path argument of
// exactly that name ("{{" and "}}" stand for literal braces). Every segment of
// the filled path that a placeholder filled, wholly or in part, must not come
// out empty, "." or ".." (`/reports/{id}.{fmt}` with id "." and fmt ""): the
// URL would address another resource. The path ends at the template's first
// "?" or "#"; the template's first segment continues `base_tail`, the text
// after the base URL's last "/". The encoded values hold no "/", "?" or "#",
// so only the template's own text ends a segment.
Ref fill_path(PyObject* path_template, PyObject* encoded, PyObject* base_tail) {
  const Chars ch(path_template, "the path template must be text");
  const Py_ssize_t n = ch.size();
  Ref pieces = list();
  DotSegment segment;
  bool in_path = true;
  if (base_tail) {
    const Chars tail(base_tail);
    segment.feed(tail, 0, tail.size());
  }
  // The template's own characters [from, to), written as they stand.
  auto literal = [&](Py_ssize_t from, Py_ssize_t to) {
    append(pieces, ch.piece(from, to));
    for (Py_ssize_t j = from; in_path && j < to; ++j) {
      const Py_UCS4 c = ch[j];
      if (c == '/' || c == '?' || c == '#') {
        segment.end();
        in_path = c == '/';
      } else {
        segment.feed(c);
      }
    }
  };
  Py_ssize_t i = 0, start = 0;
  while (i < n) {
    Py_UCS4 c = ch[i];
    if (c == '}') {
      if (i + 1 < n && ch[i + 1] == '}') {
        literal(start, i + 1);
        start = i += 2;
        continue;
      }
      raise(PyExc_ValueError, "Single '}' encountered in format string");
    }
    if (c != '{') {
      ++i;
      continue;
    }
    if (i + 1 < n && ch[i + 1] == '{') {
      literal(start, i + 1);
      start = i += 2;
      continue;
    }
    if (i + 1 == n) raise(PyExc_ValueError, "Single '{' encountered in format string");
    Py_ssize_t close = i + 1;
    while (close < n && ch[close] != '}') {
      if (ch[close] == '{') raise(PyExc_ValueError, "unexpected '{' in field name");
      ++close;
    }
    if (close == n) raise(PyExc_ValueError, "expected '}' before end of string");
    literal(start, i);
    Ref placeholder = ch.piece(i + 1, close);
    Ref value = lookup(encoded, placeholder);
    if (!value) missing_path_parameter(placeholder.get());
    if (in_path) {
      const Chars filled(value.get());
      segment.feed(filled, 0, filled.size());
      segment.filled_by(placeholder);
    }
    append(pieces, value);
    start = i = close + 1;
  }
  literal(start, n);
  if (in_path) segment.end();
  return join("", pieces);
}

// The text after the last "/" of the base URL, which the path template's first
// segment continues; none where the base holds a "?" or "#" (its path has
// ended) or is no text.
Ref base_tail(PyObject* base_url) {
  if (!is_str(base_url)) return Ref();
  const Chars ch(base_url);
  Py_ssize_t from = 0;
  for (Py_ssize_t i = 0; i < ch.size(); ++i) {
    if (ch[i] == '?' || ch[i] == '#') return Ref();
    if (ch[i] == '/') from = i + 1;
  }
  return ch.piece(from, ch.size());
}

// Whether `base_url + path` has the scheme, host and port of `base_url` by
// its very text: the path begins a path ("/", not "//", which would start an
// authority where the base has none) and holds no character the URL parser
// refuses, so the authority part, which ends at the first "/", "?" or "#",
// is the base's own in both. The base is still parsed (and so checked).
bool keeps_origin_by_text(PyObject* url, PyObject* path) {
  const Chars p(path, "path");
  if (p.size() == 0 || p[0] != '/' || (p.size() > 1 && p[1] == '/')) return false;
  if (len(url) > kMaxUrlLength) return false;
  for (Py_ssize_t i = 0; i < p.size(); ++i)
    if (p[i] < 0x20 || p[i] == 0x7f) return false;
  return true;
}

// Refuses a URL whose scheme, host or port differ from the base URL's, so
// that path values can never steer the request to another server.
void require_same_origin(PyObject* globals, PyObject* base_url, PyObject* url, PyObject* path) {
  Ref URL = getattr(global_value(globals, TCT_NAME("httpx")), TCT_NAME("URL"));
  Ref base = call(URL, {base_url});
  if (keeps_origin_by_text(url, path)) return;
  Ref target = call(URL, {url});
  for (const char* part : {"scheme", "host", "port"}) {
    Ref mine = getattr(base, part);
    Ref theirs = getattr(target, part);
    if (!same_or_eq(mine, theirs))
      raise_message(PyExc_ValueError,
                    fstring({"Request URL '", url, "' leaves the origin of the base URL '", base_url, "'"}));
  }
}

// base64 of "username:password" in UTF-8, the credential of Basic auth.
Ref basic_credential(PyObject* username, PyObject* password) {
  Ref credentials = fstring({username, ":", password});
  Ref raw;
  bool unencodable = false;
  try {
    raw = call_method(credentials, "encode");
  } catch (const PyError& e) {
    if (!e.matches(PyExc_UnicodeError)) throw;
    unencodable = true;
  }
  // Raised outside the handler: the encoding error, which quotes the
  // password, must not become its context.
  if (unencodable) raise(PyExc_ValueError, "The configured user name and password cannot be encoded as UTF-8");
  return call_method(call(import_attr("base64", "b64encode"), {raw}), "decode");
}

// A token goes into a header as it is; one that is not ASCII can never be
// sent (the HTTP client's encoding error would quote it).
Ref header_token(PyObject* token) {
  if (is_str(token) && !PyUnicode_IS_ASCII(token))
    raise(PyExc_ValueError, "The configured token cannot be sent in a header: it is not ASCII text");
  return Ref::borrow(token);
}

Ref prepare_auth_headers(PyObject* self) {
  Ref headers = dict();
  Ref auth = getattr(self, TCT_NAME("_auth_config"));
  Ref auth_type = getattr(auth, TCT_NAME("auth_type"));
  if (same_or_eq(auth_type, TCT_NAME("bearer"))) {
    Ref token = getattr(auth, TCT_NAME("token"));
    if (truthy(token)) {
      setitem(headers, TCT_NAME("Authorization"), fstring({TCT_NAME("Bearer "), header_token(token.get())}));
      return headers;
    }
  }
  if (same_or_eq(auth_type, TCT_NAME("api_key"))) {
    Ref token = getattr(auth, TCT_NAME("token"));
    if (truthy(token)) {
      setitem(headers, getattr(auth, "api_key_header"), header_token(token.get()));
      return headers;
    }
  }
  if (same_or_eq(auth_type, "basic")) {
    Ref username = getattr(auth, "username");
    Ref password = getattr(auth, "password");
    if (!username.is_none() && !password.is_none())
      setitem(headers, "Authorization", fstring({"Basic ", basic_credential(username.get(), password.get())}));
  }
  return headers;
}

// What no error text may show: the token (bearer token or API key), the
// password and the Basic credential, as currently configured.
std::vector<Ref> configured_secrets(PyObject* self) {
  std::vector<Ref> secrets;
  Ref auth = getattr_or(self, "_auth_config", Py_None);
  if (auth.is_none()) return secrets;
  Ref token = getattr_or(auth, "token", Py_None);
  Ref username = getattr_or(auth, "username", Py_None);
  Ref password = getattr_or(auth, "password", Py_None);
  secrets.push_back(token);
  secrets.push_back(password);
  if (is_str(username.get()) && is_str(password.get())) {
    try {
      secrets.push_back(basic_credential(username.get(), password.get()));
    } catch (const PyError& e) {
      if (!e.matches(PyExc_ValueError)) throw;  // not encodable: never sent, so never quoted
    }
  }
  return secrets;
}

// {"error": text}, with every configured secret in the text replaced by "***".
Ref error_result(PyObject* self, Arg text) { return dict({{"error", redact(text.get(), configured_secrets(self))}}); }

struct Locations {
  Ref path = dict(), query = dict(), header = dict(), body = dict(), cookie = dict();
};

// Places one argument at every parameter that declares its Python-safe name.
// The locations are read from ParameterLocation as the comparisons reach
// them, as an if/elif chain of `location == ParameterLocation.<X>` does.
void place_argument(PyObject* globals, Locations& out, PyObject* params, PyObject* value) {
  Ref ParameterLocation = global_value(globals, TCT_NAME("ParameterLocation"));
  auto at = [&](PyObject* location, PyObject* member) {
    return same_or_eq(location, getattr(ParameterLocation, member));
  };
  for (Ref param : iterate(params)) {
    Ref api_name = getattr(param, TCT_NAME("name"));
    Ref location = getattr(param, TCT_NAME("location"));
    PyObject* loc = location.get();
    if (at(loc, TCT_NAME("PATH"))) {
      setitem(out.path, api_name, value);
    } else if (at(loc, TCT_NAME("QUERY"))) {
      setitem(out.query, api_name, value);
    } else if (at(loc, TCT_NAME("HEADER"))) {
      setitem(out.header, api_name, to_str(value));
    } else if (at(loc, TCT_NAME("BODY"))) {
      setitem(out.body, api_name, value);
    } else if (at(loc, TCT_NAME("COOKIE"))) {
      setitem(out.cookie, api_name, percent_encode_if(to_str(value).get(), cookie_octet));
    }
  }
}

Ref prepare_request(PyObject* globals, PyObject* self, PyObject* kwargs) {
  Ref endpoint = getattr(self, TCT_NAME("_endpoint"));
  Ref method = getattr(getattr(endpoint, TCT_NAME("method")), TCT_NAME("value"));

  // Python-safe name -> every parameter that declares it, in order.
  Ref by_py_name = dict();
  for (Ref param : iterate(getattr(self, TCT_NAME("_parameters"))))
    append(setdefault(by_py_name, getattr(param, TCT_NAME("py_name")), list()), param);

  Locations placed;
  for (auto& [arg_name, value] : items(kwargs)) {
    Ref params = lookup(by_py_name, arg_name);
    if (!params || value.is_none()) continue;
    place_argument(globals, placed, params.get(), value.get());
  }

  Ref base_url = call_method(getattr(endpoint, TCT_NAME("base_url")), TCT_NAME("rstrip"), {TCT_NAME("/")});
  Ref encoded = dict();
  for (auto& [key, value] : items(placed.path)) setitem(encoded, key, percent_encode(to_str(value).get()));
  Ref path = fill_path(getattr(endpoint, TCT_NAME("path")).get(), encoded.get(), base_tail(base_url.get()).get());
  Ref url = add(base_url, path);
  require_same_origin(globals, base_url.get(), url.get(), path.get());

  Ref default_headers = getattr(self, TCT_NAME("_default_headers"));
  Ref headers = is_exact_dict(default_headers.get()) ? dict_copy(default_headers)
                                                    : call_method(default_headers, TCT_NAME("copy"));
  // `headers.update(source)`: merged directly when both are plain dicts.
  auto update_headers = [&](const Ref& source) {
    if (is_exact_dict(headers.get()) && is_exact_dict(source.get())) update(headers, source);
    else call_method(headers, TCT_NAME("update"), {source});
  };
  update_headers(placed.header);
  update_headers(call_method(self, TCT_NAME("_prepare_auth_headers")));
  Ref provider = getattr(self, TCT_NAME("_header_provider"));
  if (truthy(provider)) update_headers(call(provider));

  Ref request = dict({{TCT_NAME("method"), method},
                      {TCT_NAME("url"), url},
                      {TCT_NAME("headers"), headers},
                      {TCT_NAME("timeout"), getattr(self, TCT_NAME("_timeout"))}});
  if (len(placed.query)) setitem(request, TCT_NAME("params"), placed.query);
  if (len(placed.body)) {
    setitem(request, TCT_NAME("json"), placed.body);
    if (!contains(headers, TCT_NAME("Content-Type"))) setitem(headers, TCT_NAME("Content-Type"), TCT_NAME("application/json"));
  }
  if (len(placed.cookie)) setitem(request, TCT_NAME("cookies"), placed.cookie);
  Ref verify = getattr(self, TCT_NAME("_ssl_verify"));
  if (!verify.is_none()) setitem(request, TCT_NAME("verify"), verify);
  return request;
}

// ------------------------------------------------------------------ execution
// The settings that belong to the client rather than to the request
// ("verify", and "cookies" when cookie parameters were given) move out of
// the request description into the client's keyword arguments.
Ref take_client_options(PyObject* request) {
  Ref options = dict();
  for (const char* key : {"verify", "cookies"})
    if (contains(request, key)) setitem(options, key, call_method(request, "pop", {key}));
  return options;
}

// `**request` as a dict of keyword arguments.
Ref as_kwargs(PyObject* request) {
  if (is_exact_dict(request)) return Ref::borrow(request);
  Ref d = dict();
  update(d, request);
  return d;
}

// `response.json()`, or {"text": response.text} for a body that is not JSON.
Ref decode(PyObject* response) {
  try {
    return call_method(response, "json");
  } catch (const PyError& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    Handling h(e);
    return dict({{"text", getattr(response, "text")}});
  }
}

// The results of a failed preparation, an error status and a transport
// failure; any other exception is raised again.
Ref preparation_failure(PyObject* self, const PyError& e) {
  if (!e.matches(PyExc_ValueError)) throw e;
  Handling h(e);
  return error_result(self, to_str(e.exc()));
}

Ref request_failure(PyObject* globals, PyObject* self, const PyError& e) {
  Handling h(e);
  Ref httpx = global_value(globals, "httpx");
  if (e.matches(getattr(httpx, "HTTPStatusError").get())) {
    Ref body = getattr(getattr(e.exc(), "response"), "text");
    Ref tool_name = getattr(self, "name");
    // Deliberate repeated read: `e.response` is read again by the message's
    // own expression, as in Python. Keep it.
    Ref status = getattr(getattr(e.exc(), "response"), "status_code");
    return error_result(self, fstring({"Tool ", tool_name, " execution failed. Status Code: ", status, ", ", body}));
  }
  if (e.matches(getattr(httpx, "RequestError").get())) return error_result(self, fstring({"Request failed: ", e.exc()}));
  throw e;
}

Ref run(PyObject* globals, PyObject* self, PyObject* kwargs) {
  Ref request;
  try {
    request = call_method(self, "_prepare_request", {kwargs});
  } catch (const PyError& e) {
    return preparation_failure(self, e);
  }
  try {
    Ref options = take_client_options(request.get());
    Ref client_cm = call_kw(getattr(global_value(globals, "httpx"), "Client"), options.get());
    Ref result = with_context(client_cm.get(), [&](PyObject* client) {
      Ref send = getattr(client, "request");
      Ref response = call_kw(send, as_kwargs(request.get()).get());
      call_method(response, "raise_for_status");
      return decode(response.get());
    });
    return result ? result : Ref::none();
  } catch (const PyError& e) {
    return request_failure(globals, self, e);
  }
}

// The body of `async with httpx.AsyncClient(...) as client:` in arun.
Task send_request(Ref client, Ref request) {
  Ref sending = call_kw(getattr(client, "request"), as_kwargs(request.get()).get());
  Ref response = co_await std::move(sending);
  call_method(response, "raise_for_status");
  co_return decode(response.get());
}

// `async with client_cm as client: return await send_request(client, request)`.
// While the request is under way the collector sees it (a parameter of this
// frame and of send_request's); the block's body only points at it.
Task send_in_client(Ref client_cm, Ref request) {
  const Ref* held = &request;
  Task block = async_with(std::move(client_cm), [held](Ref client) { return send_request(std::move(client), *held); });
  Ref result = co_await std::move(block);
  co_return result;
}

Task arun_body(Args a) {
  PyObject* globals = globals_of(a);
  PyObject* self = a[0];
  Ref request;
  std::optional<PyError> failure;
  try {
    request = call_method(self, "_prepare_request", {a[1]});
  } catch (const PyError& e) {
    failure = e;
  }
  if (failure) co_return preparation_failure(self, *failure);

  Ref result;
  try {
    Ref options = take_client_options(request.get());
    Ref client_cm = call_kw(getattr(global_value(globals, "httpx"), "AsyncClient"), options.get());
    result = co_await send_in_client(std::move(client_cm), std::move(request));
  } catch (const PyError& e) {
    failure = e;
  }
  if (failure) co_return request_failure(globals, self, *failure);
  co_return result;
}

// ------------------------------------------------------------------ OpenAPI import
Ref openapi_parameter(PyObject* globals, PyObject* entry) {
  Ref ApiParameter = global_value(globals, "ApiParameter");
  Ref ParameterLocation = global_value(globals, "ParameterLocation");
  // Deliberate repeated reads: `entry.get(...)` runs once per use, as in the
  // keyword arguments it mirrors, so "name" and "schema" are read twice. Keep them.
  Ref api_name = get(entry, "name", "");
  Ref py_name = call_global(globals, "_python_safe_name", get(entry, "name", ""));
  Ref location = call(ParameterLocation, {get(entry, "in", "query")});
  Ref required = get(entry, "required", false);
  Ref description = get(entry, "description", "");
  Ref param_type = get(get(entry, "schema", dict()), "type", "string");
  Ref default_value = get(get(entry, "schema", dict()), "default");
  return call(ApiParameter, {},
              {{"name", api_name},
               {"py_name", py_name},
               {"location", location},
               {"required", required},
               {"description", description},
               {"param_type", param_type},
               {"default", default_value}});
}

// The properties of the first media type's object schema, as body parameters.
void append_body_parameters(PyObject* globals, PyObject* operation, PyObject* parameters) {
  Ref request_body = get(operation, "requestBody", dict());
  if (!truthy(request_body)) return;
  Ref content = get(request_body, "content", dict());
  Ref first;
  for (Ref entry : iterate(call_method(content, "items"))) {
    first = entry;
    break;
  }
  if (!first) return;
  Ref schema = get(getitem(first, 1), "schema", dict());
  if (!same_or_eq(get(schema, "type"), "object")) return;
  Ref ApiParameter = global_value(globals, "ApiParameter");
  Ref BODY = getattr(global_value(globals, "ParameterLocation"), "BODY");
  Ref properties = get(schema, "properties", dict());
  for (auto& [prop_name, prop_schema] : items(properties)) {
    // Deliberate repeated read: `schema.get("required", [])` is asked again for
    // every property, as in Python. Keep it inside the loop.
    bool required = contains(get(schema, "required", list()), prop_name);
    Ref kwargs = dict({{"name", prop_name},
                       {"py_name", call_global(globals, "_python_safe_name", prop_name)},
                       {"location", BODY},
                       {"required", required},
                       {"description", get(prop_schema, "description", "")},
                       {"param_type", get(prop_schema, "type", "string")},
                       {"default", get(prop_schema, "default")}});
    append(parameters, call_kw(ApiParameter, kwargs.get()));
  }
}

Ref from_openapi_operation(PyObject* globals, PyObject* cls, PyObject* operation, PyObject* endpoint,
                           PyObject* auth_config, PyObject* extra) {
  Ref operation_id = get(operation, "operationId", "api_call");
  Ref safe_id = call_global(globals, "_python_safe_name", operation_id);
  Ref tool_name = call_global(globals, "_to_snake_case", safe_id);

  Ref description = get(operation, "description");
  if (!truthy(description)) description = get(operation, "summary");
  if (!truthy(description)) description = str("");

  Ref parameters = list();
  for (Ref entry : iterate(get(operation, "parameters", list())))
    append(parameters, openapi_parameter(globals, entry.get()));
  append_body_parameters(globals, operation, parameters.get());

  Ref kwargs = dict({{"name", tool_name},
                     {"description", description},
                     {"endpoint", endpoint},
                     {"parameters", parameters},
                     {"auth_config", auth_config}});
  Ref merged = merge_kwargs(cls, kwargs.get(), extra);
  return call_kw(cls, merged.get());
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.predefined.rest_api_tool") {
  module.from_import("__future__", {"annotations"});
  module.import_module("re");
  module.import_module("ssl");
  Ref Enum = module.from_import("enum", {"Enum"});
  module.from_import("typing", {"Any", "Callable", "Literal"});
  module.import_module("httpx");
  module.from_import("pydantic", {"BaseModel", "Field", "create_model"});
  Ref BaseModel = module.attr("BaseModel");
  Ref BaseTool = module.from_import("tarvo_connectors_tools.tools", {"BaseTool"});
  PyObject* globals = module.globals();

  // Annotations are stored as text, as under postponed evaluation; pydantic
  // resolves the models' annotations against this module's names.
  auto described = [&](const char* description, Arg default_value = static_cast<PyObject*>(nullptr)) {
    return field_info(globals, description, default_value.get());
  };

  text_enum(module, "HttpMethod", {types::str, Enum}, nullptr,
            {{"GET", "GET"},
             {"POST", "POST"},
             {"PUT", "PUT"},
             {"PATCH", "PATCH"},
             {"DELETE", "DELETE"},
             {"HEAD", "HEAD"},
             {"OPTIONS", "OPTIONS"}});
  text_enum(module, "ParameterLocation", {types::str, Enum}, nullptr,
            {{"PATH", "path"}, {"QUERY", "query"}, {"HEADER", "header"}, {"COOKIE", "cookie"}, {"BODY", "body"}});

  {
    ClassBuilder b(module, "ApiParameter");
    b.bases({BaseModel});
    b.field("name", "str", described("Original parameter name in the API"));
    b.field("py_name", "str", described("Python-safe parameter name"));
    b.field("location", "ParameterLocation", described("Where the parameter goes"));
    b.field("required", "bool", described("Whether the parameter is required", false));
    b.field("description", "str", described("Parameter description", ""));
    b.field("param_type", "str", described("Parameter type", "string"));
    b.field("default", "Any", described("Default value if any", Py_None));
    module.set("ApiParameter", b.build());
  }
  {
    ClassBuilder b(module, "RestApiEndpoint");
    b.bases({BaseModel});
    b.field("base_url", "str", described("Base URL for the API"));
    b.field("path", "str", described("Path template (e.g., '/users/{user_id}')"));
    b.field("method", "HttpMethod", described("HTTP method", getattr(module.attr("HttpMethod"), "GET")));
    module.set("RestApiEndpoint", b.build());
  }
  {
    // The secrets stay out of the model's text forms; the values are unchanged.
    auto secret = [&](const char* description) {
      return call(module.attr("Field"), {}, {{"default", Py_None}, {"description", description}, {"repr", false}});
    };
    ClassBuilder b(module, "AuthConfig");
    b.bases({BaseModel});
    // Nor do they show in validation errors, which quote the input otherwise.
    b.attr("model_config", dict({{"hide_input_in_errors", true}}));
    b.field("auth_type", "Literal[\"none\", \"bearer\", \"api_key\", \"basic\"]",
            described("Type of authentication", "none"));
    b.field("token", "str | None", secret("Bearer token or API key"));
    b.field("api_key_header", "str", described("Header name for API key auth", "X-API-Key"));
    b.field("username", "str | None", described("Username for basic auth", Py_None));
    b.field("password", "str | None", secret("Password for basic auth"));
    module.set("AuthConfig", b.build());
  }

  module.def(FunctionDef{.name = "_python_safe_name",
                         .doc = "Turn an API name into the identifier a tool exposes: '-', '.' and ' ' become '_', "
                                "and a leading digit gets the prefix 'param_'.",
                         .sig = Signature{{arg("name", "str")}, str("str")}},
             [](Args& a) { return python_safe_name(a[0]); });
  module.def(FunctionDef{.name = "_to_snake_case",
                         .doc = "Turn a camel-case identifier into snake case.",
                         .sig = Signature{{arg("name", "str")}, str("str")}},
             [](Args& a) { return to_snake_case(globals_of(a), a[0]); });

  Py_XSETREF(g_type_table, dict({{"string", types::str},
                                 {"integer", types::int_},
                                 {"number", types::float_},
                                 {"boolean", types::bool_},
                                 {"array", types::list},
                                 {"object", types::dict}})
                               .release());
  module.def(FunctionDef{.name = "_type_str_to_python",
                         .doc = "The Python type of an OpenAPI type name (str when unknown).",
                         .sig = Signature{{arg("type_str", "str")}, str("type")}},
             [](Args& a) { return type_str_to_python(a[0]); });
  module.def(FunctionDef{.name = "_create_schema_from_parameters",
                         .doc = "Build a tool's input model from its parameters.",
                         .sig = Signature{{arg("parameters", "list[ApiParameter]"), arg("tool_name", "str")},
                                          str("type[BaseModel]")}},
             [](Args& a) { return create_schema_from_parameters(globals_of(a), a[0], a[1]); });

  ClassBuilder b(module, "RestApiTool");
  b.bases({BaseTool});
  b.doc("A tool that calls one REST endpoint.");
  b.field("name", "str", str(""));
  b.field("description", "str", str(""));
  b.field("input_schema", "type[BaseModel] | None", Ref::none());
  b.annotate("_endpoint", "RestApiEndpoint");
  b.annotate("_parameters", "list[ApiParameter]");
  b.annotate("_auth_config", "AuthConfig");
  b.annotate("_default_headers", "dict[str, str]");
  b.annotate("_ssl_verify", "bool | str | ssl.SSLContext | None");
  b.annotate("_timeout", "float");
  b.annotate("_header_provider", "Callable[[], dict[str, str]] | None");

  Ref auth_annotation = str("AuthConfig | dict[str, Any] | None");
  b.method(
      "__init__",
      Signature{{arg("self"), arg("name", "str"), arg("description", "str"),
                 arg("endpoint", "RestApiEndpoint | dict[str, Any]"),
                 arg_default("parameters", Ref::none(), "list[ApiParameter] | list[dict[str, Any]] | None"),
                 kwonly_default("auth_config", Ref::none(), auth_annotation),
                 kwonly_default("default_headers", Ref::none(), "dict[str, str] | None"),
                 kwonly_default("ssl_verify", Ref::none(), "bool | str | ssl.SSLContext | None"),
                 kwonly_default("timeout", floating(30.0), "float"),
                 kwonly_default("header_provider", Ref::none(), "Callable[[], dict[str, str]] | None")},
                str("None")},
      [](Args& a) -> Ref {
        PyObject* globals = globals_of(a);
        PyObject *self = a[0], *tool_name = a[1], *parameters = a[4], *auth_config = a[5];
        setattr(self, "name", slice(tool_name, Py_None, 60));
        setattr(self, "description", a[2]);
        setattr(self, "_endpoint", validated_if_dict(globals, "RestApiEndpoint", a[3]));
        Ref stored = list();
        if (truthy(parameters))
          for (Ref p : iterate(parameters)) append(stored, validated_if_dict(globals, "ApiParameter", p.get()));
        setattr(self, "_parameters", stored);
        Ref auth = auth_config == Py_None ? call(global_value(globals, "AuthConfig"))
                                          : validated_if_dict(globals, "AuthConfig", auth_config);
        setattr(self, "_auth_config", auth);
        Ref headers = truthy(a[6]) ? Ref::borrow(a[6]) : dict();
        setattr(self, "_default_headers", headers);
        setattr(self, "_ssl_verify", a[7]);
        setattr(self, "_timeout", a[8]);
        setattr(self, "_header_provider", a[9]);
        Ref create = global_value(globals, "_create_schema_from_parameters");
        setattr(self, "input_schema", call(create, {stored, tool_name}));
        return Ref::none();
      },
      "Configure the tool; `endpoint`, the parameters and `auth_config` may be given as models or as mappings.");

  b.classmethod(
      "from_openapi_operation",
      Signature{{arg("cls"), arg("operation", "dict[str, Any]"), arg("endpoint", "dict[str, Any]"),
                 kwonly_default("auth_config", Ref::none(), auth_annotation), var_kwargs("kwargs", "Any")},
                str("RestApiTool")},
      [](Args& a) { return from_openapi_operation(globals_of(a), a[0], a[1], a[2], a[3], a[4]); },
      "Build a tool from an OpenAPI operation object; `endpoint` gives its base URL, path template and method.");

  b.method(
      "_prepare_auth_headers", Signature{{arg("self")}, str("dict[str, str]")},
      [](Args& a) { return prepare_auth_headers(a[0]); }, "The headers that the authentication settings add.");

  b.method(
      "_prepare_request", Signature{{arg("self"), arg("kwargs", "dict[str, Any]")}, str("dict[str, Any]")},
      [](Args& a) { return prepare_request(globals_of(a), a[0], a[1]); },
      "Turn the arguments of one call into the keyword arguments of the HTTP request.");

  Ref run_sig_kwargs = str("Any");
  b.method(
      "run", Signature{{arg("self"), var_kwargs("kwargs", run_sig_kwargs)}, str("dict[str, Any]")},
      [](Args& a) { return run(globals_of(a), a[0], a[1]); }, "Call the endpoint and return the decoded answer.");
  b.async_method("arun", Signature{{arg("self"), var_kwargs("kwargs", run_sig_kwargs)}, str("dict[str, Any]")},
                 arun_body, "Call the endpoint asynchronously and return the decoded answer.");

  b.method(
      "set_auth", Signature{{arg("self"), arg("auth_config", "AuthConfig | dict[str, Any]")}, str("None")},
      [](Args& a) -> Ref {
        setattr(a[0], "_auth_config", validated_if_dict(globals_of(a), "AuthConfig", a[1]));
        return Ref::none();
      },
      "Replace the authentication settings.");
  b.method(
      "set_default_headers", Signature{{arg("self"), arg("headers", "dict[str, str]")}, str("None")},
      [](Args& a) -> Ref {
        setattr(a[0], "_default_headers", a[1]);
        return Ref::none();
      },
      "Replace the headers sent with every request.");

  b.method("__str__", Signature{{arg("self")}, str("str")}, [](Args& a) -> Ref {
    PyObject* self = a[0];
    Ref tool_name = getattr(self, "name");
    Ref description = slice(getattr(self, "description"), Py_None, 50);
    Ref endpoint = getattr(self, "_endpoint");
    Ref base_url = getattr(endpoint, "base_url");
    Ref path = getattr(endpoint, "path");
    return fstring({"RestApiTool(name=\"", tool_name, "\", description=\"", description, "...\", endpoint=\"",
                    base_url, path, "\")"});
  });
  b.method("__repr__", Signature{{arg("self")}, str("str")}, [](Args& a) -> Ref {
    PyObject* self = a[0];
    auto shown = [&](const char* attr) { return repr(getattr(self, attr)); };
    return fstring({"RestApiTool(name=", shown("name"), ", description=", shown("description"),
                    ", endpoint=", shown("_endpoint"), ", parameters=", shown("_parameters"), ")"});
  });

  module.set("RestApiTool", b.build());
}
