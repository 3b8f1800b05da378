// FunctionTool: any callable as a tool.
//
// The tool's name comes from the callable's name, its description from the
// docstring, and its input model from the signature plus the "Args:" section
// of the docstring. Running the tool calls the callable with the keyword
// arguments that name its parameters, converting values for parameters typed
// with a pydantic model, and answers a call that lacks a mandatory parameter
// with an error mapping.
#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/predefined/shared.hpp"

using namespace tct::rt;
using namespace tct::predefined;

namespace {

Ref signature_of(PyObject* globals, PyObject* func) {
  Ref inspect = g(globals, "inspect");
  Ref signature = getattr(inspect.get(), name("signature"));
  return call(signature.get(), {func});
}

// `signature.parameters.items()` as a list of (name, Parameter) pairs.
Ref parameter_items(PyObject* signature) {
  Ref params = getattr(signature, name("parameters"));
  Ref items = call_method(params.get(), name("items"));
  return check(PySequence_List(items.get()));
}

Ref parameter_empty(PyObject* globals) {
  Ref inspect = g(globals, "inspect");
  Ref Parameter = getattr(inspect.get(), name("Parameter"));
  return getattr(Parameter.get(), name("empty"));
}

// `a == b` / `a != b` with the operators' own semantics (no identity shortcut).
bool equals(PyObject* a, PyObject* b) { return truthy(check(PyObject_RichCompare(a, b, Py_EQ)).get()); }
bool differs(PyObject* a, PyObject* b) { return truthy(check(PyObject_RichCompare(a, b, Py_NE)).get()); }

bool name_is_one_of(PyObject* n, std::initializer_list<const char*> names) {
  for (const char* s : names)
    if (PyUnicode_Check(n) && PyUnicode_CompareWithASCIIString(n, s) == 0) return true;
  return false;
}

// ------------------------------------------------------------------ annotations
// Optional[M] and Union[M, None] give M; every other annotation is returned
// unchanged (`M | None` included: its origin is not typing.Union).
Ref type_annotation(PyObject* globals, PyObject* annotation) {
  // A class never has typing.Union as its origin.
  if (PyType_Check(annotation)) return Ref::borrow(annotation);
  Ref get_origin = g(globals, "get_origin");
  Ref origin = call(get_origin.get(), {annotation});
  Ref Union = g(globals, "Union");
  if (origin.get() == Union.get()) {
    Ref get_args = g(globals, "get_args");
    Ref union_args = call(get_args.get(), {annotation});
    Ref items = check(PySequence_Fast(union_args.get(), "union arguments"));
    Ref non_none = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      PyObject* t = PySequence_Fast_GET_ITEM(items.get(), i);
      if (t != (PyObject*)Py_TYPE(Py_None)) check_rc(PyList_Append(non_none.get(), t));
    }
    if (PyList_GET_SIZE(non_none.get()) == 1) return Ref::borrow(PyList_GET_ITEM(non_none.get(), 0));
  }
  return Ref::borrow(annotation);
}

// ------------------------------------------------------------------ docstring
// Collects the entries of the "Args:" sections: entry name -> description.
class ArgsSectionParser {
  Ref descriptions_ = new_dict();
  bool in_args_ = false;
  Ref current_param_ = Ref::none();
  Ref current_lines_ = check(PyList_New(0));

