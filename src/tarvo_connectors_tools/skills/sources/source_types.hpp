// The classes and methods the sources' HTTP client makes for the module of
// the sources (its response, connection, handler and reader classes).
#pragma once
#include <cstring>
#include <vector>

#include "runtime/runtime.hpp"

namespace tct::skills {

using namespace tct::rt;

// A class `name` of the module of the sources, built by `type(name, (base,), ns)`.
inline Ref source_class(const char* qualname, PyObject* base, Ref ns) {
  setitem(ns.get(), "__module__", "tarvo_connectors_tools.skills.sources");
  setitem(ns.get(), "__qualname__", qualname);
  Ref bases = tuple({base});
  return call(types::type, {qualname, bases, ns});
}

inline Ref source_method(const char* qualname, std::vector<Param> params, SyncImpl impl) {
  const char* dot = strrchr(qualname, '.');
  return make_function(FunctionDef{.name = dot ? dot + 1 : qualname, .qualname = qualname,
                                   .module = "tarvo_connectors_tools.skills.sources",
                                   .sig = Signature{std::move(params)}},
                       impl);
}

}  // namespace tct::skills
