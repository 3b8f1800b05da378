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

Ref get(PyObject* mapping, const char* key, PyObject* default_value = Py_None) {
  Ref k = str(key);
  return call_method(mapping, name("get"), {k.get(), default_value});
}

bool equals(PyObject* a, PyObject* b) {
  int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw PyError();
  return r != 0;
}

Ref text_of(PyObject* o) { return check(PyObject_Str(o)); }

// `o[:n]`
Ref head(PyObject* o, Py_ssize_t n) {
  Ref end = check(PyLong_FromSsize_t(n));
  Ref slice = check(PySlice_New(nullptr, end.get(), nullptr));
  return check(PyObject_GetItem(o, slice.get()));
}

// `model.model_validate(value)` when value is a dict, else value itself.
Ref validated_if_dict(PyObject* globals, const char* model, PyObject* value) {
  if (!PyDict_Check(value)) return Ref::borrow(value);
  Ref cls = g(globals, model);
  return call_method(cls.get(), name("model_validate"), {value});
}

// ------------------------------------------------------------------ names
Ref python_safe_name(PyObject* api_name) {
  Ref result = Ref::borrow(api_name);
  for (const char* ch : {"-", ".", " "}) {
    Ref from = str(ch);
    Ref to = str("_");
    result = call_method(result.get(), name("replace"), {from.get(), to.get()});
  }
  if (truthy(result.get())) {
    Ref first = check(PySequence_GetItem(result.get(), 0));
    if (truthy(call_method(first.get(), name("isdigit")).get()))
      result = fstring({str("param_").get(), result.get()});
  }
  return result;
}

Ref to_snake_case(PyObject* globals, PyObject* text) {
  Ref re = g(globals, "re");
  Ref sub = getattr(re.get(), name("sub"));
  Ref replacement = str("\\1_\\2");
  Ref first_pattern = str("(.)([A-Z][a-z]+)");
  Ref second_pattern = str("([a-z0-9])([A-Z])");
  Ref s1 = call(sub.get(), {first_pattern.get(), replacement.get(), text});
  Ref s2 = call(sub.get(), {second_pattern.get(), replacement.get(), s1.get()});
  return call_method(s2.get(), name("lower"));
}

// OpenAPI type text -> Python type; anything else gives str.
PyObject* g_type_table = nullptr;  // kept for the life of the process

Ref type_str_to_python(PyObject* type_str) {
  PyObject* t = PyDict_GetItemWithError(g_type_table, type_str);
  if (t) return Ref::borrow(t);
  if (PyErr_Occurred()) throw PyError();
  return Ref::borrow((PyObject*)&PyUnicode_Type);
}

// ------------------------------------------------------------------ input model
Ref create_schema_from_parameters(PyObject* globals, PyObject* parameters, PyObject* tool_name) {
  Ref fields = new_dict();
  Ref it = check(PyObject_GetIter(parameters));
  while (Ref param = Ref::steal(PyIter_Next(it.get()))) {
    Ref param_type = getattr(param.get(), name("param_type"));
    Ref python_type = call_global(globals, "_type_str_to_python", param_type.get());
    Ref definition;
    bool required = truthy(getattr(param.get(), name("required")).get()) &&
                    getattr(param.get(), name("default")).is_none();
    if (required) {
      Ref description = getattr(param.get(), name("description"));
      Ref declared = truthy(description.get()) ? field_info(globals, description.get()) : Ref::borrow(Py_Ellipsis);
      definition = tuple({python_type.get(), declared.get()});
    } else {
      Ref optional = optional_of(python_type.get());
      Ref default_value = getattr(param.get(), name("default"));
      Ref description = getattr(param.get(), name("description"));
      Ref declared = field_info(globals, description.get(), default_value.get());
      definition = tuple({optional.get(), declared.get()});
    }
    Ref py_name = getattr(param.get(), name("py_name"));
    check_rc(PyObject_SetItem(fields.get(), py_name.get(), definition.get()));
  }
  if (PyErr_Occurred()) throw PyError();
  Ref model_name = input_model_name(tool_name);
  if (PyDict_GET_SIZE(fields.get()) == 0) {
    Ref optional_str = optional_of((PyObject*)&PyUnicode_Type);
    Ref description = str("No parameters");
    Ref declared = field_info(globals, description.get(), Py_None);
    Ref definition = tuple({optional_str.get(), declared.get()});
    check_rc(PyDict_SetItemString(fields.get(), "placeholder", definition.get()));
  }
  return create_input_model(globals, model_name.get(), fields.get());
}

