// A test-only extension module that exercises the runtime directly: functions
// of every parameter kind, coroutines, raising helpers and the class builder.
#include <algorithm>

#include "runtime/runtime.hpp"

using namespace tct::rt;

namespace {

Ref bound_args(Args& a) {
  Ref t = check(PyTuple_New((Py_ssize_t)a.size()));
  for (size_t i = 0; i < a.size(); ++i) PyTuple_SET_ITEM(t.get(), (Py_ssize_t)i, Py_NewRef(a[i]));
  return t;
}

// How deeply lists nest in `o`, one recursion level a list.
long long list_depth(PyObject* o) {
  if (!is_list(o)) return 0;
  RecursionGuard guard(" while measuring a list");
  long long deepest = 0;
  for (Ref item : iterate(o)) deepest = std::max(deepest, list_depth(item.get()));
  return deepest + 1;
}

// fn() called where less than `reserves` times the stack's reserve is left:
// C frames of 1 KiB each down to there (frames of this module, which holds a
// copy of the runtime of its own: none of them is a frame of the package's).
[[gnu::noinline]] Ref call_with_stack_left(double reserves, PyObject* fn) {
  volatile char pad[1024];
  pad[0] = 0;
  Ref r = stack::left() < reserves * stack::bounds().reserve ? call(fn) : call_with_stack_left(reserves, fn);
  pad[1] = pad[0];  // (after the call: no tail call)
  return r;
}

// Events seen by the watchers take_dict_watchers registers.
long long g_dict_events = 0;
int count_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++g_dict_events;
  return 0;
}

Task await_it(Args a) {
  Ref aw = Ref::borrow(a[0]);
  Ref r = co_await std::move(aw);
  co_return r;
}

Task nested_inner(Args a) {
  Ref aw = Ref::borrow(a[0]);
  Ref r = co_await std::move(aw);
  Ref two = Ref::steal(PyLong_FromLong(2));
  co_return check(PyNumber_Multiply(r.get(), two.get()));
}

Task nested_outer(Args a) {
  Ref r = co_await nested_inner(a);
  co_return r;
}

Task in_thread(Args a) {
  Task job = to_thread(Ref::borrow(a[0]));
  Ref r = co_await std::move(job);
  co_return r;
}

// Awaits, through a nested Task, the job a[0] run in the worker pool.
Task nested_thread_inner(Ref fn) {
  Task job = to_thread(std::move(fn));
  Ref r = co_await std::move(job);
  co_return r;
}

// Two references handed to a nested Task in one by-value parameter.
struct TwoRefs {
  Ref first, second;
};
Task two_refs_inner(TwoRefs refs) {
  Ref aw = Ref::borrow(refs.first.get());
  Ref r = co_await std::move(aw);
  co_return refs.second;
}

Task two_refs(Args a) {
  Task inner = two_refs_inner(TwoRefs{Ref::borrow(a[0]), Ref::borrow(a[1])});
  Ref r = co_await std::move(inner);
  co_return r;
}

// The same, in a parameter that shows the collector what it holds.
struct VisibleRefs {
  Ref first, second;
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(first.get());
    Py_VISIT(second.get());
    return 0;
  }
};
Task visible_refs_inner(VisibleRefs refs) {
  Ref aw = Ref::borrow(refs.first.get());
  Ref r = co_await std::move(aw);
  co_return refs.second;
}

Task visible_refs(Args a) {
  Task inner = visible_refs_inner(VisibleRefs{Ref::borrow(a[0]), Ref::borrow(a[1])});
  Ref r = co_await std::move(inner);
  co_return r;
}

Task one_ref_inner(Ref only) {
  Ref aw = to_str(only.get());
  co_return aw;
}

Task one_ref(Args a) {
  Ref only = Ref::borrow(a[0]);
  Task inner = one_ref_inner(only);
  Ref r = co_await std::move(inner);
  co_return r;
}

Task nested_in_thread(Args a) {
  Ref r = co_await nested_thread_inner(Ref::borrow(a[0]));
  co_return r;
}

// Awaits a[0]; if it raises, awaits the clean-up a[1] and re-raises.
Task with_cleanup(Args a) {
  std::optional<PyError> failure;
  Ref result;
  try {
    Ref aw = Ref::borrow(a[0]);
    result = co_await std::move(aw);
  } catch (const PyError& e) {
    failure = e;
  }
  if (failure) {
    Ref cleanup = call(a[1]);
    co_await std::move(cleanup);
    throw *failure;
  }
  co_return result;
}

