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
  return call(getattr(global_value(globals, TCT_NAME("inspect")), TCT_NAME("signature")), {func});
}

Ref parameter_empty(PyObject* globals) {
  return getattr(getattr(global_value(globals, TCT_NAME("inspect")), TCT_NAME("Parameter")), TCT_NAME("empty"));
}

bool name_is_one_of(PyObject* n, std::initializer_list<const char*> names) {
  for (const char* s : names)
    if (str_equals(n, s)) return true;
  return false;
}

// ------------------------------------------------------------------ annotations
// Optional[M] and Union[M, None] give M; every other annotation is returned
// unchanged (`M | None` included: its origin is not typing.Union).
Ref type_annotation(PyObject* globals, PyObject* annotation) {
  // A class never has typing.Union as its origin.
  if (is_type(annotation)) return Ref::borrow(annotation);
  Ref origin = call(global_value(globals, TCT_NAME("get_origin")), {annotation});
  Ref Union = global_value(globals, TCT_NAME("Union"));
  if (origin.get() == Union.get()) {
    Ref union_args = call(global_value(globals, TCT_NAME("get_args")), {annotation});
    Ref non_none = list();
    for (Ref t : iterate(union_args))
      if (!t.is(types::NoneType)) append(non_none, t);
    if (len(non_none) == 1) return getitem(non_none, 0);
  }
  return Ref::borrow(annotation);
}

// ------------------------------------------------------------------ docstring
// Collects the entries of the "Args:" sections: entry name -> description.
class ArgsSectionParser {
  Ref descriptions_ = dict();
  bool in_args_ = false;
  Ref current_param_ = Ref::none();
  Ref current_lines_ = list();

  void flush() {
    if (truthy(current_param_) && len(current_lines_) > 0)
      setitem(descriptions_, current_param_, join(" ", current_lines_));
  }

 public:
  void line(PyObject* text) {
    Ref stripped = call_method(text, TCT_NAME("strip"));
    Ref lowered = call_method(stripped, TCT_NAME("lower"));
    if (startswith(lowered, "args:")) {
      in_args_ = true;
      return;
    }
    if (startswith(lowered, "returns:") || startswith(lowered, "raises:") || startswith(lowered, "example:")) {
      flush();
      in_args_ = false;
      current_param_ = Ref::none();
      current_lines_ = list();
      return;
    }
    if (!in_args_ || len(stripped) == 0) return;
    if (contains(stripped, ":")) {
      flush();
      Ref parts = call_method(stripped, TCT_NAME("split"), {":", 1});
      current_param_ = call_method(getitem(parts, 0), TCT_NAME("strip"));
      current_lines_ = list({call_method(getitem(parts, 1), TCT_NAME("strip"))});
    } else if (truthy(current_param_)) {
      append(current_lines_, stripped);
    }
  }
  Ref finish() {
    flush();
    return descriptions_;
  }
};

Ref parse_param_descriptions(PyObject* globals, PyObject* func) {
  Ref doc = getattr(func, TCT_NAME("__doc__"));
  if (!truthy(doc)) return dict();
  Ref cleandoc = getattr(global_value(globals, TCT_NAME("inspect")), TCT_NAME("cleandoc"));
  // Deliberate repeated read: `func.__doc__` is read again by the expression
  // that cleans it, as in Python. Keep it.
  Ref cleaned = call(cleandoc, {getattr(func, TCT_NAME("__doc__"))});
  ArgsSectionParser parser;
  for (Ref line : iterate(call_method(cleaned, TCT_NAME("split"), {"\n"}))) parser.line(line.get());
  return parser.finish();
}

