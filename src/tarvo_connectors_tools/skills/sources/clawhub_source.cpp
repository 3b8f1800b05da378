// ClawHubSource: installs a skill from a ClawHub registry (V1 HTTP API).
//
// The source text gives a slug; the preflight logs the two advisory notices,
// looks the skill up and checks its security-scan record (refusing a flagged
// skill unless `ignore_scan` is set); the download fetches the skill's ZIP
// archive and unpacks it safely into a folder named after the slug.
//
// Bounds beyond the protocol: every answer is read in chunks, the archive up
// to MAX_DOWNLOAD_BYTES, a lookup or scan answer up to MAX_JSON_BYTES; an
// archive whose end record announces more than MAX_ARCHIVE_ENTRIES entries,
// or whose central directory holds more records (counted in the raw bytes),
// is refused before any reader parses it, and the extraction stops at
// MAX_ARCHIVE_ENTRIES entries or MAX_UNCOMPRESSED_BYTES of unpacked data,
// counted while it streams; a damaged archive, one naming offsets of 2^63 or
// more included, is "Invalid ZIP archive from ClawHub". Only
// http and https origins are contacted: a URL or a redirect of another
// scheme fails as the transport's URLError.
#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "runtime/runtime.hpp"
#include "tarvo_connectors_tools/skills/sources/remote.hpp"

using namespace tct::rt;
using namespace tct::skills;
using namespace std::string_view_literals;

