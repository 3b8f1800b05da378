// BaseTool: the framework-agnostic base class of every tool.
//
// It holds no state and only decides which of the tool's own operations runs:
// `run` or `_run` for synchronous execution, `arun` or `_arun` for
// asynchronous execution, `input_schema` or `args_schema` for the input model.
#include "runtime/runtime.hpp"

using namespace tct::rt;

namespace {

// `type(self).<attr> is not BaseTool.<attr>`, BaseTool read from the module
// namespace of `fn` (the running method) at call time.
bool overrides(PyObject* fn, PyObject* self, PyObject* attr) {
  // BaseTool is looked up in the running function's module globals on every call, so a rebinding
  // of that module-level name is seen, and a missing name raises NameError as Python code would.
  PyObject* globals = function_globals(fn);
  Ref base = globals ? lookup(globals, TCT_NAME("BaseTool")) : Ref();
  if (!base) raise(PyExc_NameError, "name 'BaseTool' is not defined");
  // Both lookups go through the MRO. A subclass that does not define `attr` resolves to BaseTool's
  // own object, so the identity test gives false; any redefinition, even an identical body, gives
  // true.
  Ref mine = class_attr(type_of(self), attr);
  Ref theirs = class_attr(base.get(), attr);
  return mine.get() != theirs.get();
}

// BaseTool's own _has_custom_run and _has_custom_arun (kept for the process).
PyObject* g_has_custom_run = nullptr;
// Both are set once while the module executes and are compared by identity in has_custom. Each
// holds a reference that is kept for the life of the process.
PyObject* g_has_custom_arun = nullptr;

// `bool(self.<hook>())` for hook _has_custom_run / _has_custom_arun. When the
// method call finds BaseTool's own function (the class does not override
// it, the instance does not shadow it), its body runs without the call.
bool has_custom(PyObject* self, PyObject* hook, PyObject* own, PyObject* attr) {
  PyObject* found = nullptr;
  // A result of 1 means `found` is a class function that still needs `self`, 0 means `found` is an
  // already-bound or instance-level callable, and a negative result means the lookup failed.
  int unbound = internals::get_method(self, hook, &found);
  if (unbound < 0) throw PyError();
  // The found object is stolen before the shortcut so that its reference is released on every
  // return path.
  Ref method = Ref::steal(found);
  // The shortcut passes `own` as the function, so the BaseTool name is still read from BaseTool's
  // module globals.
  if (unbound && found == own) return overrides(own, self, attr);
  return truthy(unbound ? call(method, {self}) : call(method));
}

// If the tool has no `name` attribute, getattr raises AttributeError first and no
// NotImplementedError is raised.
[[noreturn]] void not_implemented(PyObject* self) {
  Ref tool_name = getattr(self, TCT_NAME("name"));
  raise_formatted(PyExc_NotImplementedError, "Tool '", tool_name.get(), "' must implement either 'run' or '_run' method");
}

// An overridden `_arun` result is awaited as the tail of the coroutine. Otherwise `run` is called
// synchronously, and whatever it returns becomes the coroutine's result without being awaited.
Tail arun_body(Args& a) {
  PyObject* self = a[0];
  if (has_custom(self, TCT_NAME("_has_custom_arun"), g_has_custom_arun, TCT_NAME("_arun")))
    return Tail::await(call_method_with_kwargs(a, TCT_NAME("_arun")));
  return Tail::result(call_method_with_kwargs(a, TCT_NAME("run")));
}

// With neither `run` nor `_run` overridden, this surfaces run's NotImplementedError.
Tail arun_default_body(Args& a) { return Tail::result(call_method_with_kwargs(a, TCT_NAME("run"))); }

}  // namespace