  void flush() {
    if (truthy(current_param_.get()) && PyList_GET_SIZE(current_lines_.get()) > 0) {
      Ref space = str(" ");
      Ref joined = check(PyUnicode_Join(space.get(), current_lines_.get()));
      check_rc(PyDict_SetItem(descriptions_.get(), current_param_.get(), joined.get()));
    }
  }
  static bool starts_with(PyObject* text, const char* prefix) {
    Ref p = str(prefix);
    Py_ssize_t r = PyUnicode_Tailmatch(text, p.get(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw PyError();
    return r == 1;
  }

 public:
  void line(PyObject* text) {
    Ref stripped = call_method(text, name("strip"));
    Ref lowered = call_method(stripped.get(), name("lower"));
    if (starts_with(lowered.get(), "args:")) {
      in_args_ = true;
      return;
    }
    if (starts_with(lowered.get(), "returns:") || starts_with(lowered.get(), "raises:") ||
        starts_with(lowered.get(), "example:")) {
      flush();
      in_args_ = false;
      current_param_ = Ref::none();
      current_lines_ = check(PyList_New(0));
      return;
    }
    if (!in_args_ || PyUnicode_GET_LENGTH(stripped.get()) == 0) return;
    Ref colon = str(":");
    int has_colon = PyUnicode_Contains(stripped.get(), colon.get());
    if (has_colon < 0) throw PyError();
    if (has_colon) {
      flush();
      Ref parts = check(PyUnicode_Split(stripped.get(), colon.get(), 1));
      current_param_ = call_method(PyList_GET_ITEM(parts.get(), 0), name("strip"));
      Ref rest = call_method(PyList_GET_ITEM(parts.get(), 1), name("strip"));
      current_lines_ = check(PyList_New(0));
      check_rc(PyList_Append(current_lines_.get(), rest.get()));
    } else if (truthy(current_param_.get())) {
      check_rc(PyList_Append(current_lines_.get(), stripped.get()));
    }
  }
  Ref finish() {
    flush();
    return descriptions_;
  }
};

Ref parse_param_descriptions(PyObject* globals, PyObject* func) {
  Ref doc = getattr(func, name("__doc__"));
  if (!truthy(doc.get())) return new_dict();
  Ref inspect = g(globals, "inspect");
  Ref cleandoc = getattr(inspect.get(), name("cleandoc"));
  Ref doc_again = getattr(func, name("__doc__"));
  Ref cleaned = call(cleandoc.get(), {doc_again.get()});
  Ref newline = str("\n");
  Ref lines = check(PyUnicode_Split(cleaned.get(), newline.get(), -1));
  ArgsSectionParser parser;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) parser.line(PyList_GET_ITEM(lines.get(), i));
  return parser.finish();
}

// ------------------------------------------------------------------ input model
Ref create_schema_from_function(PyObject* globals, PyObject* func) {
  Ref signature = signature_of(globals, func);
  Ref descriptions = parse_param_descriptions(globals, func);
  Ref empty = parameter_empty(globals);
  Ref fields = new_dict();
  Ref items = parameter_items(signature.get());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* param_name = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    PyObject* param = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    if (name_is_one_of(param_name, {"self", "cls", "tool_context"})) continue;
    Ref annotation = getattr(param, name("annotation"));
    if (equals(annotation.get(), empty.get())) annotation = g(globals, "Any");
    PyObject* found = PyDict_GetItemWithError(descriptions.get(), param_name);
    if (!found && PyErr_Occurred()) throw PyError();
    Ref description = found ? Ref::borrow(found) : str("");
    Ref default_value = getattr(param, name("default"));
    Ref definition;
    if (equals(default_value.get(), empty.get())) {
      definition = truthy(description.get()) ? field_info(globals, description.get()) : Ref::borrow(Py_Ellipsis);
    } else {
      definition = field_info(globals, description.get(), default_value.get());
    }
    Ref pair = tuple({annotation.get(), definition.get()});
    check_rc(PyDict_SetItem(fields.get(), param_name, pair.get()));
  }
  Ref func_name = getattr_opt(func, name("__name__"));
  if (!func_name) func_name = str("Function");
  Ref model_name = input_model_name(func_name.get());
  return create_input_model(globals, model_name.get(), fields.get());
}

// ------------------------------------------------------------------ running
// The function objects of the class's own hooks; `run` computes the
// signature once and shares it with them unless a subclass or the instance
// replaces them.
// (Strong references kept for the life of the process.)
PyObject* g_preprocess_fn = nullptr;
PyObject* g_mandatory_fn = nullptr;

bool is_own_hook(PyObject* bound, PyObject* self, PyObject* fn) {
  return fn && PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == fn && PyMethod_GET_SELF(bound) == self;
}