// ------------------------------------------------------------------ request preparation
[[noreturn]] void missing_path_parameter(PyObject* placeholder) {
  PyError key_error(check(PyObject_CallOneArg(PyExc_KeyError, placeholder)));
  Ref key_text = text_of(key_error.exc());
  raise_from(PyExc_ValueError, "Missing required path parameter: " + utf8(key_text.get()), key_error);
}

// Fills each `{name}` of the path template with the encoded path argument of
// exactly that name ("{{" and "}}" stand for literal braces). A value that is
// empty, "." or ".." is refused: as a path segment it would address another
// resource.
Ref fill_path(PyObject* path_template, PyObject* encoded) {
  const Chars ch(path_template, "the path template must be text");
  const Py_ssize_t n = ch.size();
  Ref pieces = check(PyList_New(0));
  auto literal = [&](Py_ssize_t from, Py_ssize_t to) {
    Ref piece = check(PyUnicode_Substring(path_template, from, to));
    check_rc(PyList_Append(pieces.get(), piece.get()));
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
    Ref placeholder = check(PyUnicode_Substring(path_template, i + 1, close));
    PyObject* value = PyDict_GetItemWithError(encoded, placeholder.get());
    if (!value) {
      if (PyErr_Occurred()) throw PyError();
      missing_path_parameter(placeholder.get());
    }
    if (PyUnicode_GET_LENGTH(value) == 0 || PyUnicode_CompareWithASCIIString(value, ".") == 0 ||
        PyUnicode_CompareWithASCIIString(value, "..") == 0) {
      Ref shown = check(PyObject_Repr(placeholder.get()));
      raise(PyExc_ValueError, "Path parameter " + utf8(shown.get()) + " must not be empty, '.' or '..'");
    }
    check_rc(PyList_Append(pieces.get(), value));
    start = i = close + 1;
  }
  literal(start, n);
  Ref empty = str("");
  return check(PyUnicode_Join(empty.get(), pieces.get()));
}

// Refuses a URL whose scheme, host or port differ from the base URL's, so
// that path values can never steer the request to another server.
void require_same_origin(PyObject* globals, PyObject* base_url, PyObject* url) {
  Ref httpx = g(globals, "httpx");
  Ref URL = getattr(httpx.get(), name("URL"));
  Ref base = call(URL.get(), {base_url});
  Ref target = call(URL.get(), {url});
  for (const char* part : {"scheme", "host", "port"}) {
    Ref mine = getattr(base.get(), name(part));
    Ref theirs = getattr(target.get(), name(part));
    if (!equals(mine.get(), theirs.get()))
      raise_message(PyExc_ValueError, fstring({str("Request URL '").get(), url,
                                                str("' leaves the origin of the base URL '").get(), base_url,
                                                str("'").get()}));
  }
}

Ref prepare_auth_headers(PyObject* self) {
  Ref headers = new_dict();
  Ref auth = getattr(self, name("_auth_config"));
  Ref auth_type = getattr(auth.get(), name("auth_type"));
  auto is = [&](const char* kind) {
    Ref k = str(kind);
    return equals(auth_type.get(), k.get());
  };
  if (is("bearer")) {
    Ref token = getattr(auth.get(), name("token"));
    if (truthy(token.get())) {
      Ref value = fstring({str("Bearer ").get(), token.get()});
      check_rc(PyDict_SetItemString(headers.get(), "Authorization", value.get()));
      return headers;
    }
  }
  if (is("api_key")) {
    Ref token = getattr(auth.get(), name("token"));
    if (truthy(token.get())) {
      Ref header = getattr(auth.get(), name("api_key_header"));
      check_rc(PyObject_SetItem(headers.get(), header.get(), token.get()));
      return headers;
    }
  }
  if (is("basic")) {
    Ref username = getattr(auth.get(), name("username"));
    Ref password = getattr(auth.get(), name("password"));
    if (!username.is_none() && !password.is_none()) {
      Ref credentials = fstring({username.get(), str(":").get(), password.get()});
      Ref raw = check(PyUnicode_AsUTF8String(credentials.get()));
      Ref b64encode = import_attr("base64", "b64encode");
      Ref encoded = call(b64encode.get(), {raw.get()});
      Ref value = str("Basic " + std::string(PyBytes_AS_STRING(encoded.get()), (size_t)PyBytes_GET_SIZE(encoded.get())));
      check_rc(PyDict_SetItemString(headers.get(), "Authorization", value.get()));
    }
  }
  return headers;
}

struct Locations {
  Ref path = new_dict(), query = new_dict(), header = new_dict(), body = new_dict(), cookie = new_dict();
};

