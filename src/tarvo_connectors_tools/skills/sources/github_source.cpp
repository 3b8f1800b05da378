// GitHubSource: installs a skill from a directory of a GitHub repository.
//
// A source text (SSH form, web URL, raw-file URL or owner/repo@ref/path) and
// the options `rev`, `directory` and `token` resolve to owner, repository,
// ref and directory; a ref that may hold "/" gives further candidate readings,
// tried in order. Each candidate is one job on the loop's worker pool: the
// remote SKILL.md test (preflight) or the depth-first download of the
// directory through the contents API (fetch).
//
// Safety beyond the protocol: owner and repository names "." and "..", and
// directories with a ".." segment, are refused before any request; the
// download folder lies strictly inside the temporary directory; a listing met
// twice or nested too deeply, or more listings or entries than one walk may
// take, end the walk, which holds of the listings it is below only the
// entries still to walk, in bytes no more than a listing's cap in all with
// the URLs it requests of them (an entry that has no form to count them in
// is refused);
// a listing whose parse would take more than four times that cap at its
// peak is refused before it is parsed; only http
// and https URLs are requested or followed; the bearer token never follows a redirect, nor goes to the URLs
// that an answer reached through a redirect names, never shows in an error
// or its cause, and a token that could not travel in a header is refused
// without being shown; listings, files and the whole skill are read against
// size caps (class settings); a cancelled fetch stops its worker step before
// its next request or file.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/listing_estimate.hpp"
#include "tarvo_connectors_tools/skills/sources/remote.hpp"
#include "tarvo_connectors_tools/skills/sources/walk_counts.hpp"

using namespace tct::rt;
using namespace tct::skills;

namespace {

constexpr long long kTimeoutSeconds = 60;
constexpr long long kMaxListingDepth = 64;
constexpr long long kMaxListingBytes = 32LL << 20;
constexpr long long kMaxListings = 1000;
constexpr long long kMaxListingEntries = 10000;
constexpr long long kMaxFileBytes = 64LL << 20;
constexpr long long kMaxSkillBytes = 512LL << 20;

// GitHubSource itself, for its static `_http_get` (kept for the life of the process).
PyObject* g_github_source = nullptr;

Ref none4() { return tuple({Py_None, Py_None, Py_None, Py_None}); }
Ref none3() { return tuple({Py_None, Py_None, Py_None}); }
Ref none2() { return tuple({Py_None, Py_None}); }

Ref or_none(Ref v) { return (v && len(v) > 0) ? v : Ref::none(); }

// The source text without surrounding white space: a text's characters as
// str strips them (a subclass's own strip is not asked); anything else
// through its own method, whose result the parsing steps below check.
Ref strip(PyObject* text) { return is_str(text) ? str_strip(text) : call_method(text, "strip"); }

// `text.partition(sep)` as str splits the characters (before, found, after).
struct Parted {
  Ref before, after;
  bool found;
};
Parted partition(PyObject* text, const char* sep) {
  Ref s = str(sep);
  StrPartition p = str_partition(text, s);
  return {p.before, p.after, p.found()};
}

// `parts[index]` as a list reads it: a negative index counts from the end,
// one beyond either end is the list's IndexError (a subclass's settings may
// move the bounds the parsing relies on).
Ref part_at(const std::vector<Ref>& parts, long long index) {
  const long long n = (long long)parts.size();
  if (index < 0) index += n;
  if (index < 0 || index >= n) raise(PyExc_IndexError, "list index out of range");
  return parts[(size_t)index];
}

// `"/".join(parts[start:])`, start taken as a slice bound.
Ref join_from(const std::vector<Ref>& parts, long long start) {
  const long long n = (long long)parts.size();
  if (start < 0) start = start + n < 0 ? 0 : start + n;
  return join_segments(parts, (size_t)(start < n ? start : n), parts.size());
}

bool nonempty_text(PyObject* v) { return v && is_str(v) && len(v) > 0; }

// A token is sent as "Bearer <token>" only when it is a non-empty text; one
// that holds a control character (a line end read from a file) or a character
// a header cannot carry is refused, and the message never shows it.
void check_token(PyObject* token) {
  if (!nonempty_text(token)) return;
  Chars chars(token);
  for (Py_ssize_t i = 0; i < chars.size(); ++i) {
    Py_UCS4 c = chars[i];
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c > 0xFF)
      raise(errors().installation.get(), "GitHub token contains characters that cannot be sent in a header");
  }
}

// The token as secrets to mask in a text: as it stands, and as urllib
// percent-encodes it in the URL of a redirect (none: nothing to mask).
std::vector<Ref> secrets_of(PyObject* token) {
  if (!nonempty_text(token)) return {};
  Ref quote = import_attr("urllib.parse", "quote");
  Ref encoded = call(quote.get(), {token}, {{"encoding", "iso-8859-1"},
                                            {"safe", import_attr("string", "punctuation")}});
  return {Ref::borrow(token), encoded};
}

// Refuses a URL whose scheme is not http or https (the token masked where
// the refusal quotes the URL).
void check_scheme(PyObject* url, PyObject* token) {
  if (!is_str(url)) return;  // the opener reports what it cannot use
  if (!http_scheme(url)) refuse_scheme("a GitHub URL", url, secrets_of(token));
}

// The size caps (class settings; a cap that is not positive sets no bound).
const char* const kListingTooLarge = "GitHub directory listing exceeds the size limit (MAX_LISTING_BYTES)";
const char* const kFileTooLarge = "GitHub file exceeds the size limit (MAX_FILE_BYTES)";
const char* const kSkillTooLarge = "GitHub skill exceeds the size limit (MAX_SKILL_BYTES)";

// The cap of the request in progress on this thread, set by the class-level
// callers around the static `_http_get`.
thread_local const ReadCap* t_read_cap = nullptr;

// The bytes of files one walk has downloaded, against MAX_SKILL_BYTES (set
// by the outermost walk on this thread).
struct SkillBudget {
  std::optional<size_t> max;
  size_t used;
};
thread_local SkillBudget* t_budget = nullptr;

// ------------------------------------------------------------------ source strings

Ref strip_git_suffix(PyObject* repo) {
  Ref suffix = str(".git");
  if (is_str(repo) ? str_endswith(repo, suffix) : truthy(call_method(repo, "endswith", {suffix}).get())) {
    Chars chars(repo);
    return chars.piece(0, chars.size() - 4);
  }
  return Ref::borrow(repo);
}

Ref normalize_directory(PyObject* directory) {
  if (directory == Py_None || !truthy(directory)) return Ref::none();
  Ref slash = str("/");
  Ref stripped = is_str(directory) ? str_strip(directory, slash) : call_method(directory, "strip", {slash});
  return truthy(stripped.get()) ? stripped : Ref::none();
}

// `directory` without its "." segments (and without a "/" that this leaves
// at either end); every other segment, an empty one included, stays. An
// all-"." directory gives none (the callers have refused it before).
Ref drop_dot_segments(PyObject* directory) {
  if (directory == Py_None || !is_str(directory)) return Ref::borrow(directory);
  Ref slash = str("/");
  Ref kept = list();
  bool dropped = false;
  for (const Ref& p : str_split(directory, slash.get())) {
    if (text_is(p.get(), ".")) {
      dropped = true;
      continue;
    }
    append(kept, p);
  }
  if (!dropped) return Ref::borrow(directory);
  Ref stripped = str_strip(join(slash, kept), slash);
  return truthy(stripped.get()) ? stripped : Ref::none();
}

