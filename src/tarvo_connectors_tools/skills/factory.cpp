// The installation entry point of the skills side: SkillFactory turns a source
// reference and target directories into an awaitable SkillRequest (not a
// coroutine: every await builds a new source instance and runs its fetch), and
// create_multiple checks several requests and wraps them into one batch that
// runs them concurrently and reports a SkillResult per request in a
// BatchResult, with an error record per failure and a summary record.
#include <optional>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/targets.hpp"

using namespace tct::rt;

namespace {

struct Names {
  Ref SkillRequest, SkillResult, BatchResult, MultipleSkillRequest;
  Ref GitHubSource, ClawHubSource, SkillSource, InvalidSkillException, coerce_validation_mode;
};
// Kept for the life of the process (never released after the interpreter ends).
Names& names() {
  static Names* n = new Names;
  return *n;
}

Ref logging_call(const char* level, std::initializer_list<Arg> args) {
  Ref logging = import("logging");
  return call_method(logging.get(), level, args);
}

// The keywords of `fn(**mapping)`: a dict as it stands, another mapping
// copied, anything else the interpreter's TypeError.
Ref keywords_of(PyObject* fn, PyObject* mapping) {
  if (is_dict(mapping)) return Ref::borrow(mapping);
  Ref out = new_dict();
  if (PyDict_Merge(out.get(), mapping, 1) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError();
    PyErr_Clear();
    Ref fs = function_str(fn);
    PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", fs.get(),
                 Py_TYPE(mapping)->tp_name);
    throw PyError();
  }
  return out;
}

// ------------------------------------------------------------------ SkillRequest

// The awaitable of the request's fetch. What it takes to build is gone
// before the coroutine suspends: the collector does not see its locals.
Ref start_request(PyObject* self_) {
  Ref self = Ref::borrow(self_);
  Ref source_type = getattr(self.get(), "source_type");
  Ref construct_params = getattr(self.get(), "construct_params");
  Ref instance = call_kw(source_type.get(), keywords_of(source_type.get(), construct_params.get()).get());
  Ref fetch = getattr(instance.get(), "fetch");
  Ref named = dict({{"name", getattr(self.get(), "name")},
                    {"overwrite", getattr(self.get(), "overwrite")},
                    {"checking", getattr(self.get(), "checking")}});
  Ref options = getattr(self.get(), "kwargs");
  Ref kwargs = merge_kwargs(fetch.get(), named.get(), keywords_of(fetch.get(), options.get()).get());
  Ref source = getattr(self.get(), "source"), destination = getattr(self.get(), "destination");
  // A single path as the destination would install into one directory per
  // character: refused before the source's fetch is called.
  tct::skills::refuse_single_path(destination.get(), "'destination'");
  Ref positional = tuple({source, destination, getattr(self.get(), "zipped")});
  return call_star(fetch.get(), positional.get(), kwargs.get());
}

// A credential written into a source URL ("https://user:token@host/...") is
// shown masked in the texts of the installation's error (and of those it
// came from), as in the request's and result's own texts and the batch's log.
Task request_execute(Args a) {
  std::optional<PyError> failure;
  Ref result;
  try {
    Ref pending = start_request(a[0]);
    result = co_await std::move(pending);
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
    failure = e;
  }
  if (failure) {
    Ref source = getattr(a[0], "source");
    const std::vector<Ref> credentials = is_str(source.get()) ? url_credentials(source.get()) : std::vector<Ref>{};
    const TextMask in_other_forms = secrets_mask(credentials, "****");
    mask_exception_chain(failure->exc(),
                         [&](PyObject* text) { return in_other_forms(mask_url_credentials(text).get()); });
    throw *failure;
  }
  co_return result;
}

// The source as a request's and result's texts show it: its repr, with the
// credential of a URL's user information masked.
Ref shown_source(PyObject* request) { return mask_url_credentials(repr(getattr(request, "source").get()).get()); }