TCT_MODULE("tarvo_connectors_tools.tools.base") {
  Ref ABC = module.from_import("abc", {"ABC"});
  Ref Any = module.from_import("typing", {"Any"});
  Ref BaseModel = module.from_import("pydantic", {"BaseModel"});
  PyObject* any = Any.get();
  PyObject* str_t = types::str;
  Ref model_type = subscript(types::type, BaseModel.get());
  Ref optional_model = optional_of(model_type.get());
  // Each call builds a new `(self, **kwargs: Any) -> Any` signature for one method.
  auto kw_sig = [&] { return Signature{{arg("self"), var_kwargs("kwargs", any)}, Ref::borrow(any)}; };

  ClassBuilder b(module, "BaseTool");
  b.bases({ABC});
  b.doc(
      "Base class of every tool.\n\n"
      "A tool supplies `name`, `description` and an input model (`input_schema`, or\n"
      "`args_schema` in LangChain's style), and overrides `run` or `_run` for\n"
      "synchronous execution and, if it has a native asynchronous form, `arun` or\n"
      "`_arun`.");
  b.annotate("name", str_t);
  b.annotate("description", str_t);
  b.field("input_schema", optional_model, Ref::none());
  b.field("args_schema", optional_model, Ref::none());

  b.method(
      "get_input_schema", Signature{{arg("self")}, model_type},
      [](Args& a) -> Ref {
        PyObject* self = a[0];
        Ref schema = getattr(self, TCT_NAME("input_schema"));
        // The fallback happens whenever `input_schema` is falsy, not only when it is None. For
        // example, a falsy non-None `input_schema` with `args_schema` left at None reaches the
        // check below with None and raises.
        if (!truthy(schema.get())) schema = getattr(self, TCT_NAME("args_schema"));
        if (schema.is_none()) {
          Ref tool_name = getattr(self, TCT_NAME("name"));
          raise_formatted(PyExc_ValueError, "Tool '", tool_name.get(), "' must define either 'input_schema' or 'args_schema'");
        }
        return schema;
      },
      "Return the tool's input model: `input_schema`, else `args_schema`.");

  b.method(
      "run", kw_sig(),
      [](Args& a) -> Ref {
        PyObject* self = a[0];
        // A subclass that overrides `run` never reaches this code, so only tools relying on `_run`
        // are dispatched here.
        if (has_custom(self, TCT_NAME("_has_custom_run"), g_has_custom_run, TCT_NAME("_run")))
          return call_method_with_kwargs(a, TCT_NAME("_run"));
        not_implemented(self);
      },
      "Run the tool synchronously with keyword arguments.");

  b.method(
      "_run", kw_sig(), [](Args& a) -> Ref { not_implemented(a[0]); },
      "Synchronous execution in LangChain's style; override it or `run`.");

  Ref has_custom_run = b.method(
      "_has_custom_run", Signature{{arg("self")}, Ref::borrow(types::bool_)},
      [](Args& a) { return Ref::boolean(overrides(a.fn, a[0], TCT_NAME("_run"))); },
      "Whether the tool's class overrides `_run`.");
  // Py_XSETREF stores the new method object and releases any earlier one, for example when the
  // module body runs again.
  Py_XSETREF(g_has_custom_run, has_custom_run.release());

  Ref has_custom_arun = b.method(
      "_has_custom_arun", Signature{{arg("self")}, Ref::borrow(types::bool_)},
      [](Args& a) { return Ref::boolean(overrides(a.fn, a[0], TCT_NAME("_arun"))); },
      "Whether the tool's class overrides `_arun`.");
  Py_XSETREF(g_has_custom_arun, has_custom_arun.release());

  b.async_method("arun", kw_sig(), arun_body,
                 "Run the tool asynchronously: an overridden `_arun` is awaited, otherwise `run` runs inline.");

  b.async_method("_arun", kw_sig(), arun_default_body,
                 "Asynchronous execution in LangChain's style; by default runs `run` inline.");

  b.method(
      "validate_input", Signature{{arg("self"), var_kwargs("kwargs", any)}, BaseModel},
      [](Args& a) -> Ref {
        // The schema is fetched through a method call, so a subclass override of get_input_schema
        // is honoured. a[1] is the kwargs dict, passed as keywords to the model class, and model
        // validation errors propagate unchanged.
        Ref schema = call_method(a[0], TCT_NAME("get_input_schema"));
        return call_kw(schema.get(), a[1]);
      },
      "Build the input model from the keyword arguments.");

  // The class is created only here, after every field and method has been registered on the
  // builder.
  module.set("BaseTool", b.build());
}