namespace {

constexpr long long kMaxDownloadBytes = 64LL << 20;
constexpr long long kMaxJsonBytes = 2LL << 20;
constexpr long long kMaxArchiveEntries = 10000;
constexpr long long kMaxUncompressedBytes = 512LL << 20;

const char* const kUgcWarning =
    "ClawHub is a community registry. Skills are user-generated content and may pose security risks. "
    "Review skill contents before use.";
const char* const kCompatibilityWarning =
    "ClawHub skills may use OpenClaw-specific features (metadata.openclaw, environment injection, gating rules, "
    "cron/heartbeat) that are not supported by non-OpenClaw agents. The installed skill may not work as expected "
    "outside of an OpenClaw-compatible runtime.";

Ref logging_call(const char* level, std::initializer_list<Arg> args) {
  Ref logging = import("logging");
  return call_method(logging.get(), level, args);
}

// ------------------------------------------------------------------ registry client

Ref parse_source(PyObject* source) {
  Ref text = call_method(source, "strip");
  if (!truthy(text.get())) return Ref::none();
  Ref piece;
  if (startswith(text.get(), "http://") || startswith(text.get(), "https://")) {
    Ref urlparse = import_attr("urllib.parse", "urlparse");
    Ref parsed;
    try {
      parsed = call(urlparse.get(), {text});
    } catch (const PyError& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      return Ref::none();  // not a URL the parser can read: no slug
    }
    auto parts = segments(getattr(parsed.get(), "path").get());
    if (parts.empty()) return Ref::none();
    piece = parts.back();
  } else if (contains(text.get(), "/")) {
    auto parts = segments(text.get());
    if (parts.empty()) return Ref::none();
    piece = parts.back();
  } else {
    piece = text;
  }
  Ref slug = call_method(piece.get(), "lower");
  // "." and ".." name no folder, and a NUL no path at all.
  if (text_is(slug.get(), ".") || text_is(slug.get(), "..") || contains(slug.get(), "\0"sv)) return Ref::none();
  return slug;
}

Ref slug_or_raise(PyObject* self, PyObject* source) {
  Ref slug = call_method(self, "_parse_source", {source});
  if (slug.is_none()) raise_message(errors().not_found.get(), text_after("Invalid ClawHub source: ", source));
  return slug;
}

Ref api_url(PyObject* self, PyObject* slug, const char* before, const char* after) {
  Ref base = getattr(self, "_api_base");
  Ref b = str(before), a = str(after);
  Ref encoded = percent_encode(slug, "/");
  return fstring({base.get(), b.get(), encoded.get(), a.get()});
}

// The cap of the JSON request in progress on this thread, set around the
// class's `_http_get` (a download, or a direct call, has MAX_DOWNLOAD_BYTES).
thread_local const ReadCap* t_read_cap = nullptr;

Ref http_get_impl(PyObject* cls, PyObject* url, PyObject* accept) {
  require_http_scheme(url, "a ClawHub URL");
  Ref timeout = getattr(cls, "DOWNLOAD_TIMEOUT_SECONDS");
  const ReadCap cap = t_read_cap ? *t_read_cap
                                 : ReadCap{cap_setting(cls, "MAX_DOWNLOAD_BYTES"),
                                           "ClawHub response exceeds the download size limit"};
  return http_get(url, accept, nullptr, timeout.get(), cap.max, cap.too_large);
}

Ref clawhub_json_request(PyObject* self, PyObject* url) {
  Ref body;
  Ref HTTPError = import_attr("urllib.error", "HTTPError");
  try {
    // A lookup or scan answer is small by nature: MAX_JSON_BYTES bounds it.
    const ReadCap cap{cap_setting(self, "MAX_JSON_BYTES"), "ClawHub response exceeds the size limit (MAX_JSON_BYTES)"};
    ScopedSet<const ReadCap> capped(t_read_cap, &cap);
    body = call(getattr(self, "_http_get").get(), {url}, {{"accept", "application/json"}});
  } catch (const PyError& e) {
    if (!e.matches(HTTPError.get())) throw;
    Ref code = getattr(e.exc(), "code");
    if (eq(code.get(), getattr(self, "HTTP_NOT_FOUND").get())) {
      close_http_error(e.exc());
      raise_from(errors().not_found.get(), "ClawHub resource not found", e);
    }
    struct Row {
      const char* constant;
      PyObject* type;
      const char* fallback;
    };
    const Row rows[] = {{"HTTP_FORBIDDEN", errors().security.get(), "Skill blocked by ClawHub moderation"},
                        {"HTTP_GONE", errors().not_found.get(), "Skill has been removed"},
                        {"HTTP_LOCKED", errors().security.get(), "Skill is pending security scan"}};
    PyObject* type = errors().installation.get();
    const char* fallback = "ClawHub request failed";
    for (const Row& row : rows) {
      if (eq(code.get(), getattr(self, row.constant).get())) {
        type = row.type;
        fallback = row.fallback;
        break;
      }
    }
    Ref message;
    {
      Handling h(e);
      message = call_method(self, "_extract_http_error_message", {e.exc()});
      close_http_error(e.exc());
    }
    if (truthy(message.get())) raise_from(type, message, e);
    raise_from(type, fallback, e);
  }
  Ref loads = import_attr("json", "loads");
  return call(loads.get(), {body});
}

// ------------------------------------------------------------------ scan

Ref extract_scan_issues(PyObject* scan_data) {
  Ref issues = list();
  Ref moderation = call_method(scan_data, "get", {"moderation"});
  if (!truthy(moderation.get())) moderation = dict();
  Ref security = call_method(scan_data, "get", {"security"});
  if (!truthy(security.get())) security = dict();
  const std::pair<const char*, const char*> flags[] = {{"isMalwareBlocked", "flagged as malware"},
                                                       {"isRemoved", "removed by moderator"},
                                                       {"isSuspicious", "flagged as suspicious"},
                                                       {"isPendingScan", "pending security scan"},
                                                       {"isHiddenByMod", "hidden by moderator"}};
  for (const auto& [key, text] : flags) {
    Ref flag = call_method(moderation.get(), "get", {key});
    if (truthy(flag.get())) append(issues.get(), text);
  }
  Ref status = call_method(security.get(), "get", {"status"});
  Ref suspicious = str("suspicious"), malicious = str("malicious"), pending = str("pending"), clean = str("clean");
  if (same_or_eq(status.get(), suspicious.get()) || same_or_eq(status.get(), malicious.get())) {
    append(issues.get(), text_after("security status: ", status.get()));
  } else if (eq(status.get(), pending.get())) {
    append(issues.get(), "security scan pending");
  }
  Ref has_warnings = call_method(security.get(), "get", {"hasWarnings"});
  if (truthy(has_warnings.get()) && PyList_GET_SIZE(issues.get()) == 0) {
    if (!eq(status.get(), clean.get())) {
      append(issues.get(), "has security warnings");
    } else {
      logging_call("info", {"Skill scan clean with informational notes (hasWarnings=true)"});
    }
  }
  return issues;
}

Ref check_security_scan(PyObject* self, PyObject* slug, PyObject* ignore_scan) {
  Ref url = api_url(self, slug, "/api/v1/skills/", "/scan");
  Ref scan;
  try {
    scan = call_method(self, "_clawhub_json_request", {url});
  } catch (const PyError& e) {
    if (!e.matches(errors().base.get()) || !truthy(ignore_scan)) throw;
    Handling h(e);
    logging_call("warning", {"Failed to retrieve security scan for skill: %s", slug});
    return Ref::none();
  }
  Ref issues = call_method(self, "_extract_scan_issues", {scan});
  if (!truthy(issues.get())) return Ref::none();
  Ref joined = join(str(", "), issues);
  Ref head = str("Security concerns for ClawHub skill '"), mid = str("': ");
  Ref message = fstring({head.get(), slug, mid.get(), joined.get()});
  if (truthy(ignore_scan)) {
    logging_call("warning", {message});
    return Ref::none();
  }
  raise_message(errors().security.get(), message);
}

// ------------------------------------------------------------------ archive

// The central directory of a ZIP archive as `zipfile` finds it, read from
// the bytes themselves before any reader parses it: the end record (at the
// very end without a comment, else the last signature within the largest
// comment's reach), replaced by a ZIP64 end record where the reader looks for
// one, gives the entries it announces and the size of the directory, which
// the reader takes to end where the end records begin.
struct CentralDirectory {
  bool found = false;             // an end record the reader accepts
  unsigned long long announced = 0;  // the larger entry count of the record used
  bool readable = false;          // the directory starts within the archive
  size_t start = 0, size = 0;     // the bytes the reader walks as the directory
};

CentralDirectory locate_central_directory(const unsigned char* data, size_t size) {
  CentralDirectory cd;
  auto le = [&](size_t at, int bytes) {
    unsigned long long v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | data[at + i];
    return v;
  };
  auto signature = [&](size_t at, unsigned char c, unsigned char d) {
    return data[at] == 'P' && data[at + 1] == 'K' && data[at + 2] == c && data[at + 3] == d;
  };
  const size_t record = 22, locator = 20, record64 = 56;
  if (size < record) return cd;
  size_t end = size - record;
  if (!(signature(end, 5, 6) && data[size - 2] == 0 && data[size - 1] == 0)) {
    const size_t floor = size > record + 0x10000 ? size - record - 0x10000 : 0;
    size_t at = size - 4;
    for (; !signature(at, 5, 6); --at)
      if (at == floor) return cd;
    if (at + record > size) return cd;  // a record cut off: no archive
    end = at;
  }
  cd.found = true;
  cd.announced = std::max(le(end + 8, 2), le(end + 10, 2));
  unsigned long long dir_size = le(end + 12, 4), before_end = 0;
  // The reader seeks back from the end record, a seek before the start
  // landing on the start.
  const size_t loc = end >= locator ? end - locator : 0;
  if (signature(loc, 6, 7)) {
    if (le(loc + 4, 4) != 0 || le(loc + 16, 4) > 1) {
      cd.found = false;  // spanning several disks: refused before the directory is read
      return cd;
    }
    const size_t at = end >= locator + record64 ? end - locator - record64 : 0;
    if (at + record64 <= size && signature(at, 6, 6)) {
      cd.announced = std::max(le(at + 24, 8), le(at + 32, 8));
      dir_size = le(at + 40, 8);
      before_end = locator + record64;
    }
  }
  if (dir_size > end || before_end > end - dir_size) return cd;  // a start before the archive's
  cd.readable = true;
  cd.start = end - before_end - (size_t)dir_size;
  cd.size = (size_t)dir_size;
  return cd;
}

// The number of records the reader builds from the central directory
// (fixed headers walked as it walks them, up to the first truncated or
// foreign one), counted up to `limit` + 1.
long long central_records(const unsigned char* data, const CentralDirectory& cd, long long limit) {
  const size_t header = 46;
  long long count = 0;
  for (size_t pos = 0; pos < cd.size && cd.size - pos >= header;) {
    const unsigned char* r = data + cd.start + pos;
    if (!(r[0] == 'P' && r[1] == 'K' && r[2] == 1 && r[3] == 2)) break;
    if (++count > limit) break;
    pos += header + (r[28] | r[29] << 8) + (r[30] | r[31] << 8) + (r[32] | r[33] << 8);
  }
  return count;
}

// True when `zip_data` announces more than `limit` entries, or its central
// directory holds more than `limit` records: what no reader is given.
bool too_many_entries(PyObject* zip_data, long long limit) {
  if (!is_bytes_like(zip_data)) return false;
  BytesView view(zip_data);
  const CentralDirectory cd = locate_central_directory(view.data(), view.size());
  if (!cd.found) return false;
  if (limit < 0 || cd.announced > (unsigned long long)limit) return true;
  return cd.readable && central_records(view.data(), cd, limit) > limit;
}

// Unpacks `zip_data` below `dest_root` entry by entry, refusing absolute
// names, ".." segments, symbolic links and anything that resolves outside.
Ref extract_zip(PyObject* cls, PyObject* zip_data, PyObject* dest_root) {
  Ref zipfile = import("zipfile");
  Ref BadZipFile = getattr(zipfile.get(), "BadZipFile");
  Ref installation = errors().installation;
  // What the reader raises for a damaged archive: its own error, and the
  // errors of reading past the data or at offsets the damage names (a value
  // error of a seek, an offset of 2^63 or more, a truncated structure, a
  // name that does not decode).
  Ref struct_error = import_attr("struct", "error");
  auto damaged = [&](const PyError& e) -> bool {
    return e.matches(BadZipFile.get()) || e.matches(PyExc_EOFError) || e.matches(PyExc_ValueError) ||
           e.matches(PyExc_OverflowError) || e.matches(struct_error.get());
  };
  if (too_many_entries(zip_data, as_integer(getattr(cls, "MAX_ARCHIVE_ENTRIES"))))
    raise(installation.get(), "ZIP archive from ClawHub has too many entries");
  Ref buffer = call(import_attr("io", "BytesIO").get(), {zip_data});
  Ref archive;
  try {
    archive = call(getattr(zipfile.get(), "ZipFile").get(), {buffer});
  } catch (const PyError& e) {
    if (!damaged(e)) throw;
    raise_from(installation.get(), "Invalid ZIP archive from ClawHub", e);
  }
  const long long max_entries = as_integer(getattr(cls, "MAX_ARCHIVE_ENTRIES"));
  const long long max_bytes = as_integer(getattr(cls, "MAX_UNCOMPRESSED_BYTES"));
  const long long type_mask = as_integer(getattr(cls, "_UNIX_TYPE_MASK"));
  const long long symlink_type = as_integer(getattr(cls, "_UNIX_SYMLINK_TYPE"));
  const std::string dest = fs_path(dest_root);
  with_context(archive.get(), [&](PyObject* zf) -> Ref {
    make_dirs(dest);
    const std::string root = resolved_path(dest);
    long long count = 0, total = 0;
    try {
      Ref infos = call_method(zf, "infolist");
      for (Ref info : iterate(infos.get())) {
        if (++count > max_entries) raise(installation.get(), "ZIP archive from ClawHub has too many entries");
        Ref entry_name = getattr(info.get(), "filename");
        if (startswith(entry_name.get(), "/") || has_dot_segment(entry_name.get(), false))
          raise_message(installation.get(), text_after("Unsafe path in ZIP archive: ", entry_name.get()));
        long long mode = as_integer(getattr(info.get(), "external_attr")) >> 16;
        if (mode != 0 && (mode & type_mask) == symlink_type)
          raise_message(installation.get(), text_after("Symlink in ZIP archive not allowed: ", entry_name.get()));
        const std::string name = fs_path(entry_name.get());
        if (!resolved_within(root, resolved_path(dest + "/" + name)))
          raise_message(installation.get(), text_after("Path escapes destination: ", entry_name.get()));
        std::string target = dest;
        for (size_t i = 0; i <= name.size();) {
          size_t j = name.find('/', i);
          if (j == std::string::npos) j = name.size();
          std::string seg = name.substr(i, j - i);
          if (!seg.empty() && seg != ".") target += "/" + seg;
          i = j + 1;
        }
        if (!name.empty() && name.back() == '/') {
          make_dirs(target);
          continue;
        }
        make_dirs(target.substr(0, target.find_last_of('/')));
        Ref src = call_method(zf, "open", {info});
        with_context(src.get(), [&](PyObject* in) -> Ref {
          struct File {
            int fd;
            ~File() {
              if (fd >= 0) ::close(fd);
            }
          } out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
          if (out.fd < 0) raise_os_error(target);
          const long long chunk = 1 << 20;
          for (;;) {
            // As a copy from one file object to another: an empty read ends it,
            // and what is written must be bytes-like (the binary file's
            // TypeError otherwise).
            Ref piece = call_method(in, "read", {chunk});
            if (!truthy(piece.get())) break;
            BytesView view(piece.get());
            const auto n = static_cast<Py_ssize_t>(view.size());
            total += n;
            if (total > max_bytes) raise(installation.get(), "ZIP archive from ClawHub exceeds the unpacked size limit");
            const unsigned char* data = view.data();
            for (Py_ssize_t done = 0; done < n;) {
              ssize_t w = ::write(out.fd, data + done, (size_t)(n - done));
              if (w < 0) {
                if (errno == EINTR) {
                  check_signals();
                  continue;
                }
                raise_os_error(target);
              }
              done += w;
              check_signals();  // a signal cuts a write short rather than failing it
            }
          }
          if (::close(out.fd) != 0) {
            out.fd = -1;
            raise_os_error(target);
          }
          out.fd = -1;
          return Ref::none();
        });
      }
    } catch (const PyError& e) {
      if (!damaged(e)) throw;
      raise_from(installation.get(), "Invalid ZIP archive from ClawHub", e);
    }
    return Ref::none();
  });
  return Ref::none();
}

// ------------------------------------------------------------------ hooks

Ref partial(std::initializer_list<Arg> args, std::initializer_list<Kw> kwargs = {}) {
  Ref fn = import_attr("functools", "partial");
  Ref t = tuple(args);
  Ref kw = new_dict();
  for (const Kw& k : kwargs) check_rc(PyDict_SetItemString(kw.get(), k.name, k.value.get()));
  return call_star(fn.get(), t.get(), kw.get());
}

// `job()` on a worker thread; a failure passes through rethrow_or_wrap with
// `failure_message`. The job is a parameter so that the collector sees it
// until the awaitable holds it.
Task run_job(Ref job, Ref failure_message) {
  Ref data;
  std::optional<PyError> failure;
  try {
    Task pending = to_thread(std::move(job));  // from here on the job's frame holds the job
    data = co_await std::move(pending);
  } catch (const PyError& e) {
    failure = e;
  }
  if (failure) rethrow_or_wrap(*failure, failure_message);
  co_return data;
}

Task preflight_validate(Args a) {
  PyObject *self = a[0], *source = a[1], *kwargs = a[2];  // kept by the parameters (seen by the collector)
  Ref slug = slug_or_raise(self, source);
  Ref ignore_scan = get(kwargs, "ignore_scan", Py_False);
  logging_call("warning", {getattr(self, "_UGC_WARNING")});
  logging_call("warning", {getattr(self, "_COMPATIBILITY_WARNING")});
  Ref url = api_url(self, slug.get(), "/api/v1/skills/", "");
  Ref lookup_job = partial({getattr(self, "_clawhub_json_request"), url});
  Task lookup = run_job(std::move(lookup_job), text_after("Failed to check skill on ClawHub: ", slug.get()));
  Ref data = co_await std::move(lookup);
  if (!truthy(data.get()) || !truthy(call_method(data.get(), "get", {"skill"}).get()))
    raise_message(errors().not_found.get(), text_after("Skill not found on ClawHub: ", slug.get()));
  Task scan = to_thread(partial({getattr(self, "_check_security_scan"), slug, ignore_scan}));
  co_await std::move(scan);
  co_return Ref::none();
}

Task internal_fetch(Args a) {
  PyObject *self = a[0], *source = a[1], *temp_dir_path = a[2];  // kept by the parameters (seen by the collector)
  Ref slug = slug_or_raise(self, source);
  Ref url = api_url(self, slug.get(), "/api/v1/download?slug=", "");
  Ref job = partial({getattr(self, "_http_get"), url}, {{"accept", "application/zip"}});
  Task download = run_job(std::move(job), str("Failed to download skill from ClawHub"));
  Ref data = co_await std::move(download);
  Ref Path = import_attr("pathlib", "Path");
  Ref base = call(Path.get(), {temp_dir_path});
  Ref folder = truediv(base.get(), slug.get());
  call_method(self, "_extract_zip", {data, folder});
  co_return folder;
}

}  // namespace

