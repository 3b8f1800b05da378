// Google ADK adapter: a tool <-> (FunctionDeclaration, callable) pairs.
//
// A declaration does not accept "$ref" pointers into "$defs", which the JSON
// schema of any input model with a nested model contains, so the schema is
// made self-contained first (`_dereference_defs`). The way back builds an
// input model from the declaration's JSON schema, or from the callable's
// signature when there is none. google.genai is imported only inside
// `to_adk_function`.
#include <vector>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/adapters/common.hpp"

using namespace tct::rt;
using namespace tct::adapters;

namespace {

// ------------------------------------------------------------ schema inlining
// Replaces every "#/$defs/<name>" reference by a fresh copy of the definition
// it names, in the order and with the sharing of this Python code:
//
//   def resolve(value):
//       if isinstance(value, dict):
//           if "$ref" in value:
//               ref = value["$ref"]
//               if ref.startswith("#/$defs/"):
//                   resolved = resolve(defs[ref[len("#/$defs/"):]])
//                   siblings = {k: v for k, v in value.items() if k != "$ref"}
//                   return {**resolved, **resolve(siblings)}
//               return value
//           return {k: resolve(v) for k, v in value.items()}
//       if isinstance(value, list):
//           return [resolve(item) for item in value]
//       return value
//
// Exact dicts with text keys take a direct path; anything else (subclasses,
// other keys) goes through the generic protocol calls. `chain_` holds the
// definitions being expanded around the current value: a definition reached
// again inside itself is refused, since its inlined form would be endless.
// Nesting deeper than the interpreter's recursion limit (where the Python
// form of this code would stop as well) ends in RecursionError, long before
// the C stack runs short.
class Inliner {
 public:
  explicit Inliner(PyObject* defs) : defs_(defs), max_depth_(Py_GetRecursionLimit()) {}

  Ref resolve(PyObject* value) {
    if (!PyDict_Check(value) && !PyList_Check(value)) return Ref::borrow(value);
    if (Py_EnterRecursiveCall(" while inlining schema definitions")) throw PyError();
    struct Leave {
      int& depth;
      ~Leave() {
        --depth;
        Py_LeaveRecursiveCall();
      }
    } leave{++depth_};
    if (depth_ > max_depth_) raise(PyExc_RecursionError, "maximum recursion depth exceeded while inlining schema definitions");
    if (PyList_Check(value)) return resolve_list(value);
    int has_ref = PyDict_CheckExact(value) ? PyDict_Contains(value, ref_key()) : PySequence_Contains(value, ref_key());
    if (has_ref < 0) throw PyError();
    if (has_ref) return resolve_ref(value);
    if (PyDict_CheckExact(value) && keys_are_text(value)) {
      // A copy keeps keys, order and leaf values; only containers are replaced.
      Ref out = check(PyDict_Copy(value));
      for_each_item(value, [&](PyObject* key, PyObject* item) {
        if (PyDict_Check(item) || PyList_Check(item)) set_resolved(out.get(), key, item);
      });
      return out;
    }
    Ref out = new_dict();
    for_each_item(value, [&](PyObject* key, PyObject* item) { set_resolved(out.get(), key, item); });
    return out;
  }

 private:
  PyObject* defs_;
  std::vector<Ref> chain_;
  int depth_ = 0;
  const int max_depth_;

  static PyObject* ref_key() { return name("$ref"); }
  static PyObject* ref_prefix() { return name("#/$defs/"); }

  void set_resolved(PyObject* out, PyObject* key, PyObject* item) {
    Ref r = resolve(item);
    check_rc(PyDict_SetItem(out, key, r.get()));
  }

  // [resolve(item) for item in value]
  Ref resolve_list(PyObject* value) {
    Ref out = check(PyList_New(0));
    Ref it = check(PyObject_GetIter(value));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      Ref r = resolve(item.get());
      check_rc(PyList_Append(out.get(), r.get()));
    }
    if (PyErr_Occurred()) throw PyError();
    return out;
  }

