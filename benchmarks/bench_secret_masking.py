"""Speed of secret masking, measured in one process: python benchmarks/bench_secret_masking.py

Two masking operations of the package, each beside a faithful pure-Python
twin written below (the same patterns, built by a port of the runtime's
pattern builder, compiled once per operation and applied in the same walk,
around the same dependencies: the fake client, `summarize`, `_redact`,
`to_send_result`, `_extract_http_error_message`, the HTTPError class):

1. a Gmail send whose answer is an error body of 20,000 short strings (and
   the JWT-sized token echoed once): the body walked with one matcher of the
   token, its text masked again and summarized, and the result checked once
   more (a second masking operation);
2. a GitHub request refused with a status error of 2,000 headers, the token
   echoed in its URL, reason and some header values: the message and the
   error's copy masked (the copy with one matcher for all its texts).

Then the pattern's linear time for the worst shapes of secret: a text of
64 KiB and of 1 MiB made of a secret's forms cut short, for secrets of 16
and 64 characters (a masking that is not linear shows as a ratio far from
16 between the two sizes).

Rounds are interleaved and medians are printed, with the ratio twin/package.
"""

import asyncio
import io
import json
import os
import re
import string
import sys
import urllib.error
from http.client import HTTPMessage
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from harness import interleaved  # noqa: E402

from tarvo_connectors_tools.shared.email.send_email import GmailEmailAdapter, SendEmailInput  # noqa: E402
from tarvo_connectors_tools.shared.email.send_email.adapters import gmail as gmail_module  # noqa: E402
from tarvo_connectors_tools.shared.email.send_email.adapters import responses  # noqa: E402
from tarvo_connectors_tools.skills.exceptions.exception import SkillInstallationException  # noqa: E402
from tarvo_connectors_tools.skills.sources import GitHubSource  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))

# ---------------------------------------------------------------- the twin of the pattern builder
# A port of src/runtime/redact.cpp: every character as it stands, escaped or
# percent-encoded; runs of backslashes as units; the secret read in steps,
# each atomic once the next is seen to follow it.


def _lit(c):
    return "\\U%08x" % ord(c)


def _hex(value, digits):
    out = ""
    for i in range(digits - 1, -1, -1):
        d = (value >> (4 * i)) & 0xF
        out += str(d) if d < 10 else "[%s%s]" % ("abcdef"[d - 10], "ABCDEF"[d - 10])
    return out


def _backslashes(first=False):
    return r"\\(?<!\\\\)\\*+" if first else r"\\++"


def _percent(byte):
    return "%(?:25){0,3}" + _hex(byte, 2)


def _utf8(c):
    return c.encode("utf-8", "surrogatepass")


def _escape_bodies(c):
    o, alts = ord(c), []
    if c in "/\"'":
        alts.append(_lit(c))
    short = {"\n": "n", "\r": "r", "\t": "t", "\b": "b", "\f": "f"}
    if c in short:
        alts.append(short[c])
    if o < 0x100:
        alts.append("x" + _hex(o, 2))
    if o < 0x10000:
        alts.append("u" + _hex(o, 4))
    else:
        v = o - 0x10000
        alts.append("U" + _hex(o, 8))
        alts.append("u" + _hex(0xD800 + (v >> 10), 4) + _backslashes() + "u" + _hex(0xDC00 + (v & 0x3FF), 4))
    b = _utf8(c)
    if len(b) > 1:
        alts.append(_backslashes().join("x" + _hex(x, 2) for x in b))
    return "(?:" + "|".join(alts) + ")"


def _char(c, first, after_backslash):
    p = "(?:" + (_percent(0x25) + "|" if c == "%" else "") + _lit(c) + "|" + _backslashes(first) + _escape_bodies(c)
    if after_backslash:
        p += r"|(?<=\\)" + _escape_bodies(c)
    if c != "%":
        p += "|" + "".join(_percent(b) for b in _utf8(c))
    if c == " ":
        p += r"|\+|" + _percent(ord("+"))
    return p + ")"


def _unit(at_start, lazy):
    return ("(?:" + _backslashes(at_start) + "(?:x5[cC]|u005[cC]|U0000005[cC])" + ("??|" if lazy else "?|")
            + _percent(ord("\\")) + ")")


def _steps(s, shortest):
    n, head, steps, i = len(s), "", [""], 0
    while i < n:
        if s[i] != "\\":
            c = _char(s[i], i == 0, i > 0 and s[i - 1] == "\\")
            if i == 0:
                head += c
            else:
                steps[-1] += c
            i += 1
            continue
        end = i
        while end < n and s[end] == "\\":
            end += 1
        next_run = end
        while next_run < n and s[next_run] != "\\":
            next_run += 1
        give_back = end < n and s[end] in "%xuU"
        lazy = give_back and shortest and next_run < n
        if i > 0:
            steps.append("")
        if i == 0:
            head += _unit(True, False)
            run = ""
        else:
            run = _unit(False, lazy)
        steps[-1] += (("(?:" if give_back else "(?>") + run + "(?:" + _unit(False, lazy) + "){0,%d}" % (end - i + 1)
                      + ("?)" if lazy else ")"))
        i = end
    return head, steps