Ref preprocess_args(PyObject* globals, PyObject* signature, PyObject* args) {
  Ref converted = call_method(args, name("copy"));
  Ref empty = parameter_empty(globals);
  Ref items = parameter_items(signature);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* param_name = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    PyObject* param = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    int present = PySequence_Contains(args, param_name);
    if (present < 0) throw PyError();
    if (!present) continue;
    Ref annotation = getattr(param, name("annotation"));
    if (!differs(annotation.get(), empty.get())) continue;
    Ref target = call_global(globals, "_get_type_annotation", annotation.get());
    if (!PyType_Check(target.get())) continue;
    Ref BaseModel = g(globals, "BaseModel");
    int is_model = PyObject_IsSubclass(target.get(), BaseModel.get());
    if (is_model < 0) throw PyError();
    if (!is_model) continue;
    Ref value = check(PyObject_GetItem(args, param_name));
    if (value.is_none()) continue;
    int already = PyObject_IsInstance(value.get(), target.get());
    if (already < 0) throw PyError();
    if (already) continue;
    try {
      Ref model = call_method(target.get(), name("model_validate"), {value.get()});
      check_rc(PyObject_SetItem(converted.get(), param_name, model.get()));
    } catch (const PyError& e) {
      // A value the model refuses is handed to the callable as it came.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  return converted;
}

Ref mandatory_args(PyObject* globals, PyObject* self, PyObject* signature) {
  Ref ignored = getattr(self, name("_ignore_params"));
  Ref inspect = g(globals, "inspect");
  Ref Parameter = getattr(inspect.get(), name("Parameter"));
  Ref empty = getattr(Parameter.get(), name("empty"));
  Ref var_positional = getattr(Parameter.get(), name("VAR_POSITIONAL"));
  Ref var_keyword = getattr(Parameter.get(), name("VAR_KEYWORD"));
  Ref result = check(PyList_New(0));
  Ref items = parameter_items(signature);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* param_name = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
    PyObject* param = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
    int skip = PySequence_Contains(ignored.get(), param_name);
    if (skip < 0) throw PyError();
    // The input model never offers self or cls, so they are never reported missing.
    if (skip || name_is_one_of(param_name, {"self", "cls"})) continue;
    Ref default_value = getattr(param, name("default"));
    if (!equals(default_value.get(), empty.get())) continue;
    Ref kind = getattr(param, name("kind"));
    if (differs(kind.get(), var_positional.get()) && differs(kind.get(), var_keyword.get()))
      check_rc(PyList_Append(result.get(), param_name));
  }
  return result;
}

struct PreparedCall {
  Ref func;
  Ref kwargs;  // the keyword arguments for the callable, or empty when `error` is set
  Ref error;   // the error mapping for missing mandatory parameters
};