  Ref resolve_ref(PyObject* value) {
    Ref ref;
    if (PyDict_CheckExact(value)) {
      ref = Ref::borrow(PyDict_GetItemWithError(value, ref_key()));
      if (!ref && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, ref_key());
      if (!ref) throw PyError();
    } else {
      ref = check(PyObject_GetItem(value, ref_key()));
    }
    if (!starts_with_prefix(ref.get())) return Ref::borrow(value);
    Ref def_name = PyUnicode_CheckExact(ref.get())
                       ? check(PyUnicode_Substring(ref.get(), PyUnicode_GET_LENGTH(ref_prefix()), PY_SSIZE_T_MAX))
                       : slice_after_prefix(ref.get());
    refuse_cycle(def_name.get());
    Ref definition = check(PyObject_GetItem(defs_, def_name.get()));
    chain_.push_back(def_name);
    Ref resolved = resolve(definition.get());
    chain_.pop_back();

    if (PyDict_CheckExact(value) && keys_are_text(value)) {
      // With text keys the siblings are the entries but "$ref"; the inner
      // `resolve(siblings)` dict is filled straight into the result.
      Ref siblings = check(PyDict_Copy(value));
      check_rc(PyDict_DelItem(siblings.get(), ref_key()));
      Ref out = new_dict();
      dict_update(out.get(), resolved.get());
      for_each_item(siblings.get(), [&](PyObject* key, PyObject* item) { set_resolved(out.get(), key, item); });
      return out;
    }
    Ref siblings = new_dict();
    for_each_item(value, [&](PyObject* key, PyObject* item) {
      Ref ne = check(PyObject_RichCompare(key, ref_key(), Py_NE));
      if (truthy(ne.get())) check_rc(PyDict_SetItem(siblings.get(), key, item));
    });
    // {**resolved, **resolve(siblings)}: the first unpacking precedes the call.
    Ref out = new_dict();
    dict_update(out.get(), resolved.get());
    Ref resolved_siblings = resolve(siblings.get());
    dict_update(out.get(), resolved_siblings.get());
    return out;
  }

  static bool keys_are_text(PyObject* d) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
      if (!PyUnicode_CheckExact(k)) return false;
    return true;
  }

  static bool starts_with_prefix(PyObject* ref) {
    if (PyUnicode_CheckExact(ref)) {
      Py_ssize_t r = PyUnicode_Tailmatch(ref, ref_prefix(), 0, PY_SSIZE_T_MAX, -1);
      if (r < 0) throw PyError();
      return r == 1;
    }
    return truthy(call_method(ref, name("startswith"), {ref_prefix()}).get());
  }

  // ref[len(prefix):] for a reference that is not exactly text
  static Ref slice_after_prefix(PyObject* ref) {
    Ref start = check(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(ref_prefix())));
    Ref sl = check(PySlice_New(start.get(), nullptr, nullptr));
    return check(PyObject_GetItem(ref, sl.get()));
  }

  void refuse_cycle(PyObject* def_name) {
    for (size_t i = 0; i < chain_.size(); ++i) {
      int eq = PyObject_RichCompareBool(chain_[i].get(), def_name, Py_EQ);
      if (eq < 0) throw PyError();
      if (!eq) continue;
      Ref names = check(PyList_New(0));
      for (size_t j = i; j < chain_.size(); ++j) check_rc(PyList_Append(names.get(), chain_[j].get()));
      check_rc(PyList_Append(names.get(), def_name));
      Ref texts = check(PyList_New(0));
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(names.get()); ++j)
        check_rc(PyList_Append(texts.get(), check(PyObject_Str(PyList_GET_ITEM(names.get(), j))).get()));
      Ref arrow = str(" -> ");
      Ref path = check(PyUnicode_Join(arrow.get(), texts.get()));
      Ref msg = check(PyUnicode_FromFormat("Schema definition %R refers to itself and cannot be inlined (%U)", def_name,
                                           path.get()));
      raise_object(call(PyExc_ValueError, {msg.get()}));
    }
  }

  // for key, item in value.items(): f(key, item)
  template <class F>
  static void for_each_item(PyObject* value, F&& f) {
    if (PyDict_CheckExact(value)) {
      // As the dict's own iterator: a change of size while the loop runs is an error.
      Py_ssize_t pos = 0, size = PyDict_GET_SIZE(value);
      PyObject *k, *v;
      while (PyDict_Next(value, &pos, &k, &v)) {
        Ref key = Ref::borrow(k), item = Ref::borrow(v);
        f(key.get(), item.get());
        if (PyDict_GET_SIZE(value) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      }
      return;
    }
    Ref items = call_method(value, name("items"));
    Ref it = check(PyObject_GetIter(items.get()));
    while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
      std::vector<Ref> kv = unpack(pair.get(), 2);
      f(kv[0].get(), kv[1].get());
    }
    if (PyErr_Occurred()) throw PyError();
  }

  // `{**d}` in a dict display: TypeError for what is not a mapping.
  static void dict_update(PyObject* target, PyObject* source) {
    if (PyDict_Update(target, source) == 0) return;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(source)->tp_name);
    }
    throw PyError();
  }
};