// `return self._execute().__await__()`
Ref await_execute(PyObject* self) {
  Ref coro = call_method(self, "_execute");
  return call_method(coro.get(), "__await__");
}

Ref mapping_or_new(PyObject* v) { return truthy(v) ? Ref::borrow(v) : new_dict(); }

void build_skill_request(Module& module, PyObject* lax) {
  ClassBuilder b(module, "SkillRequest");
  b.doc("An awaitable description of one skill installation.");
  b.method("__init__",
           Signature{{arg("self"), arg("source_type"), arg("source"), arg("destination"), arg_default("zipped", Ref::boolean(false)),
                      arg_default("name", Ref::none()), arg_default("overwrite", Ref::boolean(false)),
                      arg_default("checking", Ref::borrow(lax)), arg_default("construct_params", Ref::none()),
                      arg_default("kwargs", Ref::none())}},
           [](Args& a) -> Ref {
             PyObject* self = a[0];
             setattr(self, "source_type", a[1]);
             setattr(self, "source", a[2]);
             setattr(self, "destination", a[3]);
             setattr(self, "zipped", a[4]);
             setattr(self, "name", a[5]);
             setattr(self, "overwrite", a[6]);
             setattr(self, "checking", a[7]);
             setattr(self, "construct_params", mapping_or_new(a[8]));
             setattr(self, "kwargs", mapping_or_new(a[9]));
             return Ref::none();
           });
  b.method("__await__", Signature{{arg("self")}}, [](Args& a) { return await_execute(a[0]); });
  b.async_method("_execute", Signature{{arg("self")}}, request_execute, "Run one installation.");
  b.method("__repr__", Signature{{arg("self")}}, [](Args& a) -> Ref {
    Ref type_name = getattr(getattr(a[0], "source_type").get(), "__name__");
    Ref source = shown_source(a[0]);
    Ref destination = repr(getattr(a[0], "destination").get());
    return fstring({str("SkillRequest(source_type=").get(), type_name.get(), str(", source=").get(), source.get(),
                    str(", destination=").get(), destination.get(), str(")").get()});
  });
  names().SkillRequest = b.build();
  module.set("SkillRequest", names().SkillRequest);
}

// ------------------------------------------------------------------ results

bool result_ok(PyObject* result) { return getattr(result, "error").is_none(); }

void build_results(Module& module) {
  {
    ClassBuilder b(module, "SkillResult");
    b.doc("The outcome of one request of a batch.");
    b.method("__init__",
             Signature{{arg("self"), arg("request"), arg_default("paths", Ref::none()), arg_default("error", Ref::none())}},
             [](Args& a) -> Ref {
               setattr(a[0], "request", a[1]);
               setattr(a[0], "paths", a[2]);
               setattr(a[0], "error", a[3]);
               return Ref::none();
             });
    b.property("ok", [](Args& a) { return Ref::boolean(result_ok(a[0])); }, "True when the installation raised nothing.");
    b.method("__repr__", Signature{{arg("self")}}, [](Args& a) -> Ref {
      Ref request = getattr(a[0], "request");
      Ref source = shown_source(request.get());
      Ref head = str("SkillResult(source="), close = str(")");
      if (result_ok(a[0])) {
        Ref paths = to_str(getattr(a[0], "paths").get());
        return fstring({head.get(), source.get(), str(", paths=").get(), paths.get(), close.get()});
      }
      Ref error = repr(getattr(a[0], "error").get());
      return fstring({head.get(), source.get(), str(", error=").get(), error.get(), close.get()});
    });
    names().SkillResult = b.build();
    module.set("SkillResult", names().SkillResult);
  }
  {
    ClassBuilder b(module, "BatchResult");
    b.doc("The results of a batch, in request order.");
    b.method("__init__", Signature{{arg("self"), arg("results")}}, [](Args& a) -> Ref {
      Ref succeeded = list(), failed = list();
      for (Ref r : iterate(a[1]))
        if (truthy(getattr(r.get(), "ok").get())) append(succeeded.get(), r);
      for (Ref r : iterate(a[1]))
        if (!truthy(getattr(r.get(), "ok").get())) append(failed.get(), r);
      setattr(a[0], "_results", a[1]);
      setattr(a[0], "_succeeded", succeeded);
      setattr(a[0], "_failed", failed);
      return Ref::none();
    });
    b.property("succeeded", [](Args& a) { return getattr(a[0], "_succeeded"); }, "The successful results.");
    b.property("failed", [](Args& a) { return getattr(a[0], "_failed"); }, "The failed results.");
    b.property("has_failures", [](Args& a) { return Ref::boolean(len(getattr(a[0], "_failed").get()) > 0); },
               "True when some request failed.");
    b.method("__iter__", Signature{{arg("self")}},
             [](Args& a) { return check(PyObject_GetIter(getattr(a[0], "_results").get())); });
    b.method("__len__", Signature{{arg("self")}}, [](Args& a) { return integer(len(getattr(a[0], "_results").get())); });
    b.method("__repr__", Signature{{arg("self")}}, [](Args& a) -> Ref {
      Ref total = integer(len(a[0]));
      Ref ok = integer(len(getattr(a[0], "succeeded").get()));
      Ref failed = integer(len(getattr(a[0], "failed").get()));
      return fstring({str("BatchResult(total=").get(), total.get(), str(", succeeded=").get(), ok.get(),
                      str(", failed=").get(), failed.get(), str(")").get()});
    });
    names().BatchResult = b.build();
    module.set("BatchResult", names().BatchResult);
  }
}