Ref parse_tree_parts(PyObject* cls, PyObject* parts) {
  Ref seq = list_from(parts);
  Py_ssize_t n = len(seq);
  if (n == 0) return none2();
  Ref kind = getitem(seq, 0);
  if (!text_is(kind.get(), "tree") && !text_is(kind.get(), "blob")) return none2();
  Ref min_parts = getattr(cls, "MIN_TREE_PARTS");
  if (n < as_integer(min_parts)) return none2();
  Ref ref = getitem(seq, 1);  // the list's IndexError when a setting lets too few through
  const long long start = as_integer(getattr(cls, "TREE_DIR_START"));
  if (n <= start) return tuple({ref, Py_None});
  Ref tail = slice(seq, integer(start), Py_None);
  return tuple({ref, join(str("/"), tail)});
}

Ref parse_git_ssh(PyObject* cls, PyObject* source) {
  Ref re = import("re");
  Ref host = getattr(cls, "HOST");
  Ref escaped = call_method(re.get(), "escape", {host});
  Ref pattern = fstring({str("git@").get(), escaped.get(),
                         str(":(?P<owner>[^/]+)/(?P<repo>[^/]+?)(?:\\.git)?").get()});
  Ref m = call_method(re.get(), "fullmatch", {pattern, source});
  if (m.is_none()) return none4();
  Ref owner = call_method(m.get(), "group", {"owner"});
  Ref repo = call_method(m.get(), "group", {"repo"});
  return tuple({owner, call_method(cls, "_strip_git_suffix", {repo}), Py_None, Py_None});
}

Ref parse_git_http(PyObject* cls, PyObject* source) {
  Ref urlparse = import_attr("urllib.parse", "urlparse");
  Ref parsed = call(urlparse.get(), {source});
  Ref netloc = getattr(parsed.get(), "netloc");
  Ref path = getattr(parsed.get(), "path");
  std::vector<Ref> parts = segments(path.get());
  Ref host = getattr(cls, "HOST"), raw_host = getattr(cls, "RAW_HOST");
  if (eq(netloc.get(), host.get())) {
    if ((long long)parts.size() < as_integer(getattr(cls, "MIN_OWNER_REPO_PARTS"))) return none4();
    Ref owner = part_at(parts, 0);
    Ref repo = call_method(cls, "_strip_git_suffix", {part_at(parts, 1)});
    Ref tail = list();
    for (size_t i = 2; i < parts.size(); ++i) append(tail.get(), parts[i]);
    Ref tree = call_method(cls, "_parse_tree_parts", {tail});
    auto rd = unpack(tree.get(), 2);
    return tuple({owner, repo, rd[0], rd[1]});
  }
  if (eq(netloc.get(), raw_host.get())) {
    if ((long long)parts.size() < as_integer(getattr(cls, "MIN_RAW_PARTS"))) return none4();
    Ref owner = part_at(parts, 0);
    Ref repo = call_method(cls, "_strip_git_suffix", {part_at(parts, 1)});
    Ref ref = part_at(parts, 2);
    const long long start = as_integer(getattr(cls, "RAW_DIR_START"));
    Ref directory = (long long)parts.size() > start ? join_from(parts, start) : Ref::none();
    return tuple({owner, repo, ref, directory});
  }
  return none4();
}

Ref parse_owner_repo_remainder(PyObject* cls, PyObject* remainder) {
  if (!truthy(remainder)) return none3();
  Parted at = partition(remainder, "@");
  if (!truthy(at.before.get())) return none3();
  if (at.found) {
    Ref repo = call_method(cls, "_strip_git_suffix", {at.before});
    Ref ref = Ref::none(), directory = Ref::none();
    if (truthy(at.after.get())) {
      Parted slash = partition(at.after.get(), "/");
      if (slash.found) {
        ref = or_none(slash.before);
        directory = or_none(slash.after);
      } else {
        ref = at.after;
      }
    }
    return tuple({repo, ref, directory});
  }
  Parted slash = partition(remainder, "/");
  if (slash.found) {
    if (!truthy(slash.before.get())) return none3();
    Ref repo = call_method(cls, "_strip_git_suffix", {slash.before});
    return tuple({repo, Py_None, or_none(slash.after)});
  }
  return tuple({call_method(cls, "_strip_git_suffix", {remainder}), Py_None, Py_None});
}

Ref parse_source(PyObject* cls, PyObject* source) {
  Ref text = strip(source);
  if (!truthy(text.get())) return none4();
  if (startswith(text.get(), "git@")) return call_method(cls, "_parse_git_ssh", {text});
  if (startswith(text.get(), "http://") || startswith(text.get(), "https://"))
    return call_method(cls, "_parse_git_http", {text});
  Parted slash = partition(text.get(), "/");
  if (!slash.found) return none4();
  Ref rest = call_method(cls, "_parse_owner_repo_remainder", {slash.after});
  auto r = unpack(rest.get(), 3);
  if (r[0].is_none() || !truthy(r[0].get())) return none4();
  return tuple({slash.before, r[0], r[1], r[2]});
}

[[noreturn]] void invalid_source() { raise(errors().not_found.get(), "Invalid GitHub source"); }

// A repository directory, or the repository name joined in its place, must
// name a folder strictly inside the temporary directory: relative, without a
// ".." segment and not only "." segments.
void check_directory(PyObject* directory) {
  if (directory == Py_None || !is_str(directory)) return;
  bool any = false;
  for (const Ref& seg : segments(directory)) any = any || !text_is(seg.get(), ".");
  if (!any || startswith(directory, "/") || has_dot_segment(directory, false))
    raise_message(errors().installation.get(), text_after("Unsafe path detected: ", directory));
}

Ref resolve_source_components(PyObject* self, PyObject* source, PyObject* kwargs) {
  Ref rev = get(kwargs, "rev"), directory_opt = get(kwargs, "directory"), token = get(kwargs, "token");
  Ref parsed = call_method(self, "_parse_source", {source});
  auto p = unpack(parsed.get(), 4);
  Ref owner = p[0], repo = p[1], ref = p[2], directory = p[3];
  if (owner.is_none() || !truthy(owner.get()) || repo.is_none() || !truthy(repo.get())) invalid_source();
  // Owner and repository become URL path segments and the repository name a
  // folder: "." and ".." are no names.
  if (text_is(owner.get(), ".") || text_is(owner.get(), "..") || has_dot_segment(repo.get(), true) ||
      startswith(repo.get(), "/"))
    invalid_source();
  if (truthy(directory_opt.get())) directory = directory_opt;
  if (truthy(rev.get())) ref = rev;
  Ref normalized = call_method(self, "_normalize_directory", {directory});
  check_directory(normalized.get());
  normalized = drop_dot_segments(normalized.get());
  check_token(token.get());
  return tuple({owner, repo, ref, normalized, token});
}