Ref dereference_defs(PyObject* schema) {
  Ref empty = new_dict();
  Ref defs = call_method(schema, name("pop"), {name("$defs"), empty.get()});
  Inliner inliner(defs.get());
  return inliner.resolve(schema);
}

// ------------------------------------------------------------ converted tool
Task converted_arun(Args a, Ref inspect) {
  PyObject* self = a[0];
  Ref iscoroutinefunction = getattr(inspect.get(), name("iscoroutinefunction"));
  Ref fn = getattr(self, name("_func"));
  bool is_coroutine = truthy(call(iscoroutinefunction.get(), {fn.get()}).get());
  fn = getattr(self, name("_func"));
  if (is_coroutine) {
    Ref awaitable = call_kw(fn.get(), a[1]);
    co_return co_await std::move(awaitable);
  }
  co_return call_kw(fn.get(), a[1]);
}

// `(type, ...)` or `(type, default)`
Ref field_definition(PyObject* type, PyObject* default_value) { return tuple({type, default_value}); }

}  // namespace

TCT_MODULE("tarvo_connectors_tools.adapters.adk") {
  module.from_import("typing", {"TYPE_CHECKING"});
  Ref Any = module.from_import("typing", {"Any"});
  Ref Callable = module.from_import("typing", {"Callable"});
  PyObject* any = Any.get();
  PyObject* list_t = (PyObject*)&PyList_Type;
  PyObject* dict_t = (PyObject*)&PyDict_Type;
  PyObject* type_t = (PyObject*)&PyType_Type;

  // Annotations as the source writes them; BaseTool and FunctionDeclaration
  // are forward references (texts), never imported at load.
  Ref callable_any = subscript(Callable.get(), {Py_Ellipsis, any});
  Ref pair_t = subscript((PyObject*)&PyTuple_Type, {any, callable_any.get()});
  Ref base_tool_ref = str("BaseTool");
  Ref declaration_ref = str("FunctionDeclaration");
  Ref tools_t = subscript(list_t, base_tool_ref.get());
  Ref pairs_t = subscript(list_t, pair_t.get());
  Ref declaration_pair_t = subscript((PyObject*)&PyTuple_Type, {declaration_ref.get(), callable_any.get()});
  Ref declaration_pairs_t = subscript(list_t, declaration_pair_t.get());

  module.def(
      FunctionDef{"_dereference_defs", "", "",
                  "Inline every \"#/$defs/<name>\" reference of a JSON schema and drop its \"$defs\".",
                  Signature{{arg("schema", dict_t)}, Ref::borrow(dict_t)}},
      [](Args& a) { return dereference_defs(a[0]); });

  module.def(
      FunctionDef{"to_adk_function", "", "",
                  "Convert a tool into a (FunctionDeclaration, callable) pair; the callable is the\n"
                  "tool's own `run`.",
                  Signature{{arg("tool", base_tool_ref.get())}, pair_t}},
      [](Args& a) -> Ref {
        PyObject* tool = a[0];
        Ref FunctionDeclaration = import_attr("google.genai.types", "FunctionDeclaration");
        Ref tool_name = getattr(tool, name("name"));
        Ref description = getattr(tool, name("description"));
        Ref model = call_method(tool, name("get_input_schema"));
        Ref schema = call_method(model.get(), name("model_json_schema"));
        Ref inline_defs = load_global(a.fn, name("_dereference_defs"));
        Ref parameters = call(inline_defs.get(), {schema.get()});
        Ref kwargs = dict_of(
            {{"name", tool_name.get()}, {"description", description.get()}, {"parameters", parameters.get()}});
        Ref declaration = call_kw(FunctionDeclaration.get(), kwargs.get());
        Ref run = getattr(tool, name("run"));
        return tuple({declaration.get(), run.get()});
      });

  module.def(FunctionDef{"to_adk_functions", "", "", "Convert each tool with `to_adk_function`.",
                         Signature{{arg("tools", tools_t.get())}, pairs_t}},
             [](Args& a) { return map_global(a, "to_adk_function", a[0]); });

  module.def(
      FunctionDef{"from_adk_function", "", "",
                  "Make a tool of a function declaration and the callable that implements it.",
                  Signature{{arg("function_declaration", declaration_ref.get()), arg("func", callable_any.get())},
                            base_tool_ref}},
      [any, callable_any](Args& a) -> Ref {
        PyObject* declaration = a[0];
        PyObject* func = a[1];
        Ref inspect = import("inspect");
        Ref SDKBaseTool = import_attr("tarvo_connectors_tools.tools.base", "BaseTool");
        Ref tool_name = getattr(declaration, name("name"));
        if (!truthy(tool_name.get())) tool_name = str("unnamed_tool");
        Ref description = getattr(declaration, name("description"));
        if (!truthy(description.get())) description = str("");
        Ref source = getattr(declaration, name("parameters_json_schema"));
        if (!truthy(source.get())) source = getattr(declaration, name("parameters"));
        Ref build_input_schema = load_global(a.fn, name("_build_input_schema"));
        Ref input_schema = call(build_input_schema.get(), {source.get(), tool_name.get(), func});

        ClassBuilder b = converted_tool_class(a, "from_adk_function.<locals>.ConvertedTool", SDKBaseTool.get(),
                                              tool_name, description, input_schema);
        // `arun` uses the inspect module that this conversion imported: the
        // kept methods serve while that is the module they were made with.
        auto methods_with = [any, callable_any](const Ref& insp) {
          auto run = [](Args& m) -> Ref {
            Ref fn = getattr(m[0], name("_func"));
            return call_kw(fn.get(), m[1]);
          };
          auto arun = [insp](Args m) { return converted_arun(std::move(m), insp); };
          return converted_tool_methods("fn", "_func", callable_any.get(), Ref(), any, run, arun);
        };
        static const ConvertedToolMethods& kept = *new ConvertedToolMethods(methods_with(inspect));
        static PyObject* const kept_inspect = Ref(inspect).release();
        if (inspect.get() == kept_inspect) return finish_converted_tool(b, kept, func);
        return finish_converted_tool(b, methods_with(inspect), func);
      });

  module.def(
      FunctionDef{"from_adk_functions", "", "", "Convert each (declaration, callable) pair with `from_adk_function`.",
                  Signature{{arg("function_declarations", declaration_pairs_t.get())}, tools_t}},
      [](Args& a) -> Ref {
        Ref it = check(PyObject_GetIter(a[0]));
        Ref out = check(PyList_New(0));
        while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
          std::vector<Ref> pair = unpack(item.get(), 2);
          Ref convert = load_global(a.fn, name("from_adk_function"));
          Ref tool = call(convert.get(), {pair[0].get(), pair[1].get()});
          check_rc(PyList_Append(out.get(), tool.get()));
        }
        if (PyErr_Occurred()) throw PyError();
        return out;
      });

  module.def(
      FunctionDef{"_json_schema_type_to_python", "", "", "Map a JSON-schema type name to a Python type.",
                  Signature{{arg("json_type", (PyObject*)&PyUnicode_Type)}, Ref::borrow(type_t)}},
      [](Args& a) -> Ref {
        Ref table = new_dict();
        check_rc(PyDict_SetItemString(table.get(), "string", (PyObject*)&PyUnicode_Type));
        check_rc(PyDict_SetItemString(table.get(), "number", (PyObject*)&PyFloat_Type));
        check_rc(PyDict_SetItemString(table.get(), "integer", (PyObject*)&PyLong_Type));
        check_rc(PyDict_SetItemString(table.get(), "boolean", (PyObject*)&PyBool_Type));
        check_rc(PyDict_SetItemString(table.get(), "array", (PyObject*)&PyList_Type));
        check_rc(PyDict_SetItemString(table.get(), "object", (PyObject*)&PyDict_Type));
        Ref lowered = call_method(a[0], name("lower"));
        Ref any_t = load_global(a.fn, name("Any"));
        return call_method(table.get(), name("get"), {lowered.get(), any_t.get()});
      });

  module.def(
      FunctionDef{"_build_input_schema", "", "",
                  "Build the input model of a converted declaration from its JSON schema, or from\n"
                  "the callable's signature when there is no schema.",
                  Signature{{arg("params_schema", any), arg("tool_name", (PyObject*)&PyUnicode_Type),
                             arg("func", callable_any.get())},
                            Ref::borrow(type_t)}},
      [](Args& a) -> Ref {
        PyObject* params_schema = a[0];
        Ref inspect = import("inspect");
        Ref BaseModel = import_attr("pydantic", "BaseModel");
        Ref create_model = import_attr("pydantic", "create_model");
        Ref fields = new_dict();
        if (truthy(params_schema) && PyDict_Check(params_schema)) {
          Ref no_properties = new_dict();
          Ref properties = call_method(params_schema, name("get"), {name("properties"), no_properties.get()});
          Ref no_required = check(PyList_New(0));
          Ref required = call_method(params_schema, name("get"), {name("required"), no_required.get()});
          Ref items = call_method(properties.get(), name("items"));
          Ref it = check(PyObject_GetIter(items.get()));
          while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
            std::vector<Ref> kv = unpack(entry.get(), 2);
            Ref json_type = call_method(kv[1].get(), name("get"), {name("type"), name("string")});
            Ref to_python = load_global(a.fn, name("_json_schema_type_to_python"));
            Ref field_type = call(to_python.get(), {json_type.get()});
            int is_required = PySequence_Contains(required.get(), kv[0].get());
            if (is_required < 0) throw PyError();
            Ref def = field_definition(field_type.get(), is_required ? Py_Ellipsis : Py_None);
            check_rc(PyDict_SetItem(fields.get(), kv[0].get(), def.get()));
          }
          if (PyErr_Occurred()) throw PyError();
        } else {
          Ref sig = call_method(inspect.get(), name("signature"), {a[2]});
          Ref Parameter = getattr(inspect.get(), name("Parameter"));
          Ref params = getattr(sig.get(), name("parameters"));
          Ref items = call_method(params.get(), name("items"));
          Ref it = check(PyObject_GetIter(items.get()));
          while (Ref entry = Ref::steal(PyIter_Next(it.get()))) {
            std::vector<Ref> kv = unpack(entry.get(), 2);
            PyObject* param = kv[1].get();
            Ref annotation = getattr(param, name("annotation"));
            Ref empty = getattr(Parameter.get(), name("empty"));
            Ref ne = check(PyObject_RichCompare(annotation.get(), empty.get(), Py_NE));
            Ref field_type = truthy(ne.get()) ? getattr(param, name("annotation")) : load_global(a.fn, name("Any"));
            Ref default_value = getattr(param, name("default"));
            empty = getattr(Parameter.get(), name("empty"));
            Ref eq = check(PyObject_RichCompare(default_value.get(), empty.get(), Py_EQ));
            Ref field_default = truthy(eq.get()) ? Ref::borrow(Py_Ellipsis) : getattr(param, name("default"));
            Ref def = field_definition(field_type.get(), field_default.get());
            check_rc(PyDict_SetItem(fields.get(), kv[0].get(), def.get()));
          }
          if (PyErr_Occurred()) throw PyError();
        }
        Ref empty_spec = str("");
        Ref shown = check(PyObject_Format(a[1], empty_spec.get()));
        Ref model_name = check(PyUnicode_FromFormat("%U_input", shown.get()));
        return create_model_in(a, create_model.get(), model_name.get(), BaseModel.get(), fields.get());
      });
}
