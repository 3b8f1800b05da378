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

// The qualified name of the class `from_adk_function` makes.
constexpr char kConvertedQualname[] = "from_adk_function.<locals>.ConvertedTool";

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
// definitions being expanded around the current value, in order, and `open_`
// the same names as a set for the membership test: a definition reached
// again inside itself is refused, since its inlined form would be endless.
// The chain is read only to word that error.
// Nesting deeper than the interpreter's recursion limit (where the Python
// form of this code would stop as well) ends in RecursionError, long before
// the C stack runs short.
class Inliner {
 public:
  explicit Inliner(PyObject* defs) : defs_(defs), open_(set_from()), max_depth_(Py_GetRecursionLimit()) {}

  Ref resolve(PyObject* value) {
    if (!is_dict(value) && !is_list(value)) return Ref::borrow(value);
    RecursionGuard guard(" while inlining schema definitions");
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{++depth_};
    if (depth_ > max_depth_) raise(PyExc_RecursionError, "maximum recursion depth exceeded while inlining schema definitions");
    if (is_list(value)) return resolve_list(value);
    if (contains(value, ref_key())) return resolve_ref(value);
    if (is_exact_dict(value) && keys_are_text(value)) {
      // A copy keeps keys, order and leaf values; only containers are replaced.
      Ref out = dict_copy(value);
      for_each_container(value, [&](PyObject* key, PyObject* item) { setitem(out, key, resolve(item)); });
      return out;
    }
    Ref out = dict();
    for (auto& [key, item] : items(value)) setitem(out, key, resolve(item.get()));
    return out;
  }

 private:
  PyObject* defs_;
  std::vector<Ref> chain_;
  Ref open_;             // the exact-text names of chain_
  size_t other_names_ = 0;  // names in chain_ that are not exact texts (compared one by one)
  int depth_ = 0;
  const int max_depth_;

  static PyObject* ref_key() { return TCT_NAME("$ref"); }
  static PyObject* ref_prefix() { return TCT_NAME("#/$defs/"); }

  // [resolve(item) for item in value]
  Ref resolve_list(PyObject* value) {
    Ref out = list();
    for (Ref item : iterate(value)) append(out, resolve(item.get()));
    return out;
  }

  Ref resolve_ref(PyObject* value) {
    Ref ref = getitem(value, ref_key());
    if (!startswith(ref, ref_prefix())) return Ref::borrow(value);
    Ref def_name = slice(ref, len(ref_prefix()), Py_None);
    refuse_cycle(def_name.get());
    Ref definition = getitem(defs_, def_name);
    Ref resolved = resolve_open(def_name, definition.get());

    if (is_exact_dict(value) && keys_are_text(value)) {
      // With text keys the siblings are the entries but "$ref"; the inner
      // `resolve(siblings)` dict is filled straight into the result.
      Ref siblings = dict_copy(value);
      delitem(siblings, ref_key());
      Ref out = dict();
      merge_display(out.get(), resolved.get());
      for_each_item(siblings.get(), [&](PyObject* key, PyObject* item) { setitem(out, key, resolve(item)); });
      return out;
    }
    Ref siblings = dict();
    for (auto& [key, item] : items(value))
      if (ne(key, ref_key())) setitem(siblings, key, item);
    // {**resolved, **resolve(siblings)}: the first unpacking precedes the call.
    Ref out = dict();
    merge_display(out.get(), resolved.get());
    Ref resolved_siblings = resolve(siblings.get());
    merge_display(out.get(), resolved_siblings.get());
    return out;
  }

