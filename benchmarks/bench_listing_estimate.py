"""What the GitHub source's check of a listing body costs beside the parse it guards.

    python benchmarks/bench_listing_estimate.py

Every listing body is reckoned (what its parse would take at its peak) before
`json.loads` parses it. For listings of the contents API's largest shape
(1,000 entries, paths of 1,000 bytes named in full by five URL fields) in a
script of 1, 3 or 4 bytes a character, sent as UTF-8 or escaped, this times
the check alone (a class whose MAX_LISTING_BYTES refuses every body, so the
request ends right after it) and `json.loads` of the decoded text, in
interleaved rounds, and prints the check's share of the parse. There is no
twin: the figure is the share, to compare between builds.
BENCH_ROUNDS sets the number of rounds.
"""

import json
import os
import sys
from pathlib import Path
from urllib.parse import quote

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import interleaved  # noqa: E402
from tarvo_connectors_tools.skills.exceptions.exception import SkillInstallationException  # noqa: E402
from tarvo_connectors_tools.skills.sources.github_source import GitHubSource  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "15"))
API = "https://api.github.com/repos/acme/kit"


def entry(path):
    """One file entry of a contents listing in GitHub's own shape."""
    sha = "3f786850e387550fdab836ed7e6dc881de23001b"
    url = f"{API}/contents/{quote(path)}?ref=main"
    html = f"https://github.com/acme/kit/blob/main/{quote(path)}"
    git = f"{API}/git/blobs/{sha}"
    return {"name": path.rsplit("/", 1)[-1], "path": path, "sha": sha, "size": 1, "url": url, "html_url": html,
            "git_url": git, "download_url": f"https://raw.githubusercontent.com/acme/kit/main/{quote(path)}",
            "type": "file", "_links": {"self": url, "git": git, "html": html}}


def listing(char, escaped):
    width = len(char.encode())
    folder = "/".join([char * (200 // width)] * 4)
    names = [f"{i:03}" + char * ((1000 - len(folder.encode()) - 4) // width) for i in range(1000)]
    return json.dumps([entry(f"{folder}/{n}") for n in names], ensure_ascii=escaped).encode()


class Refusing(GitHubSource):
    MAX_LISTING_BYTES = 1
    body = b""

    @classmethod
    def _http_get(cls, url, *, token=None, accept=None):
        return Refusing.body


def check():
    try:
        Refusing._github_json_request("https://api.github.com/x", token=None)
    except SkillInstallationException:
        return
    raise AssertionError("the body was not refused")


def main():
    print(f"{'listing':<24} {'MB':>6} {'check':>9} {'json.loads':>11} {'share':>6}")
    for label, char, escaped in [("ASCII", "n", False), ("CJK", "\u6f22", False), ("CJK escaped", "\u6f22", True),
                                 ("astral", "\U0001F600", False)]:
        Refusing.body = listing(char, escaped)
        text = Refusing.body.decode(json.detect_encoding(Refusing.body), "surrogatepass")
        t = interleaved({"check": check, "loads": lambda: json.loads(text)}, ROUNDS)
        print(f"{label:<24} {len(Refusing.body) / 1e6:>6.1f} {t['check'] * 1e3:>7.2f}ms {t['loads'] * 1e3:>9.2f}ms"
              f" {t['check'] / t['loads']:>6.0%}", flush=True)


if __name__ == "__main__":
    main()