// Places one argument at every parameter that declares its Python-safe name.
void place_argument(PyObject* globals, Locations& out, PyObject* params, PyObject* value) {
  Ref ParameterLocation = g(globals, "ParameterLocation");
  Ref PATH = getattr(ParameterLocation.get(), name("PATH"));
  Ref QUERY = getattr(ParameterLocation.get(), name("QUERY"));
  Ref HEADER = getattr(ParameterLocation.get(), name("HEADER"));
  Ref BODY = getattr(ParameterLocation.get(), name("BODY"));
  Ref COOKIE = getattr(ParameterLocation.get(), name("COOKIE"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(params); ++i) {
    PyObject* param = PyList_GET_ITEM(params, i);
    Ref api_name = getattr(param, name("name"));
    Ref location = getattr(param, name("location"));
    if (equals(location.get(), PATH.get())) {
      check_rc(PyDict_SetItem(out.path.get(), api_name.get(), value));
    } else if (equals(location.get(), QUERY.get())) {
      check_rc(PyDict_SetItem(out.query.get(), api_name.get(), value));
    } else if (equals(location.get(), HEADER.get())) {
      check_rc(PyDict_SetItem(out.header.get(), api_name.get(), text_of(value).get()));
    } else if (equals(location.get(), BODY.get())) {
      check_rc(PyDict_SetItem(out.body.get(), api_name.get(), value));
    } else if (equals(location.get(), COOKIE.get())) {
      check_rc(PyDict_SetItem(out.cookie.get(), api_name.get(), text_of(value).get()));
    }
  }
}

Ref prepare_request(PyObject* globals, PyObject* self, PyObject* kwargs) {
  Ref endpoint = getattr(self, name("_endpoint"));
  Ref method = getattr(getattr(endpoint.get(), name("method")).get(), name("value"));

  // Python-safe name -> every parameter that declares it, in order.
  Ref by_py_name = new_dict();
  Ref parameters = getattr(self, name("_parameters"));
  Ref pit = check(PyObject_GetIter(parameters.get()));
  while (Ref param = Ref::steal(PyIter_Next(pit.get()))) {
    Ref py_name = getattr(param.get(), name("py_name"));
    Ref empty = check(PyList_New(0));
    PyObject* list = PyDict_SetDefault(by_py_name.get(), py_name.get(), empty.get());
    if (!list) throw PyError();
    check_rc(PyList_Append(list, param.get()));
  }
  if (PyErr_Occurred()) throw PyError();

  Locations placed;
  Ref items = call_method(kwargs, name("items"));
  Ref it = check(PyObject_GetIter(items.get()));
  while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
    Ref arg_name = check(PySequence_GetItem(pair.get(), 0));
    Ref value = check(PySequence_GetItem(pair.get(), 1));
    PyObject* params = PyDict_GetItemWithError(by_py_name.get(), arg_name.get());
    if (!params) {
      if (PyErr_Occurred()) throw PyError();
      continue;
    }
    if (value.is_none()) continue;
    place_argument(globals, placed, params, value.get());
  }
  if (PyErr_Occurred()) throw PyError();

  Ref slash = str("/");
  Ref base_url = call_method(getattr(endpoint.get(), name("base_url")).get(), name("rstrip"), {slash.get()});
  Ref encoded = new_dict();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(placed.path.get(), &pos, &key, &value))
    check_rc(PyDict_SetItem(encoded.get(), key, percent_encode(text_of(value).get()).get()));
  Ref path = fill_path(getattr(endpoint.get(), name("path")).get(), encoded.get());
  Ref url = check(PyUnicode_Concat(base_url.get(), path.get()));
  require_same_origin(globals, base_url.get(), url.get());

  Ref default_headers = getattr(self, name("_default_headers"));
  Ref headers = call_method(default_headers.get(), name("copy"));
  call_method(headers.get(), name("update"), {placed.header.get()});
  Ref auth_headers = call_method(self, name("_prepare_auth_headers"));
  call_method(headers.get(), name("update"), {auth_headers.get()});
  Ref provider = getattr(self, name("_header_provider"));
  if (truthy(provider.get())) {
    Ref extra = call(provider.get());
    call_method(headers.get(), name("update"), {extra.get()});
  }

  Ref timeout = getattr(self, name("_timeout"));
  Ref request = dict_of({{"method", method.get()}, {"url", url.get()}, {"headers", headers.get()}, {"timeout", timeout.get()}});
  if (PyDict_GET_SIZE(placed.query.get())) check_rc(PyDict_SetItemString(request.get(), "params", placed.query.get()));
  if (PyDict_GET_SIZE(placed.body.get())) {
    check_rc(PyDict_SetItemString(request.get(), "json", placed.body.get()));
    Ref content_type = str("Content-Type");
    int present = PySequence_Contains(headers.get(), content_type.get());
    if (present < 0) throw PyError();
    if (!present) check_rc(PyObject_SetItem(headers.get(), content_type.get(), str("application/json").get()));
  }
  if (PyDict_GET_SIZE(placed.cookie.get())) check_rc(PyDict_SetItemString(request.get(), "cookies", placed.cookie.get()));
  Ref verify = getattr(self, name("_ssl_verify"));
  if (!verify.is_none()) check_rc(PyDict_SetItemString(request.get(), "verify", verify.get()));
  return request;
}