  // A scan of an exact dict's keys that runs no Python code, so it walks the
  // dict directly without taking references (the hot path; items() would).
  static bool keys_are_text(PyObject* d) {
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(d, &pos, &key, &item))
      if (!is_exact_str(key)) return false;
    return true;
  }

  // `for key, item in d.items(): f(key, item)` for an exact dict, as its own
  // iterator walks it (a change of size while the loop runs is an error),
  // each pair held while `f` runs.
  template <class F>
  static void for_each_item(PyObject* d, F&& f) {
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      Ref key = Ref::borrow(k), item = Ref::borrow(v);
      f(key.get(), item.get());
      if (PyDict_GET_SIZE(d) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
  }
  // The same for the entries whose value is a dict or a list.
  template <class F>
  static void for_each_container(PyObject* d, F&& f) {
    for_each_item(d, [&](PyObject* key, PyObject* item) {
      if (is_dict(item) || is_list(item)) f(key, item);
    });
  }

  // resolve(definition) with `def_name` open around it.
  Ref resolve_open(const Ref& def_name, PyObject* definition) {
    const bool text = is_exact_str(def_name.get());
    if (text) set_add(open_.get(), def_name.get());
    else ++other_names_;
    chain_.push_back(def_name);
    struct Close {
      Inliner& in;
      bool text;
      ~Close() {
        Ref last = std::move(in.chain_.back());
        in.chain_.pop_back();
        if (!text) --in.other_names_;
        // A name opened twice is refused before, so it leaves the set here.
        else if (holds_thread_state())
          without_unwind([&] {
            if (PySet_Discard(in.open_.get(), last.get()) < 0) PyErr_WriteUnraisable(nullptr);
          });
      }
    } close{*this, text};
    return resolve(definition);
  }

  void refuse_cycle(PyObject* def_name) {
    // Exact texts compare by value, as a set finds them; anything else (or a
    // chain that holds anything else) is compared with each open name.
    if (is_exact_str(def_name) && other_names_ == 0 && !contains(open_, def_name)) return;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (!same_or_eq(chain_[i], def_name)) continue;
      Ref texts = list();
      for (size_t j = i; j < chain_.size(); ++j) append(texts, to_str(chain_[j]));
      append(texts, to_str(def_name));
      raise_message(PyExc_ValueError, fstring({"Schema definition ", repr(def_name),
                                               " refers to itself and cannot be inlined (", join(" -> ", texts), ")"}));
    }
  }

  // `{**source}` in a dict display: a TypeError for what is not a mapping
  // (the display's own text, which dict.update does not give).
  static void merge_display(PyObject* target, PyObject* source) {
    try {
      update(target, source);
    } catch (const PyError& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      raise_format(PyExc_TypeError, "'%.200s' object is not a mapping", type_name(source));
    }
  }
};