// ------------------------------------------------------------------ factory

Ref create_skill(Args& a) {
  // (cls, source_type, source, destination, *, zipped, name, overwrite, checking, construct_params_, **kwargs)
  Ref construct_params = mapping_or_new(a[8]);
  Ref kwargs = dict({{"source_type", a[1]}, {"source", a[2]}, {"destination", a[3]}, {"zipped", a[4]},
                     {"name", a[5]}, {"overwrite", a[6]}, {"checking", a[7]}, {"construct_params", construct_params},
                     {"kwargs", a[9]}});
  return call_kw(names().SkillRequest.get(), kwargs.get());
}

// `cls.create_skill(source_type, source, destination, zipped=..., name=...,
// overwrite=..., checking=..., **extra, **kwargs)`
Ref delegate(PyObject* cls, PyObject* source_type, Args& a, PyObject* extra, PyObject* kwargs) {
  Ref create = getattr(cls, "create_skill");
  Ref named = dict({{"zipped", a[3]}, {"name", a[4]}, {"overwrite", a[5]}, {"checking", a[6]}});
  if (extra) named = merge_kwargs(create.get(), named.get(), extra);
  Ref all = merge_kwargs(create.get(), named.get(), kwargs);
  Ref positional = tuple({source_type, a[1], a[2]});
  return call_star(create.get(), positional.get(), all.get());
}

Ref validate_request(PyObject* req, PyObject* index) {
  auto fail = [&](const char* text, PyObject* value = nullptr) {
    Ref head = str("Request "), t = str(text);
    raise_message(PyExc_ValueError, value ? fstring({head.get(), index, t.get(), value}) : fstring({head.get(), index, t.get()}));
  };
  if (!truthy(getattr(req, "source").get())) fail(": 'source' is required and cannot be empty");
  Ref destination = getattr(req, "destination");
  if (!truthy(destination.get())) fail(": 'destination' is required and cannot be empty");
  if (!is_list(destination.get())) fail(": 'destination' must be a list");
  Ref source_type = getattr(req, "source_type");
  if (!issubclass(source_type.get(), names().SkillSource.get())) {
    Ref shown = to_str(source_type.get());
    fail(": 'source_type' must be a SkillSource subclass, got ", shown.get());
  }
  Ref checking = getattr(req, "checking");
  try {
    call(names().coerce_validation_mode.get(), {checking});
  } catch (const PyError& e) {
    if (!e.matches(names().InvalidSkillException.get())) throw;
    Ref text = to_str(e.exc());
    Ref message = fstring({str("Request ").get(), index, str(": ").get(), text.get()});
    raise_from(PyExc_ValueError, message, e);
  }
  return Ref::none();
}