// ------------------------------------------------------------------ execution
Ref single(const char* key, PyObject* value) { return dict_of({{key, value}}); }

// The settings that belong to the client rather than to the request
// ("verify", and "cookies" when cookie parameters were given) move out of
// the request description into the client's keyword arguments.
Ref take_client_options(PyObject* request) {
  Ref options = new_dict();
  for (const char* key : {"verify", "cookies"}) {
    Ref k = str(key);
    int present = PySequence_Contains(request, k.get());
    if (present < 0) throw PyError();
    if (present) check_rc(PyDict_SetItem(options.get(), k.get(), call_method(request, name("pop"), {k.get()}).get()));
  }
  return options;
}

// `**request` as a dict of keyword arguments.
Ref as_kwargs(PyObject* request) {
  if (PyDict_CheckExact(request)) return Ref::borrow(request);
  Ref d = new_dict();
  check_rc(PyDict_Merge(d.get(), request, 1));
  return d;
}

// `response.json()`, or {"text": response.text} for a body that is not JSON.
Ref decode(PyObject* response) {
  try {
    return call_method(response, name("json"));
  } catch (const PyError& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    Handling h(e);
    Ref text = getattr(response, name("text"));
    return single("text", text.get());
  }
}

// The results of a failed preparation, an error status and a transport
// failure; any other exception is raised again.
Ref preparation_failure(const PyError& e) {
  if (!e.matches(PyExc_ValueError)) throw e;
  Handling h(e);
  return single("error", text_of(e.exc()).get());
}

Ref request_failure(PyObject* globals, PyObject* self, const PyError& e) {
  Handling h(e);
  Ref httpx = g(globals, "httpx");
  Ref HTTPStatusError = getattr(httpx.get(), name("HTTPStatusError"));
  if (e.matches(HTTPStatusError.get())) {
    Ref response = getattr(e.exc(), name("response"));
    Ref body = getattr(response.get(), name("text"));
    Ref tool_name = getattr(self, name("name"));
    Ref status = getattr(getattr(e.exc(), name("response")).get(), name("status_code"));
    Ref message = fstring({str("Tool ").get(), tool_name.get(), str(" execution failed. Status Code: ").get(),
                               status.get(), str(", ").get(), body.get()});
    return single("error", message.get());
  }
  Ref RequestError = getattr(httpx.get(), name("RequestError"));
  if (e.matches(RequestError.get())) {
    Ref message = fstring({str("Request failed: ").get(), e.exc()});
    return single("error", message.get());
  }
  throw e;
}

Ref run(PyObject* globals, PyObject* self, PyObject* kwargs) {
  Ref request;
  try {
    request = call_method(self, name("_prepare_request"), {kwargs});
  } catch (const PyError& e) {
    return preparation_failure(e);
  }
  try {
    Ref options = take_client_options(request.get());
    Ref httpx = g(globals, "httpx");
    Ref Client = getattr(httpx.get(), name("Client"));
    Ref client_cm = call_kw(Client.get(), options.get());
    Ref result = with_context(client_cm.get(), [&](PyObject* client) {
      Ref send = getattr(client, name("request"));
      Ref response = call_kw(send.get(), as_kwargs(request.get()).get());
      call_method(response.get(), name("raise_for_status"));
      return decode(response.get());
    });
    return result ? result : Ref::none();
  } catch (const PyError& e) {
    return request_failure(globals, self, e);
  }
}