// ------------------------------------------------------------------ input model
// The module namespace that the annotations of `func` were written in, found
// as `inspect.get_annotations` finds it: the `__globals__` of the callable
// once unwrapped (`__wrapped__` and `functools.partial`, as the signature
// unwraps them), else its own; for a callable object, those of its
// `__call__`. An empty Ref when there is none (a built-in, a class), when the
// value is no dict, or when the wrappers loop.
Ref namespace_of(PyObject* func, bool call_operator = false) {
  Ref partial = import_attr("functools", "partial");
  std::vector<Ref> seen;
  Ref unwrapped = Ref::borrow(func);
  Ref found = getattr_opt(func, "__globals__");
  const size_t limit = (size_t)Py_GetRecursionLimit();
  for (;;) {
    Ref next = getattr_opt(unwrapped, "__wrapped__");
    if (!next && isinstance(unwrapped, partial)) next = getattr(unwrapped, "func");
    if (!next) break;
    for (const Ref& s : seen)
      if (s.is(next.get())) return Ref();
    if (seen.size() >= limit) return Ref();
    seen.push_back(next);
    unwrapped = std::move(next);
  }
  if (Ref own = getattr_opt(unwrapped, "__globals__")) found = std::move(own);
  if (found) return is_dict(found.get()) ? found : Ref();
  if (call_operator || is_type(func)) return Ref();
  Ref call_op = getattr_opt(func, "__call__");
  return call_op ? namespace_of(call_op.get(), true) : Ref();
}

