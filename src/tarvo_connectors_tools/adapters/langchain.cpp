// LangChain adapter: BaseTool <-> LangChain tools, and a light wrapper for
// existing LangChain tools.
//
// Loading the module imports nothing of LangChain; only the conversion to
// LangChain imports langchain_core, inside each call. The conversion from
// LangChain and the wrapper read the LangChain object through its attributes
// alone, so any object with those attributes serves.
#include <optional>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/adapters/common.hpp"

using namespace tct::rt;
using namespace tct::adapters;

namespace {

// The qualified name of the class `from_langchain_tool` makes.
constexpr char kConvertedQualname[] = "from_langchain_tool.<locals>.ConvertedTool";

// The wrapped LangChain object, read afresh for every probe and every call.
// Deliberate repeated reads: each probe and each call reads `self._lc_tool`
// again, as the Python expressions `hasattr(self._lc_tool, ...)` and
// `self._lc_tool.<m>(...)` do. Keep them (call_if_present below shares a read
// only where no code can tell).
Ref lc_tool(PyObject* self) { return getattr(self, TCT_NAME("_lc_tool")); }

bool lc_has(PyObject* self, const char* attr) { return hasattr(lc_tool(self), attr); }

// `hasattr(self._lc_tool, attr) and self._lc_tool.<attr>`
bool lc_has_truthy(PyObject* self, const char* attr) {
  return lc_has(self, attr) && truthy(getattr(lc_tool(self), attr));
}

// `self._lc_tool.<hook>(**kwargs)`
Ref call_lc_hook(PyObject* self, const char* hook, PyObject* kwargs) { return call_kw(getattr(lc_tool(self), hook), kwargs); }

// `self._lc_tool.<hook>(**kwargs, config={})`
Ref call_lc_hook_with_config(PyObject* self, const char* hook, PyObject* kwargs) {
  Ref fn = getattr(lc_tool(self), hook);
  Ref config = dict({{"config", dict()}});
  Ref merged = merge_kwargs(fn.get(), kwargs, config.get());
  return call_kw(fn, merged.get());
}

Ref call_own_run(PyObject* self, PyObject* kwargs) { return call_kw(getattr(self, TCT_NAME("run")), kwargs); }

// `hasattr(self._lc_tool, m)` and, when true, `self._lc_tool.<m>(arg)`: the
// first probe of every call. The probe looks `m` up as a method call does.
// When neither the reads nor the probe can run code (`_lc_tool` an ordinary
// instance attribute, `m` a method of the LangChain object's class that no
// instance attribute shadows), the second reads would give the objects of
// the first, which are used again.
std::optional<Ref> call_if_present(PyObject* self, PyObject* method, PyObject* arg) {
  PyObject* attr = TCT_NAME("_lc_tool");
  const bool plain = plain_instance_attribute(self, attr);
  Ref lc = plain ? instance_attribute(self, attr) : lc_tool(self);
  MethodLookup m = getmethod_opt(lc.get(), method);
  if (!m.fn) return std::nullopt;
  if (m.unbound && plain) return call(m.fn, {lc, arg});
  return call_method(lc_tool(self), method, {arg});
}

// ------------------------------------------------------------ run and arun
// The converted tool (from_langchain_tool) and LangChainToolWrapper forward a
// call the same way: the LangChain object's `invoke` (`ainvoke`) when it has
// one, else its `_run` (`_arun`). They differ in what follows: the wrapper
// retries `_run` with `config={}` after a TypeError, and the converted tool
// falls back on the object's `func` (`coroutine`).
enum class Forwarder { Converted, Wrapper };

Ref forward_run(Args& a, Forwarder kind) {
  PyObject* self = a[0];
  PyObject* kwargs = a[1];
  if (std::optional<Ref> r = call_if_present(self, TCT_NAME("invoke"), kwargs)) return std::move(*r);
  if (lc_has(self, "_run")) {
    if (kind == Forwarder::Converted) return call_lc_hook(self, "_run", kwargs);
    try {
      return call_lc_hook(self, "_run", kwargs);
    } catch (const PyError& e) {
      if (!e.matches(PyExc_TypeError)) throw;
      // Some LangChain tools require `config`: one more attempt with an empty one.
      Handling h(e);
      return call_lc_hook_with_config(self, "_run", kwargs);
    }
  }
  if (kind == Forwarder::Wrapper) raise(PyExc_NotImplementedError, "LangChain tool has no _run or invoke method");
  if (lc_has_truthy(self, "func")) return call_lc_hook(self, "func", kwargs);
  Ref tool_name = getattr(self, TCT_NAME("name"));
  raise_formatted(PyExc_NotImplementedError, "LangChain tool '", tool_name.get(), "' has no callable method");
}

// The wrapper's `_arun` attempt and its retry with `config={}` after a
// TypeError, which may come out of the await too: the rest of its `arun`,
// run as that coroutine's own frame (Tail::then).
Task wrapper_arun_with_retry(Args a) {
  PyObject* self = a[0];
  PyObject* kwargs = a[1];
  std::optional<PyError> first;
  try {
    Ref awaitable = call_lc_hook(self, "_arun", kwargs);
    Ref result = co_await std::move(awaitable);
    co_return result;
  } catch (const PyError& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    first = e;
  }
  // The retry runs as inside `except TypeError:` of the first attempt.
  Ref awaitable;
  {
    Handling h(*first);
    awaitable = call_lc_hook_with_config(self, "_arun", kwargs);
  }
  AwaitHandling retry{std::move(awaitable), first->ref()};
  // The error stays held by the promise only, where the collector sees it
  // (its traceback reaches the hook's frame and so the arguments).
  first.reset();
  co_return co_await std::move(retry);
}

// (A tail body per kind: every branch ends in one await, in a value or, for
// the wrapper's retry, in a Task that carries on as the same coroutine.)
template <Forwarder kind>
Tail forward_arun(Args& a) {
  PyObject* self = a[0];
  PyObject* kwargs = a[1];
  if (std::optional<Ref> awaitable = call_if_present(self, TCT_NAME("ainvoke"), kwargs))
    return Tail::await(std::move(*awaitable));
  if (lc_has(self, "_arun")) {
    if (kind == Forwarder::Converted) return Tail::await(call_lc_hook(self, "_arun", kwargs));
    return Tail::then(wrapper_arun_with_retry(a));
  }
  if (kind == Forwarder::Converted && lc_has_truthy(self, "coroutine"))
    return Tail::await(call_lc_hook(self, "coroutine", kwargs));
  return Tail::result(call_own_run(self, kwargs));
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.adapters.langchain") {
  Ref Any = module.from_import("typing", {"Any"});
  PyObject* any = Any.get();

  module.def(
      FunctionDef{.name = "to_langchain_tool",
                  .doc = "Convert a tool into a LangChain StructuredTool whose function and coroutine are\n"
                         "the tool's own `run` and `arun`.",
                  .sig = Signature{{arg("tool")}}},
      [](Args& a) -> Ref {
        PyObject* tool = a[0];
        Ref StructuredTool = import_attr("langchain_core.tools", "StructuredTool");
        Ref from_function = getattr(StructuredTool, TCT_NAME("from_function"));
        Ref run = getattr(tool, TCT_NAME("run"));
        Ref arun = getattr(tool, TCT_NAME("arun"));
        Ref tool_name = getattr(tool, TCT_NAME("name"));
        Ref description = getattr(tool, TCT_NAME("description"));
        Ref schema = call_method(tool, TCT_NAME("get_input_schema"));
        return call(from_function, {},
                    {{"func", run},
                     {"coroutine", arun},
                     {"name", tool_name},
                     {"description", description},
                     {"args_schema", schema}});
      });

  module.def(FunctionDef{.name = "to_langchain_tools",
                         .doc = "Convert each tool with `to_langchain_tool`.",
                         .sig = Signature{{arg("tools")}}},
             [](Args& a) { return map_global(a, "to_langchain_tool", a[0]); });

  module.def(
      FunctionDef{.name = "from_langchain_tool",
                  .doc = "Wrap a LangChain tool as a BaseTool whose `run` and `arun` forward to it.",
                  .sig = Signature{{arg("langchain_tool")}}},
      [any](Args& a) -> Ref {
        PyObject* lc = a[0];
        std::vector<Ref> pydantic = import_attrs("pydantic", {"BaseModel", "create_model"});
        Ref& BaseModel = pydantic[0];
        Ref& create_model = pydantic[1];
        Ref BaseTool = import_attr("tarvo_connectors_tools.tools.base", "BaseTool");
        Ref schema = getattr_opt(lc, "args_schema");
        if (!schema || schema.is_none())
          schema = create_model_in(a, create_model.get(), str("EmptyInput").get(), BaseModel.get(), dict().get());

        Ref tool_name = getattr(lc, TCT_NAME("name"));
        Ref description = getattr(lc, TCT_NAME("description"));
        ClassBuilder b = converted_tool_class(a, TCT_NAME(kConvertedQualname), BaseTool.get(),
                                              tool_name, description, schema);
        static const ConvertedToolMethods& methods = *new ConvertedToolMethods(converted_tool_methods(
            kConvertedQualname, "lc_tool", "_lc_tool", nullptr, Ref(), any, [](Args& m) { return forward_run(m, Forwarder::Converted); },
            forward_arun<Forwarder::Converted>));
        return finish_converted_tool(b, methods, lc);
      });

  module.def(FunctionDef{.name = "from_langchain_tools",
                         .doc = "Convert each LangChain tool with `from_langchain_tool`.",
                         .sig = Signature{{arg("langchain_tools")}}},
             [](Args& a) { return map_global(a, "from_langchain_tool", a[0]); });

  ClassBuilder w(module, "LangChainToolWrapper");
  w.doc(
      "A light stand-in for a tool around an existing LangChain tool: `name`,\n"
      "`description`, `input_schema`, `run` and `arun`, forwarded to the LangChain tool.");
  w.method("__init__", Signature{{arg("self"), arg("langchain_tool")}}, [](Args& a) -> Ref {
    PyObject* self = a[0];
    PyObject* lc = a[1];
    setattr(self, "_lc_tool", lc);
    setattr(self, "name", getattr(lc, TCT_NAME("name")));
    setattr(self, "description", getattr(lc, TCT_NAME("description")));
    Ref schema = getattr_opt(lc, "args_schema");
    setattr(self, "input_schema", schema ? schema.get() : Py_None);
    return Ref::none();
  });
  w.method("run", Signature{{arg("self"), var_kwargs("kwargs", any)}, Ref::borrow(any)},
           [](Args& m) { return forward_run(m, Forwarder::Wrapper); });
  w.async_method("arun", Signature{{arg("self"), var_kwargs("kwargs", any)}, Ref::borrow(any)},
                 forward_arun<Forwarder::Wrapper>);
  module.set("LangChainToolWrapper", w.build());
}