// `try: return await awaitable` / `except BaseException: return fallback`
Task recover(Args a) {
  bool failed = false;
  Ref result;
  try {
    Ref aw = Ref::borrow(a[0]);
    result = co_await std::move(aw);
  } catch (const PyError&) {
    failed = true;
  }
  if (failed) co_return Ref::borrow(a[1]);
  co_return result;
}

// `async with mgr as value: return await body(value)`
Task await_body(Ref body, Ref value) {
  Ref awaitable = call(body, {value});
  Ref result = co_await std::move(awaitable);
  co_return result;
}

Task async_with_probe(Args a) {
  Ref body = Ref::borrow(a[1]);
  Task block = async_with(Ref::borrow(a[0]), [body](Ref value) { return await_body(body, std::move(value)); });
  Ref result = co_await std::move(block);
  co_return result;
}

// A coroutine whose parameters could initialise an aggregate promise.
Task second_of(Ref, Ref second) { co_return second; }

Task await_second_of(Args a) {
  Ref r = co_await second_of(Ref::borrow(a[0]), Ref::borrow(a[1]));
  co_return r;
}

}  // namespace

static int probe_exec(PyObject* m) {
  try {
    Module mod(m);
    Ref Any = import_attr("typing", "Any");
    PyObject* int_t = (PyObject*)&PyLong_Type;
    PyObject* str_t = types::str;
    auto one = [] { return integer(1); };
    auto posonly = [](const char* n, PyObject* annotation = nullptr) {
      return Param{n, Kind::PositionalOnly, Ref(), Ref::borrow(annotation)};
    };

    // def every(a, b: int, /, c, d: str = 'x', *args, e, f: int = 1, **kwargs) -> Any
    mod.def(FunctionDef{.name = "every",
                        .doc = "Every kind of parameter.",
                        .sig = Signature{{posonly("a"), posonly("b", int_t), arg("c"), arg_default("d", str("x"), str_t),
                                          var_args("args"), kwonly("e"), kwonly_default("f", one(), int_t),
                                          var_kwargs("kwargs")},
                                         Any}},
            bound_args);
    // def plain(a, b=1, *, c) -> no annotations
    mod.def(FunctionDef{.name = "plain", .sig = Signature{{arg("a"), arg_default("b", one()), kwonly("c")}}},
            bound_args);
    // def posonly_kw(a, /, **kwargs)
    mod.def(FunctionDef{.name = "posonly_kw", .sig = Signature{{posonly("a"), var_kwargs("kwargs")}}}, bound_args);
    // def many(a, b, c, d)
    mod.def(FunctionDef{.name = "many", .sig = Signature{{arg("a"), arg("b"), arg("c"), arg("d")}}}, bound_args);
    // def kwonly_many(*, x, y, z)
    mod.def(FunctionDef{.name = "kwonly_many", .sig = Signature{{kwonly("x"), kwonly("y"), kwonly("z")}}},
            bound_args);
    // def seven(a, b, c, d, e, f, g)  (beyond the inline argument storage)
    mod.def(FunctionDef{.name = "seven",
                        .sig = Signature{{arg("a"), arg("b"), arg("c"), arg("d"), arg("e"), arg("f"), arg("g")}}},
            bound_args);

    mod.def_async(FunctionDef{.name = "await_it", .sig = Signature{{arg("awaitable")}}}, await_it);
    mod.def_async(FunctionDef{.name = "nested", .sig = Signature{{arg("awaitable")}}}, nested_outer);
    mod.def_async(FunctionDef{.name = "in_thread", .sig = Signature{{arg("fn")}}}, in_thread);
    mod.def_async(FunctionDef{.name = "with_cleanup", .sig = Signature{{arg("awaitable"), arg("cleanup")}}}, with_cleanup);

    // The vocabulary, each helper as a function of the same name.
    // iterate(obj, fn): for x in obj: fn(x)   (returns the items seen)
    mod.def(FunctionDef{.name = "iterate", .sig = Signature{{arg("iterable"), arg("fn")}}}, [](Args& a) -> Ref {
      Ref seen = list();
      for (Ref x : iterate(a[0])) {
        call(a[1], {x});
        append(seen, x);
      }
      return seen;
    });
    // items(mapping, fn): for k, v in mapping.items(): fn(k, v)   (returns the pairs seen)
    mod.def(FunctionDef{.name = "items", .sig = Signature{{arg("mapping"), arg("fn")}}}, [](Args& a) -> Ref {
      Ref seen = list();
      for (auto& [k, v] : items(a[0])) {
        call(a[1], {k, v});
        append(seen, tuple({k, v}));
      }
      return seen;
    });
    // setdefault(d, key, default): d.setdefault(key, default) of a dict
    mod.def(FunctionDef{.name = "setdefault", .sig = Signature{{arg("d"), arg("key"), arg("default")}}},
            [](Args& a) { return setdefault(a[0], a[1], a[2]); });
    // import_attrs(module, a, b): from module import a, b   (returns (a, b))
    mod.def(FunctionDef{.name = "import_attrs", .sig = Signature{{arg("module"), arg("a"), arg("b")}}},
            [](Args& a) -> Ref {
              std::string m = utf8(a[0]), x = utf8(a[1]), y = utf8(a[2]);
              std::vector<Ref> v = import_attrs(m.c_str(), {x.c_str(), y.c_str()});
              return tuple({v[0], v[1]});
            });
    // list_depth(value): how deeply lists nest, under the recursion limit
    mod.def(FunctionDef{.name = "list_depth", .sig = Signature{{arg("value")}}},
            [](Args& a) { return integer(list_depth(a[0])); });
    mod.def(FunctionDef{.name = "add", .sig = Signature{{arg("a"), arg("b")}}},
            [](Args& a) { return add(a[0], a[1]); });
    mod.def(FunctionDef{.name = "or_", .sig = Signature{{arg("a"), arg("b")}}},
            [](Args& a) { return or_(a[0], a[1]); });
    mod.def(FunctionDef{.name = "truediv", .sig = Signature{{arg("a"), arg("b")}}},
            [](Args& a) { return truediv(a[0], a[1]); });
    mod.def(FunctionDef{.name = "set_from", .sig = Signature{{arg_default("iterable", Ref::none())}}},
            [](Args& a) { return set_from(a[0] == Py_None ? nullptr : a[0]); });
    mod.def(FunctionDef{.name = "set_add", .sig = Signature{{arg("s"), arg("item")}}}, [](Args& a) {
      set_add(a[0], a[1]);
      return Ref::none();
    });
    mod.def(FunctionDef{.name = "fspath", .sig = Signature{{arg("path")}}}, [](Args& a) { return fspath(a[0]); });
    mod.def(FunctionDef{.name = "compare", .sig = Signature{{arg("a"), arg("b"), arg("op")}}}, [](Args& a) {
      return compare(a[0], a[1], (int)PyLong_AsLong(a[2]));
    });
    mod.def(FunctionDef{.name = "call_star", .sig = Signature{{arg("f"), arg("args"), arg("kwargs")}}},
            [](Args& a) { return call_star(a[0], a[1], a[2] == Py_None ? nullptr : a[2]); });
    mod.def(FunctionDef{.name = "tuple_from", .sig = Signature{{arg("iterable")}}},
            [](Args& a) { return tuple_from(a[0]); });
    mod.def(FunctionDef{.name = "eq", .sig = Signature{{arg("a"), arg("b")}}},
            [](Args& a) { return Ref::boolean(eq(a[0], a[1])); });
    mod.def(FunctionDef{.name = "ne", .sig = Signature{{arg("a"), arg("b")}}},
            [](Args& a) { return Ref::boolean(ne(a[0], a[1])); });
    mod.def(FunctionDef{.name = "same_or_eq", .sig = Signature{{arg("a"), arg("b")}}},
            [](Args& a) { return Ref::boolean(same_or_eq(a[0], a[1])); });
    mod.def(FunctionDef{.name = "contains", .sig = Signature{{arg("container"), arg("item")}}},
            [](Args& a) { return Ref::boolean(contains(a[0], a[1])); });
    mod.def(FunctionDef{.name = "str_equals", .sig = Signature{{arg("o"), arg("text")}}},
            [](Args& a) { return Ref::boolean(str_equals(a[0], utf8(a[1]))); });
    // lookup(mapping, key): (True, value) when present, (False, None) when missing
    mod.def(FunctionDef{.name = "lookup", .sig = Signature{{arg("mapping"), arg("key")}}}, [](Args& a) -> Ref {
      Ref v = lookup(a[0], a[1]);
      return v ? tuple({true, v}) : tuple({false, Py_None});
    });
    // own_attribute(obj, name): (plain_instance_attribute, the attribute read
    // by instance_attribute when plain, else by getattr); both ask the type
    // through the runtime's type-attribute cache.
    mod.def(FunctionDef{.name = "own_attribute", .sig = Signature{{arg("obj"), arg("name")}}}, [](Args& a) -> Ref {
      bool plain = plain_instance_attribute(a[0], a[1]);
      return tuple({plain, plain ? instance_attribute(a[0], a[1]) : getattr(a[0], a[1])});
    });
    // read_global(namespace, name): what code of a module with that namespace reads for the name.
    mod.def(FunctionDef{.name = "read_global", .sig = Signature{{arg("namespace"), arg("name")}}},
            [](Args& a) { return global_value(a[0], a[1]); });
    // take_dict_watchers(): registers dict watchers (each counting events) until none is left; their ids.
    mod.def(FunctionDef{.name = "take_dict_watchers", .sig = Signature{{}}}, [](Args&) {
      Ref ids = list();
      for (int id; (id = PyDict_AddWatcher(count_dict_event)) >= 0;) append(ids, integer(id));
      PyErr_Clear();  // none left
      return ids;
    });
    // release_dict_watchers(ids): gives the ids back.
    mod.def(FunctionDef{.name = "release_dict_watchers", .sig = Signature{{arg("ids")}}}, [](Args& a) {
      for (Ref id : iterate(a[0])) check_rc(PyDict_ClearWatcher((int)PyLong_AsLong(id.get())));
      return Ref::none();
    });
    // watch_dict(id, d): d is watched by watcher `id` too; dict_events(): events those watchers saw.
    mod.def(FunctionDef{.name = "watch_dict", .sig = Signature{{arg("id"), arg("d")}}}, [](Args& a) {
      check_rc(PyDict_Watch((int)PyLong_AsLong(a[0]), a[1]));
      return Ref::none();
    });
    mod.def(FunctionDef{.name = "dict_events", .sig = Signature{{}}}, [](Args&) { return integer(g_dict_events); });
    // as_integer(o), concat(a, b), text_is(o, ascii): the small text and number helpers.
    mod.def(FunctionDef{.name = "as_integer", .sig = Signature{{arg("o")}}},
            [](Args& a) { return integer(as_integer(a[0])); });
    mod.def(FunctionDef{.name = "concat", .sig = Signature{{arg("a"), arg("b")}}},
            [](Args& a) { return concat(a[0], a[1]); });
    mod.def(FunctionDef{.name = "text_is", .sig = Signature{{arg("o"), arg("ascii")}}},
            [](Args& a) { return Ref::boolean(text_is(a[0], utf8(a[1]).c_str())); });
    mod.def(FunctionDef{.name = "class_supplies_function", .sig = Signature{{arg("obj"), arg("name")}}},
            [](Args& a) { return Ref::boolean(class_supplies_function(a[0], a[1])); });
    // Literal arguments: f("text", 3, 2.5, True, None, obj, flag=False, n=-7, name="kw")
    mod.def(FunctionDef{.name = "call_literals", .sig = Signature{{arg("f"), arg("obj")}}}, [](Args& a) {
      return call(a[0], {"text", 3, 2.5, true, Py_None, a[1]}, {{"flag", false}, {"n", -7}, {"name", "kw"}});
    });
    // obj.method("text", 3): the method looked up as the interpreter does
    mod.def(FunctionDef{.name = "call_method_literals", .sig = Signature{{arg("obj"), arg("method")}}},
            [](Args& a) { return call_method(a[0], a[1], {"text", 3}); });
    // f"<{a}|{b}>", list and dict builders with literals
    mod.def(FunctionDef{.name = "builders", .sig = Signature{{arg("a"), arg("b")}}}, [](Args& a) {
      return tuple({fstring({"<", a[0], "|", a[1], ">"}), list({"x", 1, a[0]}), dict({{"k", a[1]}, {1, 2.0}}),
                    slice(a[0], 1, Py_None)});
    });
    mod.def(FunctionDef{.name = "append", .sig = Signature{{arg("l"), arg("item")}}}, [](Args& a) {
      append(a[0], a[1]);
      return Ref::none();
    });
    mod.def_async(FunctionDef{.name = "second_of", .sig = Signature{{arg("first"), arg("second")}}}, await_second_of);
    mod.def_async(FunctionDef{.name = "async_with", .sig = Signature{{arg("mgr"), arg("body")}}}, async_with_probe);

    // with_stack_left(reserves, fn): fn() with less than `reserves` reserves of stack left.
    mod.def(FunctionDef{.name = "with_stack_left", .sig = Signature{{arg("reserves"), arg("fn")}}},
            [](Args& a) {
              double reserves = PyFloat_AsDouble(a[0]);
              if (reserves == -1.0 && PyErr_Occurred()) throw PyError();
              return call_with_stack_left(reserves, a[1]);
            });
    // stack_left(): the stack left below the caller, in reserves.
    mod.def(FunctionDef{.name = "stack_left", .sig = Signature{{}}}, [](Args&) -> Ref {
      return check(PyFloat_FromDouble(double(stack::left()) / double(stack::bounds().reserve)));
    });

    // redact(text, secrets)
    mod.def(FunctionDef{"redact", "", "", "", Signature{{arg("text"), arg("secrets")}}}, [](Args& a) -> Ref {
      std::vector<Ref> secrets;
      for (Ref s : iterate(a[1])) secrets.push_back(s);
      return redact(a[0], secrets);
    });
    mod.def_async(FunctionDef{"await_it", "", "", "", Signature{{arg("awaitable")}}}, await_it);
    mod.def_async(FunctionDef{"nested", "", "", "", Signature{{arg("awaitable")}}}, nested_outer);
    mod.def_async(FunctionDef{"in_thread", "", "", "", Signature{{arg("fn")}}}, in_thread);
    mod.def_async(FunctionDef{"one_ref", "", "", "", Signature{{arg("value")}}}, one_ref);
    mod.def_async(FunctionDef{"two_refs", "", "", "", Signature{{arg("awaitable"), arg("value")}}}, two_refs);
    mod.def_async(FunctionDef{"visible_refs", "", "", "", Signature{{arg("awaitable"), arg("value")}}}, visible_refs);
    mod.def_async(FunctionDef{"nested_in_thread", "", "", "", Signature{{arg("fn")}}}, nested_in_thread);
    mod.def_async(FunctionDef{"recover", "", "", "", Signature{{arg("awaitable"), arg("fallback")}}}, recover);
    mod.def_async(FunctionDef{"with_cleanup", "", "", "", Signature{{arg("awaitable"), arg("cleanup")}}}, with_cleanup);

    // percent_encode(text, safe) -> urllib.parse.quote(text, safe=safe)
    mod.def(FunctionDef{"percent_encode", "", "", "", Signature{{arg("text"), arg("safe")}}},
            [](Args& a) { return percent_encode(a[0], utf8(a[1])); });
    // raise_format: the interpreter's own message for `{**obj}` of a non-mapping.
    mod.def(FunctionDef{.name = "not_a_mapping", .sig = Signature{{arg("obj")}}}, [](Args& a) -> Ref {
      raise_format(PyExc_TypeError, "'%.200s' object is not a mapping", type_name(a[0]));
    });

    // Raising helpers: call fn(); on an exception e, raise ValueError("wrapped") per mode.
    mod.def(FunctionDef{.name = "wrap", .sig = Signature{{arg("fn"), arg("mode")}}}, [](Args& a) -> Ref {
      try {
        return call(a[0]);
      } catch (const PyError& e) {
        std::string mode = utf8(a[1]);
        if (mode == "from") raise_from(PyExc_ValueError, "wrapped", e);
        if (mode == "from_none") raise_from_none(PyExc_ValueError, "wrapped", e);
        if (mode == "from_object") raise_from(call(PyExc_ValueError, {"wrapped"}), e);
        if (mode == "from_none_object") raise_from_none(call(PyExc_ValueError, {"wrapped"}), e);
        if (mode == "context") raise_in_context(PyExc_ValueError, "wrapped", e);
        if (mode == "handling") {
          Handling h(e);
          return call(a[0]);  // what the second call raises carries e as context
        }
        raise(PyExc_ValueError, "wrapped");
      }
    });

    // The same helpers with the exception class given: call fn(); on an
    // exception e, raise cls("wrapped") through the helper `mode` names (the
    // forms without a cause or context of their own run while e is handled).
    mod.def(FunctionDef{.name = "wrap_with", .sig = Signature{{arg("fn"), arg("cls"), arg("mode")}}},
            [](Args& a) -> Ref {
              try {
                return call(a[0]);
              } catch (const PyError& e) {
                PyObject* cls = a[1];
                const std::string mode = utf8(a[2]);
                Ref text = str("wrapped");
                if (mode == "from") raise_from(cls, "wrapped", e);
                if (mode == "from_text") raise_from(cls, text, e);
                if (mode == "from_object") raise_from(call(cls, {"wrapped"}), e);
                if (mode == "from_none") raise_from_none(cls, "wrapped", e);
                if (mode == "from_none_text") raise_from_none(cls, text, e);
                if (mode == "from_none_object") raise_from_none(call(cls, {"wrapped"}), e);
                if (mode == "context") raise_in_context(cls, "wrapped", e);
                Handling h(e);
                if (mode == "raise") raise(cls, "wrapped");
                if (mode == "message") raise_message(cls, text);
                if (mode == "format") raise_format(cls, "%s", "wrapped");
                if (mode == "formatted") raise_formatted(cls, "", text.get(), "");
                if (mode == "object") raise_object(call(cls, {"wrapped"}));
                return new_exception(cls, "wrapped");  // "new"
              }
            });

    // The exact str operations on a text's characters.
    mod.def(FunctionDef{.name = "str_partition", .sig = Signature{{arg("text"), arg("sep")}}}, [](Args& a) -> Ref {
      StrPartition p = str_partition(a[0], a[1]);
      return tuple({p.before, p.sep, p.after, Ref::boolean(p.found())});
    });
    mod.def(FunctionDef{.name = "str_strip", .sig = Signature{{arg("text"), arg_default("chars", Ref::none())}}},
            [](Args& a) { return str_strip(a[0], a[1]); });
    mod.def(FunctionDef{.name = "str_endswith", .sig = Signature{{arg("text"), arg("suffix")}}},
            [](Args& a) { return Ref::boolean(str_endswith(a[0], a[1])); });
    mod.def(FunctionDef{.name = "str_split", .sig = Signature{{arg("text"), arg("sep")}}}, [](Args& a) -> Ref {
      Ref out = list();
      for (const Ref& p : str_split(a[0], a[1])) append(out, p);
      return out;
    });
    // bytes_view(o): the bytes a BytesView sees (is_bytes_like first).
    mod.def(FunctionDef{.name = "bytes_view", .sig = Signature{{arg("o")}}}, [](Args& a) -> Ref {
      bool like = is_bytes_like(a[0]);
      BytesView view(a[0]);
      return tuple({Ref::boolean(like),
                    check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(view.data()),
                                                    static_cast<Py_ssize_t>(view.size())))});
    });

    // type_checks(o): (is_exact_int, is_exact_float, is_exception) of o.
    mod.def(FunctionDef{.name = "type_checks", .sig = Signature{{arg("o")}}}, [](Args& a) -> Ref {
      return tuple({Ref::boolean(is_exact_int(a[0])), Ref::boolean(is_exact_float(a[0])),
                    Ref::boolean(is_exception(a[0]))});
    });
    mod.def(FunctionDef{.name = "utf8_bytes", .sig = Signature{{arg("text")}}},
            [](Args& a) { return utf8_bytes(a[0]); });
    mod.def(FunctionDef{.name = "raise_os_error", .sig = Signature{{arg("err"), arg_default("filename", Ref::none())}}},
            [](Args& a) -> Ref { raise_os_error(static_cast<int>(as_integer(a[0])), a[1] == Py_None ? nullptr : a[1]); });
    // copy_traceback(src, dst): dst.__traceback__ = src.__traceback__ through
    // traceback_of/set_traceback; returns what traceback_of read (None for none).
    mod.def(FunctionDef{.name = "copy_traceback", .sig = Signature{{arg("src"), arg("dst")}}}, [](Args& a) -> Ref {
      Ref tb = traceback_of(a[0]);
      set_traceback(a[1], tb ? tb.get() : Py_None);
      return tb ? tb : Ref::none();
    });
    // set_aside(pending, fn, supersede): with `pending` (an exception, or
    // None) as the error indicator, a PendingError scope calls fn(indicator
    // clear?) and, when fn raises and `supersede` is true, puts fn's error in
    // the pending one's place. What is pending after the scope is raised
    // (None returned when nothing is).
    mod.def(FunctionDef{.name = "set_aside", .sig = Signature{{arg("pending"), arg("fn"), arg("supersede")}}},
            [](Args& a) -> Ref {
              if (a[0] != Py_None) PyError(Ref::borrow(a[0])).restore();
              {
                PendingError aside;
                const bool clear = !PyErr_Occurred();
                try {
                  call(a[1], {clear});
                } catch (const PyError& e) {
                  if (truthy(a[2])) aside.supersede(e);
                }
              }
              if (PyErr_Occurred()) throw PyError();
              return Ref::none();
            });

    // Classes: a StrEnum, a pydantic model, and a class made anew on each call.
    {
      Ref StrEnum = import_attr("enum", "StrEnum");
      ClassBuilder b(mod, "Mode");
      b.bases({StrEnum.get()});
      b.attr("LAX", str("lax"));
      b.attr("STRICT", str("strict"));
      mod.set("Mode", b.build());
    }
    {
      Ref BaseModel = import_attr("pydantic", "BaseModel");
      Ref Field = import_attr("pydantic", "Field");
      ClassBuilder b(mod, "Point");
      b.bases({BaseModel.get()});
      b.doc("A point.");
      b.field("x", int_t, call(Field, {}, {{"description", "abscissa"}}));
      b.field("y", int_t, call(Field, {}, {{"default", 1}, {"description", "ordinate"}}));
      b.method("norm1", Signature{{arg("self")}, Ref::borrow(int_t)}, [](Args& a) {
        Ref x = getattr(a[0], "x"), y = getattr(a[0], "y");
        return check(PyNumber_Add(x.get(), y.get()));
      });
      mod.set("Point", b.build());
    }
    mod.def(FunctionDef{.name = "make_class", .sig = Signature{{arg("value")}}}, [](Args& a) -> Ref {
      ClassBuilder b("_tct_runtime_probe", "Made", "make_class.<locals>.Made");
      b.attr("value", Ref::borrow(a[0]));
      b.method("get", Signature{{arg("self")}}, [](Args& x) { return getattr(x[0], "value"); });
      return b.build();
    });
    // An exception class with a constructor of its own:
    //   class Failure(Exception):
    //       def __init__(self, message, reports=None): super().__init__(message); self.reports = reports or {}
    {
      ClassBuilder b(mod, "Failure");
      b.bases({PyExc_Exception});
      b.method("__init__", Signature{{arg("self"), arg("message"), arg_default("reports", Ref::none())}},
               [](Args& a) -> Ref {
                 call_method(super_of(a).get(), "__init__", {a[1]});
                 Ref reports = truthy(a[2]) ? Ref::borrow(a[2]) : new_dict();
                 setattr(a[0], "reports", reports);
                 return Ref::none();
               });
      mod.set("Failure", b.build());
    }
    // A frozen dataclass: @dataclass(frozen=True) class Frozen: a: int; b: str = "x"
    {
      ClassBuilder b(mod, "Frozen");
      b.annotate("a", int_t);
      b.field("b", str_t, str("x"));
      Ref cls = b.build();
      Ref decorator = call(import_attr("dataclasses", "dataclass"), {}, {{"frozen", true}});
      mod.set("Frozen", call(decorator.get(), {cls.get()}));
    }
    // An awaitable that is not a coroutine: class Later: def __await__(self): return (yield from value)
    {
      ClassBuilder b(mod, "Later");
      b.method("__init__", Signature{{arg("self"), arg("awaitable")}}, [](Args& a) -> Ref {
        setattr(a[0], "awaitable", a[1]);
        return Ref::none();
      });
      b.method("__await__", Signature{{arg("self")}}, [](Args& a) -> Ref {
        Args inner;
        inner.values.resize(1);
        inner.values[0] = getattr(a[0], "awaitable");
        return make_coroutine(await_it(std::move(inner)), name("__await__"), name("Later.__await__"));
      });
      mod.set("Later", b.build());
    }
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

static PyModuleDef_Slot probe_slots[] = {{Py_mod_exec, (void*)probe_exec},
                                         {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
                                         {0, nullptr}};
static PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_tct_runtime_probe", nullptr, 0, nullptr, probe_slots};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tct_runtime_probe(void) {
  return PyModuleDef_Init(&probe_def);
}