Ref create_multiple(PyObject* cls, PyObject* requests) {
  Py_ssize_t n = PyTuple_GET_SIZE(requests);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* r = PyTuple_GET_ITEM(requests, i);
    if (!isinstance(r, names().SkillRequest.get())) {
      Ref type_name = getattr(type_of(r), "__name__");
      Ref position = integer(i);
      raise_message(PyExc_TypeError,
                    fstring({str("Argument ").get(), position.get(), str(" must be a SkillRequest, got ").get(),
                             type_name.get(),
                             str(". Use SkillFactory.from_github() or SkillFactory.create_skill().").get()}));
    }
    Ref position = integer(i);
    call_method(cls, "_validate_request", {r, position});
  }
  Ref members = list_from(requests);
  return call(names().MultipleSkillRequest.get(), {members});
}

void build_factory(Module& module, PyObject* lax) {
  ClassBuilder b(module, "SkillFactory");
  b.doc("Builds skill installation requests and batches of them.");
  b.classmethod("create_skill",
                Signature{{arg("cls"), arg("source_type"), arg("source"), arg("destination"),
                           kwonly_default("zipped", Ref::boolean(false)), kwonly_default("name", Ref::none()),
                           kwonly_default("overwrite", Ref::boolean(false)), kwonly_default("checking", Ref::borrow(lax)),
                           kwonly_default("construct_params_", Ref::none()), var_kwargs("kwargs")}},
                create_skill, "Create a request for any skill source class.");
  Signature from_sig{{arg("cls"), arg("source"), arg("destination"), arg_default("zipped", Ref::boolean(false)),
                      arg_default("name", Ref::none()), arg_default("overwrite", Ref::boolean(false)),
                      arg_default("checking", Ref::borrow(lax)), var_kwargs("kwargs")}};
  b.classmethod("from_github", from_sig,
                [](Args& a) { return delegate(a[0], names().GitHubSource.get(), a, nullptr, a[7]); },
                "Create a request that installs a skill from GitHub.\n\n"
                "Await the request inside a coroutine; the result is the list of installed\n"
                "paths. Further keyword arguments are GitHubSource's source options: rev,\n"
                "directory and token (see help(GitHubSource)).");
  b.classmethod("from_clawhub", from_sig, [](Args& a) -> Ref {
    Ref kwargs = dict_copy(a[7]);
    Ref api_base = Ref::none();
    if (Ref v = lookup(kwargs.get(), "api_base")) {
      api_base = v;
      delitem(kwargs.get(), "api_base");
    }
    Ref construct = api_base.is_none() ? Ref::none() : dict({{"api_base", api_base}});
    Ref extra = dict({{"construct_params_", construct}});
    return delegate(a[0], names().ClawHubSource.get(), a, extra.get(), kwargs.get());
  }, "Create a request that installs a skill from a ClawHub registry.\n\n"
     "Await the request inside a coroutine; the result is the list of installed\n"
     "paths. The keyword api_base (the registry's origin) goes to ClawHubSource's\n"
     "constructor; further keyword arguments are its source options: ignore_scan\n"
     "(see help(ClawHubSource)).");
  b.classmethod("create_multiple", Signature{{arg("cls"), var_args("requests")}},
                [](Args& a) { return create_multiple(a[0], a[1]); },
                "Check several requests and combine them into one concurrent batch.");
  b.classmethod("_validate_request", Signature{{arg("cls"), arg("req"), arg("index")}},
                [](Args& a) { return validate_request(a[1], a[2]); }, "Check one request of a batch.");
  module.set("SkillFactory", b.build());
}

// ------------------------------------------------------------------ batches