Ref build_resolved_source(PyObject* cls, PyObject* components, PyObject* temp_dir_path) {
  auto c = unpack(components, 5);
  if (truthy(c[3].get())) check_directory(c[3].get());  // an all-"." directory, before its dots go
  Ref directory = drop_dot_segments(c[3].get());
  Ref api_url = call_method(cls, "_build_contents_api_url", {c[0], c[1], directory, c[2]});
  PyObject* below = truthy(directory.get()) ? directory.get() : c[1].get();
  check_directory(below);
  Ref dest_root = Ref::none();
  if (temp_dir_path != Py_None) {
    Ref Path = import_attr("pathlib", "Path");
    Ref base = call(Path.get(), {temp_dir_path});
    dest_root = truediv(base.get(), below);
    Ref root = realpath(base.get()), inner = realpath(dest_root.get());
    if (!within(root.get(), inner.get(), false))
      raise_message(errors().installation.get(), text_after("Unsafe path detected: ", below));
  }
  return tuple({api_url, directory, dest_root, c[4]});
}

Ref extract_ambiguous_ref_path(PyObject* cls, PyObject* source) {
  Ref text = strip(source);
  if (!truthy(text.get()) || startswith(text.get(), "git@")) return Ref::none();
  if (startswith(text.get(), "http://") || startswith(text.get(), "https://")) {
    Ref urlparse = import_attr("urllib.parse", "urlparse");
    Ref parsed = call(urlparse.get(), {text});
    Ref netloc = getattr(parsed.get(), "netloc");
    std::vector<Ref> parts = segments(getattr(parsed.get(), "path").get());
    const long long raw_dir_start = as_integer(getattr(cls, "RAW_DIR_START"));
    const long long min_raw = as_integer(getattr(cls, "MIN_RAW_PARTS"));
    const long long n = (long long)parts.size();
    Ref host = getattr(cls, "HOST"), raw_host = getattr(cls, "RAW_HOST");
    if (eq(netloc.get(), host.get()) && n > raw_dir_start &&
        (text_is(part_at(parts, 2).get(), "tree") || text_is(part_at(parts, 2).get(), "blob")))
      return join_from(parts, raw_dir_start);
    if (eq(netloc.get(), raw_host.get()) && n > min_raw) return join_segments(parts, 2, parts.size());
    return Ref::none();
  }
  Parted slash = partition(text.get(), "/");
  if (!slash.found) return Ref::none();
  Parted at = partition(slash.after.get(), "@");
  if (at.found) {
    Ref sep = str("/");
    if (contains(at.after.get(), sep)) return at.after;
  }
  return Ref::none();
}

Ref alternate_ref_directory_candidates(PyObject* ref_and_path, PyObject* primary) {
  std::vector<Ref> parts = segments(ref_and_path);
  Ref out = list();
  for (size_t index = parts.size(); index >= 1; --index) {
    Ref ref = join_segments(parts, 0, index);
    Ref directory = index < parts.size() ? join_segments(parts, index, parts.size()) : Ref::none();
    Ref pair = tuple({ref, directory});
    if (!eq(pair.get(), primary)) append(out.get(), pair);
  }
  return out;
}

Ref resolve_source_candidates(PyObject* self, PyObject* source, PyObject* temp_dir_path, PyObject* kwargs) {
  Ref comps = call(getattr(self, "_resolve_source_components").get(), {source}, kwargs);
  auto c = unpack(comps.get(), 5);
  Ref pairs = list({tuple({c[2], c[3]})});
  Ref rev = get(kwargs, "rev"), directory_opt = get(kwargs, "directory");
  if (!truthy(rev.get()) && !truthy(directory_opt.get())) {
    Ref ref_and_path = call_method(self, "_extract_ambiguous_ref_path", {source});
    if (!ref_and_path.is_none() && truthy(ref_and_path.get())) {
      Ref primary = tuple({c[2], c[3]});
      Ref alternates = call_method(self, "_alternate_ref_directory_candidates", {ref_and_path, primary});
      for (Ref pair : iterate(alternates.get())) append(pairs.get(), pair);
    }
  }
  Ref seen = set_from();
  Ref result = list();
  for (Ref pair : iterate(pairs.get())) {
    auto rd = unpack(pair.get(), 2);
    Ref directory = call_method(self, "_normalize_directory", {rd[1]});
    // Keyed as requested: without its "." segments (an all-"." directory is
    // refused, as the resolution refuses it).
    if (truthy(directory.get())) check_directory(directory.get());
    directory = drop_dot_segments(directory.get());
    Ref key = tuple({rd[0], directory});
    if (contains(seen, key)) continue;
    set_add(seen.get(), key.get());
    Ref components = tuple({c[0], c[1], rd[0], directory, c[4]});
    append(result.get(), call_method(self, "_build_resolved_source", {components, temp_dir_path}));
  }
  return result;
}

// ------------------------------------------------------------------ contents protocol

Ref build_contents_api_url(PyObject* cls, PyObject* owner, PyObject* repo, PyObject* directory, PyObject* ref) {
  Ref api_base = getattr(cls, "API_BASE");
  Ref url = fstring({api_base.get(), str("/repos/").get(), owner, str("/").get(), repo, str("/contents").get()});
  if (nonempty_text(directory)) url = fstring({url.get(), str("/").get(), percent_encode(directory, "/").get()});
  if (nonempty_text(ref)) url = fstring({url.get(), str("?ref=").get(), percent_encode(ref, "").get()});
  return url;
}

// Masks `token`, as it stands and percent-encoded, in the texts of a
// transport error of the request and of the errors it came from (its cause
// or context, a few links deep): a host may put the token into a URL that
// such an error quotes (a refused redirect, a port that is no number, a host
// that is no address). An HTTP status error is copied masked where it is
// mapped.
void mask_transport_error(const PyError& e, PyObject* token) {
  Ref HTTPError = import_attr("urllib.error", "HTTPError");
  if (!nonempty_text(token) || !e.matches(PyExc_Exception) || e.matches(HTTPError.get())) return;
  const TextMask mask = secrets_mask(secrets_of(token));
  Ref link = Ref::borrow(e.exc());
  for (int depth = 0; depth < 8 && link && is_exception(link.get()); ++depth) {
    if (!isinstance(link, HTTPError)) mask_texts_of(link.get(), mask);
    link = chained_from(link.get());
  }
}

Ref http_get_direct(PyObject* url, PyObject* token, PyObject* accept);

Ref http_get_impl(PyObject* url, PyObject* token, PyObject* accept) {
  try {
    return http_get_direct(url, token, accept);
  } catch (const PyError& e) {
    mask_transport_error(e, token);
    throw;
  }
}

Ref http_get_direct(PyObject* url, PyObject* token, PyObject* accept) {
  check_scheme(url, token);
  Ref authorization;
  if (nonempty_text(token)) {
    check_token(token);
    authorization = text_after("Bearer ", token);
  }
  Ref timeout = getattr(g_github_source, "REQUEST_TIMEOUT_SECONDS");
  ReadCap fallback;  // a direct call: GitHubSource's own caps
  const ReadCap* cap = t_read_cap;
  if (!cap) {
    fallback = text_is(accept, "application/octet-stream")
                   ? ReadCap{cap_setting(g_github_source, "MAX_FILE_BYTES"), kFileTooLarge}
                   : ReadCap{cap_setting(g_github_source, "MAX_LISTING_BYTES"), kListingTooLarge};
    cap = &fallback;
  }
  return http_get(url, accept, authorization.get(), timeout.get(), cap->max, cap->too_large);
}