Ref dereference_defs(PyObject* schema) {
  Ref defs = call_method(schema, TCT_NAME("pop"), {name("$defs"), dict()});
  Inliner inliner(defs.get());
  return inliner.resolve(schema);
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.adapters.adk") {
  module.from_import("typing", {"TYPE_CHECKING"});
  Ref Any = module.from_import("typing", {"Any"});
  Ref Callable = module.from_import("typing", {"Callable"});
  PyObject* any = Any.get();

  // Annotations as the source writes them; BaseTool and FunctionDeclaration
  // are forward references (texts), never imported at load.
  Ref callable_any = subscript(Callable.get(), {Py_Ellipsis, any});
  Ref pair_t = subscript(types::tuple, {any, callable_any});
  Ref tools_t = subscript(types::list, str("BaseTool").get());
  Ref pairs_t = subscript(types::list, pair_t.get());
  Ref declaration_pair_t = subscript(types::tuple, {"FunctionDeclaration", callable_any});
  Ref declaration_pairs_t = subscript(types::list, declaration_pair_t.get());

  module.def(FunctionDef{.name = "_dereference_defs",
                         .doc = "Inline every \"#/$defs/<name>\" reference of a JSON schema and drop its \"$defs\".",
                         .sig = Signature{{arg("schema", types::dict)}, Ref::borrow(types::dict)}},
             [](Args& a) { return dereference_defs(a[0]); });

  module.def(
      FunctionDef{.name = "to_adk_function",
                  .doc = "Convert a tool into a (FunctionDeclaration, callable) pair; the callable is the\n"
                         "tool's own `run`.",
                  .sig = Signature{{arg("tool", "BaseTool")}, pair_t}},
      [](Args& a) -> Ref {
        PyObject* tool = a[0];
        Ref FunctionDeclaration = import_attr("google.genai.types", "FunctionDeclaration");
        Ref tool_name = getattr(tool, TCT_NAME("name"));
        Ref description = getattr(tool, TCT_NAME("description"));
        Ref model = call_method(tool, TCT_NAME("get_input_schema"));
        Ref schema = call_method(model, TCT_NAME("model_json_schema"));
        Ref parameters = call(load_global(a.fn, TCT_NAME("_dereference_defs")), {schema});
        Ref declaration =
            call(FunctionDeclaration, {}, {{"name", tool_name}, {"description", description}, {"parameters", parameters}});
        return tuple({declaration, getattr(tool, TCT_NAME("run"))});
      });

  module.def(FunctionDef{.name = "to_adk_functions",
                         .doc = "Convert each tool with `to_adk_function`.",
                         .sig = Signature{{arg("tools", tools_t)}, pairs_t}},
             [](Args& a) { return map_global(a, "to_adk_function", a[0]); });

  module.def(
      FunctionDef{.name = "from_adk_function",
                  .doc = "Make a tool of a function declaration and the callable that implements it.",
                  .sig = Signature{{arg("function_declaration", "FunctionDeclaration"), arg("func", callable_any)},
                                   str("BaseTool")}},
      [any, callable_any](Args& a) -> Ref {
        PyObject* declaration = a[0];
        PyObject* func = a[1];
        Ref inspect = import("inspect");
        Ref SDKBaseTool = import_attr("tarvo_connectors_tools.tools.base", "BaseTool");
        Ref tool_name = getattr(declaration, TCT_NAME("name"));
        if (!truthy(tool_name)) tool_name = str("unnamed_tool");
        Ref description = getattr(declaration, TCT_NAME("description"));
        if (!truthy(description)) description = str("");
        Ref source = getattr(declaration, TCT_NAME("parameters_json_schema"));
        if (!truthy(source)) source = getattr(declaration, TCT_NAME("parameters"));
        Ref build_input_schema = load_global(a.fn, TCT_NAME("_build_input_schema"));
        Ref input_schema = call(build_input_schema, {source, tool_name, func});

        ClassBuilder b = converted_tool_class(a, TCT_NAME(kConvertedQualname), SDKBaseTool.get(),
                                              tool_name, description, input_schema);
        // `arun` uses the inspect module that this conversion imported: the
        // kept methods serve while that is the module they were made with.
        auto methods_with = [any, callable_any](const Ref& insp) {
          auto run = [](Args& m) -> Ref { return call_kw(getattr(m[0], TCT_NAME("_func")), m[1]); };
          // `self._func` is read by the test and again for the call (deliberate:
          // the Python reads it twice).
          auto is_coroutine = [insp](PyObject* self) {
            Ref iscoroutinefunction = getattr(insp, TCT_NAME("iscoroutinefunction"));
            Ref fn = getattr(self, TCT_NAME("_func"));
            return truthy(call(iscoroutinefunction, {fn}));
          };
          auto arun = [is_coroutine](Args m) {
            return arun_awaiting_if_async(std::move(m), is_coroutine,
                                          [](PyObject* self) { return getattr(self, TCT_NAME("_func")); });
          };
          return converted_tool_methods(kConvertedQualname, "fn", "_func", callable_any.get(), Ref(), any, run, arun);
        };
        static const ConvertedToolMethods& kept = *new ConvertedToolMethods(methods_with(inspect));
        static PyObject* const kept_inspect = Ref(inspect).release();
        if (inspect.get() == kept_inspect) return finish_converted_tool(b, kept, func);
        return finish_converted_tool(b, methods_with(inspect), func);
      });

  module.def(
      FunctionDef{.name = "from_adk_functions",
                  .doc = "Convert each (declaration, callable) pair with `from_adk_function`.",
                  .sig = Signature{{arg("function_declarations", declaration_pairs_t)}, tools_t}},
      [](Args& a) -> Ref {
        Ref out = list();
        for (Ref item : iterate(a[0])) {
          std::vector<Ref> pair = unpack(item.get(), 2);
          Ref convert = load_global(a.fn, TCT_NAME("from_adk_function"));
          append(out, call(convert, {pair[0], pair[1]}));
        }
        return out;
      });

  module.def(FunctionDef{.name = "_json_schema_type_to_python",
                         .doc = "Map a JSON-schema type name to a Python type.",
                         .sig = Signature{{arg("json_type", types::str)}, Ref::borrow(types::type)}},
             [](Args& a) -> Ref {
               Ref table = dict({{"string", types::str},
                                 {"number", types::float_},
                                 {"integer", types::int_},
                                 {"boolean", types::bool_},
                                 {"array", types::list},
                                 {"object", types::dict}});
               Ref lowered = call_method(a[0], TCT_NAME("lower"));
               return get(table, lowered, load_global(a.fn, TCT_NAME("Any")));
             });

  module.def(
      FunctionDef{.name = "_build_input_schema",
                  .doc = "Build the input model of a converted declaration from its JSON schema, or from\n"
                         "the callable's signature when there is no schema.",
                  .sig = Signature{{arg("params_schema", any), arg("tool_name", types::str), arg("func", callable_any)},
                                   Ref::borrow(types::type)}},
      [](Args& a) -> Ref {
        PyObject* params_schema = a[0];
        Ref inspect = import("inspect");
        std::vector<Ref> pydantic = import_attrs("pydantic", {"BaseModel", "create_model"});
        Ref& BaseModel = pydantic[0];
        Ref& create_model = pydantic[1];
        Ref fields = dict();
        if (truthy(params_schema) && is_dict(params_schema)) {
          Ref properties = get(params_schema, "properties", dict());
          Ref required = get(params_schema, "required", list());
          for (auto& [prop_name, prop_schema] : items(properties)) {
            Ref json_type = get(prop_schema, "type", "string");
            Ref field_type = call(load_global(a.fn, TCT_NAME("_json_schema_type_to_python")), {json_type});
            setitem(fields, prop_name, tuple({field_type, contains(required, prop_name) ? Py_Ellipsis : Py_None}));
          }
        } else {
          Ref sig = call_method(inspect, TCT_NAME("signature"), {a[2]});
          Ref Parameter = getattr(inspect, TCT_NAME("Parameter"));
          for (auto& [param_name, param] : items(getattr(sig, TCT_NAME("parameters")))) {
            // Deliberate repeated reads: `param.annotation`, `param.default` and
            // `Parameter.empty` are read once per use, as the conditional
            // expressions this mirrors read them. Keep them.
            Ref annotation = getattr(param, TCT_NAME("annotation"));
            Ref field_type = ne(annotation, getattr(Parameter, TCT_NAME("empty"))) ? getattr(param, TCT_NAME("annotation"))
                                                                          : load_global(a.fn, TCT_NAME("Any"));
            Ref default_value = getattr(param, TCT_NAME("default"));
            Ref field_default = eq(default_value, getattr(Parameter, TCT_NAME("empty"))) ? Ref::borrow(Py_Ellipsis)
                                                                                : getattr(param, TCT_NAME("default"));
            setitem(fields, param_name, tuple({field_type, field_default}));
          }
        }
        Ref model_name = fstring({a[1], "_input"});
        return create_model_in(a, create_model.get(), model_name.get(), BaseModel.get(), fields.get());
      });
}