TCT_MODULE("tarvo_connectors_tools.skills.sources.clawhub_source") {
  module.set("__doc__", str("ClawHub registry skill source implementation."));
  module.import_module("json");
  module.import_module("logging");
  module.import_module("os");
  module.import_module("urllib.parse");
  module.from_import("pathlib", {"Path"});
  module.from_import("tarvo_connectors_tools.skills.exceptions.exception",
                     {"SkillException", "SkillInstallationException", "SkillNotFoundException",
                      "SkillSecurityException"});
  SkillErrors::get().load();
  Ref SkillSource = module.from_import("tarvo_connectors_tools.skills.sources.skill_source", {"SkillSource"});

  ClassBuilder b(module, "ClawHubSource");
  b.bases({SkillSource});
  b.doc("Fetch skills from a ClawHub registry.\n\n"
        "The source is a slug, owner/slug, or a URL whose last path segment is the slug.\n\n"
        "ClawHubSource(api_base=None): api_base is the registry's origin; none or\n"
        "empty gives the class setting DEFAULT_API_BASE. SkillFactory.from_clawhub\n"
        "passes its api_base keyword here.\n\n"
        "Source option (a keyword argument of SkillFactory.from_clawhub and of fetch):\n"
        "  ignore_scan  when true, a skill whose security scan reports issues, or whose\n"
        "               scan the registry answers with an error status, is installed\n"
        "               with a warning instead of being refused.");
  b.attr("DEFAULT_API_BASE", str("https://clawhub.ai"));
  b.attr("DOWNLOAD_TIMEOUT_SECONDS", integer(60));
  b.attr("HTTP_NOT_FOUND", integer(404));
  b.attr("HTTP_FORBIDDEN", integer(403));
  b.attr("HTTP_LOCKED", integer(423));
  b.attr("HTTP_GONE", integer(410));
  b.attr("_UNIX_SYMLINK_TYPE", integer(0120000));
  b.attr("_UNIX_TYPE_MASK", integer(0170000));
  b.attr("_UGC_WARNING", str(kUgcWarning));
  b.attr("_COMPATIBILITY_WARNING", str(kCompatibilityWarning));
  b.attr("MAX_DOWNLOAD_BYTES", integer(kMaxDownloadBytes));
  b.attr("MAX_JSON_BYTES", integer(kMaxJsonBytes));
  b.attr("MAX_ARCHIVE_ENTRIES", integer(kMaxArchiveEntries));
  b.attr("MAX_UNCOMPRESSED_BYTES", integer(kMaxUncompressedBytes));

  b.method("__init__", Signature{{arg("self"), arg_default("api_base", Ref::none())}}, [](Args& a) -> Ref {
    Ref base = truthy(a[1]) ? Ref::borrow(a[1]) : getattr(a[0], "DEFAULT_API_BASE");
    Ref stripped = call_method(base.get(), "rstrip", {"/"});
    setattr(a[0], "_api_base", stripped);
    return Ref::none();
  }, "Initialize ClawHubSource.");
  b.classmethod("_parse_source", Signature{{arg("cls"), arg("source")}}, [](Args& a) { return parse_source(a[1]); },
                "Parse a ClawHub source string into a skill slug.");
  b.async_method("preflight_validate", Signature{{arg("self"), arg("source"), var_kwargs("kwargs")}},
                 preflight_validate, "Check skill exists on ClawHub and passes security scanning.");
  b.method("_check_security_scan", Signature{{arg("self"), arg("slug"), arg("ignore_scan")}},
           [](Args& a) { return check_security_scan(a[0], a[1], a[2]); },
           "Check security scan status for a ClawHub skill.");
  b.staticmethod("_extract_scan_issues", Signature{{arg("scan_data")}},
                 [](Args& a) { return extract_scan_issues(a[0]); },
                 "Extract security issues from scan API response.");
  b.async_method("_internal_fetch", Signature{{arg("self"), arg("source"), arg("temp_dir_path"), var_kwargs("kwargs")}},
                 internal_fetch, "Download a skill ZIP from ClawHub and extract it.");
  b.classmethod("_extract_zip", Signature{{arg("cls"), arg("zip_data"), arg("dest_root")}},
                [](Args& a) { return extract_zip(a[0], a[1], a[2]); }, "Extract a skill ZIP archive safely.");
  b.method("_clawhub_json_request", Signature{{arg("self"), arg("url")}},
           [](Args& a) { return clawhub_json_request(a[0], a[1]); }, "Perform a ClawHub API request and parse JSON.");
  b.classmethod("_http_get", Signature{{arg("cls"), arg("url"), kwonly("accept")}},
                [](Args& a) { return http_get_impl(a[0], a[1], a[2]); }, "Issue an HTTP GET request.");
  module.set("ClawHubSource", b.build());
}