// pydantic resolves the texts of postponed annotations in the namespace of
// the model's module, which is this one, not the module that wrote them. A
// model left incomplete by such a text is rebuilt with the function's own
// module namespace as its parent namespace (pydantic's later rebuilds use it
// too); what that namespace does not define stays unresolved, as before. The
// fields keep their texts as annotations. The tool is built whenever it was
// built before: a rebuild that fails otherwise (a resolved class pydantic has
// no schema for) leaves the model incomplete, as it was, and the error comes
// back where the model is used, from pydantic's own rebuild there.
void resolve_in_namespace_of(PyObject* model, PyObject* func) {
  Ref complete = getattr_opt(model, "__pydantic_complete__");
  if (!complete || truthy(complete)) return;
  Ref ns = namespace_of(func);
  if (!ns) return;
  setattr(model, "__pydantic_parent_namespace__", ns);
  Ref rebuild = getattr(model, "model_rebuild");
  try {
    call(rebuild, {}, {{"raise_errors", false}, {"_parent_namespace_depth", 0}});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

Ref create_schema_from_function(PyObject* globals, PyObject* func) {
  Ref signature = signature_of(globals, func);
  Ref descriptions = parse_param_descriptions(globals, func);
  Ref empty = parameter_empty(globals);
  Ref fields = dict();
  for (auto& [param_name, param] : items(getattr(signature, TCT_NAME("parameters")))) {
    if (name_is_one_of(param_name.get(), {"self", "cls", "tool_context"})) continue;
    Ref annotation = getattr(param, TCT_NAME("annotation"));
    if (eq(annotation, empty)) annotation = global_value(globals, TCT_NAME("Any"));
    Ref description = lookup(descriptions, param_name);
    if (!description) description = str("");
    Ref default_value = getattr(param, TCT_NAME("default"));
    Ref definition;
    if (eq(default_value, empty)) {
      definition = truthy(description) ? field_info(globals, description) : Ref::borrow(Py_Ellipsis);
    } else {
      definition = field_info(globals, description, default_value.get());
    }
    setitem(fields, param_name, tuple({annotation, definition}));
  }
  Ref func_name = getattr_opt(func, "__name__");
  if (!func_name) func_name = str("Function");
  Ref model_name = input_model_name(func_name.get());
  Ref model = create_input_model(globals, model_name.get(), fields.get());
  resolve_in_namespace_of(model.get(), func);
  return model;
}

// ------------------------------------------------------------------ running
// The function objects of the class's own hooks; `run` computes the
// signature once and shares it with them unless a subclass or the instance
// replaces them.
// (Strong references kept for the life of the process.)
PyObject* g_preprocess_fn = nullptr;
PyObject* g_mandatory_fn = nullptr;
PyObject* g_type_annotation_fn = nullptr;  // the module's own _get_type_annotation

// `_get_type_annotation(annotation)` with the name read at call time; the
// module's own function is run directly.
Ref get_type_annotation(PyObject* globals, PyObject* annotation) {
  Ref fn = global_value(globals, TCT_NAME("_get_type_annotation"));
  if (fn.get() == g_type_annotation_fn) return type_annotation(globals, annotation);
  return call(fn, {annotation});
}

// `signature.parameters`, read the same way from an inspect.Signature.
Ref signature_parameters(PyObject* globals, PyObject* signature) {
  Ref Signature = getattr(global_value(globals, TCT_NAME("inspect")), TCT_NAME("Signature"));
  if (type_of(signature) == Signature.get()) return getattr(signature, TCT_NAME("_parameters"));
  return getattr(signature, TCT_NAME("parameters"));
}

// `param.<field>` of an inspect.Parameter. The interpreter's own Parameter
// answers these properties from its slots (`_annotation`, `_default`,
// `_kind`), which are read directly; any other parameter object is asked.
Ref parameter_field(PyObject* param, PyObject* parameter_type, const char* field, PyObject* slot) {
  if (type_of(param) == parameter_type) return getattr(param, slot);
  return getattr(param, field);
}

// `self.<hook>()` (`self.<hook>(arg)` when `arg` is given), or `own()` when
// the hook is the class's own function `fn`: looked up as a method call
// looks it up, without making the bound method. The parts of a bound method
// (an instance's own attribute) are read directly: no runtime helper takes a
// method apart.
template <class Own>
Ref call_hook(PyObject* self, PyObject* hook, PyObject* fn, PyObject* arg, Own own) {
  MethodLookup m = getmethod(self, hook);
  PyObject* f = m.fn.get();
  if (m.unbound) {
    if (f == fn) return own();
    return arg ? call(f, {self, arg}) : call(f, {self});
  }
  if (fn && PyMethod_Check(f) && PyMethod_GET_FUNCTION(f) == fn && PyMethod_GET_SELF(f) == self) return own();
  return arg ? call(f, {arg}) : call(f);
}

Ref preprocess_args(PyObject* globals, PyObject* signature, PyObject* args) {
  Ref converted = is_exact_dict(args) ? dict_copy(args) : call_method(args, TCT_NAME("copy"));
  Ref Parameter = getattr(global_value(globals, TCT_NAME("inspect")), TCT_NAME("Parameter"));
  Ref empty = getattr(Parameter, TCT_NAME("empty"));
  for (auto& [param_name, param] : items(signature_parameters(globals, signature))) {
    if (!contains(args, param_name)) continue;
    Ref annotation = parameter_field(param.get(), Parameter.get(), "annotation", TCT_NAME("_annotation"));
    if (!ne(annotation, empty)) continue;
    Ref target = get_type_annotation(globals, annotation.get());
    if (!is_type(target.get())) continue;
    if (!issubclass(target, global_value(globals, TCT_NAME("BaseModel")))) continue;
    Ref value = getitem(args, param_name);
    if (value.is_none()) continue;
    if (isinstance(value, target)) continue;
    try {
      setitem(converted, param_name, call_method(target, TCT_NAME("model_validate"), {value}));
    } catch (const PyError& e) {
      // A value the model refuses is handed to the callable as it came.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  return converted;
}

Ref mandatory_args(PyObject* globals, PyObject* self, PyObject* signature) {
  Ref ignored = getattr(self, TCT_NAME("_ignore_params"));
  Ref Parameter = getattr(global_value(globals, TCT_NAME("inspect")), TCT_NAME("Parameter"));
  Ref empty = getattr(Parameter, TCT_NAME("empty"));
  Ref var_positional = getattr(Parameter, TCT_NAME("VAR_POSITIONAL"));
  Ref var_keyword = getattr(Parameter, TCT_NAME("VAR_KEYWORD"));
  Ref result = list();
  for (auto& [param_name, param] : items(signature_parameters(globals, signature))) {
    // The input model never offers self or cls, so they are never reported missing.
    if (contains(ignored, param_name) || name_is_one_of(param_name.get(), {"self", "cls"})) continue;
    if (!eq(parameter_field(param.get(), Parameter.get(), "default", TCT_NAME("_default")), empty)) continue;
    Ref kind = parameter_field(param.get(), Parameter.get(), "kind", TCT_NAME("_kind"));
    if (ne(kind, var_positional) && ne(kind, var_keyword)) append(result, param_name);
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
  out.func = getattr(self, TCT_NAME("_func"));
  Ref signature = signature_of(globals, out.func.get());

  Ref args_to_call = call_hook(self, TCT_NAME("_preprocess_args"), g_preprocess_fn, kwargs,
                               [&] { return preprocess_args(globals, signature.get(), kwargs); });

  Ref params = signature_parameters(globals, signature.get());
  Ref filtered = dict();
  for (auto& [key, value] : items(args_to_call))
    if (contains(params, key)) setitem(filtered, key, value);

  Ref mandatory = call_hook(self, TCT_NAME("_get_mandatory_args"), g_mandatory_fn, nullptr,
                            [&] { return mandatory_args(globals, self, signature.get()); });
  Ref missing = list();
  for (Ref arg_name : iterate(mandatory))
    if (!contains(filtered, arg_name)) append(missing, arg_name);
  if (len(missing) > 0) {
    Ref tool_name = getattr(self, TCT_NAME("name"));
    Ref message = fstring({TCT_NAME("Invoking `"), tool_name, TCT_NAME("()` failed. Missing mandatory parameters: "),
                           join(TCT_NAME(", "), missing)});
    out.error = dict({{TCT_NAME("error"), message}});
    return out;
  }
  out.kwargs = std::move(filtered);
  return out;
}

bool is_coroutine_function(PyObject* globals, PyObject* func) {
  Ref check_fn = getattr(global_value(globals, TCT_NAME("inspect")), TCT_NAME("iscoroutinefunction"));
  if (truthy(call(check_fn, {func}))) return true;
  if (!is_callable(func)) return false;
  return truthy(call(check_fn, {getattr(func, TCT_NAME("__call__"))}));
}

Task arun_body(Args a) {
  PyObject* globals = globals_of(a);
  PreparedCall prepared = prepare_call(globals, a[0], a[1]);
  if (prepared.error) co_return prepared.error;
  if (is_coroutine_function(globals, prepared.func.get())) {
    Ref awaitable = call_kw(prepared.func, prepared.kwargs.get());
    prepared = PreparedCall{};  // held across the await, the collector could not see it
    Ref result = co_await std::move(awaitable);
    co_return result;
  }
  co_return call_kw(prepared.func, prepared.kwargs.get());
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.predefined.function_tool") {
  module.from_import("__future__", {"annotations"});
  module.import_module("inspect");
  module.from_import("typing", {"Any", "Callable", "Union", "get_args", "get_origin"});
  module.from_import("pydantic", {"BaseModel", "Field", "create_model"});
  Ref BaseTool = module.from_import("tarvo_connectors_tools.tools", {"BaseTool"});

  // Annotations are stored as text, as under postponed evaluation.
  Py_XSETREF(g_type_annotation_fn,
             module
                 .def(FunctionDef{.name = "_get_type_annotation",
                                  .doc = "Unwrap Optional[T] (Union[T, None]) to T; return any other annotation unchanged.",
                                  .sig = Signature{{arg("annotation", "type")}, str("type")}},
                      [](Args& a) { return type_annotation(globals_of(a), a[0]); })
                 .release());

  module.def(FunctionDef{.name = "_create_schema_from_function",
                         .doc = "Build the input model of a callable from its signature and the \"Args:\" section of "
                                "its docstring.",
                         .sig = Signature{{arg("func", "Callable[..., Any]")}, str("type[BaseModel]")}},
             [](Args& a) { return create_schema_from_function(globals_of(a), a[0]); });

  ClassBuilder b(module, "FunctionTool");
  b.bases({BaseTool});
  b.doc(
      "A tool that wraps any callable.\n\n"
      "Its name is the callable's name, its description the callable's docstring and its\n"
      "input model is derived from the signature and the docstring's \"Args:\" section.");
  b.field("name", "str", str(""));
  b.field("description", "str", str(""));
  b.field("input_schema", "type[BaseModel] | None", Ref::none());
  b.annotate("_func", "Callable[..., Any]");
  b.field("_ignore_params", "list[str]", list({"tool_context"}));

  Ref optional_str = str("str | None");
  b.method(
      "__init__",
      Signature{{arg("self"), arg("func", "Callable[..., Any]"), kwonly_default("name", Ref::none(), optional_str),
                 kwonly_default("description", Ref::none(), optional_str)},
                str("None")},
      [](Args& a) -> Ref {
        PyObject* globals = globals_of(a);
        PyObject *self = a[0], *func = a[1], *given_name = a[2], *given_description = a[3];

        // Deliberate repeated reads: `__name__`, `__doc__` and `__call__` are
        // probed with hasattr() and then read again, as the Python conditions
        // do (a property may answer differently each time). Keep both reads.
        Ref tool_name;
        if (truthy(given_name)) {
          tool_name = Ref::borrow(given_name);
        } else if (getattr_opt(func, "__name__")) {
          tool_name = getattr(func, TCT_NAME("__name__"));
        } else if (Ref cls = getattr_opt(func, "__class__")) {
          tool_name = getattr(cls, TCT_NAME("__name__"));
        } else {
          tool_name = str("function_tool");
        }

        Ref description;
        auto cleaned = [&](PyObject* owner) {
          Ref inspect = global_value(globals, TCT_NAME("inspect"));
          Ref doc = getattr(owner, TCT_NAME("__doc__"));
          return call(getattr(inspect, TCT_NAME("cleandoc")), {doc});
        };
        auto has_doc = [](PyObject* owner) {
          return getattr_opt(owner, "__doc__") && truthy(getattr(owner, TCT_NAME("__doc__")));
        };
        if (truthy(given_description)) {
          description = Ref::borrow(given_description);
        } else if (has_doc(func)) {
          description = cleaned(func);
        } else if (is_callable(func) && has_doc(getattr(func, TCT_NAME("__call__")).get())) {
          description = cleaned(getattr(func, TCT_NAME("__call__")).get());
        } else {
          description = fstring({"Executes the ", tool_name, " function."});
        }

        setattr(self, "name", tool_name);
        setattr(self, "description", description);
        setattr(self, "_func", func);
        Ref create = global_value(globals, TCT_NAME("_create_schema_from_function"));
        setattr(self, "input_schema", call(create, {func}));
        return Ref::none();
      },
      "Wrap `func`; `name` and `description` replace the derived ones when given.");

  Ref dict_any = str("dict[str, Any]");
  Py_XSETREF(g_preprocess_fn, b.method(
                                   "_preprocess_args", Signature{{arg("self"), arg("args", dict_any)}, dict_any},
                                   [](Args& a) -> Ref {
                                     PyObject* globals = globals_of(a);
                                     Ref func = getattr(a[0], TCT_NAME("_func"));
                                     Ref signature = signature_of(globals, func.get());
                                     return preprocess_args(globals, signature.get(), a[1]);
                                   },
                                   "Copy of `args` in which values for parameters typed with a pydantic model are "
                                   "converted into that model where it accepts them.")
                                  .release());

  Py_XSETREF(g_mandatory_fn, b.method(
                                  "_get_mandatory_args", Signature{{arg("self")}, str("list[str]")},
                                  [](Args& a) -> Ref {
                                    Ref func = getattr(a[0], TCT_NAME("_func"));
                                    Ref signature = signature_of(globals_of(a), func.get());
                                    return mandatory_args(globals_of(a), a[0], signature.get());
                                  },
                                  "Names of the callable's parameters that have no default.")
                                 .release());

  Ref any_text = str("Any");
  b.method(
      "run", Signature{{arg("self"), var_kwargs("kwargs", any_text)}, any_text},
      [](Args& a) -> Ref {
        PreparedCall prepared = prepare_call(globals_of(a), a[0], a[1]);
        if (prepared.error) return prepared.error;
        return call_kw(prepared.func, prepared.kwargs.get());
      },
      "Call the function with the keyword arguments that name its parameters.");

  b.async_method("arun", Signature{{arg("self"), var_kwargs("kwargs", any_text)}, any_text}, arun_body,
                 "Like `run`; a coroutine function is awaited, any other callable is called inline.");

  module.set("FunctionTool", b.build());
}
