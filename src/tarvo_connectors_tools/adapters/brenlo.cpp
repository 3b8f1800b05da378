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

// The qualified name of the class `from_brenlo_tool` makes.
constexpr char kConvertedQualname[] = "from_brenlo_tool.<locals>.ConvertedTool";

// The wrapped tool's function and flag. Deliberate repeated reads: they are
// read afresh on every use (the check, the flag, the call), as in Python.
Ref brenlo_func(PyObject* self) { return getattr(getattr(self, TCT_NAME("_b_tool")), TCT_NAME("func")); }

bool brenlo_is_async(PyObject* self) { return truthy(getattr(getattr(self, TCT_NAME("_b_tool")), TCT_NAME("is_async"))); }

// The check both run and arun make first: a Brenlo tool without a function.
void require_func(PyObject* self) {
  if (truthy(brenlo_func(self))) return;
  Ref tool_name = getattr(self, TCT_NAME("name"));
  raise_formatted(PyExc_NotImplementedError, "Brenlo tool '", tool_name.get(), "' has no callable function");
}

Ref call_func(PyObject* self, PyObject* kwargs) { return call_kw(brenlo_func(self), kwargs); }

Ref converted_run(Args& a) {
  PyObject* self = a[0];
  require_func(self);
  if (brenlo_is_async(self)) {
    Ref tool_name = getattr(self, TCT_NAME("name"));
    raise_formatted(PyExc_RuntimeError, "Brenlo tool '", tool_name.get(), "' is async-only. Use arun() instead.");
  }
  return call_func(self, a[1]);
}

Task converted_arun(Args a) {
  auto is_async = [](PyObject* self) {
    require_func(self);
    return brenlo_is_async(self);
  };
  return arun_awaiting_if_async(std::move(a), is_async, brenlo_func);
}

// Whether the tool's class (or one between it and BaseTool) defines its own
// coroutine function `arun`.
bool has_own_async_arun(const Args& a, PyObject* tool, PyObject* BaseTool) {
  Ref iscoroutinefunction = getattr(load_global(a.fn, TCT_NAME("asyncio")), TCT_NAME("iscoroutinefunction"));
  // Deliberate repeated reads: `tool.arun` is read anew for each test, as the
  // condition this mirrors reads it (a bound method is a new object each time).
  if (!truthy(call(iscoroutinefunction, {getattr(tool, TCT_NAME("arun"))}))) return false;
  if (!getattr_opt(getattr(tool, TCT_NAME("arun")), "__func__")) return false;
  Ref own = getattr(getattr(tool, TCT_NAME("arun")), TCT_NAME("__func__"));
  Ref base = getattr(BaseTool, TCT_NAME("arun"));
  return own.get() != base.get();
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.adapters.brenlo") {
  module.import_module("asyncio");
  Ref Any = module.from_import("typing", {"Any"});
  PyObject* any = Any.get();
  Ref base_tool_ref = str("BaseTool");
  Ref brenlo_tool_ref = str("BrenloTool");
  Ref base_tools_t = subscript(types::list, base_tool_ref.get());
  Ref brenlo_tools_t = subscript(types::list, brenlo_tool_ref.get());

  module.def(
      FunctionDef{.name = "to_brenlo_tool",
                  .doc = "Convert a tool into a Brenlo Core tool whose function is the tool's own `arun`\n"
                         "when its class defines a coroutine `arun`, else its `run`.",
                  .sig = Signature{{arg("tool", base_tool_ref)}, brenlo_tool_ref}},
      [](Args& a) -> Ref {
        PyObject* tool = a[0];
        Ref BrenloTool = import_attr("brenlo_core.schema.tool", "Tool");
        Ref BaseTool = import_attr("tarvo_connectors_tools.tools.base", "BaseTool");
        bool is_async = has_own_async_arun(a, tool, BaseTool.get());
        Ref tool_name = getattr(tool, TCT_NAME("name"));
        Ref description = getattr(tool, TCT_NAME("description"));
        Ref input_schema = call_method(tool, TCT_NAME("get_input_schema"));
        Ref func = getattr(tool, is_async ? "arun" : "run");
        return call(BrenloTool, {},
                    {{"name", tool_name},
                     {"description", description},
                     {"input_schema", input_schema},
                     {"func", func},
                     {"is_async", is_async}});
      });

  module.def(FunctionDef{.name = "to_brenlo_tools",
                         .doc = "Convert each tool with `to_brenlo_tool`.",
                         .sig = Signature{{arg("tools", base_tools_t)}, brenlo_tools_t}},
             [](Args& a) { return map_global(a, "to_brenlo_tool", a[0]); });

  module.def(
      FunctionDef{.name = "from_brenlo_tool",
                  .doc = "Wrap a Brenlo Core tool as a BaseTool that calls its function.",
                  .sig = Signature{{arg("brenlo_tool", brenlo_tool_ref)}, base_tool_ref}},
      [any, brenlo_tool_ref](Args& a) -> Ref {
        PyObject* b_tool = a[0];
        Ref BaseTool = import_attr("tarvo_connectors_tools.tools.base", "BaseTool");
        Ref tool_name = getattr(b_tool, TCT_NAME("name"));
        Ref description = getattr(b_tool, TCT_NAME("description"));
        Ref input_schema = getattr(b_tool, TCT_NAME("input_schema"));
        ClassBuilder b = converted_tool_class(a, TCT_NAME(kConvertedQualname), BaseTool.get(),
                                              tool_name, description, input_schema);
        static const ConvertedToolMethods& methods = *new ConvertedToolMethods(converted_tool_methods(
            kConvertedQualname, "b_tool", "_b_tool", brenlo_tool_ref.get(), Ref::none(), any, converted_run, converted_arun));
        return finish_converted_tool(b, methods, b_tool);
      });

  module.def(FunctionDef{.name = "from_brenlo_tools",
                         .doc = "Convert each Brenlo Core tool with `from_brenlo_tool`.",
                         .sig = Signature{{arg("brenlo_tools", brenlo_tools_t)}, base_tools_t}},
             [](Args& a) { return map_global(a, "from_brenlo_tool", a[0]); });
}
