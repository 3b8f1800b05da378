// Brenlo Core adapter: BaseTool <-> brenlo_core.schema.tool.Tool.
//
// A Brenlo Core tool carries one callable, `func`, and a flag `is_async` that
// says whether its result must be awaited. Brenlo Core is imported only inside
// `to_brenlo_tool`; the way back reads the five attributes alone.
#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/adapters/common.hpp"

using namespace tct::rt;
using namespace tct::adapters;

namespace {

Ref b_func(PyObject* self) {
  Ref b_tool = getattr(self, name("_b_tool"));
  return getattr(b_tool.get(), name("func"));
}

bool b_is_async(PyObject* self) {
  Ref b_tool = getattr(self, name("_b_tool"));
  return truthy(getattr(b_tool.get(), name("is_async")).get());
}

// The check both run and arun make first: a Brenlo tool without a function.
void require_func(PyObject* self) {
  if (truthy(b_func(self).get())) return;
  Ref tool_name = getattr(self, name("name"));
  raise_formatted(PyExc_NotImplementedError, "Brenlo tool '", tool_name.get(), "' has no callable function");
}

Ref call_func(PyObject* self, PyObject* kwargs) { return call_kw(b_func(self).get(), kwargs); }

Ref converted_run(Args& a) {
  PyObject* self = a[0];
  require_func(self);
  if (b_is_async(self)) {
    Ref tool_name = getattr(self, name("name"));
    raise_formatted(PyExc_RuntimeError, "Brenlo tool '", tool_name.get(), "' is async-only. Use arun() instead.");
  }
  return call_func(self, a[1]);
}

Task converted_arun(Args a) {
  PyObject* self = a[0];
  require_func(self);
  if (b_is_async(self)) {
    Ref awaitable = call_func(self, a[1]);
    co_return co_await std::move(awaitable);
  }
  co_return call_func(self, a[1]);
}

// Whether the tool's class (or one between it and BaseTool) defines its own
// coroutine function `arun`.
bool has_own_async_arun(const Args& a, PyObject* tool, PyObject* BaseTool) {
  Ref asyncio = load_global(a.fn, name("asyncio"));
  Ref iscoroutinefunction = getattr(asyncio.get(), name("iscoroutinefunction"));
  Ref arun = getattr(tool, name("arun"));
  if (!truthy(call(iscoroutinefunction.get(), {arun.get()}).get())) return false;
  arun = getattr(tool, name("arun"));
  if (!getattr_opt(arun.get(), name("__func__"))) return false;
  arun = getattr(tool, name("arun"));
  Ref own = getattr(arun.get(), name("__func__"));
  Ref base = getattr(BaseTool, name("arun"));
  return own.get() != base.get();
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.adapters.brenlo") {
  module.import_module("asyncio");
  Ref Any = module.from_import("typing", {"Any"});
  PyObject* any = Any.get();
  PyObject* list_t = (PyObject*)&PyList_Type;
  Ref base_tool_ref = str("BaseTool");
  Ref brenlo_tool_ref = str("BrenloTool");
  Ref base_tools_t = subscript(list_t, base_tool_ref.get());
  Ref brenlo_tools_t = subscript(list_t, brenlo_tool_ref.get());

  module.def(
      FunctionDef{"to_brenlo_tool", "", "",
                  "Convert a tool into a Brenlo Core tool whose function is the tool's own `arun`\n"
                  "when its class defines a coroutine `arun`, else its `run`.",
                  Signature{{arg("tool", base_tool_ref.get())}, brenlo_tool_ref}},
      [](Args& a) -> Ref {
        PyObject* tool = a[0];
        Ref BrenloTool = import_attr("brenlo_core.schema.tool", "Tool");
        Ref BaseTool = import_attr("tarvo_connectors_tools.tools.base", "BaseTool");
        bool is_async = has_own_async_arun(a, tool, BaseTool.get());
        Ref tool_name = getattr(tool, name("name"));
        Ref description = getattr(tool, name("description"));
        Ref input_schema = call_method(tool, name("get_input_schema"));
        Ref func = getattr(tool, name(is_async ? "arun" : "run"));
        Ref kwargs = dict_of({{"name", tool_name.get()},
                                  {"description", description.get()},
                                  {"input_schema", input_schema.get()},
                                  {"func", func.get()},
                                  {"is_async", is_async ? Py_True : Py_False}});
        return call_kw(BrenloTool.get(), kwargs.get());
      });

  module.def(FunctionDef{"to_brenlo_tools", "", "", "Convert each tool with `to_brenlo_tool`.",
                         Signature{{arg("tools", base_tools_t.get())}, brenlo_tools_t}},
             [](Args& a) { return map_global(a, "to_brenlo_tool", a[0]); });

  module.def(
      FunctionDef{"from_brenlo_tool", "", "", "Wrap a Brenlo Core tool as a BaseTool that calls its function.",
                  Signature{{arg("brenlo_tool", brenlo_tool_ref.get())}, base_tool_ref}},
      [any, brenlo_tool_ref](Args& a) -> Ref {
        PyObject* b_tool = a[0];
        Ref BaseTool = import_attr("tarvo_connectors_tools.tools.base", "BaseTool");
        Ref tool_name = getattr(b_tool, name("name"));
        Ref description = getattr(b_tool, name("description"));
        Ref input_schema = getattr(b_tool, name("input_schema"));
        ClassBuilder b = converted_tool_class(a, "from_brenlo_tool.<locals>.ConvertedTool", BaseTool.get(),
                                              tool_name, description, input_schema);
        static const ConvertedToolMethods& methods = *new ConvertedToolMethods(converted_tool_methods(
            "b_tool", "_b_tool", brenlo_tool_ref.get(), Ref::none(), any, converted_run, converted_arun));
        return finish_converted_tool(b, methods, b_tool);
      });

  module.def(FunctionDef{"from_brenlo_tools", "", "", "Convert each Brenlo Core tool with `from_brenlo_tool`.",
                         Signature{{arg("brenlo_tools", brenlo_tools_t.get())}, base_tools_t}},
             [](Args& a) { return map_global(a, "from_brenlo_tool", a[0]); });
}