// A copy of the HTTP status error `exc`, of its class, code and headers, with
// `token` masked in its URL, reason and header values (a host may echo the
// Authorization header into them), an empty closed body and its traceback.
// Without a token the error itself. `masking` masks the token (one matcher
// for every text: a followed redirect's URL holds it percent-encoded).
PyError masked_http_error(PyObject* exc, PyObject* token, const TextMask& masking) {
  if (!nonempty_text(token)) return PyError(Ref::borrow(exc));
  auto mask = [&](Ref v) -> Ref {
    if (!v || v.is_none()) return Ref::none();  // an error built without it
    Ref text = to_str(v.get());
    return masking(text.get());
  };
  Ref url = mask(getattr_opt(exc, "filename"));
  Ref reason = mask(getattr_opt(exc, "msg"));
  Ref headers = getattr_opt(exc, "hdrs");
  if (!headers) headers = Ref::none();
  if (!headers.is_none()) {
    Ref copy = call(import_attr("http.client", "HTTPMessage").get());
    for (Ref pair : iterate(call_method(headers.get(), "items").get())) {
      auto kv = unpack(pair.get(), 2);
      setitem(copy.get(), kv[0], mask(kv[1]));
    }
    headers = copy;
  }
  Ref body = call(import_attr("io", "BytesIO").get());
  call_method(body.get(), "close");
  Ref code = getattr(exc, "code");
  Ref masked;
  try {
    masked = call(type_of(exc), {url, code, reason, headers, body});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  // A subclass built otherwise (its constructor fails, or returns what is no
  // exception): the base class.
  if (!masked || !is_exception(masked.get()))
    masked = call(import_attr("urllib.error", "HTTPError").get(), {url, code, reason, headers, body});
  if (!is_exception(masked.get())) raise_object(std::move(masked));  // a rebound base class
  if (Ref tb = traceback_of(exc)) set_traceback(masked.get(), tb.get());
  return PyError(masked);
}

// Maps an HTTP status error of a GitHub request to a skill exception.
[[noreturn]] void raise_github_status(PyObject* cls, const PyError& e, const char* not_found, const char* failed,
                                      PyObject* token) {
  Ref code = getattr(e.exc(), "code");
  Ref http_not_found = getattr(cls, "HTTP_NOT_FOUND");
  const TextMask masking = secrets_mask(secrets_of(token));
  if (eq(code.get(), http_not_found.get())) {
    close_http_error(e.exc());
    raise_from(errors().not_found.get(), not_found, masked_http_error(e.exc(), token, masking));
  }
  Ref message;
  {
    Handling h(e);
    message = call_method(cls, "_extract_http_error_message", {e.exc()});
    close_http_error(e.exc());
  }
  if (is_str(message.get())) message = masking(message.get());  // a server may echo it
  PyError cause = masked_http_error(e.exc(), token, masking);
  if (truthy(message.get())) raise_from(errors().installation.get(), message, cause);
  raise_from(errors().installation.get(), failed, cause);
}

// One GET of the service through the class's `_http_get`, with its HTTP
// status errors mapped to skill exceptions.
Ref github_get(PyObject* cls, PyObject* url, PyObject* token, const char* accept, const char* not_found,
               const char* failed, const ReadCap& cap) {
  check_download_not_cancelled();
  ScopedSet<const ReadCap> capped(t_read_cap, &cap);
  Ref HTTPError = import_attr("urllib.error", "HTTPError");
  try {
    return call(getattr(cls, "_http_get").get(), {url}, {{"token", token}, {"accept", accept}});
  } catch (const PyError& e) {
    if (!e.matches(HTTPError.get())) throw;
    raise_github_status(cls, e, not_found, failed, token);
  }
}

// ------------------------------------------------------------------ listings and files

// (What a listing builds is reckoned in listing_estimate.hpp; what the walk
// holds of it is counted in walk_counts.hpp.)

// Refuses a listing body whose parse would build more than its share.
void check_listing_build(PyObject* body, std::optional<size_t> max_bytes) {
  if (!max_bytes || !is_bytes_like(body)) return;  // an override's answer is its own
  BytesView view(body);
  if (JsonBuild::of(view.data(), view.size()) / kListingBuildFactor > *max_bytes)
    raise(errors().installation.get(), kListingTooLarge);
}

Ref github_json_request(PyObject* cls, PyObject* url, PyObject* token) {
  const std::optional<size_t> max_bytes = cap_setting(cls, "MAX_LISTING_BYTES");
  Ref body = github_get(cls, url, token, "application/vnd.github+json", "GitHub resource not found",
                        "GitHub request failed", ReadCap{max_bytes, kListingTooLarge});
  check_listing_build(body.get(), max_bytes);
  if (is_bytes(body.get())) {
    // Decoded as json.loads decodes it, and given up before the parse builds
    // the value: the body's bytes and the value are not held together.
    Ref encoding = call(import_attr("json", "detect_encoding").get(), {body});
    body = call_method(body.get(), "decode", {encoding, "surrogatepass"});
  }
  Ref loads = import_attr("json", "loads");
  return call(loads.get(), {body});
}

Ref download_file(PyObject* cls, PyObject* url, PyObject* dest_path, PyObject* token) {
  ReadCap cap{cap_setting(cls, "MAX_FILE_BYTES"), kFileTooLarge};
  if (t_budget && t_budget->max) {
    size_t left = t_budget->used < *t_budget->max ? *t_budget->max - t_budget->used : 0;
    if (!cap.max || left < *cap.max) cap = ReadCap{left, kSkillTooLarge};
  }
  Ref body = github_get(cls, url, token, "application/octet-stream", "GitHub file not found",
                        "GitHub file download failed", cap);
  if (t_budget) {
    t_budget->used += (size_t)len(body.get());
    if (t_budget->max && t_budget->used > *t_budget->max) raise(errors().installation.get(), kSkillTooLarge);
  }
  Ref Path = import_attr("pathlib", "Path");
  Ref path = call(Path.get(), {dest_path});
  check_download_not_cancelled();
  call_method(path.get(), "write_bytes", {body});
  return Ref::none();
}

Ref encode_download_url(PyObject* url) {
  Ref urlunsplit = import_attr("urllib.parse", "urlunsplit");
  Ref parts = split_url(url);
  Ref path = percent_encode(getattr(parts.get(), "path").get(), "/");
  Ref joined = tuple({getattr(parts.get(), "scheme"), getattr(parts.get(), "netloc"), path,
                      getattr(parts.get(), "query"), getattr(parts.get(), "fragment")});
  return call(urlunsplit.get(), {joined});
}

// The path of a listed file relative to the candidate's folder.
Ref relative_file_path(PyObject* file_path, PyObject* source_root) {
  if (source_root == Py_None || !truthy(source_root)) return Ref::borrow(file_path);
  auto meaningful = [](PyObject* text) {
    std::vector<Ref> out;
    for (Ref& s : segments(text))
      if (!text_is(s.get(), ".")) out.push_back(s);
    return out;
  };
  std::vector<Ref> file_parts = meaningful(file_path);
  if (eq(file_path, source_root)) return file_parts.empty() ? str("") : file_parts.back();
  std::vector<Ref> root_parts = meaningful(source_root);
  if (root_parts.size() > file_parts.size()) return Ref::borrow(file_path);
  for (size_t i = 0; i < root_parts.size(); ++i)
    if (!eq(root_parts[i].get(), file_parts[i].get())) return Ref::borrow(file_path);
  return join_segments(file_parts, root_parts.size(), file_parts.size());
}

// Creates the folder a file goes into. Within a fetch's download only the
// folders below its temporary directory are made: the temporary directory
// itself is never re-created once its owner has removed it.
void make_download_dirs(PyObject* folder) {
  Ref guard = current_download_guard();
  if (guard) {
    check_download_not_cancelled(guard.get());
    const std::string root = resolved_path(fs_path(download_guard_root(guard.get())));
    const std::string target = fs_path(folder);
    if (resolved_within(root, target)) return make_dirs_below(root, target);
  }
  call(getattr(folder, "mkdir").get(), {}, {{"parents", true}, {"exist_ok", true}});
}

// The "/"-segments of a text other than empty and "." ones, read in place as
// ranges of its characters: nothing is built of the text.
class PathSegments {
 public:
  explicit PathSegments(PyObject* text) : chars_(text) {}
  // The next segment as [from, to); false past the last.
  bool next(Py_ssize_t& from, Py_ssize_t& to) {
    while (at_ < chars_.size()) {
      from = at_;
      while (at_ < chars_.size() && chars_[at_] != '/') ++at_;
      to = at_++;
      if (to > from && !(to - from == 1 && chars_[from] == '.')) return true;
    }
    return false;
  }
  bool dot_dot(Py_ssize_t from, Py_ssize_t to) const { return to - from == 2 && chars_[from] == '.' && chars_[from + 1] == '.'; }
  bool same(Py_ssize_t from, Py_ssize_t to, const PathSegments& other, Py_ssize_t o_from, Py_ssize_t o_to) const {
    if (to - from != o_to - o_from) return false;
    for (Py_ssize_t i = 0; i < to - from; ++i)
      if (chars_[from + i] != other.chars_[o_from + i]) return false;
    return true;
  }
  bool any_dot_dot() {
    for (Py_ssize_t from, to; next(from, to);)
      if (dot_dot(from, to)) return true;
    return false;
  }
  Py_UCS4 first() const { return chars_.size() ? chars_[0] : 0; }

 private:
  Chars chars_;
  Py_ssize_t at_ = 0;
};

// True when the path relative_file_path makes of the text `file_path` is
// unsafe (starts with "/" or has a ".." segment), read on the text in place.
bool unsafe_relative_path(PyObject* file_path, PyObject* source_root) {
  PathSegments file(file_path);
  if (source_root == Py_None || !truthy(source_root)) return file.first() == '/' || file.any_dot_dot();
  if (!is_str(source_root)) segments(source_root);  // the error its split gives, before the path's
  if (eq(file_path, source_root)) {                  // its last segment
    Py_ssize_t from = 0, to = 0, f, t;
    while (file.next(f, t)) from = f, to = t;
    return file.dot_dot(from, to);
  }
  PathSegments root(source_root);
  bool below_root = true;
  for (Py_ssize_t rf, rt, f, t; below_root && root.next(rf, rt);)
    below_root = file.next(f, t) && file.same(f, t, root, rf, rt);
  if (below_root) return file.any_dot_dot();  // the segments below the root
  PathSegments whole(file_path);
  return whole.first() == '/' || whole.any_dot_dot();
}

// A listed path that no file system takes whatever its folder (more
// characters than PATH_MAX, each a byte at least) is refused on its text,
// before anything is built of it: split into its segments and joined again,
// as the steps below do, a path of short segments takes some twenty times
// its length. It fails as it would below: unsafe, or too long where it would
// be written (a text: the path of a Path is built from its segments).
void refuse_overlong_path(PyObject* file_path, PyObject* dest_root, PyObject* source_root) {
  if (!is_str(file_path) || len(file_path) < PATH_MAX) return;
  if (unsafe_relative_path(file_path, source_root))
    raise_message(errors().installation.get(), text_after("Unsafe path detected: ", file_path));
  const std::string root = fs_path(dest_root);
  Ref folder = fs_text(root.empty() || root.back() != '/' ? root + "/" : root);
  Ref target = fstring({folder.get(), file_path});
  fs_path(target.get());  // a character the file system cannot take fails as it would below
  raise_os_error(ENAMETOOLONG, target.get());
}

Ref download_file_payload(PyObject* cls, PyObject* payload, PyObject* dest_root, PyObject* source_root,
                          PyObject* token) {
  Ref download_url = get(payload, "download_url"), file_path = get(payload, "path");
  if (!truthy(download_url.get()) || !truthy(file_path.get()))
    raise(errors().not_found.get(), "Invalid file payload from GitHub");
  refuse_overlong_path(file_path.get(), dest_root, source_root);
  Ref relative = relative_file_path(file_path.get(), source_root);
  if (startswith(relative.get(), "/") || has_dot_segment(relative.get(), false))
    raise_message(errors().installation.get(), text_after("Unsafe path detected: ", file_path.get()));
  Ref Path = import_attr("pathlib", "Path");
  Ref root_path = call(Path.get(), {dest_root});
  Ref target = truediv(root_path.get(), relative.get());
  // A path longer than any file system takes is refused as writing there
  // would refuse it, before it is resolved: resolving a path costs time
  // quadratic in its length, and a listing may name one of megabytes.
  if (fs_path(target.get()).size() >= PATH_MAX) raise_os_error(ENAMETOOLONG, target.get());
  Ref root = realpath(root_path.get()), resolved = realpath(target.get());
  if (!within(root.get(), resolved.get(), true))
    raise_message(errors().installation.get(), text_after("Path escapes destination: ", file_path.get()));
  Ref resolved_path = call(Path.get(), {resolved});
  Ref parent = getattr(resolved_path.get(), "parent");
  make_download_dirs(parent.get());
  Ref encoded = call_method(cls, "_encode_download_url", {download_url});
  call(getattr(cls, "_download_file").get(), {encoded, resolved_path}, {{"token", token}});
  return Ref::none();
}

// After a worker step of a cancelled fetch: removes the temporary directory
// with whatever the step wrote into it. Ordinary errors are dropped; a
// pending error is kept, unless an interrupt came meanwhile and the pending
// error is an ordinary one: then the interrupt is raised in its place.
void sweep_cancelled_download() {
  PendingError pending;
  try {
    Ref guard = current_download_guard();
    if (download_cancelled(guard.get()))
      call(import_attr("shutil", "rmtree").get(), {download_guard_root(guard.get())}, {{"ignore_errors", true}});
  } catch (const PyError& e) {
    if (!e.matches(PyExc_Exception) && (!pending || pending.matches(PyExc_Exception))) pending.supersede(e);
  } catch (...) {  // a C++ error (memory): no Python exception to lose
    rethrow_forced_unwind();
  }
}

// The walk that a call of `_download_from_contents_api` belongs to: the
// listings already requested (by a digest of their URL text), the nesting
// depth, the listings and entries walked so far, and the bytes of entries
// its listings hold until their turn. The outermost call on a thread starts
// one; the calls it makes for subdirectories, through the class so that an
// override is honoured, join it when they come back here.
struct Walk {
  Ref visited;
  long long depth;
  size_t listings;
  size_t entries;
  size_t held;
};
thread_local Walk* t_walk = nullptr;

const char* const kTooManyListings = "GitHub skill has too many directory listings (MAX_LISTINGS)";
const char* const kTooManyEntries = "GitHub skill has too many directory entries (MAX_LISTING_ENTRIES)";

// What the walk remembers of a listing URL: the SHA-256 digest of a text
// (a URL can be as long as a listing), anything else as it stands.
Ref visit_key(PyObject* url) {
  if (!is_str(url)) return Ref::borrow(url);
  Ref encoded = utf8_bytes(url);
  Ref digest = call(import_attr("hashlib", "sha256").get(), {encoded});
  return call_method(digest.get(), "digest");
}

const char* const kNestedTooDeeply = "GitHub directory listing is nested too deeply";

// True for a plain entry the walk passes over without a step of its own (a
// mapping whose "type" is neither "dir" nor "file").
bool skipped_entry(PyObject* entry) {
  if (!is_exact_dict(entry) || !plain_json(entry)) return false;
  Ref type = lookup(entry, "type");  // text keys only: no code of the entry's runs
  return !type || !(text_is(type.get(), "dir") || text_is(type.get(), "file"));
}

// Downloads one contents answer depth-first, in the server's order, calling
// the class's `_download_from_contents_api` for every subdirectory. A listing
// met twice in one walk, nested deeper than MAX_LISTING_DEPTH, or past
// MAX_LISTINGS listings or MAX_LISTING_ENTRIES entries in one walk, ends it.
// Before it descends, a listing is reduced to the entries still to walk, each
// held in its marshal form. The URLs named by an answer that came through a
// redirect are requested without the token.
Ref download_from_contents_api(PyObject* cls, PyObject* api_url, PyObject* dest_root, PyObject* source_root,
                               PyObject* token) {
  std::optional<Walk> own;
  Walk* walk = t_walk;
  if (!walk) walk = &own.emplace(Walk{set_from(), 0, 0, 0, 0});
  ScopedSet<Walk> joined(t_walk, walk);
  // The outermost walk counts the skill's bytes, and, when it ends after its
  // fetch was cancelled, removes what it wrote while the fetch's owner was
  // removing the temporary directory.
  std::optional<SkillBudget> budget;
  if (own) budget.emplace(SkillBudget{cap_setting(cls, "MAX_SKILL_BYTES"), 0});
  ScopedSet<SkillBudget> budgeted(t_budget, budget ? &*budget : t_budget);
  struct Sweep {
    bool active;
    ~Sweep() {
      if (active && holds_thread_state()) without_unwind([] { sweep_cancelled_download(); });
    }
  } sweep{own.has_value()};
  const long long max_depth = as_integer(getattr(cls, "MAX_LISTING_DEPTH"));
  const std::optional<size_t> max_listings = cap_setting(cls, "MAX_LISTINGS");
  const std::optional<size_t> max_entries = cap_setting(cls, "MAX_LISTING_ENTRIES");
  Ref key = visit_key(api_url);
  if (contains(walk->visited, key)) raise(errors().installation.get(), "GitHub directory listing refers back to itself");
  if (walk->depth > max_depth) raise(errors().installation.get(), kNestedTooDeeply);
  if (max_listings && walk->listings >= *max_listings) raise(errors().installation.get(), kTooManyListings);
  set_add(walk->visited.get(), key);
  ++walk->listings;
  Ref answer;
  bool redirected;
  {
    RedirectNote note;
    answer = call(getattr(cls, "_github_json_request").get(), {api_url}, {{"token", token}});
    redirected = note.seen();
  }
  PyObject* named_token = redirected ? Py_None : token;  // a host reached only through a redirect named them
  // The bytes the walk holds of its listings, at every level it is below,
  // count against MAX_LISTING_BYTES together, as one listing's body: the
  // held form of a value can be longer than the text it was parsed from (a
  // number such as 1e15 takes 9 bytes), and a deep walk holds a part of each
  // listing above it.
  const std::optional<size_t> max_held = cap_setting(cls, "MAX_LISTING_BYTES");
  struct Held {  // this listing's share of walk->held, given back as its entries are taken
    Walk* w;
    size_t bytes = 0;
    void add(size_t n) { bytes += n, w->held += n; }
    void take(size_t n) { bytes -= n, w->held -= n; }
    ~Held() { w->held -= bytes; }
  } held{walk};
  // The URL a step requests counts, at what its request takes, while the
  // walk is below it (a folder's) or downloads it (a file's).
  auto count_request = [&](PyObject* url) {
    const size_t cost = request_cost(url);
    held.add(cost);
    if (max_held && walk->held > *max_held) raise(errors().installation.get(), kListingTooLarge);
    return cost;
  };
  // A file's download URL, of a plain entry (text keys only: no code of the
  // entry's runs).
  auto download_url_of = [](PyObject* entry) {
    return is_exact_dict(entry) ? lookup(entry, "download_url") : Ref();
  };
  if (is_dict(answer.get())) {
    count_request(download_url_of(answer.get()).get());
    call_method(cls, "_download_file_payload", {answer, dest_root, source_root, named_token});
    return Ref::none();
  }
  if (!is_list(answer.get())) raise(errors().not_found.get(), "Unexpected response from GitHub");
  const Py_ssize_t count = len(answer.get());
  walk->entries += (size_t)count;
  if (max_entries && walk->entries > *max_entries) raise(errors().installation.get(), kTooManyEntries);
  std::vector<PendingEntry> pending;
  for (Ref entry : iterate(answer.get())) {
    if (skipped_entry(entry.get())) continue;
    pending.push_back(hold_entry(entry.get(), kNestedTooDeeply));
    held.add(pending.back().counted);
    if (max_held && walk->held > *max_held) raise(errors().installation.get(), kListingTooLarge);
  }
  answer.reset();  // what is left to walk is held above
  for (PendingEntry& next : pending) {
    Ref entry = held_entry(next);
    held.take(next.counted);
    next.held.reset();
    Ref type = call_method(entry.get(), "get", {"type"});
    if (text_is(type.get(), "dir")) {
      Ref url = getitem(entry.get(), "url");
      entry.reset();
      check_scheme(url.get(), named_token);
      const size_t cost = count_request(url.get());
      struct Deeper {
        Walk* w;
        explicit Deeper(Walk* walk) : w(walk) { ++w->depth; }
        ~Deeper() { --w->depth; }
      } deeper(walk);
      call(getattr(cls, "_download_from_contents_api").get(), {url, dest_root, source_root},
           {{"token", named_token}});
      held.take(cost);
    } else if (text_is(type.get(), "file")) {
      const size_t cost = count_request(download_url_of(entry.get()).get());
      call_method(cls, "_download_file_payload", {entry, dest_root, source_root, named_token});
      held.take(cost);
    }
  }
  return Ref::none();
}

Ref validate_remote_skill(PyObject* cls, PyObject* api_url, PyObject* token) {
  Ref answer = call(getattr(cls, "_github_json_request").get(), {api_url}, {{"token", token}});
  Ref zero = integer(0), one = integer(1);
  auto check_size = [&](PyObject* item) {
    Ref size = call_method(item, "get", {"size", one});
    if (eq(size.get(), zero.get())) raise(errors().invalid.get(), "SKILL.md is empty");
  };
  if (is_dict(answer.get())) {
    Ref n = call_method(answer.get(), "get", {"name"});
    if (!text_is(n.get(), "SKILL.md")) raise(errors().invalid.get(), "SKILL.md not found");
    check_size(answer.get());
    return Ref::none();
  }
  if (!is_list(answer.get())) raise(errors().invalid.get(), "SKILL.md not found");
  for (Ref entry : iterate(answer.get())) {
    Ref type = call_method(entry.get(), "get", {"type"});
    if (!text_is(type.get(), "file")) continue;
    Ref n = call_method(entry.get(), "get", {"name"});
    if (!text_is(n.get(), "SKILL.md")) continue;
    check_size(entry.get());
    return Ref::none();
  }
  raise(errors().invalid.get(), "SKILL.md not found");
}

// ------------------------------------------------------------------ candidates and attempts

Task try_candidates(Args a) {
  PyObject *candidates = a[1], *attempt = a[2], *failure_message = a[3];  // kept by the parameters
  std::optional<PyError> last_not_found;
  for (Ref candidate : iterate(candidates)) {
    std::optional<PyError> failure;
    try {
      Ref pending = call(attempt, {candidate});
      Ref result = co_await std::move(pending);
      co_return result;
    } catch (const PyError& e) {
      failure = e;
    }
    if (failure->matches(errors().not_found.get())) {
      last_not_found = failure;
      continue;
    }
    rethrow_or_wrap(*failure, Ref::borrow(failure_message));
  }
  if (last_not_found) throw *last_not_found;
  raise_message(errors().installation.get(), failure_message);
}

Ref partial_of(PyObject* fn, std::initializer_list<Arg> args, PyObject* token) {
  Ref partial = import_attr("functools", "partial");
  Ref all = list({fn});
  for (const Arg& x : args) append(all.get(), x.get());
  Ref t = tuple_from(all.get());
  Ref kw = dict({{"token", token}});
  return call_star(partial.get(), t.get(), kw.get());
}

// `async def validate(candidate)` of preflight_validate (self bound in front).
Task validate_candidate(Args a) {
  PyObject* self = a[0];
  auto c = unpack(a[1], 4);
  Ref cls = Ref::borrow((PyObject*)Py_TYPE(self));
  Task pending = to_thread(partial_of(getattr(cls.get(), "_validate_remote_skill").get(), {c[0]}, c[3].get()));
  co_await std::move(pending);
  co_return Ref::none();
}

// Removes what an earlier candidate may have left where this one downloads.
void clear_folder(PyObject* dest_root) {
  Ref os_path = import("os.path");
  if (!truthy(call_method(os_path.get(), "lexists", {dest_root}).get())) return;
  if (truthy(call_method(os_path.get(), "isdir", {dest_root}).get()) &&
      !truthy(call_method(os_path.get(), "islink", {dest_root}).get())) {
    call(import_attr("shutil", "rmtree").get(), {dest_root});
  } else {
    call(import_attr("os", "unlink").get(), {dest_root});
  }
}

// `async def download(candidate)` of _internal_fetch (self bound in front).
Task download_candidate(Args a) {
  PyObject* self = a[0];
  auto c = unpack(a[1], 4);
  clear_folder(c[2].get());
  Ref cls = Ref::borrow((PyObject*)Py_TYPE(self));
  Task pending =
      to_thread(partial_of(getattr(cls.get(), "_download_from_contents_api").get(), {c[0], c[2], c[1]}, c[3].get()));
  co_await std::move(pending);
  co_return c[2];
}

// The two local coroutine functions (kept for the life of the process).
PyObject* g_validate_fn = nullptr;
PyObject* g_download_fn = nullptr;

// `self._try_candidates(candidates, partial(step, self), failure)`; the
// pieces (the partial holds `self`) are gone before the caller suspends.
Ref try_each(PyObject* self, PyObject* temp_dir, PyObject* source, PyObject* kwargs, PyObject* step,
             const char* failure_text) {
  Ref candidates = call(getattr(self, "_resolve_source_candidates").get(), {source, temp_dir}, kwargs);
  Ref attempt = call(import_attr("functools", "partial").get(), {step, self});
  Ref failure = str(failure_text);
  return call_method(self, "_try_candidates", {candidates, attempt, failure});
}

Task preflight_validate(Args a) {
  Ref pending = try_each(a[0], Py_None, a[1], a[2], g_validate_fn, "Failed to validate skill from GitHub");
  co_await std::move(pending);
  co_return Ref::none();
}

Task internal_fetch(Args a) {
  Ref pending = try_each(a[0], a[2], a[1], a[3], g_download_fn, "Failed to download skill from GitHub");
  Ref result = co_await std::move(pending);
  co_return result;
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.skills.sources.github_source") {
  module.set("__doc__", str("GitHub repository skill source implementation."));
  module.import_module("json");
  module.import_module("re");
  module.import_module("urllib.parse");
  module.from_import("pathlib", {"Path"});
  module.from_import("tarvo_connectors_tools.skills.exceptions.exception",
                     {"InvalidSkillException", "SkillException", "SkillInstallationException", "SkillNotFoundException"});
  SkillErrors::get().load();
  Ref SkillSource = module.from_import("tarvo_connectors_tools.skills.sources.skill_source", {"SkillSource"});

  Ref str_t = Ref::borrow(types::str);
  Ref opt_str = optional_of(types::str);
  Ref Path = module.attr("Path");
  Ref tuple_t = Ref::borrow(types::tuple);
  module.set("SourceComponents",
             subscript(tuple_t.get(), {str_t, str_t, opt_str, opt_str, opt_str}));
  Ref opt_path = optional_of(Path.get());
  module.set("ResolvedSource", subscript(tuple_t.get(), {str_t, opt_str, opt_path, opt_str}));

  g_validate_fn = make_async_function(
      FunctionDef{.name = "validate", .qualname = "GitHubSource.preflight_validate.<locals>.validate",
                  .module = module.fullname(), .sig = Signature{{arg("self"), arg("candidate")}}},
      validate_candidate).release();
  g_download_fn = make_async_function(
      FunctionDef{.name = "download", .qualname = "GitHubSource._internal_fetch.<locals>.download",
                  .module = module.fullname(), .sig = Signature{{arg("self"), arg("candidate")}}},
      download_candidate).release();

  ClassBuilder b(module, "GitHubSource");
  b.bases({SkillSource});
  b.doc("Fetch skills from GitHub repositories through the contents API.\n\n"
        "The source is owner/repo, owner/repo@ref, owner/repo@ref/path/to/skill,\n"
        "owner/repo/path/to/skill, a web URL (https://github.com/owner/repo/tree/ref/path),\n"
        "a raw-file URL or git@github.com:owner/repo.git.\n\n"
        "Source options (keyword arguments of SkillFactory.from_github and of fetch):\n"
        "  rev        a branch, tag or commit; replaces the ref the source names.\n"
        "             Without a ref, the repository's default branch is read.\n"
        "  directory  the skill's folder in the repository; replaces the path the\n"
        "             source names (\"/\" is the repository root).\n"
        "  token      a GitHub token, sent as a bearer credential to API_BASE and to\n"
        "             the download hosts its answers name, never along a redirect.\n\n"
        "Class settings (set them in a subclass, e.g. for another GitHub server, and\n"
        "pass it to SkillFactory.create_skill):\n"
        "  API_BASE        the API origin of every contents request.\n"
        "  HOST, RAW_HOST  the web and raw-content hosts of the URL forms.");
  b.attr("API_BASE", str("https://api.github.com"));
  b.attr("HOST", str("github.com"));
  b.attr("RAW_HOST", str("raw.githubusercontent.com"));
  b.attr("MIN_OWNER_REPO_PARTS", integer(2));
  b.attr("MIN_RAW_PARTS", integer(3));
  b.attr("RAW_DIR_START", integer(3));
  b.attr("MIN_TREE_PARTS", integer(2));
  b.attr("TREE_DIR_START", integer(2));
  b.attr("HTTP_NOT_FOUND", integer(404));
  b.attr("REQUEST_TIMEOUT_SECONDS", integer(kTimeoutSeconds));
  b.attr("MAX_LISTING_DEPTH", integer(kMaxListingDepth));
  b.attr("MAX_LISTING_BYTES", integer(kMaxListingBytes));
  b.attr("MAX_LISTINGS", integer(kMaxListings));
  b.attr("MAX_LISTING_ENTRIES", integer(kMaxListingEntries));
  b.attr("MAX_FILE_BYTES", integer(kMaxFileBytes));
  b.attr("MAX_SKILL_BYTES", integer(kMaxSkillBytes));

  b.async_method("_internal_fetch", Signature{{arg("self"), arg("source"), arg("temp_dir_path"), var_kwargs("kwargs")}},
                 internal_fetch, "Download the skill from the first candidate that works.");
  b.async_method("preflight_validate", Signature{{arg("self"), arg("source"), var_kwargs("kwargs")}},
                 preflight_validate, "Check that some candidate exposes a non-empty SKILL.md.");
  b.async_method("_try_candidates",
                 Signature{{arg("self"), arg("candidates"), arg("attempt"), arg("failure_message")}}, try_candidates,
                 "Run one attempt per candidate in order and return the first success.");
  b.staticmethod("_normalize_directory", Signature{{arg("directory")}},
                 [](Args& a) { return normalize_directory(a[0]); });
  b.classmethod("_parse_source", Signature{{arg("cls"), arg("source")}},
                [](Args& a) { return parse_source(a[0], a[1]); });
  b.classmethod("_parse_git_ssh", Signature{{arg("cls"), arg("source")}},
                [](Args& a) { return parse_git_ssh(a[0], a[1]); });
  b.classmethod("_parse_git_http", Signature{{arg("cls"), arg("source")}},
                [](Args& a) { return parse_git_http(a[0], a[1]); });
  b.classmethod("_parse_tree_parts", Signature{{arg("cls"), arg("parts")}},
                [](Args& a) { return parse_tree_parts(a[0], a[1]); });
  b.staticmethod("_strip_git_suffix", Signature{{arg("repo")}}, [](Args& a) { return strip_git_suffix(a[0]); });
  b.method("_resolve_source", Signature{{arg("self"), arg("source"), arg("temp_dir_path"), var_kwargs("kwargs")}},
           [](Args& a) {
             Ref comps = call(getattr(a[0], "_resolve_source_components").get(), {a[1]}, a[3]);
             return call_method(a[0], "_build_resolved_source", {comps, a[2]});
           });
  b.method("_resolve_source_candidates",
           Signature{{arg("self"), arg("source"), arg("temp_dir_path"), var_kwargs("kwargs")}},
           [](Args& a) { return resolve_source_candidates(a[0], a[1], a[2], a[3]); });
  b.method("_resolve_source_components", Signature{{arg("self"), arg("source"), var_kwargs("kwargs")}},
           [](Args& a) { return resolve_source_components(a[0], a[1], a[2]); });
  b.classmethod("_build_resolved_source", Signature{{arg("cls"), arg("components"), arg("temp_dir_path")}},
                [](Args& a) { return build_resolved_source(a[0], a[1], a[2]); });
  b.classmethod("_extract_ambiguous_ref_path", Signature{{arg("cls"), arg("source")}},
                [](Args& a) { return extract_ambiguous_ref_path(a[0], a[1]); });
  b.staticmethod("_alternate_ref_directory_candidates", Signature{{arg("ref_and_path"), arg("primary")}},
                 [](Args& a) { return alternate_ref_directory_candidates(a[0], a[1]); });
  b.classmethod("_parse_owner_repo_remainder", Signature{{arg("cls"), arg("remainder")}},
                [](Args& a) { return parse_owner_repo_remainder(a[0], a[1]); });
  b.classmethod("_build_contents_api_url",
                Signature{{arg("cls"), arg("owner"), arg("repo"), arg("directory"), arg("ref")}},
                [](Args& a) { return build_contents_api_url(a[0], a[1], a[2], a[3], a[4]); });
  b.classmethod("_download_from_contents_api",
                Signature{{arg("cls"), arg("api_url"), arg("dest_root"), arg("source_root"), kwonly("token")}},
                [](Args& a) { return download_from_contents_api(a[0], a[1], a[2], a[3], a[4]); });
  b.classmethod("_validate_remote_skill", Signature{{arg("cls"), arg("api_url"), kwonly("token")}},
                [](Args& a) { return validate_remote_skill(a[0], a[1], a[2]); });
  b.classmethod("_download_file_payload",
                Signature{{arg("cls"), arg("payload"), arg("dest_root"), arg("source_root"), arg("token")}},
                [](Args& a) { return download_file_payload(a[0], a[1], a[2], a[3], a[4]); });
  b.classmethod("_encode_download_url", Signature{{arg("cls"), arg("url")}},
                [](Args& a) { return encode_download_url(a[1]); });
  b.classmethod("_github_json_request", Signature{{arg("cls"), arg("url"), kwonly("token")}},
                [](Args& a) { return github_json_request(a[0], a[1], a[2]); });
  b.classmethod("_download_file", Signature{{arg("cls"), arg("url"), arg("dest_path"), kwonly("token")}},
                [](Args& a) { return download_file(a[0], a[1], a[2], a[3]); });
  b.staticmethod("_http_get", Signature{{arg("url"), kwonly("token"), kwonly("accept")}},
                 [](Args& a) { return http_get_impl(a[0], a[1], a[2]); });
  g_github_source = b.build().release();
  module.set("GitHubSource", Ref::borrow(g_github_source));
}