// The steps `run` and `arun` share: convert, filter and check the arguments.
PreparedCall prepare_call(PyObject* globals, PyObject* self, PyObject* kwargs) {
  PreparedCall out;
  out.func = getattr(self, name("_func"));
  Ref signature = signature_of(globals, out.func.get());

  Ref preprocess = getattr(self, name("_preprocess_args"));
  Ref args_to_call = is_own_hook(preprocess.get(), self, g_preprocess_fn)
                         ? preprocess_args(globals, signature.get(), kwargs)
                         : call(preprocess.get(), {kwargs});

  Ref params = getattr(signature.get(), name("parameters"));
  Ref filtered = new_dict();
  Ref items = call_method(args_to_call.get(), name("items"));
  Ref it = check(PyObject_GetIter(items.get()));
  while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
    Ref key = check(PySequence_GetItem(pair.get(), 0));
    Ref value = check(PySequence_GetItem(pair.get(), 1));
    int valid = PySequence_Contains(params.get(), key.get());
    if (valid < 0) throw PyError();
    if (valid) check_rc(PyDict_SetItem(filtered.get(), key.get(), value.get()));
  }
  if (PyErr_Occurred()) throw PyError();

  Ref mandatory_hook = getattr(self, name("_get_mandatory_args"));
  Ref mandatory = is_own_hook(mandatory_hook.get(), self, g_mandatory_fn) ? mandatory_args(globals, self, signature.get())
                                                                           : call(mandatory_hook.get());
  Ref missing = check(PyList_New(0));
  Ref mit = check(PyObject_GetIter(mandatory.get()));
  while (Ref arg_name = Ref::steal(PyIter_Next(mit.get()))) {
    int has = PyDict_Contains(filtered.get(), arg_name.get());
    if (has < 0) throw PyError();
    if (!has) check_rc(PyList_Append(missing.get(), arg_name.get()));
  }
  if (PyErr_Occurred()) throw PyError();
  if (PyList_GET_SIZE(missing.get()) > 0) {
    Ref tool_name = getattr(self, name("name"));
    Ref sep = str(", ");
    Ref missing_str = check(PyUnicode_Join(sep.get(), missing.get()));
    Ref message = fstring({str("Invoking `").get(), tool_name.get(),
                               str("()` failed. Missing mandatory parameters: ").get(), missing_str.get()});
    out.error = dict_of({{"error", message.get()}});
    return out;
  }
  out.kwargs = std::move(filtered);
  return out;
}

bool is_coroutine_function(PyObject* globals, PyObject* func) {
  Ref inspect = g(globals, "inspect");
  Ref check_fn = getattr(inspect.get(), name("iscoroutinefunction"));
  if (truthy(call(check_fn.get(), {func}).get())) return true;
  if (!PyCallable_Check(func)) return false;
  Ref dunder_call = getattr(func, name("__call__"));
  return truthy(call(check_fn.get(), {dunder_call.get()}).get());
}

