// Environment validation of skills: which command-line programs and
// environment variables a skill's `compatibility` declaration names, and
// whether the environment provides them.
//
// An extractor (by default one LLM request per skill) proposes candidate
// requirements; screening drops every name that is not a plausible program or
// variable name before anything looks at it; a probe (by default this
// process's search path and environment) checks what is left; one report per
// skill is collected, and the final action returns the reports or raises.
#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/discovery.hpp"
#include "tarvo_connectors_tools/skills/records.hpp"
#include "tarvo_connectors_tools/skills/validation.hpp"

#include <optional>
#include <string>
#include <vector>

using namespace tct::rt;

namespace {

using tct::skills::fill_record;
using tct::skills::kSkillMdFilename;

// Published as _SYSTEM_PROMPT; build_prompt reads that module global at call time, so rebinding it
// changes the prompt sent.
constexpr const char* kSystemPrompt =
    "You are a precise analyzer of agent skills. Given the compatibility declaration from a skill's SKILL.md "
    "frontmatter, you identify the runtime requirements it names: command-line programs the skill needs on PATH "
    "and environment variables it needs set. You respond with a single JSON object only - no prose, no markdown.";

// Filled in by str.format: only {skill_name} and {compatibility} are fields, and the doubled
// braces become the literal braces of the JSON example. Substituted text is not scanned again, so
// braces inside a declaration stay intact.
constexpr const char* kUserPromptTemplate =
    "Analyze the following skill compatibility declaration and list the runtime environment requirements it "
    "names.\n"
    "\n"
    "Skill name: {skill_name}\n"
    "\n"
    "Compatibility declaration:\n"
    "{compatibility}\n"
    "\n"
    "Return a single JSON object with exactly this shape:\n"
    "{{\"programs\": [{{\"name\": \"<executable name>\", \"evidence\": \"<short quote or reason from the "
    "declaration>\"}}], \"env_vars\": [{{\"name\": \"<ENV_VAR_NAME>\", \"evidence\": \"<short quote or reason "
    "from the declaration>\"}}]}}\n"
    "\n"
    "Rules:\n"
    "- Include only requirements the declaration explicitly names or unambiguously implies.\n"
    "- \"programs\" are executables required on PATH (for example \"gh\", \"docker\", \"uv\"). A named runtime "
    "such as Python or Node.js counts as its executable (\"python3\", \"node\"). Use the bare executable name "
    "without arguments, versions, or paths.\n"
    "- \"env_vars\" are environment variables the skill requires (for example \"GH_TOKEN\"). Use the exact "
    "variable name.\n"
    "- Ignore requirements that are neither a program nor an environment variable (operating systems, network "
    "access, intended products, hardware).\n"
    "- Do not include programming-language packages or libraries; only executables and environment variables.\n"
    "- Do not speculate: omit anything optional or hypothetical.\n"
    "- Use empty arrays when there are none.\n"
    "- Respond with the JSON object only.";

// The classes and members that the functions build or compare by identity.
// Set by the module body and owned here: a caller may unbind or delete them
// from the module or the enumerations, which must not free them.
struct State {
  // Each slot holds its own strong reference, set once by the module body; code here compares
  // against these by identity, for example a requirement's kind against PROGRAM.
  PyObject* ExtractedRequirement = nullptr;
  PyObject* EnvironmentRequirement = nullptr;
  PyObject* EnvironmentReport = nullptr;
  PyObject* LocalEnvironmentProbe = nullptr;
  PyObject* LiteLLMRequirementExtractor = nullptr;
  PyObject* EnvironmentAction = nullptr;
  // The enumeration members themselves: a plain text equal to "program" is not PROGRAM under the
  // identity tests below.
  PyObject* PROGRAM = nullptr;
  PyObject* ENV_VAR = nullptr;
  PyObject* RAISE = nullptr;
};
// The functions below read these slots directly, so they are only usable after the module body has
// run.
State S;

// A name of this module, read when the calling code runs (so a replaced
// binding is seen, as by a Python function of the module).
Ref G(PyObject* globals, const char* n) { return global_value(globals, name(n)); }

// `text` as a Python text, interned once per literal.
PyObject* T(const char* text) { return name(text); }

// `logging.warning(message)`: one preformatted record on the root logger.
void warn(const Ref& message) {
  // Looked up on every call, so a patched `logging.warning` is used.
  Ref warning = import_attr("logging", "warning");
  call(warning.get(), {message});
}

// Filled in directly through the class this module built, even when the module's
// `ExtractedRequirement` name has been rebound.
Ref extracted_requirement(PyObject* kind, PyObject* name_, PyObject* evidence) {
  return fill_record(S.ExtractedRequirement,
                     {{TCT_NAME("kind"), kind}, {TCT_NAME("name"), name_}, {TCT_NAME("evidence"), evidence}});
}

// ================================================================== screening
// The anchored match of "^[A-Za-z0-9][A-Za-z0-9._+-]*$" (programs) or
// "^[A-Za-z_][A-Za-z0-9_]*$" (variables) on a text; like the pattern's `$`,
// a single final line feed is accepted.
bool plausible_text(PyObject* text, bool program) {
  // Works on the code points, so only ASCII letters and digits count; a non-ASCII letter fails
  // both forms.
  Chars chars(text);
  Py_ssize_t n = chars.size();
  // Example: "gh\n" passes as "gh"; "gh\n\n" fails, because its remaining last character is a line
  // feed.
  if (n > 0 && chars[n - 1] == '\n') --n;
  if (n == 0) return false;
  auto alnum = [](Py_UCS4 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = chars[i];
    bool ok;
    // Programs: the first character must be a letter or digit, later ones may also be . _ + or -.
    // "python3.11" and "g++" pass; "-x" and "a b" fail.
    if (program)
      ok = alnum(c) || (i > 0 && (c == '.' || c == '_' || c == '+' || c == '-'));
    else
      ok = (alnum(c) && (i > 0 || c > '9')) || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool plausible(PyObject* globals, PyObject* stripped, bool program) {
  if (is_str(stripped)) return plausible_text(stripped, program);
  // Anything else meets the compiled pattern, which raises its own error.
  Ref pattern = G(globals, program ? "_PROGRAM_NAME_PATTERN" : "_ENV_VAR_NAME_PATTERN");
  return truthy(call_method(pattern.get(), TCT_NAME("match"), {stripped}).get());
}

// What a name's strip returned, as an exact text of the same characters when
// it is a text: screening is the trust boundary, so the name it checks is the
// name it hands on, stores and reports, never a caller's object whose methods
// (`__str__`, `__format__`, `__repr__`, ...) could show other text than the
// characters that passed. Anything else stays as it is (the pattern refuses it).
Ref exact_text(Ref stripped) {
  // An exact text, and anything that is not text, come back unchanged; only a text subclass is
  // copied into a new exact text.
  if (!is_str(stripped.get()) || is_exact_str(stripped.get())) return stripped;
  const Chars chars(stripped.get());
  return chars.piece(0, chars.size());
}

// Two passes over the candidates, programs first and then variables, so the result is grouped by
// kind in candidate order within each group. The candidates must therefore be iterable twice,
// which is why callers pass lists. A candidate whose kind is neither member is dropped without a
// warning.
Ref screen_requirements(PyObject* globals, PyObject* candidates, PyObject* skill_name) {
  Ref result = list();
  Ref seen = set_from();
  PyObject* const kinds[2] = {S.PROGRAM, S.ENV_VAR};
  for (int pass = 0; pass < 2; ++pass) {
    PyObject* kind = kinds[pass];
    for (Ref candidate : iterate(candidates)) {
      Ref candidate_kind = getattr(candidate.get(), TCT_NAME("kind"));
      // Kind is tested by identity against the enumeration member.
      if (candidate_kind.get() != kind) continue;
      Ref raw = getattr(candidate.get(), TCT_NAME("name"));
      // `strip` is called on whatever the name is; a name without that method raises here.
      Ref stripped = exact_text(call_method(raw.get(), TCT_NAME("strip")));
      // A blank or implausible name is logged with its repr and skipped; the warning shows the
      // stripped exact text, not the caller's object.
      if (!truthy(stripped.get()) || !plausible(globals, stripped.get(), pass == 0)) {
        Ref shown = repr(stripped.get());
        warn(fstring({T("Ignoring implausible requirement name for skill '"), skill_name, T("': "), shown.get()}));
        continue;
      }
      // The key includes the kind, so "X" as a program and "X" as a variable are both kept. A
      // later duplicate of the same kind is dropped silently, and the first candidate's evidence
      // stays.
      Ref key = tuple({kind, stripped});
      if (contains(seen, key)) continue;
      set_add(seen.get(), key.get());
      Ref evidence = getattr(candidate.get(), TCT_NAME("evidence"));
      // The stored name is the stripped exact text that passed screening, not the raw name.
      append(result.get(), extracted_requirement(kind, stripped.get(), evidence.get()));
    }
  }
  return result;
}

// ================================================================== checks
Ref check_requirement(PyObject* requirement, PyObject* probe) {
  Ref req_name = getattr(requirement, TCT_NAME("name"));
  Ref kind = getattr(requirement, TCT_NAME("kind"));
  bool satisfied;
  Ref detail;
  // Any kind other than the PROGRAM member is checked as an environment variable.
  if (kind.get() == S.PROGRAM) {
    Ref found = call_method(probe, TCT_NAME("which"), {req_name});
    // Only a truthy answer counts, so a probe returning "" for a program means not found.
    satisfied = truthy(found.get());
    if (satisfied) {
      Ref where = to_str(found.get());
      // Example: "program 'gh' found at /usr/bin/gh"; the location is passed through str() first.
      detail = fstring({T("program '"), req_name.get(), T("' found at "), where.get()});
    } else {
      detail = fstring({T("program '"), req_name.get(), T("' not found on PATH")});
    }
  } else {
    Ref value = call_method(probe, TCT_NAME("getenv"), {req_name});
    // None means unset. A value that is empty or only whitespace counts as set but unsatisfied: "
    // " gives "environment variable 'T' is set but empty".
    if (value.is_none()) {
      satisfied = false;
      detail = fstring({T("environment variable '"), req_name.get(), T("' is not set")});
    } else {
      Ref stripped = call_method(value.get(), TCT_NAME("strip"));
      satisfied = truthy(stripped.get());
      detail = fstring({T("environment variable '"), req_name.get(),
                        T(satisfied ? "' is set" : "' is set but empty")});
    }
  }
  Ref evidence = getattr(requirement, TCT_NAME("evidence"));
  return fill_record(S.EnvironmentRequirement, {{TCT_NAME("kind"), kind.get()},
                                                {TCT_NAME("name"), req_name.get()},
                                                {TCT_NAME("satisfied"), satisfied ? Py_True : Py_False},
                                                {TCT_NAME("evidence"), evidence.get()},
                                                {TCT_NAME("detail"), detail.get()}});
}

// Checks the requirements in order against the one probe and freezes them into a tuple. The
// directory is stored as the str() of whatever path is given.
Ref build_report(PyObject* skill_name, PyObject* skill_dir, PyObject* compatibility, PyObject* extracted,
                 PyObject* probe) {
  Ref checked = list();
  for (Ref requirement : iterate(extracted)) append(checked.get(), check_requirement(requirement.get(), probe));
  Ref requirements = tuple_from(checked.get());
  Ref directory = to_str(skill_dir);
  return fill_record(S.EnvironmentReport, {{TCT_NAME("skill_name"), skill_name},
                                           {TCT_NAME("directory"), directory.get()},
                                           {TCT_NAME("compatibility"), compatibility},
                                           {TCT_NAME("requirements"), requirements.get()}});
}

// ================================================================== prompt and answer
Ref build_prompt(PyObject* globals, PyObject* skill_name, PyObject* compatibility) {
  // Both prompts are read from the module globals at call time; returns (system prompt, user
  // prompt).
  Ref system_prompt = G(globals, "_SYSTEM_PROMPT");
  Ref tmpl = G(globals, "_USER_PROMPT_TEMPLATE");
  Ref format = getattr(tmpl.get(), TCT_NAME("format"));
  // Keyword formatting, so skill_name and compatibility are inserted as given, with no further
  // escaping.
  Ref user_prompt = call(format.get(), {}, {{"skill_name", skill_name}, {"compatibility", compatibility}});
  return tuple({system_prompt, user_prompt});
}

// Example: "```json\n{...}\n```" is stripped, loses everything up to its first newline to become
// "{...}\n```", then loses its last three characters after rstrip, and the final strip gives
// "{...}". An opening fence with no newline leaves "".
Ref strip_code_fences(PyObject* text) {
  Ref fence = str("```");
  Ref result = call_method(text, TCT_NAME("strip"));
  if (truthy(call_method(result.get(), TCT_NAME("startswith"), {fence}).get())) {
    Ref newline = str("\n");
    // `idx >= 0` and `idx + 1` as Python evaluates them: whatever a text
    // subclass's find returned, of any size or type.
    Ref at = call_method(result.get(), TCT_NAME("find"), {newline});
    Ref zero = integer(0), one = integer(1);
    if (truthy(compare(at, zero, Py_GE))) {
      result = slice(result, add(at, one), Py_None);
    } else {
      result = str("");
    }
  }
  // The closing fence is tested on the right-stripped text, but without one the result stays
  // unstripped until the final strip.
  Ref right = call_method(result.get(), TCT_NAME("rstrip"));
  if (truthy(call_method(right.get(), TCT_NAME("endswith"), {fence}).get())) {
    result = slice(right, Py_None, integer(-3));
  }
  return call_method(result.get(), TCT_NAME("strip"));
}

// The answer is unfenced and parsed. Malformed entries are discarded with warnings and the rest
// built into candidates, and the result passes through the same screening as any extractor's
// output.
Ref parse_response(PyObject* globals, PyObject* content, PyObject* skill_name) {
  Ref text = strip_code_fences(content);
  Ref loads = import_attr("json", "loads");
  Ref data;
  try {
    data = call(loads.get(), {text});
  } catch (const PyError& e) {
    Ref decode_error = import_attr("json", "JSONDecodeError");
    // Only a JSON decoding error is wrapped, with the decoder's error as the cause; any other
    // error passes unchanged.
    if (!e.matches(decode_error.get())) throw;
    Ref message = fstring({T("LLM returned unparseable requirements for skill '"), skill_name, T("': "), e.exc()});
    raise_from(G(globals, "SkillLLMException").get(), message, e);
  }
  // The top level must be a JSON object; an array or a scalar is refused outright.
  if (!is_dict(data.get()))
    raise_message(G(globals, "SkillLLMException").get(),
                  fstring({T("LLM returned unparseable requirements for skill '"), skill_name,
                           T("': not a JSON object")}));
  Ref candidates = list();
  const std::pair<PyObject*, const char*> pairs[2] = {{S.PROGRAM, "programs"}, {S.ENV_VAR, "env_vars"}};
  for (const auto& [kind, key_text] : pairs) {
    Ref key = str(key_text);
    Ref value = lookup(data.get(), key);
    // A missing key counts as an empty list.
    if (!value) value = list();
    // A present value that is not a list, JSON null included, skips that whole kind with one
    // warning.
    if (!is_list(value.get())) {
      warn(fstring({T("Ignoring non-list '"), key.get(), T("' from LLM for skill '"), skill_name, T("'")}));
      continue;
    }
    for (Ref entry : iterate(value.get())) {
      // An entry that is not an object, or whose name is not text or is blank, is logged with the
      // repr of the whole entry and skipped.
      Ref entry_name = is_dict(entry.get()) ? get(entry.get(), "name") : Ref::none();
      Ref trimmed;
      if (is_str(entry_name.get())) trimmed = call_method(entry_name.get(), TCT_NAME("strip"));
      if (!trimmed || !truthy(trimmed.get())) {
        Ref shown = repr(entry.get());
        warn(fstring({T("Ignoring malformed LLM requirement entry for skill '"), skill_name, T("': "), shown.get()}));
        continue;
      }
      Ref evidence = get(entry.get(), "evidence");
      // Evidence that is missing or not text becomes "", matching the record's default.
      Ref evidence_text = is_str(evidence.get()) ? call_method(evidence.get(), TCT_NAME("strip")) : str("");
      append(candidates.get(), extracted_requirement(kind, trimmed.get(), evidence_text.get()));
    }
  }
  // Names are only trimmed above; plausibility and duplicate removal happen in screening.
  return screen_requirements(globals, candidates.get(), skill_name);
}

// ================================================================== extractors
// The secrets among an extractor's credentials, kept out of its error texts:
// a credentials text, or the text values of a credentials mapping whose keys
// name a secret (api_key, aws_secret_access_key, azure_ad_token, ...).
// The secrets among the extractor's credentials: a key given as text, or the
// texts under a key that names a secret, in the mapping or in one nested in
// it (the headers of extra_headers); an Authorization header's credential
// also without its scheme ("Bearer <token>").
void add_credential_secrets(PyObject* credentials, std::vector<Ref>& secrets) {
  // Each word is matched as a substring of the lowercased key, so "api_key", "X-Api-Key",
  // "aws_secret_access_key" and "Authorization" all match.
  static const char* const kSecretWords[] = {"key", "secret", "token", "password", "credential", "authorization"};
  // Guards the recursion into nested mappings below with the interpreter's depth limit.
  RecursionGuard guard(" while reading the credentials");
  for (auto [k, v] : items(credentials)) {
    // Nested mappings are walked whatever their own key is.
    if (is_dict(v.get())) {
      add_credential_secrets(v.get(), secrets);
      continue;
    }
    // Only text keys with text values are considered; other values are neither walked nor masked.
    if (!is_str(k.get()) || !is_str(v.get())) continue;
    Ref lowered = call_method(k.get(), TCT_NAME("lower"));
    for (const char* word : kSecretWords)
      if (contains(lowered.get(), word)) {
        secrets.push_back(v);
        // Example: "Bearer abc" splits on the first whitespace into ["Bearer", "abc"], so both
        // "Bearer abc" and "abc" are masked. A value with no whitespace splits into one part and
        // adds nothing more.
        if (std::string_view(word) == "authorization") {
          Ref parts = call_method(v.get(), TCT_NAME("split"), {Ref::none(), integer(1)});
          if (len(parts.get()) == 2) secrets.push_back(getitem(parts.get(), 1));
        }
        // One match is enough: a key such as "secret_key" adds its value only once.
        break;
      }
  }
}

// A credentials text is the secret itself; a mapping is walked; anything else has no secrets.
std::vector<Ref> credential_secrets(PyObject* credentials) {
  std::vector<Ref> secrets;
  if (is_str(credentials)) {
    secrets.push_back(Ref::borrow(credentials));
  } else if (is_dict(credentials)) {
    add_credential_secrets(credentials, secrets);
  }
  return secrets;
}

// What `_request_completion` returns: the assistant message's content.
Ref request_completion(PyObject* globals, PyObject* self, PyObject* model, PyObject* system_prompt,
                       PyObject* user_prompt, PyObject* skill_name) {
  // Imported on each request, so the module stays usable without LiteLLM installed. A missing
  // package becomes SkillLLMUnavailableException with the ImportError as its cause, and other
  // import errors pass unchanged.
  Ref litellm;
  try {
    litellm = import("litellm");
  } catch (const PyError& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    raise_from(G(globals, "SkillLLMUnavailableException").get(),
                       str("LLM support is not installed; install 'tarvo-connectors-tools[llm]' to use "
                           "validate_environment"),
                       e);
  }
  Ref system_message = dict({{"role", "system"}, {"content", system_prompt}});
  Ref user_message = dict({{"role", "user"}, {"content", user_prompt}});
  Ref messages = list({system_message, user_message});
  Ref kwargs = dict({{"model", model}, {"messages", messages}});
  Ref temperature = getattr(self, TCT_NAME("temperature"));
  // A None temperature is left out so the provider's default applies; the field's own default is
  // 0.
  if (!temperature.is_none()) setitem(kwargs.get(), "temperature", temperature);
  Ref llm_url = getattr(self, TCT_NAME("llm_url"));
  // An empty or None URL is left out.
  if (truthy(llm_url.get())) setitem(kwargs.get(), "api_base", llm_url);
  Ref credentials = getattr(self, TCT_NAME("credentials"));
  // A non-empty text becomes api_key, and an empty text is ignored. A mapping is merged under the
  // request: its entries go in first and the request's own keys override them. Example: {"model":
  // "m", "api_key": "k"} keeps this call's model and adds api_key "k".
  if (is_str(credentials.get())) {
    if (truthy(credentials.get())) setitem(kwargs.get(), "api_key", credentials);
  } else if (is_dict(credentials.get())) {
    Ref merged = new_dict();
    update(merged.get(), credentials.get());
    update(merged.get(), kwargs.get());
    kwargs = merged;
  }
  Ref response;
  try {
    Ref completion = getattr(litellm.get(), TCT_NAME("completion"));
    response = call_kw(completion.get(), kwargs.get());
  } catch (const PyError& e) {
    // Only Exception subclasses are wrapped; interruptions such as KeyboardInterrupt pass through
    // untouched.
    if (!e.matches(PyExc_Exception)) throw;
    Ref message = fstring({T("LLM request failed for skill '"), skill_name, T("': "), e.exc()});
    // The provider's error stays the cause, its texts masked too (a request
    // URL it quotes may carry the key).
    const TextMask mask = secrets_mask(credential_secrets(credentials.get()));
    mask_exception_chain(e.exc(), mask);
    raise_from(G(globals, "SkillLLMException").get(), mask(message.get()), e);
  }
  Ref content;
  try {
    // The usual response.choices[0].message.content path; a missing attribute, an empty choices
    // list or an unsubscriptable value all yield None.
    Ref choices = getattr(response.get(), TCT_NAME("choices"));
    Ref first = getitem(choices.get(), 0);
    Ref message = getattr(first.get(), TCT_NAME("message"));
    content = getattr(message.get(), TCT_NAME("content"));
  } catch (const PyError& e) {
    if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError)) throw;
    content = Ref::none();
  }
  // None, empty or whitespace-only content is an empty response; the content itself is returned
  // unstripped.
  if (!truthy(content.get()) || !truthy(call_method(content.get(), TCT_NAME("strip")).get()))
    raise_message(G(globals, "SkillLLMException").get(),
                  fstring({T("LLM returned an empty response for skill '"), skill_name, T("'")}));
  return content;
}

// A text is used as is. Otherwise a truthy `.text` is used, then a truthy `.response`, else "",
// which later fails JSON parsing as an unparseable answer.
Ref read_invoker_output(PyObject* output) {
  if (is_str(output)) return Ref::borrow(output);
  Ref text = getattr_opt(output, TCT_NAME("text"));
  if (text && truthy(text.get())) return text;
  Ref response = getattr_opt(output, TCT_NAME("response"));
  if (response && truthy(response.get())) return response;
  return str("");
}

// Args is taken by value so the coroutine frame keeps its own copy across the await.
Task brenlo_extract(Args a) {
  PyObject* globals = function_globals(a.fn);
  PyObject* self = a[0];
  PyObject* skill_name = a[1];
  // A missing brenlo_inference raises ImportError here; under validation that becomes a
  // SkillLLMException through raise_extraction_failure.
  Ref message_cls = import_attr("brenlo_inference.schema", "Message");
  Ref prompts = build_prompt(globals, skill_name, a[2]);
  Ref invoker = getattr(self, TCT_NAME("lm_invoker"));
  Ref invoke = getattr(invoker.get(), TCT_NAME("invoke"));
  Ref system_message = call_method(message_cls.get(), "system", {PyTuple_GET_ITEM(prompts.get(), 0)});
  Ref user_message = call_method(message_cls.get(), "user", {PyTuple_GET_ITEM(prompts.get(), 1)});
  Ref messages = list({system_message, user_message});
  Ref awaitable = call(invoke.get(), {messages});
  // The invoker's awaitable is awaited; its output is then read as text and parsed like a LiteLLM
  // answer.
  Ref output = co_await std::move(awaitable);
  Ref text = read_invoker_output(output.get());
  co_return parse_response(globals, text.get(), skill_name);
}

// ================================================================== discovery and metadata
using tct::skills::SkillDir;

// The skill directories under the resolved root, in their fixed order.
std::vector<SkillDir> discover(PyObject* root) {
  // Discovery needs the text form and the file-system encoding of the same path; a str or Path
  // root both work through fspath.
  Ref root_text = to_str(fspath(root).get());
  return tct::skills::discover_skill_dirs(fs_encode(root_text.get()), root_text.get());
}

struct Metadata {
  // The stripped frontmatter name, or the directory name when the frontmatter was invalid.
  Ref name;           // the report name
  Ref compatibility;  // the stripped declaration, or None
};

// `validate_skill_frontmatter(skill_dir / "SKILL.md")`: the validation
// module's body read straight from the file, unless the module's binding has
// been replaced.
Ref read_frontmatter(PyObject* globals, const SkillDir& dir) {
  // The same fast path as the catalogue: the compiled validator reads the encoded path directly; a
  // replaced validator gets a Path.
  Ref validate = G(globals, "validate_skill_frontmatter");
  const bool slash_ended = !dir.fs.empty() && dir.fs.back() == '/';
  // Example: "/r/a" gives "/r/a/SKILL.md"; the root "/" gives "/SKILL.md".
  Ref location = fstring({dir.path.get(), T(slash_ended ? kSkillMdFilename : "/SKILL.md")});
  if (validate.get() == tct::skills::validate_skill_frontmatter_function()) {
    std::string fs = dir.fs + (slash_ended ? "" : "/") + kSkillMdFilename;
    return tct::skills::validate_skill_frontmatter_at(fs.c_str(), location.get());
  }
  Ref path = call(G(globals, "Path").get(), {location});
  return call(validate.get(), {path});
}

// Invalid frontmatter is logged and yields the directory name with no declaration, so the skill is
// reported as skipped. A read failure becomes InvalidSkillException chained from the OSError, and
// any other error passes unchanged.
Metadata load_skill_metadata(PyObject* globals, const SkillDir& dir) {
  Ref frontmatter;
  try {
    frontmatter = read_frontmatter(globals, dir);
  } catch (const PyError& e) {
    Ref invalid = G(globals, "InvalidSkillFrontmatterException");
    if (isinstance(e.exc(), invalid.get())) {
      warn(fstring({T("Skill at "), dir.path.get(), T(" has invalid frontmatter; skipping environment validation: "),
                    e.exc()}));
      return {dir.name, Ref::none()};
    }
    if (!e.matches(PyExc_OSError)) throw;
    raise_from(G(globals, "InvalidSkillException").get(),
               fstring({T("Failed to read SKILL.md in "), dir.path.get(), T(": "), e.exc()}), e);
  }
  // The field name comes from the module global _COMPATIBILITY_FIELD; a declaration that is
  // missing or not text counts as none.
  Ref compatibility = get(frontmatter.get(), G(globals, "_COMPATIBILITY_FIELD"));
  Ref stripped;
  if (is_str(compatibility.get())) stripped = call_method(compatibility.get(), TCT_NAME("strip"));
  Ref raw_name = getitem(frontmatter.get(), "name");
  Ref skill_name = call_method(raw_name.get(), TCT_NAME("strip"));
  // A blank declaration is reported as None, so the skill counts as skipped.
  if (!stripped || !truthy(stripped.get())) return {skill_name, Ref::none()};
  return {skill_name, stripped};
}

// ================================================================== extraction runners
// A failure of an extractor: skill errors and what is not an ordinary
// exception pass; any other error becomes SkillLLMException.
[[noreturn]] void raise_extraction_failure(PyObject* globals, const PyError& e, PyObject* skill_name) {
  // Non-Exception errors (interrupts, exits) and every SkillException, SkillLLMException from the
  // LiteLLM extractor included, are rethrown unchanged, so they are never wrapped twice.
  if (!e.matches(PyExc_Exception)) throw e;
  Ref skill_exception = G(globals, "SkillException");
  if (isinstance(e.exc(), skill_exception.get())) throw e;
  raise_from(G(globals, "SkillLLMException").get(),
                     fstring({T("Requirement extraction failed for skill '"), skill_name, T("': "), e.exc()}), e);
}

// A failed extract() goes through raise_extraction_failure; its result is copied into a list so
// both screening passes see the same candidates, even when extract() returns a generator.
Ref extract_requirements(PyObject* globals, PyObject* extractor, PyObject* skill_name, PyObject* compatibility) {
  Ref result;
  try {
    result = call_method(extractor, TCT_NAME("extract"), {skill_name, compatibility});
  } catch (const PyError& e) {
    raise_extraction_failure(globals, e, skill_name);
  }
  Ref candidates = list_from(result.get());
  return screen_requirements(globals, candidates.get(), skill_name);
}

// The awaitable of one asynchronous extraction: the extractor's own coroutine,
// or its synchronous operation in a worker thread of the loop's default pool.
Ref start_extraction(PyObject* extractor, PyObject* skill_name, PyObject* compatibility) {
  Ref operation = getattr(extractor, TCT_NAME("extract"));
  Ref is_coroutine_function = import_attr("inspect", "iscoroutinefunction");
  // A coroutine function is simply called and its coroutine returned. A synchronous extract runs
  // through asyncio.to_thread, so the event loop is not blocked while it works.
  if (truthy(call(is_coroutine_function.get(), {operation}).get()))
    return call_method(extractor, TCT_NAME("extract"), {skill_name, compatibility});
  Ref to_thread = import_attr("asyncio", "to_thread");
  Ref again = getattr(extractor, TCT_NAME("extract"));
  return call(to_thread.get(), {again, skill_name, compatibility});
}

Ref finish_extraction(PyObject* globals, PyObject* result, PyObject* skill_name) {
  Ref candidates = list_from(result);
  return screen_requirements(globals, candidates.get(), skill_name);
}

// The arguments of one asynchronous extraction, handed to the coroutine as a
// single parameter (several by-value parameters of a coroutine are not
// destroyed reliably by GCC 12) that the collector sees.
struct ExtractionCall {
  // All four are strong references, so the call's arguments outlive the caller's while the
  // coroutine is suspended.
  Ref globals, extractor, skill_name, compatibility;
  // Reports the held objects to the cycle collector, so a cycle through a suspended extraction can
  // still be found.
  int traverse(visitproc visit, void* arg) const {
    for (const Ref* r : {&globals, &extractor, &skill_name, &compatibility}) Py_VISIT(r->get());
    return 0;
  }
};

// Every exception from starting or awaiting the extraction, C++ ones included, is made the pending
// Python error and captured. It is then classified outside the handler, so the caller sees the
// same wrapped errors as in the synchronous path.
Task aextract_requirements(ExtractionCall call_args) {
  const ExtractionCall& c = call_args;
  std::optional<PyError> failure;
  Ref result;
  try {
    Ref awaitable = start_extraction(c.extractor.get(), c.skill_name.get(), c.compatibility.get());
    result = co_await std::move(awaitable);
  } catch (...) {
    set_error_from_current_exception();
    failure.emplace();
  }
  if (failure) raise_extraction_failure(c.globals.get(), *failure, c.skill_name.get());
  co_return finish_extraction(c.globals.get(), result.get(), c.skill_name.get());
}

// ================================================================== argument resolution
Ref coerce_action(PyObject* globals, PyObject* action) {
  // An EnvironmentAction member, or an instance of a subclass of it, is returned as it is.
  if (PyObject_TypeCheck(action, reinterpret_cast<PyTypeObject*>(S.EnvironmentAction))) return Ref::borrow(action);
  if (is_str(action)) {
    Ref lowered = call_method(action, TCT_NAME("lower"));
    try {
      // The text is lowercased first: "RAISE" and "Raise" give RAISE, and "none" gives NONE. An
      // unknown text such as "skip" falls through to the error below.
      return call(S.EnvironmentAction, {lowered});
    } catch (const PyError& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  // Reached for any unknown text and any other object, None included; the message shows its repr.
  Ref shown = repr(action);
  raise_message(G(globals, "InvalidSkillException").get(),
                fstring({T("Invalid default_action: "), shown.get(), T("; expected 'raise' or 'none'")}));
}

Ref resolve_extractor(PyObject* extractor, PyObject* llm_name, PyObject* llm_provider, PyObject* llm_url,
                      PyObject* credentials) {
  // An explicit extractor excludes all four LLM settings; any of them not None is a ValueError.
  if (extractor != Py_None) {
    if (llm_name != Py_None || llm_provider != Py_None || llm_url != Py_None || credentials != Py_None)
      raise(PyExc_ValueError, "Provide either extractor or llm_name/llm_provider/llm_url/credentials, not both");
    return Ref::borrow(extractor);
  }
  // None and "" fail on truthiness and "  " fails after strip; a truthy value without `strip`
  // raises AttributeError instead.
  auto non_empty = [](PyObject* v) {
    return truthy(v) && truthy(call_method(v, TCT_NAME("strip")).get());
  };
  if (!non_empty(llm_name)) raise(PyExc_ValueError, "llm_name must be a non-empty string");
  if (!non_empty(llm_provider)) raise(PyExc_ValueError, "llm_provider must be a non-empty string");
  // Only name and provider are checked here; llm_url and credentials go to the extractor as given.
  return call(S.LiteLLMRequirementExtractor, {},
              {{"llm_name", llm_name}, {"llm_provider", llm_provider}, {"llm_url", llm_url},
               {"credentials", credentials}});
}

// Only the synchronous entry point calls this, so a coroutine extract() is refused before any
// skill is read.
void reject_async_extractor(PyObject* extractor) {
  Ref operation = getattr(extractor, TCT_NAME("extract"));
  Ref is_coroutine_function = import_attr("inspect", "iscoroutinefunction");
  if (truthy(call(is_coroutine_function.get(), {operation}).get()))
    raise(PyExc_ValueError, "Extractor has an async extract(); use avalidate_environment instead of validate_environment");
}

// A probe and an env mapping are mutually exclusive. With no probe, a LocalEnvironmentProbe is
// built, and with env None it reads os.environ at check time.
Ref resolve_probe(PyObject* probe, PyObject* env) {
  if (probe != Py_None) {
    if (env != Py_None) raise(PyExc_ValueError, "Provide either probe or env, not both");
    return Ref::borrow(probe);
  }
  return call(S.LocalEnvironmentProbe, {}, {{"env", env}});
}

// Expanded, checked with os.path.isdir, then resolved, so discovery and every report directory get
// an absolute path.
Ref resolve_root(PyObject* globals, PyObject* dir_name) {
  Ref path_cls = G(globals, "Path");
  Ref path = call(path_cls.get(), {dir_name});
  path = call_method(path.get(), "expanduser");
  Ref isdir = import_attr("os.path", "isdir");
  if (!truthy(call(isdir.get(), {path}).get()))
    raise_message(G(globals, "InvalidSkillException").get(), fstring({T("Skill directory not found: "), path.get()}));
  return call_method(path.get(), "resolve");
}

// ================================================================== report collection
// Stores the report under its skill name, else under its directory's name,
// and returns the key; an empty Ref when both are taken (the report is then
// dropped with a warning).
Ref store_report(PyObject* reports, PyObject* report, PyObject* skill_dir, PyObject* dir_name) {
  // The skill name is tried first, then the directory name. Example: skills named "x" in
  // directories a and b are stored as "x" and "b". A third "x" in a directory also named "b" finds
  // both keys taken and is dropped.
  Ref skill_name = getattr(report, TCT_NAME("skill_name"));
  for (PyObject* key : {skill_name.get(), dir_name}) {
    if (!contains(reports, key)) {
      setitem(reports, key, report);
      return Ref::borrow(key);
    }
  }
  warn(fstring({T("Skill environment report skipped: duplicate name '"), skill_name.get(), T("' from "), skill_dir}));
  return Ref();
}

// Example: "Skill environment requirements not satisfied: x: program 'gh' not found on PATH,
// environment variable 'T' is not set; y: ..." — the entries appear in processing order, and each
// entry's details in requirement order.
Ref format_unmet_entries(const std::vector<std::pair<Ref, Ref>>& failing) {
  Ref entries = list();
  for (const auto& [key, report] : failing) {
    Ref details = list();
    Ref unmet = getattr(report.get(), TCT_NAME("unmet"));
    for (Ref requirement : iterate(unmet.get())) append(details.get(), getattr(requirement.get(), TCT_NAME("detail")));
    Ref joined = join(", ", details.get());
    append(entries.get(), fstring({key.get(), T(": "), joined.get()}));
  }
  Ref all = join("; ", entries.get());
  return fstring({T("Skill environment requirements not satisfied: "), all.get()});
}

// The final action over every report of the call, in processing order (the
// key under which each was stored, or its directory for a dropped one).
Ref finalize(PyObject* globals, PyObject* reports, const std::vector<std::pair<Ref, Ref>>& processed,
             PyObject* skill_name, bool matched, PyObject* root, PyObject* action) {
  // Checked before any failure: a filter that matched no skill raises SkillNotFoundException, even
  // under the NONE action.
  if (skill_name != Py_None && !matched)
    raise_message(G(globals, "SkillNotFoundException").get(),
                  fstring({T("Skill '"), skill_name, T("' not found under "), root}));
  std::vector<std::pair<Ref, Ref>> failing;
  // Skipped reports have no requirements, so their `ok` is true and they never fail.
  for (const auto& entry : processed)
    if (!truthy(getattr(entry.second.get(), TCT_NAME("ok")).get())) failing.push_back(entry);
  if (action == S.RAISE && !failing.empty()) {
    Ref message = format_unmet_entries(failing);
    // The exception receives the message and the whole reports dict, passing ones included; a
    // dropped report is named in the message but is not in the dict.
    Ref exc = call(G(globals, "SkillEnvironmentException").get(), {message, reports});
    raise_object(std::move(exc));
  }
  // Under NONE the reports come back even when requirements are unmet.
  return Ref::borrow(reports);
}

// For the Python-level helpers, which see only the dict, dropped reports cannot appear in their
// message.
std::vector<std::pair<Ref, Ref>> entries_of(PyObject* reports) {
  std::vector<std::pair<Ref, Ref>> out;
  for (const auto& [key, report] : items(reports)) out.emplace_back(key, report);
  return out;
}

// ================================================================== entry points
// Parameters of both entry points, in order.
enum { kDirName, kSkillName, kLlmName, kLlmProvider, kLlmUrl, kCredentials, kExtractor, kProbe, kEnv, kAction };

// One validation call: its resolved arguments and the reports it collects.
class Validation {
 public:
  // Borrowed from the entry point's function, which outlives the call.
  PyObject* globals;
  Ref action, extractor, probe, root;
  std::vector<SkillDir> dirs;

  // Argument resolution, in order, then discovery.
  Validation(PyObject* g, const Args& a, bool reject_async) : globals(g), skill_name_(a[kSkillName]) {
    action = coerce_action(globals, a[kAction]);
    extractor = resolve_extractor(a[kExtractor], a[kLlmName], a[kLlmProvider], a[kLlmUrl], a[kCredentials]);
    if (reject_async) reject_async_extractor(extractor.get());
    probe = resolve_probe(a[kProbe], a[kEnv]);
    root = resolve_root(globals, a[kDirName]);
    dirs = discover(root.get());
  }

  // Moves to the next skill that the filter admits and that declares
  // something, reporting every skipped skill on the way; false at the end.
  // The current skill is then `dir` with `meta`.
  bool next() {
    // The metadata of every directory is loaded, even of one the filter then rejects, because the
    // filter may match on the frontmatter name. Invalid-frontmatter warnings and read failures can
    // therefore come from skills outside the filter.
    while (next_ < dirs.size()) {
      dir = &dirs[next_++];
      meta = load_skill_metadata(globals, *dir);
      // A directory is admitted when the filter equals either its directory name or its stripped
      // frontmatter name.
      if (skill_name_ != Py_None && !eq(skill_name_, dir->name.get()) && !eq(skill_name_, meta.name.get())) continue;
      matched_ = true;
      // A skill with no declaration is reported at once with no requirements and the loop goes on;
      // only skills that declare something are returned to the caller for extraction.
      if (!meta.compatibility.is_none()) return true;
      report(empty_.get());
    }
    return false;
  }

  // Checks the current skill's screened candidates and stores its report. A
  // dropped report still counts for the final action, under its directory's
  // absolute path.
  void report(PyObject* extracted) {
    // The report's directory is the discovered path text, which is absolute because the root was
    // resolved.
    Ref built = build_report(meta.name.get(), dir->path.get(), meta.compatibility.get(), extracted, probe.get());
    Ref key = store_report(reports_.get(), built.get(), dir->path.get(), dir->name.get());
    // A dropped report keeps its place in processing order under its directory path, so the RAISE
    // message still names it.
    processed_.emplace_back(key ? key : to_str(dir->path.get()), built);
  }

  Ref finish() { return finalize(globals, reports_.get(), processed_, skill_name_, matched_, root.get(), action.get()); }

  // What the validation holds, for the collector (the run of an asynchronous
  // call keeps it in its frame across every suspension).
  int traverse(visitproc visit, void* arg) const {
    // The reports dict, the current metadata, the empty tuple and every processed pair are visited
    // for the cycle collector.
    for (const Ref* r : {&action, &extractor, &probe, &root, &meta.name, &meta.compatibility, &reports_, &empty_})
      Py_VISIT(r->get());
    for (const auto& [key, report] : processed_) {
      Py_VISIT(key.get());
      Py_VISIT(report.get());
    }
    return 0;
  }

  // Points into `dirs`, which is not changed after construction, so the pointer stays valid for
  // the whole run.
  const SkillDir* dir = nullptr;
  Metadata meta;

 private:
  PyObject* skill_name_;
  size_t next_ = 0;
  Ref reports_ = new_dict();
  // The shared empty requirements tuple of every skipped skill.
  Ref empty_ = check(PyTuple_New(0));
  std::vector<std::pair<Ref, Ref>> processed_;
  // Set once any directory passes the filter, skipped skills included; finalize uses it to detect
  // a filter that found nothing.
  bool matched_ = false;
};

// The synchronous run: each admitted skill is extracted, screened, checked and stored in discovery
// order, then the final action is applied.
Ref validate_sync(Args& a) {
  Validation v(function_globals(a.fn), a, true);
  while (v.next()) {
    Ref extracted = extract_requirements(v.globals, v.extractor.get(), v.meta.name.get(), v.meta.compatibility.get());
    v.report(extracted.get());
  }
  return v.finish();
}

// The skills of an asynchronous call, one extraction at a time; the
// validation is this coroutine's parameter, so that the collector sees it.
Task run_validation(Validation v) {
  while (v.next()) {
    // The call holds its own references, so the next skill's metadata cannot affect the extraction
    // in progress.
    ExtractionCall call_args{Ref::borrow(v.globals), v.extractor, v.meta.name, v.meta.compatibility};
    Task extraction = aextract_requirements(std::move(call_args));
    Ref extracted = co_await std::move(extraction);
    v.report(extracted.get());
  }
  co_return v.finish();
}

// Coroutine extractors are allowed here, since reject_async is false; argument errors surface
// through the task.
Task validate_async(Args a) {
  Task run = run_validation(Validation(function_globals(a.fn), a, false));
  Ref reports = co_await std::move(run);
  co_return reports;
}

// The Python-level _aextract_requirements: the same start, await, classify and screen steps as one
// skill of a validation run.
Task aextract_body(Args a) {
  ExtractionCall call_args{Ref::borrow(function_globals(a.fn)), Ref::borrow(a[0]), Ref::borrow(a[1]),
                           Ref::borrow(a[2])};
  Task inner = aextract_requirements(std::move(call_args));
  Ref result = co_await std::move(inner);
  co_return result;
}

// ================================================================== class building
// `@dataclass(frozen=True)` applied to a built class.
Ref frozen_dataclass(ClassBuilder& b) {
  // The decorator is imported from dataclasses on each call rather than read from the module's
  // globals.
  Ref cls = b.build();
  Ref dataclass = import_attr("dataclasses", "dataclass");
  Ref decorator = call(dataclass.get(), {}, {{"frozen", true}});
  return call(decorator.get(), {cls});
}

// The built class as a frozen dataclass, set on the module as `cls_name` and
// kept in `slot`.
void publish_frozen(Module& m, ClassBuilder& b, const char* cls_name, PyObject*& slot) {
  // The slot takes a reference of its own, so functions keep the class even if the module's name
  // is rebound.
  Ref cls = frozen_dataclass(b);
  m.set(cls_name, cls);
  Py_XSETREF(slot, Py_NewRef(cls.get()));
}

// `@runtime_checkable class Name(Protocol)` with the given body.
Ref protocol_class(Module& m, const char* cls_name, const char* doc, const std::function<void(ClassBuilder&)>& body) {
  // The body callback adds the protocol's methods before the class is built and marked
  // runtime_checkable.
  ClassBuilder b(m, cls_name);
  b.bases({m.attr("Protocol")});
  b.doc(doc);
  body(b);
  Ref cls = b.build();
  return call(m.attr("runtime_checkable").get(), {cls});
}

// The protocol methods' placeholder bodies; they only return None.
Ref none_body(Args&) { return Ref::none(); }
Task none_task(Args) { co_return Ref::none(); }

// Text form of the local probe: the variable names, never their values.
Ref probe_repr(Args& a) {
  // Example: env None gives "LocalEnvironmentProbe(env=None)" and {"A": "1"} gives
  // "LocalEnvironmentProbe(env=<dict with variables 'A'>)". An empty dict gives "<empty dict>",
  // and an object without `keys` only "<TypeName>".
  Ref env = getattr(a[0], TCT_NAME("env"));
  Ref shown;
  if (env.is_none()) {
    shown = str("None");
  } else {
    Ref keys = getattr_opt(env.get(), TCT_NAME("keys"));
    Ref type_name = getattr(type_of(env.get()), TCT_NAME("__qualname__"));
    if (!keys) {
      shown = fstring({T("<"), type_name.get(), T(">")});
    } else {
      Ref names = list();
      Ref all = call(keys.get());
      for (Ref key : iterate(all.get())) append(names.get(), repr(key.get()));
      Ref joined = join(", ", names.get());
      shown = PyList_GET_SIZE(names.get()) ? fstring({T("<"), type_name.get(), T(" with variables "), joined.get(), T(">")})
                                           : fstring({T("<empty "), type_name.get(), T(">")});
    }
  }
  // The instance's own type name is shown, so a subclass appears under its name.
  Ref cls_name = getattr(type_of(a[0]), TCT_NAME("__qualname__"));
  return fstring({cls_name.get(), T("(env="), shown.get(), T(")")});
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.skills.environment") {
  // `re` is needed for the compiled name patterns and `field` for the hidden credentials field;
  // the exception classes are looked up later, by name at call time.
  module.import_module("re");
  module.from_import("dataclasses", {"dataclass", "field"});
  module.from_import("enum", {"StrEnum"});
  module.from_import("pathlib", {"Path"});
  module.from_import("typing", {"Any", "Mapping", "Protocol", "Sequence", "runtime_checkable"});
  module.from_import("tarvo_connectors_tools.skills.exceptions.exception",
                     {"InvalidSkillException", "InvalidSkillFrontmatterException", "SkillEnvironmentException",
                      "SkillException", "SkillLLMException", "SkillLLMUnavailableException",
                      "SkillNotFoundException"});
  module.from_import("tarvo_connectors_tools.skills.validation", {"validate_skill_frontmatter"});
  PyObject* const text = types::str;
  Ref text_or_none = optional_of(text);
  Ref Any = module.attr("Any");

  // ---------------------------------------------------------------- enumerations
  Ref StrEnum = module.attr("StrEnum");
  {
    Ref cls = text_enum(module, "EnvironmentAction", {StrEnum},
                        "What a validation run does when a skill has unmet requirements.",
                        {{"RAISE", "raise"}, {"NONE", "none"}});
    // RAISE is kept so finalize and the default of default_action use this very member;
    // coerce_action always yields members, so the identity test holds.
    Py_XSETREF(S.EnvironmentAction, Py_NewRef(cls.get()));
    Py_XSETREF(S.RAISE, getattr(cls.get(), "RAISE").release());
  }
  {
    Ref cls = text_enum(module, "RequirementKind", {StrEnum},
                        "What a requirement names: a program on the search path or an environment variable.",
                        {{"PROGRAM", "program"}, {"ENV_VAR", "env_var"}});
    Py_XSETREF(S.PROGRAM, getattr(cls.get(), "PROGRAM").release());
    Py_XSETREF(S.ENV_VAR, getattr(cls.get(), "ENV_VAR").release());
  }
  Ref RequirementKind = module.attr("RequirementKind");

  // ---------------------------------------------------------------- records
  {
    ClassBuilder b(module, "ExtractedRequirement");
    b.doc("A candidate requirement proposed by an extractor, before any check.");
    b.annotate("kind", RequirementKind.get());
    b.annotate("name", text);
    // Only evidence has a default, "", so kind and name must be given.
    b.field("evidence", text, str(""));
    publish_frozen(module, b, "ExtractedRequirement", S.ExtractedRequirement);
  }
  {
    ClassBuilder b(module, "EnvironmentRequirement");
    b.doc("One requirement after its check against the environment.");
    b.annotate("kind", RequirementKind.get());
    b.annotate("name", text);
    b.annotate("satisfied", types::bool_);
    b.annotate("evidence", text);
    b.annotate("detail", text);
    publish_frozen(module, b, "EnvironmentRequirement", S.EnvironmentRequirement);
  }
  {
    Ref requirement_tuple = subscript(types::tuple, {module.attr("EnvironmentRequirement"), Py_Ellipsis});
    ClassBuilder b(module, "EnvironmentReport");
    b.doc("The environment check of one skill.");
    b.annotate("skill_name", text);
    b.annotate("directory", text);
    b.annotate("compatibility", text_or_none.get());
    b.annotate("requirements", requirement_tuple.get());
    // Computed from `requirements` on every access, keeping their order.
    b.property(
        "unmet",
        [](Args& a) -> Ref {
          Ref requirements = getattr(a[0], TCT_NAME("requirements"));
          Ref out = list();
          for (Ref requirement : iterate(requirements.get()))
            if (!truthy(getattr(requirement.get(), TCT_NAME("satisfied")).get())) append(out.get(), requirement);
          return tuple_from(out.get());
        },
        "The requirements that are not satisfied, in order.", requirement_tuple.get());
    // True when nothing is unmet, which includes a report with no requirements.
    b.property(
        "ok", [](Args& a) -> Ref { return Ref::boolean(len(getattr(a[0], TCT_NAME("unmet")).get()) == 0); },
        "Whether every requirement is satisfied.", types::bool_);
    b.property(
        "skipped", [](Args& a) -> Ref { return Ref::boolean(getattr(a[0], TCT_NAME("compatibility")).is_none()); },
        "Whether the skill was skipped (it declared nothing to check).", types::bool_);
    publish_frozen(module, b, "EnvironmentReport", S.EnvironmentReport);
  }

  // ---------------------------------------------------------------- constants
  module.set("_SKILL_MD_FILENAME", str(kSkillMdFilename));
  module.set("_COMPATIBILITY_FIELD", str("compatibility"));
  {
    Ref re = module.attr("re");
    // Used only for names that are not text; text names are matched by plausible_text, which
    // follows the same patterns.
    module.set("_ENV_VAR_NAME_PATTERN", call_method(re.get(), "compile", {"^[A-Za-z_][A-Za-z0-9_]*$"}));
    module.set("_PROGRAM_NAME_PATTERN", call_method(re.get(), "compile", {"^[A-Za-z0-9][A-Za-z0-9._+-]*$"}));
  }

  module.def(FunctionDef{.name = "coerce_environment_action",
                         .doc = "The EnvironmentAction member for a member or its text in any case.",
                         .sig = Signature{{arg("action", Any.get())}, module.attr("EnvironmentAction")}},
             [](Args& a) { return coerce_action(function_globals(a.fn), a[0]); });

  // ---------------------------------------------------------------- interfaces
  Ref ExtractedRequirement = module.attr("ExtractedRequirement");
  Ref extracted_seq = subscript(module.attr("Sequence").get(), ExtractedRequirement.get());
  Signature extract_sig{{arg("self"), arg("skill_name", text), arg("compatibility", text)}, extracted_seq};
  // The protocol classes are published for type checks and annotations; the code here only ever
  // calls `extract`, `which` and `getenv` on the objects.
  module.set("RequirementExtractor",
             protocol_class(module, "RequirementExtractor",
                            "Proposes the candidate requirements that a skill's declaration names.",
                            [&](ClassBuilder& b) { b.method("extract", extract_sig, none_body); }));
  module.set("AsyncRequirementExtractor",
             protocol_class(module, "AsyncRequirementExtractor",
                            "The asynchronous twin of RequirementExtractor: extract is a coroutine function.",
                            [&](ClassBuilder& b) { b.async_method("extract", extract_sig, none_task); }));
  module.set("EnvironmentProbe",
             protocol_class(module, "EnvironmentProbe", "Answers where a program is and what a variable holds.",
                            [&](ClassBuilder& b) {
                              b.method("which", Signature{{arg("self"), arg("program", text)}, text_or_none},
                                       none_body);
                              b.method("getenv", Signature{{arg("self"), arg("name", text)}, text_or_none},
                                       none_body);
                            }));
  {
    ClassBuilder b(module, "LocalEnvironmentProbe");
    b.doc("Checks the current process: its search path and its environment (or a given mapping of variables).");
    Ref env_type = optional_of(subscript(module.attr("Mapping").get(), {text, text}).get());
    b.field("env", env_type.get(), Ref::none());
    // shutil.which searches the PATH of the current process, whatever `env` holds.
    b.method("which", Signature{{arg("self"), arg("program", text)}, text_or_none}, [](Args& a) -> Ref {
      Ref which = import_attr("shutil", "which");
      return call(which.get(), {a[1]});
    });
    // Without a mapping, os.environ is read at the moment of the check.
    b.method("getenv", Signature{{arg("self"), arg("name", text)}, text_or_none}, [](Args& a) -> Ref {
      Ref env = getattr(a[0], TCT_NAME("env"));
      if (env.is_none()) env = import_attr("os", "environ");
      return call_method(env.get(), TCT_NAME("get"), {a[1]});
    });
    // dataclass keeps a __repr__ that the class defines, so this one survives and variable values
    // stay out of the text form.
    b.method("__repr__", Signature{{arg("self")}, Ref::borrow(text)}, probe_repr);
    publish_frozen(module, b, "LocalEnvironmentProbe", S.LocalEnvironmentProbe);
  }

  // ---------------------------------------------------------------- screening and checks
  Ref probe_cls = module.attr("EnvironmentProbe");
  module.def(FunctionDef{.name = "_screen_requirements",
                         .sig = Signature{{arg("candidates", extracted_seq.get()), arg("skill_name", text)},
                                          subscript(types::list, ExtractedRequirement.get())}},
             [](Args& a) { return screen_requirements(function_globals(a.fn), a[0], a[1]); });
  module.def(FunctionDef{.name = "_check_requirement",
                         .sig = Signature{{arg("requirement", ExtractedRequirement.get()),
                                           arg("probe", probe_cls.get())},
                                          module.attr("EnvironmentRequirement")}},
             [](Args& a) { return check_requirement(a[0], a[1]); });
  module.def(FunctionDef{.name = "_build_report",
                         .sig = Signature{{arg("skill_name", text), arg("skill_dir", module.attr("Path").get()),
                                           arg("compatibility", text_or_none.get()), arg("extracted"),
                                           arg("probe", probe_cls.get())},
                                          module.attr("EnvironmentReport")}},
             [](Args& a) { return build_report(a[0], a[1], a[2], a[3], a[4]); });

  // ---------------------------------------------------------------- prompt and answer
  module.set("_SYSTEM_PROMPT", str(kSystemPrompt));
  module.set("_USER_PROMPT_TEMPLATE", str(kUserPromptTemplate));
  module.def(FunctionDef{.name = "build_requirements_prompt",
                         .doc = "The system and user prompts that ask a model for a skill's requirements.",
                         .sig = Signature{{arg("skill_name", text), arg("compatibility", text)},
                                          subscript(types::tuple, {text, text})}},
             [](Args& a) { return build_prompt(function_globals(a.fn), a[0], a[1]); });
  module.def(FunctionDef{.name = "_strip_code_fences", .sig = Signature{{arg("text", text)}, Ref::borrow(text)}},
             [](Args& a) { return strip_code_fences(a[0]); });
  module.def(FunctionDef{.name = "parse_requirements_response",
                         .doc = "The screened candidate requirements of a model's answer.",
                         .sig = Signature{{arg("content", text), arg("skill_name", text)},
                                          subscript(types::list, ExtractedRequirement.get())}},
             [](Args& a) { return parse_response(function_globals(a.fn), a[0], a[1]); });

  // ---------------------------------------------------------------- extractors
  {
    ClassBuilder b(module, "LiteLLMRequirementExtractor");
    b.doc("Extracts requirements with one chat-completion request per skill through LiteLLM.");
    b.annotate("llm_name", text);
    b.annotate("llm_provider", text);
    b.field("llm_url", text_or_none.get(), Ref::none());
    Ref credentials_type = or_(text, subscript(types::dict, {text, Any}).get());
    credentials_type = optional_of(credentials_type.get());
    // repr=False keeps the credentials out of the dataclass's generated repr.
    Ref hidden = call(module.attr("field").get(), {}, {{"default", Py_None}, {"repr", false}});
    b.field("credentials", credentials_type.get(), hidden);
    Ref number_or_none = optional_of(types::float_);
    // The default is the integer 0 despite the float annotation; litellm then receives temperature
    // 0.
    b.field("temperature", number_or_none.get(), integer(0));
    // Both parts are stripped and joined: " openai " and "gpt-4o" give "openai/gpt-4o". The
    // request goes through the instance's _request_completion, so a subclass can replace it.
    b.method("extract", Signature{{arg("self"), arg("skill_name", text), arg("compatibility", text)},
                                  subscript(types::list, ExtractedRequirement.get())},
             [](Args& a) -> Ref {
               PyObject* globals = function_globals(a.fn);
               Ref prompts = build_prompt(globals, a[1], a[2]);
               Ref provider = call_method(getattr(a[0], TCT_NAME("llm_provider")).get(), TCT_NAME("strip"));
               Ref model_name = call_method(getattr(a[0], TCT_NAME("llm_name")).get(), TCT_NAME("strip"));
               Ref model = fstring({provider.get(), T("/"), model_name.get()});
               Ref content = call_method(a[0], "_request_completion",
                                         {model, PyTuple_GET_ITEM(prompts.get(), 0), PyTuple_GET_ITEM(prompts.get(), 1),
                                          a[1]});
               return parse_response(globals, content.get(), a[1]);
             });
    b.method("_request_completion",
             Signature{{arg("self"), arg("model", text), arg("system_prompt", text), arg("user_prompt", text),
                        arg("skill_name", text)},
                       Ref::borrow(text)},
             [](Args& a) { return request_completion(function_globals(a.fn), a[0], a[1], a[2], a[3], a[4]); });
    publish_frozen(module, b, "LiteLLMRequirementExtractor", S.LiteLLMRequirementExtractor);
  }
  {
    ClassBuilder b(module, "BrenloInferenceRequirementExtractor");
    b.doc("Extracts requirements through a caller's Brenlo inference LM invoker (asynchronous).");
    b.annotate("lm_invoker", Any.get());
    // A coroutine method, so validate_environment refuses this extractor and only
    // avalidate_environment accepts it.
    b.async_method("extract",
                   Signature{{arg("self"), arg("skill_name", text), arg("compatibility", text)},
                             subscript(types::list, ExtractedRequirement.get())},
                   brenlo_extract);
    Ref mapping_or_none = optional_of(subscript(module.attr("Mapping").get(), {text, Any}).get());
    Ref credentials_type = optional_of(or_(text, subscript(module.attr("Mapping").get(), {text, Any}).get()).get());
    // Imports the builder only when called and builds the invoker from model_id, credentials and
    // config. It then constructs the class it was called on, so a subclass gets its own type.
    b.classmethod("from_model_id",
                  Signature{{arg("cls"), arg("model_id", text), arg_default("credentials", Ref::none(), credentials_type.get()),
                             arg_default("config", Ref::none(), mapping_or_none.get())}},
                  [](Args& a) -> Ref {
                    Ref build;
                    try {
                      build = import_attr("brenlo_inference.builder", "build_lm_invoker");
                    } catch (const PyError& e) {
                      if (!e.matches(PyExc_ImportError)) throw;
                      raise_from(G(function_globals(a.fn), "SkillLLMUnavailableException").get(),
                                         str("brenlo-inference is not installed; pass an already-built lm_invoker to "
                                             "BrenloInferenceRequirementExtractor, or install brenlo-inference"),
                                         e);
                    }
                    Ref invoker = call(build.get(), {}, {{"model_id", a[1]}, {"credentials", a[2]}, {"config", a[3]}});
                    return call(a[0], {}, {{"lm_invoker", invoker}});
                  });
    // Unlike the other classes, it is not kept in S: nothing here builds or compares it.
    module.set("BrenloInferenceRequirementExtractor", frozen_dataclass(b));
  }
  module.def(FunctionDef{.name = "_read_invoker_output", .sig = Signature{{arg("output", Any.get())}, Ref::borrow(text)}},
             [](Args& a) { return read_invoker_output(a[0]); });

  // ---------------------------------------------------------------- discovery, metadata, runners
  Ref Path = module.attr("Path");
  // Returns the root itself for a single skill and root / name otherwise, matched by the identity
  // of the root text as in the catalogue.
  module.def(FunctionDef{.name = "_discover_skill_dirs",
                         .sig = Signature{{arg("root", Path.get())}, subscript(types::list, Path.get())}},
             [](Args& a) -> Ref {
               Ref out = list();
               Ref root_text = to_str(fspath(a[0]).get());
               for (const SkillDir& dir : discover(a[0]))
                 append(out.get(), dir.path.get() == root_text.get()
                                       ? Ref::borrow(a[0])
                                       : truediv(a[0], dir.name.get()));
               return out;
             });
  module.def(FunctionDef{.name = "_load_skill_metadata",
                         .sig = Signature{{arg("skill_dir", Path.get())},
                                          subscript(types::tuple, {text, text_or_none.get()})}},
             [](Args& a) -> Ref {
               Ref path = to_str(fspath(a[0]).get());
               // A directory built from a Path: its name is Path.name and its fs form is the
               // encoded path text.
               SkillDir dir{getattr(a[0], TCT_NAME("name")), path, fs_encode(path.get())};
               Metadata meta = load_skill_metadata(function_globals(a.fn), dir);
               return tuple({meta.name, meta.compatibility});
             });
  Ref extractor_type = module.attr("RequirementExtractor");
  Ref any_extractor = or_(extractor_type.get(), module.attr("AsyncRequirementExtractor").get());
  module.def(FunctionDef{.name = "_extract_requirements",
                         .sig = Signature{{arg("extractor", extractor_type.get()), arg("skill_name", text),
                                           arg("compatibility", text)},
                                          subscript(types::list, ExtractedRequirement.get())}},
             [](Args& a) { return extract_requirements(function_globals(a.fn), a[0], a[1], a[2]); });
  module.def_async(FunctionDef{.name = "_aextract_requirements",
                               .sig = Signature{{arg("extractor", any_extractor.get()), arg("skill_name", text),
                                                 arg("compatibility", text)},
                                                subscript(types::list, ExtractedRequirement.get())}},
                   aextract_body);

  // ---------------------------------------------------------------- argument resolution
  module.def(FunctionDef{.name = "_resolve_extractor",
                         .sig = Signature{{arg("extractor"), arg("llm_name"), arg("llm_provider"), arg("llm_url"),
                                           arg("credentials")}}},
             [](Args& a) { return resolve_extractor(a[0], a[1], a[2], a[3], a[4]); });
  module.def(FunctionDef{.name = "_reject_async_extractor", .sig = Signature{{arg("extractor")}, Ref::none()}},
             [](Args& a) {
               reject_async_extractor(a[0]);
               return Ref::none();
             });
  module.def(FunctionDef{.name = "_resolve_probe", .sig = Signature{{arg("probe"), arg("env")}, probe_cls}},
             [](Args& a) { return resolve_probe(a[0], a[1]); });
  module.def(FunctionDef{.name = "_resolve_root", .sig = Signature{{arg("dir_name")}, Path}},
             [](Args& a) { return resolve_root(function_globals(a.fn), a[0]); });

  // ---------------------------------------------------------------- report collection
  Ref EnvironmentReport = module.attr("EnvironmentReport");
  Ref report_map = subscript(types::dict, {text, EnvironmentReport.get()});
  module.def(FunctionDef{.name = "_store_report",
                         .sig = Signature{{arg("reports", report_map.get()), arg("report", EnvironmentReport.get()),
                                           arg("skill_dir", Path.get())},
                                          Ref::none()}},
             [](Args& a) {
               Ref dir_name = getattr(a[2], TCT_NAME("name"));
               store_report(a[0], a[1], a[2], dir_name.get());
               return Ref::none();
             });
  module.def(FunctionDef{.name = "_finalize",
                         .sig = Signature{{arg("reports", report_map.get()), arg("skill_name", text_or_none.get()),
                                           arg("matched", types::bool_), arg("root", Path.get()),
                                           arg("action", module.attr("EnvironmentAction").get())},
                                          report_map}},
             [](Args& a) {
               // The processed order here is the dict's order, so only reports that were stored
               // can appear in the failures.
               return finalize(function_globals(a.fn), a[0], entries_of(a[0]), a[1], truthy(a[2]), a[3], a[4]);
             });
  module.def(FunctionDef{.name = "_format_unmet_message",
                         .sig = Signature{{arg("failing", report_map.get())}, Ref::borrow(text)}},
             [](Args& a) { return format_unmet_entries(entries_of(a[0])); });

  // ---------------------------------------------------------------- entry points
  auto entry_signature = [&]() {
    // Builds a fresh Signature on each call, so the async copy below can change an annotation
    // without touching the sync one.
    Ref path_like = or_(text, Path.get());
    return Signature{{arg("dir_name", path_like.get()), arg_default("skill_name", Ref::none(), text_or_none.get()),
                      kwonly_default("llm_name", Ref::none(), text_or_none.get()),
                      kwonly_default("llm_provider", Ref::none(), text_or_none.get()),
                      kwonly_default("llm_url", Ref::none(), text_or_none.get()),
                      kwonly_default("credentials", Ref::none(),
                                     optional_of(or_(text, subscript(types::dict, {text, Any}).get()).get())
                                         .get()),
                      kwonly_default("extractor", Ref::none(), optional_of(extractor_type.get()).get()),
                      kwonly_default("probe", Ref::none(), optional_of(probe_cls.get()).get()),
                      kwonly_default("env", Ref::none(),
                                     optional_of(subscript(module.attr("Mapping").get(), {text, text}).get()).get()),
                      kwonly_default("default_action", Ref::borrow(S.RAISE),
                                     or_(module.attr("EnvironmentAction").get(), text).get())},
                     report_map};
  };
  module.def(FunctionDef{.name = "validate_environment",
                         .doc = "Checks that the environment provides what each skill's compatibility declaration "
                                "names; returns one report per skill, or raises SkillEnvironmentException under "
                                "the RAISE action when a requirement is unmet.",
                         .sig = entry_signature()},
             validate_sync);
  Signature async_sig = entry_signature();
  // Parameter 6 is `extractor`; the async entry point also accepts AsyncRequirementExtractor.
  async_sig.params[6].annotation = optional_of(any_extractor.get());
  module.def_async(FunctionDef{.name = "avalidate_environment",
                               .doc = "The asynchronous twin of validate_environment.",
                               .sig = std::move(async_sig)},
                   validate_async);
}