def _atomic(steps):
    return "".join("(?>" + steps[k] + ("(?=" + steps[k + 1] + ")" if k + 1 < len(steps) else "") + ")"
                   for k in range(len(steps)))


def secret_pattern(secret):
    (head, longest), (_, shortest) = _steps(secret, False), _steps(secret, True)
    if len(longest) == 1:
        return head + longest[0]
    rest, rest_shortest = _atomic(longest), _atomic(shortest)
    return head + (rest if rest == rest_shortest else "(?:" + rest + "|" + rest_shortest + ")")


ESCAPE_CHARS = "\\%/\"'xuUnrtbf0123456789abcdefABCDEF"


class PyMatcher:
    """SecretMatcher: one compiled pattern per secret, the longer first."""

    def __init__(self, secrets):
        texts = sorted((s for s in secrets if isinstance(s, str) and s), key=len, reverse=True)
        self.patterns = [re.compile(secret_pattern(s)) for s in texts]
        self.chars = set("".join(texts)) | set(ESCAPE_CHARS) | ({"+"} if any(" " in s for s in texts) else set())

    def found_in(self, text):
        return any(p.search(text) for p in self.patterns)

    def masked(self, text, mask):
        replacement = mask.replace("\\", "\\\\")
        for p in self.patterns:
            text = p.sub(replacement, text)
        return text

    def own_mask(self):
        c = ord("*")
        while chr(c) in self.chars:
            c += 1
        return chr(c) * 3


# ---------------------------------------------------------------- 1. an e-mail adapter's error body
TOKEN = "eyJhbGciOiJIUzI1NiJ9." + "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkFkYSIsImlhdCI6MTUxNjIzOTAyMn0" * 3 + ".SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"


class Client:
    """Answers every request with the same (body, status) pair."""

    def __init__(self, answer):
        self.answer = answer

    def connect(self, service):
        return self

    def action(self, name):
        return self

    def identifier(self, integration):
        return self

    def token(self, token):
        return self

    def params(self, params):
        return self

    def execute(self):
        return self.answer


BODY = {"error": {"code": 401, "message": "invalid credentials: " + TOKEN,
                  "details": [f"field {i} rejected" for i in range(20_000)]}}
MESSAGE = SendEmailInput(to=["ada@example.com"], subject="Hello", body_html="<p>Hi</p>")


def py_scrub_text(text, matcher, mask):
    return matcher.masked(text, mask) if matcher.found_in(text) else text


def py_scrub_value(value, matcher, mask):
    if isinstance(value, str):
        return py_scrub_text(value, matcher, mask)
    if isinstance(value, list):
        return [py_scrub_value(v, matcher, mask) for v in value]
    if isinstance(value, dict):
        return {(py_scrub_text(k, matcher, mask) if isinstance(k, str) else k): py_scrub_value(v, matcher, mask)
                for k, v in value.items()}
    return value


def py_gmail_send(adapter, email):
    """The Gmail adapter's send of an error answer: the token masked in the body with one matcher."""
    connector, token = adapter._connector, adapter._token
    executor = (connector.connect(gmail_module.SERVICE).action(gmail_module.SEND_EMAIL_ACTION)
                .identifier(adapter._integration_identifier).token(token).params(adapter._params(email)))
    body, status = executor.execute()
    result = gmail_module.to_send_result(body, status)
    if result.status != "error":
        return result
    matcher = PyMatcher([token])
    mask = matcher.own_mask()
    cleaned = py_scrub_value(responses._redact(body), matcher, mask)
    text = py_scrub_text(str(cleaned), matcher, mask)
    result = gmail_module.SendEmailResult(status="error", error=gmail_module.summarize(text))
    last = PyMatcher([token])  # the last guard: a masking operation of its own
    if last.found_in(result.error):
        result = gmail_module.SendEmailResult(status="error", error=last.masked(result.error, last.own_mask()))
    return result


def bench_email():
    adapter = GmailEmailAdapter(Client((BODY, 401)), integration_identifier="work", token=TOKEN)
    native, twin = adapter.send(MESSAGE), py_gmail_send(adapter, MESSAGE)
    assert native == twin and TOKEN[:20] not in native.error, (native, twin)
    t = interleaved({"package": lambda: adapter.send(MESSAGE), "twin": lambda: py_gmail_send(adapter, MESSAGE)}, ROUNDS)
    print("\n1. Gmail error body of 20,000 strings, JWT-sized token "
          f"({len(TOKEN)} characters)")
    print(f"   package {t['package'] * 1e3:8.2f} ms   twin {t['twin'] * 1e3:8.2f} ms   "
          f"twin/package {t['twin'] / t['package']:.2f}")