Task arun_body(Args a) {
  PyObject* globals = globals_of(a);
  PreparedCall prepared = prepare_call(globals, a[0], a[1]);
  if (prepared.error) co_return prepared.error;
  if (is_coroutine_function(globals, prepared.func.get())) {
    Ref awaitable = call_kw(prepared.func.get(), prepared.kwargs.get());
    Ref result = co_await std::move(awaitable);
    co_return result;
  }
  co_return call_kw(prepared.func.get(), prepared.kwargs.get());
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.predefined.function_tool") {
  module.from_import("__future__", {"annotations"});
  module.import_module("inspect");
  module.from_import("typing", {"Any", "Callable", "Union", "get_args", "get_origin"});
  module.from_import("pydantic", {"BaseModel", "Field", "create_model"});
  Ref BaseTool = module.from_import("tarvo_connectors_tools.tools", {"BaseTool"});

  // Annotations are stored as text, as under postponed evaluation.
  auto text = [](const char* s) { return str(s); };

  module.def(FunctionDef{"_get_type_annotation", "", "",
                         "Unwrap Optional[T] (Union[T, None]) to T; return any other annotation unchanged.",
                         Signature{{arg("annotation", text("type").get())}, text("type")}},
             [](Args& a) { return type_annotation(globals_of(a), a[0]); });

  module.def(FunctionDef{"_create_schema_from_function", "", "",
                         "Build the input model of a callable from its signature and the \"Args:\" section of "
                         "its docstring.",
                         Signature{{arg("func", text("Callable[..., Any]").get())}, text("type[BaseModel]")}},
             [](Args& a) { return create_schema_from_function(globals_of(a), a[0]); });

  ClassBuilder b(module, "FunctionTool");
  b.bases({BaseTool.get()});
  b.doc(
      "A tool that wraps any callable.\n\n"
      "Its name is the callable's name, its description the callable's docstring and its\n"
      "input model is derived from the signature and the docstring's \"Args:\" section.");
  Ref str_text = text("str");
  b.field("name", str_text.get(), str(""));
  b.field("description", str_text.get(), str(""));
  b.field("input_schema", text("type[BaseModel] | None").get(), Ref::none());
  b.annotate("_func", text("Callable[..., Any]").get());
  b.field("_ignore_params", text("list[str]").get(), list_of_str({"tool_context"}));

  Ref optional_str = text("str | None");
  b.method(
      "__init__",
      Signature{{arg("self"), arg("func", text("Callable[..., Any]").get()),
                 kwonly_default("name", Ref::none(), optional_str.get()),
                 kwonly_default("description", Ref::none(), optional_str.get())},
                text("None")},
      [](Args& a) -> Ref {
        PyObject* globals = globals_of(a);
        PyObject *self = a[0], *func = a[1], *given_name = a[2], *given_description = a[3];

        Ref tool_name;
        if (truthy(given_name)) {
          tool_name = Ref::borrow(given_name);
        } else if (getattr_opt(func, name("__name__"))) {
          tool_name = getattr(func, name("__name__"));
        } else if (Ref cls = getattr_opt(func, name("__class__"))) {
          tool_name = getattr(cls.get(), name("__name__"));
        } else {
          tool_name = str("function_tool");
        }

        Ref description;
        auto cleaned = [&](PyObject* owner) {
          Ref inspect = g(globals, "inspect");
          Ref doc = getattr(owner, name("__doc__"));
          return call(getattr(inspect.get(), name("cleandoc")).get(), {doc.get()});
        };
        auto has_doc = [](PyObject* owner) {
          return getattr_opt(owner, name("__doc__")) && truthy(getattr(owner, name("__doc__")).get());
        };
        if (truthy(given_description)) {
          description = Ref::borrow(given_description);
        } else if (has_doc(func)) {
          description = cleaned(func);
        } else if (PyCallable_Check(func) && has_doc(getattr(func, name("__call__")).get())) {
          description = cleaned(getattr(func, name("__call__")).get());
        } else {
          description = fstring({str("Executes the ").get(), tool_name.get(), str(" function.").get()});
        }

        setattr(self, name("name"), tool_name.get());
        setattr(self, name("description"), description.get());
        setattr(self, name("_func"), func);
        Ref create = g(globals, "_create_schema_from_function");
        setattr(self, name("input_schema"), call(create.get(), {func}).get());
        return Ref::none();
      },
      "Wrap `func`; `name` and `description` replace the derived ones when given.");

  Ref dict_any = text("dict[str, Any]");
  Py_XSETREF(g_preprocess_fn, b.method(
                         "_preprocess_args",
                         Signature{{arg("self"), arg("args", dict_any.get())}, dict_any},
                         [](Args& a) -> Ref {
                           PyObject* globals = globals_of(a);
                           Ref func = getattr(a[0], name("_func"));
                           Ref signature = signature_of(globals, func.get());
                           return preprocess_args(globals, signature.get(), a[1]);
                         },
                         "Copy of `args` in which values for parameters typed with a pydantic model are "
                         "converted into that model where it accepts them.")
                                   .release());

  Py_XSETREF(g_mandatory_fn, b.method(
                        "_get_mandatory_args", Signature{{arg("self")}, text("list[str]")},
                        [](Args& a) -> Ref {
                          Ref func = getattr(a[0], name("_func"));
                          Ref signature = signature_of(globals_of(a), func.get());
                          return mandatory_args(globals_of(a), a[0], signature.get());
                        },
                        "Names of the callable's parameters that have no default.")
                                  .release());

  Ref any_text = text("Any");
  b.method(
      "run", Signature{{arg("self"), var_kwargs("kwargs", any_text.get())}, any_text},
      [](Args& a) -> Ref {
        PreparedCall prepared = prepare_call(globals_of(a), a[0], a[1]);
        if (prepared.error) return prepared.error;
        return call_kw(prepared.func.get(), prepared.kwargs.get());
      },
      "Call the function with the keyword arguments that name its parameters.");

  b.async_method("arun", Signature{{arg("self"), var_kwargs("kwargs", any_text.get())}, any_text}, arun_body,
                 "Like `run`; a coroutine function is awaited, any other callable is called inline.");

  module.set("FunctionTool", b.build());
}