// `asyncio.gather(*(r._execute() for r in requests), return_exceptions=True)`
Ref gather_requests(PyObject* requests) {
  Ref members = list();
  for (Ref req : iterate(requests)) append(members.get(), call_method(req.get(), "_execute"));
  Ref gather = import_attr("asyncio", "gather");
  Ref positional = tuple_from(members.get());
  Ref options = dict({{"return_exceptions", true}});
  return call_star(gather.get(), positional.get(), options.get());
}

// The requests of a batch, kept across the gather where the collector sees them.
struct BatchRun {
  Ref requests;
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(requests.get());
    return 0;
  }
};

Task batch_results(BatchRun run) {
  const Ref& requests = run.requests;
  if (len(requests.get()) == 0) {
    Ref empty = list();
    co_return call(names().BatchResult.get(), {empty});
  }
  Ref pending = gather_requests(requests.get());
  Ref outcomes = co_await std::move(pending);
  Ref results = list();
  Py_ssize_t i = 0;
  for (Ref req : iterate(requests.get())) {
    Ref outcome = getitem(outcomes.get(), i++);
    if (PyExceptionInstance_Check(outcome.get())) {
      if (!isinstance(outcome.get(), PyExc_Exception)) throw PyError(outcome);
      Ref source = getattr(req.get(), "source");
      if (is_str(source.get())) source = mask_url_credentials(source.get());
      logging_call("error", {"Skill installation failed for %s: %s", source, outcome});
      append(results.get(), call(names().SkillResult.get(), {}, {{"request", req}, {"error", outcome}}));
    } else {
      append(results.get(), call(names().SkillResult.get(), {}, {{"request", req}, {"paths", outcome}}));
    }
  }
  Ref batch = call(names().BatchResult.get(), {results});
  Ref ok = integer(len(getattr(batch.get(), "succeeded").get()));
  Ref failed = integer(len(getattr(batch.get(), "failed").get()));
  Ref total = integer(len(batch.get()));
  logging_call("info", {"Batch install complete: %d succeeded, %d failed, %d total", ok, failed, total});
  co_return batch;
}

Task batch_execute(Args a) {
  Task run = batch_results(BatchRun{getattr(a[0], "_requests")});
  Ref batch = co_await std::move(run);
  co_return batch;
}

void build_batch(Module& module) {
  ClassBuilder b(module, "_MultipleSkillRequest");
  b.doc("An awaitable batch of skill requests.");
  b.method("__init__", Signature{{arg("self"), arg("requests")}}, [](Args& a) -> Ref {
    setattr(a[0], "_requests", a[1]);
    return Ref::none();
  });
  b.method("__await__", Signature{{arg("self")}}, [](Args& a) { return await_execute(a[0]); });
  b.async_method("_execute", Signature{{arg("self")}}, batch_execute, "Run every request concurrently.");
  names().MultipleSkillRequest = b.build();
  module.set("_MultipleSkillRequest", names().MultipleSkillRequest);
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.skills.factory") {
  module.set("__doc__", str("Factory for creating skill installation requests."));
  module.import_module("asyncio");
  module.import_module("logging");
  Names& n = names();
  n.InvalidSkillException =
      module.from_import("tarvo_connectors_tools.skills.exceptions.exception", {"InvalidSkillException"});
  module.from_import("tarvo_connectors_tools.skills.validation", {"ValidationMode", "coerce_validation_mode"});
  n.coerce_validation_mode = module.attr("coerce_validation_mode");
  n.SkillSource = module.from_import("tarvo_connectors_tools.skills.sources.skill_source", {"SkillSource"});
  n.GitHubSource = module.from_import("tarvo_connectors_tools.skills.sources.github_source", {"GitHubSource"});
  n.ClawHubSource = module.from_import("tarvo_connectors_tools.skills.sources.clawhub_source", {"ClawHubSource"});
  Ref lax = getattr(module.attr("ValidationMode").get(), "LAX");
  build_skill_request(module, lax.get());
  build_results(module);
  build_factory(module, lax.get());
  build_batch(module);
}