Task arun_body(Args a) {
  PyObject* globals = globals_of(a);
  PyObject* self = a[0];
  Ref request;
  std::optional<PyError> failure;
  try {
    request = call_method(self, name("_prepare_request"), {a[1]});
  } catch (const PyError& e) {
    failure = e;
  }
  if (failure) co_return preparation_failure(*failure);

  Ref result = Ref::none();
  try {
    Ref options = take_client_options(request.get());
    Ref httpx = g(globals, "httpx");
    Ref AsyncClient = getattr(httpx.get(), name("AsyncClient"));
    Ref client_cm = call_kw(AsyncClient.get(), options.get());
    Ref aenter = lookup_special(client_cm.get(), name("__aenter__"));
    if (!aenter) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                   Py_TYPE(client_cm.get())->tp_name);
      throw PyError();
    }
    Ref aexit = lookup_special(client_cm.get(), name("__aexit__"));
    if (!aexit) {
      PyErr_Format(PyExc_TypeError,
                   "'%.200s' object does not support the asynchronous context manager protocol "
                   "(missed __aexit__ method)",
                   Py_TYPE(client_cm.get())->tp_name);
      throw PyError();
    }
    Ref entering = call(aenter.get());
    Ref client = co_await std::move(entering);
    std::optional<PyError> body_error;
    try {
      Ref send = getattr(client.get(), name("request"));
      Ref sending = call_kw(send.get(), as_kwargs(request.get()).get());
      Ref response = co_await std::move(sending);
      call_method(response.get(), name("raise_for_status"));
      result = decode(response.get());
    } catch (...) {
      set_error_from_current_exception();
      body_error.emplace();
    }
    if (body_error) {
      Ref tb = Ref::steal(PyException_GetTraceback(body_error->exc()));
      Ref exiting;
      {
        Handling h(*body_error);
        exiting = call(aexit.get(), {(PyObject*)Py_TYPE(body_error->exc()), body_error->exc(), tb ? tb.get() : Py_None});
      }
      // The exit runs as inside the `except` of the body's error, so what it
      // raises carries that error as its context.
      AwaitHandling exit_awaited{std::move(exiting), body_error->ref()};
      Ref suppress = co_await std::move(exit_awaited);
      if (!truthy(suppress.get())) throw *body_error;
      result = Ref::none();
    } else {
      Ref exiting = call(aexit.get(), {Py_None, Py_None, Py_None});
      co_await std::move(exiting);
    }
  } catch (const PyError& e) {
    failure = e;
  }
  if (failure) co_return request_failure(globals, self, *failure);
  co_return result;
}

// ------------------------------------------------------------------ OpenAPI import
Ref openapi_parameter(PyObject* globals, PyObject* entry) {
  Ref ApiParameter = g(globals, "ApiParameter");
  Ref ParameterLocation = g(globals, "ParameterLocation");
  Ref empty_text = str("");
  Ref api_name = get(entry, "name", empty_text.get());
  Ref py_name = call_global(globals, "_python_safe_name", get(entry, "name", empty_text.get()).get());
  Ref query = str("query");
  Ref location = call(ParameterLocation.get(), {get(entry, "in", query.get()).get()});
  Ref required = get(entry, "required", Py_False);
  Ref description = get(entry, "description", empty_text.get());
  Ref string = str("string");
  Ref type_schema = get(entry, "schema", new_dict().get());
  Ref param_type = get(type_schema.get(), "type", string.get());
  Ref default_schema = get(entry, "schema", new_dict().get());
  Ref default_value = get(default_schema.get(), "default");
  Ref kwargs = dict_of({{"name", api_name.get()},
                        {"py_name", py_name.get()},
                        {"location", location.get()},
                        {"required", required.get()},
                        {"description", description.get()},
                        {"param_type", param_type.get()},
                        {"default", default_value.get()}});
  return call_kw(ApiParameter.get(), kwargs.get());
}

// The properties of the first media type's object schema, as body parameters.
void append_body_parameters(PyObject* globals, PyObject* operation, PyObject* parameters) {
  Ref request_body = get(operation, "requestBody", new_dict().get());
  if (!truthy(request_body.get())) return;
  Ref content = get(request_body.get(), "content", new_dict().get());
  Ref entries = check(PyObject_GetIter(call_method(content.get(), name("items")).get()));
  Ref first = Ref::steal(PyIter_Next(entries.get()));
  if (!first) {
    if (PyErr_Occurred()) throw PyError();
    return;
  }
  Ref media = check(PySequence_GetItem(first.get(), 1));
  Ref schema = get(media.get(), "schema", new_dict().get());
  Ref object = str("object");
  if (!equals(get(schema.get(), "type").get(), object.get())) return;
  Ref ApiParameter = g(globals, "ApiParameter");
  Ref ParameterLocation = g(globals, "ParameterLocation");
  Ref BODY = getattr(ParameterLocation.get(), name("BODY"));
  Ref properties = get(schema.get(), "properties", new_dict().get());
  Ref pit = check(PyObject_GetIter(call_method(properties.get(), name("items")).get()));
  while (Ref pair = Ref::steal(PyIter_Next(pit.get()))) {
    Ref prop_name = check(PySequence_GetItem(pair.get(), 0));
    Ref prop_schema = check(PySequence_GetItem(pair.get(), 1));
    Ref required_names = get(schema.get(), "required", check(PyList_New(0)).get());
    int required = PySequence_Contains(required_names.get(), prop_name.get());
    if (required < 0) throw PyError();
    Ref empty_text = str("");
    Ref string = str("string");
    Ref kwargs = dict_of({{"name", prop_name.get()},
                          {"py_name", call_global(globals, "_python_safe_name", prop_name.get()).get()},
                          {"location", BODY.get()},
                          {"required", required ? Py_True : Py_False},
                          {"description", get(prop_schema.get(), "description", empty_text.get()).get()},
                          {"param_type", get(prop_schema.get(), "type", string.get()).get()},
                          {"default", get(prop_schema.get(), "default").get()}});
    check_rc(PyList_Append(parameters, call_kw(ApiParameter.get(), kwargs.get()).get()));
  }
  if (PyErr_Occurred()) throw PyError();
}