# ---------------------------------------------------------------- 2. a GitHub status error
GH_TOKEN = "ghp_" + "A1b2C3d4E5f6" * 3
HEADERS = [(f"X-Header-{i}", f"value {i}" + (f" echo {GH_TOKEN}" if i % 100 == 0 else "")) for i in range(2000)]


def status_error(url, token):
    headers = HTTPMessage()
    for k, v in HEADERS:
        headers[k] = v
    return urllib.error.HTTPError(url + "?t=" + quote(token), 500, f"Refused {token}", headers,
                                  io.BytesIO(json.dumps({"message": "bad credentials " + token}).encode()))


class Source(GitHubSource):
    @staticmethod
    def _http_get(url, token=None, accept=None):
        raise status_error(url, token)


def secrets_of(token):
    return [token, quote(token, encoding="iso-8859-1", safe=string.punctuation)]


def py_github_request(url, token):
    """The mapping of a status error of a GitHub request: the message and a masked copy of the error."""
    try:
        return Source._http_get(url, token=token, accept="application/vnd.github+json")
    except urllib.error.HTTPError as e:
        message = Source._extract_http_error_message(e)
        e.close()
        if isinstance(message, str):
            message = PyMatcher(secrets_of(token)).masked(message, "***")
        matcher = PyMatcher(secrets_of(token))  # one for every text of the copy

        def mask(v):
            if v is None:
                return None
            text = str(v)
            return matcher.masked(text, "***") if matcher.found_in(text) else text

        headers = HTTPMessage()
        for k, v in e.hdrs.items():
            headers[k] = mask(v)
        body = io.BytesIO()
        body.close()
        copy = type(e)(mask(e.filename), e.code, mask(e.msg), headers, body)
        copy.__traceback__ = e.__traceback__
        raise SkillInstallationException(message) from copy


def raised(fn):
    try:
        fn()
    except SkillInstallationException as e:
        return e
    raise AssertionError("no error")


def bench_github():
    url = "https://api.example/repos/o/r/contents"
    native = raised(lambda: Source._github_json_request(url, token=GH_TOKEN))
    twin = raised(lambda: py_github_request(url, GH_TOKEN))
    for e in (native, twin):
        cause = e.__cause__
        assert GH_TOKEN not in str(e) + cause.filename + cause.msg + str(cause.hdrs), e
    assert (str(native), str(native.__cause__.hdrs)) == (str(twin), str(twin.__cause__.hdrs))
    t = interleaved({"package": lambda: raised(lambda: Source._github_json_request(url, token=GH_TOKEN)),
                     "twin": lambda: raised(lambda: py_github_request(url, GH_TOKEN))}, ROUNDS)
    print("\n2. GitHub status error of 2,000 headers (token in its URL, reason, 20 headers, body)")
    print(f"   package {t['package'] * 1e3:8.2f} ms   twin {t['twin'] * 1e3:8.2f} ms   "
          f"twin/package {t['twin'] / t['package']:.2f}")


# ---------------------------------------------------------------- 3. linear time, worst shapes
def bench_linear():
    from tarvo_connectors_tools.skills.sources import github_source  # noqa: F401 (the package is loaded)

    redact = None
    try:
        import _tct_runtime_probe as probe  # the test build only

        redact = probe.redact
    except ImportError:
        pass
    print("\n3. A text of a secret's forms cut short, 64 KiB and 1 MiB (ratio ~16: linear)")
    shapes = [("\\%5c" * 4, "16 chars, 4 runs"), ("\\%5c" * 16, "64 chars, 16 runs"), ("\\x5c" * 16, "64 chars, 16 runs"),
              ("c\\" * 32, "64 chars, 32 runs"), ("%" * 64, "64 chars, no run")]
    for secret, label in shapes:
        piece = secret[:-1]
        timings = {}
        for size in (1 << 16, 1 << 20):
            text = piece * (size // len(piece))
            if redact is not None:
                fn = (lambda text=text, secret=secret: redact(text, [secret]))
            else:
                matcher = PyMatcher([secret])
                fn = (lambda text=text, m=matcher: m.masked(text, "***"))
            timings[size] = interleaved({"x": fn}, 3)["x"]
        print(f"   {secret[:16]!r:<20} {label:<18} 64 KiB {timings[1 << 16] * 1e3:8.1f} ms   "
              f"1 MiB {timings[1 << 20] * 1e3:8.1f} ms   ratio {timings[1 << 20] / timings[1 << 16]:5.1f}"
              + ("" if redact is not None else "   (twin patterns: the probe module is not built)"))


if __name__ == "__main__":
    bench_email()
    bench_github()
    bench_linear()
