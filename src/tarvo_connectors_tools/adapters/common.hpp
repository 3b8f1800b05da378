// Pieces shared by the framework adapters: list forms, the converted-tool
// class made on every conversion, and input models built at run time.
#pragma once
#include <functional>
#include <string>
#include <utility>

#include "runtime/runtime.hpp"

namespace tct::adapters {

using namespace tct::rt;

// `[f(x) for x in iterable]`, with `f` read from the module's namespace for
// each element, as a comprehension in the module would read it.
inline Ref map_global(const Args& a, const char* f, PyObject* iterable) {
  Iteration elements = iterate(iterable);
  Ref out = list();
  for (Ref item : elements) append(out, call(load_global(a.fn, f), {item}));
  return out;
}

// A class statement executed inside the running function: `<fn>.<locals>.<name>`
// (`qualname`, a text object), its `__module__` the running module's `__name__`.
inline ClassBuilder local_class(const Args& a, PyObject* cls_name, PyObject* qualname) {
  Ref module = load_global(a.fn, TCT_NAME("__name__"));
  ClassBuilder b(module.get(), cls_name, qualname);
  b.globals(function_globals(a.fn));
  return b;
}

// The class statement every conversion from a framework executes, up to its
// methods:
//   class ConvertedTool(BaseTool):
//       name: str = tool_name
//       description: str = description
//       input_schema = input_schema
inline ClassBuilder converted_tool_class(const Args& a, PyObject* qualname, PyObject* base, Ref tool_name,
                                         Ref description, Ref input_schema) {
  ClassBuilder b = local_class(a, TCT_NAME("ConvertedTool"), qualname);
  b.bases({base});
  b.field("name", types::str, std::move(tool_name));
  b.field("description", types::str, std::move(description));
  b.attr("input_schema", std::move(input_schema));
  return b;
}

// The methods of one adapter's converted-tool classes. They are made once;
// each class gets new functions of their code, as executing its class
// statement again would make:
//       def __init__(self, <param>: <annotation>) -> <returns>: self.<attr> = <param>
//       def run(self, **kwargs: Any) -> Any: ...
//       async def arun(self, **kwargs: Any) -> Any: ...
// An adapter keeps its set for the life of the process:
//   static const ConvertedToolMethods& methods = *new ConvertedToolMethods(...);
struct ConvertedToolMethods {
  Ref init, run, arun;  // the prototypes
};

// The prototype of a method of converted-tool classes, made with its
// qualified name `<class qualname>.<method>`.
inline FunctionDef converted_tool_def(const char* cls_qualname, const char* method, Signature sig) {
  return FunctionDef{method, std::string(cls_qualname) + "." + method, "", "", std::move(sig)};
}
inline Signature kwargs_signature(PyObject* any) {
  return Signature{{arg("self"), var_kwargs("kwargs", any)}, Ref::borrow(any)};
}

// The methods of the converted-tool class `cls_qualname`.
template <class ArunImpl>  // AsyncImpl or TailImpl
inline ConvertedToolMethods converted_tool_methods(const char* cls_qualname, const char* param, const char* attr,
                                                   PyObject* annotation, Ref returns, PyObject* any, SyncImpl run,
                                                   ArunImpl arun) {
  PyObject* attr_name = name(attr);
  Ref init = make_function(
      converted_tool_def(cls_qualname, "__init__", Signature{{arg("self"), arg(param, annotation)}, std::move(returns)}),
      [attr_name](Args& args) -> Ref {
        setattr(args[0], attr_name, args[1]);
        return Ref::none();
      });
  return ConvertedToolMethods{
      std::move(init), make_function(converted_tool_def(cls_qualname, "run", kwargs_signature(any)), std::move(run)),
      make_async_function(converted_tool_def(cls_qualname, "arun", kwargs_signature(any)), std::move(arun))};
}

// The rest of that class statement, and the instance the conversion returns:
//   return ConvertedTool(wrapped)
inline Ref finish_converted_tool(ClassBuilder& b, const ConvertedToolMethods& methods, PyObject* wrapped) {
  b.method_like(methods.init.get());
  b.method_like(methods.run.get());
  b.method_like(methods.arun.get());
  return call(b.build(), {wrapped});
}

// The `arun` of a converted tool around a function that may need awaiting:
//     async def arun(self, **kwargs):
//         if <is_async(self)>:
//             return await <function(self)>(**kwargs)
//         return <function(self)>(**kwargs)
// The function is read anew after the test, as the Python reads it
// (deliberate: keep the second read).
using ToolTest = std::function<bool(PyObject* self)>;
using ToolFunction = Ref (*)(PyObject* self);
inline Task arun_awaiting_if_async(Args a, ToolTest is_async, ToolFunction function) {
  PyObject* self = a[0];
  bool awaits = is_async(self);
  Ref result = call_kw(function(self), a[1]);
  if (awaits) result = co_await std::move(result);
  co_return result;
}

// `create_model(model_name, __base__=base, **fields)` called from the running
// function.
inline Ref create_model_in(const Args& a, PyObject* create_model, PyObject* model_name, PyObject* base,
                           PyObject* fields) {
  Ref kwargs = merge_kwargs(create_model, dict({{name("__base__"), base}}).get(), fields);
  return create_model_from(function_globals(a.fn), create_model, model_name, kwargs.get());
}

}  // namespace tct::adapters