Ref from_openapi_operation(PyObject* globals, PyObject* cls, PyObject* operation, PyObject* endpoint,
                           PyObject* auth_config, PyObject* extra) {
  Ref default_id = str("api_call");
  Ref operation_id = get(operation, "operationId", default_id.get());
  Ref safe_id = call_global(globals, "_python_safe_name", operation_id.get());
  Ref tool_name = call_global(globals, "_to_snake_case", safe_id.get());

  Ref description = get(operation, "description");
  if (!truthy(description.get())) description = get(operation, "summary");
  if (!truthy(description.get())) description = str("");

  Ref parameters = check(PyList_New(0));
  Ref entries = get(operation, "parameters", check(PyList_New(0)).get());
  Ref it = check(PyObject_GetIter(entries.get()));
  while (Ref entry = Ref::steal(PyIter_Next(it.get())))
    check_rc(PyList_Append(parameters.get(), openapi_parameter(globals, entry.get()).get()));
  if (PyErr_Occurred()) throw PyError();
  append_body_parameters(globals, operation, parameters.get());

  Ref kwargs = dict_of({{"name", tool_name.get()},
                        {"description", description.get()},
                        {"endpoint", endpoint},
                        {"parameters", parameters.get()},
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
  PyObject* str_t = (PyObject*)&PyUnicode_Type;

  // Annotations are stored as text, as under postponed evaluation; pydantic
  // resolves the models' annotations against this module's names.
  auto text = [](const char* s) { return str(s); };
  auto described = [&](const char* description, PyObject* default_value = nullptr) {
    Ref d = str(description);
    return field_info(globals, d.get(), default_value);
  };

  auto string_enum = [&](const char* cls_name, std::initializer_list<std::pair<const char*, const char*>> members) {
    ClassBuilder b(module, cls_name);
    b.bases({str_t, Enum.get()});
    for (const auto& [member, value] : members) b.attr(member, str(value));
    module.set(cls_name, b.build());
  };
  string_enum("HttpMethod", {{"GET", "GET"},
                             {"POST", "POST"},
                             {"PUT", "PUT"},
                             {"PATCH", "PATCH"},
                             {"DELETE", "DELETE"},
                             {"HEAD", "HEAD"},
                             {"OPTIONS", "OPTIONS"}});
  string_enum("ParameterLocation",
              {{"PATH", "path"}, {"QUERY", "query"}, {"HEADER", "header"}, {"COOKIE", "cookie"}, {"BODY", "body"}});

  {
    ClassBuilder b(module, "ApiParameter");
    b.bases({BaseModel.get()});
    b.field("name", text("str").get(), described("Original parameter name in the API"));
    b.field("py_name", text("str").get(), described("Python-safe parameter name"));
    b.field("location", text("ParameterLocation").get(), described("Where the parameter goes"));
    b.field("required", text("bool").get(), described("Whether the parameter is required", Py_False));
    b.field("description", text("str").get(), described("Parameter description", str("").get()));
    b.field("param_type", text("str").get(), described("Parameter type", str("string").get()));
    b.field("default", text("Any").get(), described("Default value if any", Py_None));
    module.set("ApiParameter", b.build());
  }
  {
    ClassBuilder b(module, "RestApiEndpoint");
    b.bases({BaseModel.get()});
    b.field("base_url", text("str").get(), described("Base URL for the API"));
    b.field("path", text("str").get(), described("Path template (e.g., '/users/{user_id}')"));
    Ref get_member = getattr(module.attr("HttpMethod").get(), name("GET"));
    b.field("method", text("HttpMethod").get(), described("HTTP method", get_member.get()));
    module.set("RestApiEndpoint", b.build());
  }
  {
    // The secrets stay out of the model's text forms; the values are unchanged.
    auto secret = [&](const char* description) {
      Ref d = str(description);
      Ref Field = module.attr("Field");
      Ref kwargs = dict_of({{"default", Py_None}, {"description", d.get()}, {"repr", Py_False}});
      return call_kw(Field.get(), kwargs.get());
    };
    ClassBuilder b(module, "AuthConfig");
    b.bases({BaseModel.get()});
    b.field("auth_type", text("Literal[\"none\", \"bearer\", \"api_key\", \"basic\"]").get(),
            described("Type of authentication", str("none").get()));
    b.field("token", text("str | None").get(), secret("Bearer token or API key"));
    b.field("api_key_header", text("str").get(), described("Header name for API key auth", str("X-API-Key").get()));
    b.field("username", text("str | None").get(), described("Username for basic auth", Py_None));
    b.field("password", text("str | None").get(), secret("Password for basic auth"));
    module.set("AuthConfig", b.build());
  }

  module.def(FunctionDef{"_python_safe_name", "", "",
                         "Turn an API name into the identifier a tool exposes: '-', '.' and ' ' become '_', and a "
                         "leading digit gets the prefix 'param_'.",
                         Signature{{arg("name", text("str").get())}, text("str")}},
             [](Args& a) { return python_safe_name(a[0]); });
  module.def(FunctionDef{"_to_snake_case", "", "", "Turn a camel-case identifier into snake case.",
                         Signature{{arg("name", text("str").get())}, text("str")}},
             [](Args& a) { return to_snake_case(globals_of(a), a[0]); });

  Py_XSETREF(g_type_table, dict_of({{"string", str_t},
                          {"integer", (PyObject*)&PyLong_Type},
                          {"number", (PyObject*)&PyFloat_Type},
                          {"boolean", (PyObject*)&PyBool_Type},
                          {"array", (PyObject*)&PyList_Type},
                          {"object", (PyObject*)&PyDict_Type}})
                                  .release());
  module.def(FunctionDef{"_type_str_to_python", "", "", "The Python type of an OpenAPI type name (str when unknown).",
                         Signature{{arg("type_str", text("str").get())}, text("type")}},
             [](Args& a) { return type_str_to_python(a[0]); });
  module.def(FunctionDef{"_create_schema_from_parameters", "", "", "Build a tool's input model from its parameters.",
                         Signature{{arg("parameters", text("list[ApiParameter]").get()),
                                    arg("tool_name", text("str").get())},
                                   text("type[BaseModel]")}},
             [](Args& a) { return create_schema_from_parameters(globals_of(a), a[0], a[1]); });

  ClassBuilder b(module, "RestApiTool");
  b.bases({BaseTool.get()});
  b.doc("A tool that calls one REST endpoint.");
  b.field("name", text("str").get(), str(""));
  b.field("description", text("str").get(), str(""));
  b.field("input_schema", text("type[BaseModel] | None").get(), Ref::none());
  b.annotate("_endpoint", text("RestApiEndpoint").get());
  b.annotate("_parameters", text("list[ApiParameter]").get());
  b.annotate("_auth_config", text("AuthConfig").get());
  b.annotate("_default_headers", text("dict[str, str]").get());
  b.annotate("_ssl_verify", text("bool | str | ssl.SSLContext | None").get());
  b.annotate("_timeout", text("float").get());
  b.annotate("_header_provider", text("Callable[[], dict[str, str]] | None").get());

  Ref auth_annotation = text("AuthConfig | dict[str, Any] | None");
  b.method(
      "__init__",
      Signature{{arg("self"), arg("name", text("str").get()), arg("description", text("str").get()),
                 arg("endpoint", text("RestApiEndpoint | dict[str, Any]").get()),
                 arg_default("parameters", Ref::none(), text("list[ApiParameter] | list[dict[str, Any]] | None").get()),
                 kwonly_default("auth_config", Ref::none(), auth_annotation.get()),
                 kwonly_default("default_headers", Ref::none(), text("dict[str, str] | None").get()),
                 kwonly_default("ssl_verify", Ref::none(), text("bool | str | ssl.SSLContext | None").get()),
                 kwonly_default("timeout", check(PyFloat_FromDouble(30.0)), text("float").get()),
                 kwonly_default("header_provider", Ref::none(), text("Callable[[], dict[str, str]] | None").get())},
                text("None")},
      [](Args& a) -> Ref {
        PyObject* globals = globals_of(a);
        PyObject *self = a[0], *tool_name = a[1], *parameters = a[4], *auth_config = a[5];
        setattr(self, name("name"), head(tool_name, 60).get());
        setattr(self, name("description"), a[2]);
        setattr(self, name("_endpoint"), validated_if_dict(globals, "RestApiEndpoint", a[3]).get());
        Ref stored = check(PyList_New(0));
        if (truthy(parameters)) {
          Ref it = check(PyObject_GetIter(parameters));
          while (Ref p = Ref::steal(PyIter_Next(it.get())))
            check_rc(PyList_Append(stored.get(), validated_if_dict(globals, "ApiParameter", p.get()).get()));
          if (PyErr_Occurred()) throw PyError();
        }
        setattr(self, name("_parameters"), stored.get());
        Ref auth = auth_config == Py_None ? call(g(globals, "AuthConfig").get())
                                          : validated_if_dict(globals, "AuthConfig", auth_config);
        setattr(self, name("_auth_config"), auth.get());
        setattr(self, name("_default_headers"), truthy(a[6]) ? a[6] : new_dict().get());
        setattr(self, name("_ssl_verify"), a[7]);
        setattr(self, name("_timeout"), a[8]);
        setattr(self, name("_header_provider"), a[9]);
        Ref create = g(globals, "_create_schema_from_parameters");
        setattr(self, name("input_schema"), call(create.get(), {stored.get(), tool_name}).get());
        return Ref::none();
      },
      "Configure the tool; `endpoint`, the parameters and `auth_config` may be given as models or as mappings.");

  b.classmethod(
      "from_openapi_operation",
      Signature{{arg("cls"), arg("operation", text("dict[str, Any]").get()), arg("endpoint", text("dict[str, Any]").get()),
                 kwonly_default("auth_config", Ref::none(), auth_annotation.get()), var_kwargs("kwargs", text("Any").get())},
                text("RestApiTool")},
      [](Args& a) { return from_openapi_operation(globals_of(a), a[0], a[1], a[2], a[3], a[4]); },
      "Build a tool from an OpenAPI operation object; `endpoint` gives its base URL, path template and method.");

  b.method(
      "_prepare_auth_headers", Signature{{arg("self")}, text("dict[str, str]")},
      [](Args& a) { return prepare_auth_headers(a[0]); }, "The headers that the authentication settings add.");

  b.method(
      "_prepare_request", Signature{{arg("self"), arg("kwargs", text("dict[str, Any]").get())}, text("dict[str, Any]")},
      [](Args& a) { return prepare_request(globals_of(a), a[0], a[1]); },
      "Turn the arguments of one call into the keyword arguments of the HTTP request.");

  Ref run_sig_kwargs = text("Any");
  b.method(
      "run", Signature{{arg("self"), var_kwargs("kwargs", run_sig_kwargs.get())}, text("dict[str, Any]")},
      [](Args& a) { return run(globals_of(a), a[0], a[1]); }, "Call the endpoint and return the decoded answer.");
  b.async_method("arun", Signature{{arg("self"), var_kwargs("kwargs", run_sig_kwargs.get())}, text("dict[str, Any]")},
                 arun_body, "Call the endpoint asynchronously and return the decoded answer.");

  b.method(
      "set_auth", Signature{{arg("self"), arg("auth_config", text("AuthConfig | dict[str, Any]").get())}, text("None")},
      [](Args& a) -> Ref {
        setattr(a[0], name("_auth_config"), validated_if_dict(globals_of(a), "AuthConfig", a[1]).get());
        return Ref::none();
      },
      "Replace the authentication settings.");
  b.method(
      "set_default_headers", Signature{{arg("self"), arg("headers", text("dict[str, str]").get())}, text("None")},
      [](Args& a) -> Ref {
        setattr(a[0], name("_default_headers"), a[1]);
        return Ref::none();
      },
      "Replace the headers sent with every request.");

  b.method("__str__", Signature{{arg("self")}, text("str")}, [](Args& a) -> Ref {
    PyObject* self = a[0];
    Ref tool_name = getattr(self, name("name"));
    Ref description = head(getattr(self, name("description")).get(), 50);
    Ref endpoint = getattr(self, name("_endpoint"));
    Ref base_url = getattr(endpoint.get(), name("base_url"));
    Ref path = getattr(endpoint.get(), name("path"));
    return fstring({str("RestApiTool(name=\"").get(), tool_name.get(), str("\", description=\"").get(),
                        description.get(), str("...\", endpoint=\"").get(), base_url.get(), path.get(),
                        str("\")").get()});
  });
  b.method("__repr__", Signature{{arg("self")}, text("str")}, [](Args& a) -> Ref {
    PyObject* self = a[0];
    auto shown = [&](const char* attr) { return check(PyObject_Repr(getattr(self, name(attr)).get())); };
    return fstring({str("RestApiTool(name=").get(), shown("name").get(), str(", description=").get(),
                        shown("description").get(), str(", endpoint=").get(), shown("_endpoint").get(),
                        str(", parameters=").get(), shown("_parameters").get(), str(")").get()});
  });

  module.set("RestApiTool", b.build());
}
