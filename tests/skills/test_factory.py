import asyncio
import inspect
from pathlib import Path

import pytest

from conftest_remote import *  # noqa: F401,F403
from tarvo_connectors_tools.skills import factory as mod
from tarvo_connectors_tools.skills.exceptions.exception import (
    InvalidSkillException,
    SkillInstallationException,
    SkillNotFoundException,
    SkillSecurityException,
)
from tarvo_connectors_tools.skills.factory import (
    BatchResult,
    SkillFactory,
    SkillRequest,
    SkillResult,
    _MultipleSkillRequest,
)
from tarvo_connectors_tools.skills.sources import ClawHubSource, GitHubSource, SkillSource
from tarvo_connectors_tools.skills.validation import ValidationMode


class LocalSource(SkillSource):
    """Writes a skill named after the source text; counts its instances."""

    made = []

    def __init__(self, **params):
        self.params = params
        LocalSource.made.append(self)

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        if source.startswith("missing"):
            raise SkillNotFoundException(f"no {source}")
        folder = Path(temp_dir_path) / source
        folder.mkdir()
        (folder / "SKILL.md").write_text(SKILL_MD.format(name=source))
        self.options = kwargs
        return folder


@pytest.fixture(autouse=True)
def _reset():
    LocalSource.made.clear()


# ------------------------------------------------------------------ package and module


def test_package_interface_and_module_order():
    import tarvo_connectors_tools.skills.sources as sources

    assert sources.__all__ == ["ClawHubSource", "GitHubSource", "SkillSource"]
    assert sources.__doc__ == "Skill sourcing mechanisms."
    assert not hasattr(mod, "__all__")
    assert mod.GitHubSource is GitHubSource and mod.ClawHubSource is ClawHubSource
    assert [n for n in vars(mod) if n in {"SkillRequest", "SkillResult", "BatchResult", "SkillFactory", "_MultipleSkillRequest"}] == [
        "SkillRequest", "SkillResult", "BatchResult", "SkillFactory", "_MultipleSkillRequest"
    ]


# ------------------------------------------------------------------ requests


def test_request_fields_and_mappings():
    params = {"api_base": "x"}
    req = SkillRequest(LocalSource, "s", ["d"], construct_params=params, kwargs=None)
    assert req.construct_params is params and req.kwargs == {}
    assert (req.zipped, req.name, req.overwrite, req.checking) == (False, None, False, ValidationMode.LAX)
    a = SkillRequest(LocalSource, "s", ["d"], construct_params={}, kwargs=None)
    assert a.construct_params == {} and a.kwargs == {} and a.construct_params is not a.kwargs
    with pytest.raises(TypeError):
        SkillRequest(LocalSource, "s", ["d"], token="t")
    r = SkillFactory.from_github("owner/repo", ["/x"])
    assert repr(r) == "SkillRequest(source_type=GitHubSource, source='owner/repo', destination=['/x'])"


def test_factory_keeps_constructor_arguments_and_options_apart():
    r = SkillFactory.from_clawhub("s", ["d"], api_base=None, ignore_scan=True)
    assert r.source_type is ClawHubSource and r.construct_params == {} and r.kwargs == {"ignore_scan": True}
    r = SkillFactory.from_clawhub("s", ["d"], True, "n", True, "strict", api_base="")
    assert r.construct_params == {"api_base": ""} and r.kwargs == {}
    assert (r.zipped, r.name, r.overwrite, r.checking) == (True, "n", True, "strict")
    r = SkillFactory.from_github("o/r", ["d"], api_base="x", rev="main")
    assert r.kwargs == {"api_base": "x", "rev": "main"} and r.construct_params == {}
    r = SkillFactory.from_github("o/r", ["d"], construct_params_={"a": 1})
    assert r.construct_params == {"a": 1}
    with pytest.raises(TypeError, match="construct_params_"):
        SkillFactory.from_clawhub("s", ["d"], construct_params_={"a": 1})
    with pytest.raises(TypeError):
        run(r)  # GitHubSource takes no constructor arguments
    r = SkillFactory.create_skill(LocalSource, "s", ["d"], construct_params_={"k": 1}, opt=2)
    assert (r.construct_params, r.kwargs) == ({"k": 1}, {"opt": 2})


def test_subclass_overrides_reach_the_delegates():
    class Mine(SkillFactory):
        @classmethod
        def create_skill(cls, source_type, source, destination, **kw):
            return ("mine", source_type, source, kw)

    tag, st, src, kw = Mine.from_clawhub("s", ["d"], api_base="o")
    assert (tag, st, src) == ("mine", ClawHubSource, "s") and kw["construct_params_"] == {"api_base": "o"}


def test_request_is_awaitable_but_no_coroutine(tmp_path):
    req = SkillFactory.create_skill(LocalSource, "one", [str(tmp_path)], construct_params_={"p": 1}, extra="x")
    assert inspect.isawaitable(req) and not inspect.iscoroutine(req)

    async def main():
        first = await req
        gathered = await asyncio.gather(req)
        with pytest.raises(TypeError):
            asyncio.create_task(req)
        return first, gathered

    first, gathered = run(main())
    assert first == [tmp_path / "one"] and gathered == [[]]  # the second run finds the target
    assert len(LocalSource.made) == 2 and LocalSource.made[0] is not LocalSource.made[1]
    assert LocalSource.made[0].params == {"p": 1} and LocalSource.made[0].options == {"extra": "x"}


def test_request_option_clashing_with_fetch_parameters(tmp_path):
    with pytest.raises(TypeError):
        run(SkillFactory.create_skill(LocalSource, "one", [str(tmp_path)], paths=["x"]))
    with pytest.raises(TypeError):
        run(SkillRequest(LocalSource, "one", [str(tmp_path)], kwargs={"name": "x"}))
    with pytest.raises(TypeError, match="must be a mapping"):
        run(SkillRequest(LocalSource, "one", [str(tmp_path)], kwargs=[("a", 1)]))


def test_single_request_with_a_tuple_and_a_bad_mode(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    assert run(SkillFactory.create_skill(LocalSource, "one", (str(a), str(b)))) == [a / "one", b / "one"]
    with pytest.raises(InvalidSkillException):
        run(SkillFactory.create_skill(LocalSource, "one", [str(a)], checking=" lax"))


def test_github_request_end_to_end(gh_class, github, tmp_path):
    github.add("acme", "kit", "main", {"skills/pdf/SKILL.md": SKILL_MD.format(name="pdf"), "skills/pdf/x.txt": "x"})
    target = tmp_path / "out"
    req = SkillFactory.from_github("acme/kit@main/skills/pdf", [str(target)], checking="STRICT", token="tok")
    assert run(req) == [target / "pdf"]
    assert sorted(p.name for p in (target / "pdf").iterdir()) == ["SKILL.md", "x.txt"]
    zipped = run(SkillFactory.from_github("acme/kit@main/skills/pdf", [str(target)], zipped=True, name="kit"))
    assert zipped == [target / "kit.zip"]


def test_clawhub_request_end_to_end(clawhub, tmp_path):
    clawhub.add("pdf")
    target = tmp_path / "out"
    assert run(SkillFactory.from_clawhub("owner/PDF", [str(target)], api_base=clawhub.url)) == [target / "pdf"]
    assert (target / "pdf" / "notes" / "readme.txt").read_text() == "hi"


# ------------------------------------------------------------------ batch checks


def test_create_multiple_type_errors(tmp_path):
    ok = SkillFactory.create_skill(LocalSource, "one", [str(tmp_path)])
    for args, pos, name in [((ok, "text"), 1, "str"), (([tmp_path],), 0, "list"), ((ok, None), 1, "NoneType")]:
        with pytest.raises(TypeError) as info:
            SkillFactory.create_multiple(*args)
        assert str(info.value) == (
            f"Argument {pos} must be a SkillRequest, got {name}. "
            "Use SkillFactory.from_github() or SkillFactory.create_skill()."
        )
        assert info.value.__cause__ is None
    with pytest.raises(TypeError, match="got _MultipleSkillRequest"):
        SkillFactory.create_multiple(SkillFactory.create_multiple(ok))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"source": "", "destination": []}, "Request 1: 'source' is required and cannot be empty"),
        ({"destination": []}, "Request 1: 'destination' is required and cannot be empty"),
        ({"destination": ("d",)}, "Request 1: 'destination' must be a list"),
        ({"destination": "d"}, "Request 1: 'destination' must be a list"),
        ({"source_type": int}, "Request 1: 'source_type' must be a SkillSource subclass, got <class 'int'>"),
    ],
)
def test_create_multiple_value_errors(kwargs, message):
    good = SkillRequest(LocalSource, "one", ["d"])
    fields = {"source_type": LocalSource, "source": "s", "destination": ["d"], **kwargs}
    with pytest.raises(ValueError) as info:
        SkillFactory.create_multiple(good, SkillRequest(**fields), "never examined")
    assert str(info.value) == message and info.value.__cause__ is None


def test_create_multiple_checking_modes():
    assert isinstance(SkillFactory.create_multiple(SkillRequest(SkillSource, "s", ["d"], checking="STRICT")), _MultipleSkillRequest)
    with pytest.raises(ValueError) as info:
        SkillFactory.create_multiple(SkillRequest(LocalSource, "s", ["d"], checking=" lax"))
    assert isinstance(info.value.__cause__, InvalidSkillException)
    assert str(info.value) == f"Request 0: {info.value.__cause__}"
    with pytest.raises(TypeError):
        SkillFactory.create_multiple(SkillRequest("notaclass", "s", ["d"]))


def test_validate_request_override():
    class Strict(SkillFactory):
        @classmethod
        def _validate_request(cls, req, index):
            raise ValueError(f"no {index}")

    with pytest.raises(ValueError, match="^no 0$"):
        Strict.create_multiple(SkillRequest(LocalSource, "s", ["d"]))


# ------------------------------------------------------------------ results


def test_results_and_their_forms():
    req = SkillRequest(LocalSource, "src", ["d"])
    ok, bad = SkillResult(req, paths=[Path("/a")]), SkillResult(req, error=SkillNotFoundException("gone"))
    both, neither = SkillResult(req, [Path("/a")], ValueError("x")), SkillResult(req)
    assert ok.ok and neither.ok and not bad.ok and not both.ok
    assert repr(ok) == "SkillResult(source='src', paths=[PosixPath('/a')])"
    assert repr(both) == "SkillResult(source='src', error=ValueError('x'))"
    results = [ok, bad, both, neither]
    batch = BatchResult(results)
    assert batch.succeeded == [ok, neither] and batch.failed == [bad, both] and batch.has_failures
    assert batch.succeeded is batch.succeeded and list(batch) == results and len(batch) == 4
    assert repr(batch) == "BatchResult(total=4, succeeded=2, failed=2)"
    batch.succeeded.append(bad)
    assert repr(batch) == "BatchResult(total=4, succeeded=3, failed=2)" and len(batch) == 4
    assert repr(BatchResult([])) == "BatchResult(total=0, succeeded=0, failed=0)"
    assert not BatchResult([ok]).has_failures


# ------------------------------------------------------------------ batches


def test_empty_batch_logs_nothing(caplog):
    caplog.set_level(logging.INFO)
    batch = run(SkillFactory.create_multiple())
    assert isinstance(batch, BatchResult) and len(batch) == 0 and caplog.records == []


def test_batch_with_a_failure_in_the_middle(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    reqs = [SkillFactory.create_skill(LocalSource, s, [str(tmp_path)]) for s in ("one", "missing-two", "three")]
    batch = run(SkillFactory.create_multiple(*reqs))
    assert [r.request for r in batch] == reqs
    assert [r.ok for r in batch] == [True, False, True]
    assert batch.failed[0].paths is None and str(batch.failed[0].error) == "no missing-two"
    assert list(batch)[0].paths == [tmp_path / "one"]
    errors = records(caplog, logging.ERROR)
    assert len(errors) == 1 and errors[0].msg == "Skill installation failed for %s: %s"
    assert errors[0].args[0] == "missing-two" and errors[0].args[1] is batch.failed[0].error
    summary = records(caplog, logging.INFO)[-1]
    assert summary.msg == "Batch install complete: %d succeeded, %d failed, %d total" and summary.args == (2, 1, 3)
    again = run(SkillFactory.create_multiple(*reqs))
    assert again is not batch and [r.paths for r in again.succeeded] == [[], []]


def test_batch_members_run_concurrently(tmp_path):
    n = 12
    started = []

    class Gate(SkillSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            started.append(source)
            if len(started) == n:
                Gate.event.set()
            await asyncio.wait_for(Gate.event.wait(), 5)
            folder = Path(temp_dir_path) / source
            folder.mkdir()
            (folder / "SKILL.md").write_text("x")
            return folder

    async def main():
        Gate.event = asyncio.Event()
        reqs = [SkillFactory.create_skill(Gate, f"s{i}", [str(tmp_path)]) for i in range(n)]
        return await SkillFactory.create_multiple(*reqs)

    batch = run(main())
    assert not batch.has_failures and len(batch) == n


def test_cancelled_member_cancels_the_batch(tmp_path, caplog):
    caplog.set_level(logging.INFO)

    class Cancelling(SkillSource):
        async def _internal_fetch(self, source, temp_dir_path, **kwargs):
            raise asyncio.CancelledError()

    reqs = [
        SkillFactory.create_skill(LocalSource, "missing", [str(tmp_path)]),
        SkillFactory.create_skill(Cancelling, "c", [str(tmp_path)]),
        SkillFactory.create_skill(LocalSource, "ok", [str(tmp_path)]),
    ]
    with pytest.raises(asyncio.CancelledError):
        run(SkillFactory.create_multiple(*reqs))
    assert [r.levelno for r in caplog.records] == [logging.ERROR]


def test_big_mixed_batch_against_both_registries(gh_class, github, clawhub, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    for i in range(20):
        github.add("acme", f"repo{i}", "main", {f"skills/s{i}/SKILL.md": SKILL_MD.format(name=f"s{i}")})
        clawhub.add(f"c{i}")
    clawhub.add("flagged", scan=Answer(200, {"moderation": {"isMalwareBlocked": True}}))
    target = str(tmp_path / "skills")
    reqs = []
    for i in range(20):
        reqs.append(SkillFactory.from_github(f"acme/repo{i}@main/skills/s{i}", [target], token="sekrit-token"))
        reqs.append(SkillFactory.from_clawhub(f"c{i}", [target], api_base=clawhub.url))
    reqs.insert(5, SkillFactory.from_github("acme/nothing", [target], token="sekrit-token"))
    reqs.insert(17, SkillFactory.from_clawhub("flagged", [target], api_base=clawhub.url))
    reqs.insert(30, SkillFactory.from_github("acme/repo1@main/../..", [target]))
    batch = run(SkillFactory.create_multiple(*reqs))
    assert len(batch) == 43 and len(batch.failed) == 3
    failed = [r for r in batch if not r.ok]
    assert [type(r.error) for r in failed] == [SkillNotFoundException, SkillSecurityException, SkillInstallationException]
    assert [r.request for r in batch] == reqs
    assert sorted(p.name for p in (tmp_path / "skills").iterdir()) == sorted(
        [f"s{i}" for i in range(20)] + [f"c{i}" for i in range(20)]
    )
    assert records(caplog, logging.INFO)[-1].args == (40, 3, 43)
    for record in caplog.records:
        assert "sekrit" not in record.getMessage()
    assert all("sekrit" not in repr(r) for r in batch)


def test_source_module_namespaces():
    from tarvo_connectors_tools.skills.sources import clawhub_source, github_source

    def public(m):
        return sorted(k for k in vars(m) if not k.startswith("__"))

    assert public(github_source) == sorted([
        "json", "re", "urllib", "Path", "InvalidSkillException", "SkillException", "SkillInstallationException",
        "SkillNotFoundException", "SkillSource", "SourceComponents", "ResolvedSource", "GitHubSource",
    ])
    assert public(clawhub_source) == sorted([
        "json", "logging", "os", "urllib", "Path", "SkillException", "SkillInstallationException",
        "SkillNotFoundException", "SkillSecurityException", "SkillSource", "ClawHubSource",
    ])


# ------------------------------------------------------------------ a credential in a source URL

URL_FORMS = [
    ("https://ada:tok-SECRET9@github.com/o/r", "https://ada:****@github.com/o/r"),
    ("missing https://ada:p@ss:tok-SECRET9@github.com/o/r?x=1", "missing https://ada:****@github.com/o/r?x=1"),
    ("missing https://tok-SECRET9@github.com/o/r", "missing https://****@github.com/o/r"),
]


@pytest.mark.parametrize("source, shown", URL_FORMS)
def test_a_credential_in_a_source_url_is_masked_in_every_text(tmp_path, caplog, source, shown):
    # the request's and result's texts, the batch's log line and the error (and what it came from)
    req = SkillRequest(LocalSource, source, [str(tmp_path)])
    batch = run(SkillFactory.create_multiple(req))
    (result,) = list(batch)
    texts = [repr(req), repr(result), caplog.text]
    if result.error is not None:
        texts.append("".join(__import__("traceback").format_exception(result.error)))
    assert all("tok-SECRET9" not in t for t in texts), texts
    assert shown in repr(req)
    if source.startswith("missing"):
        assert shown in caplog.text and shown in str(result.error)


class EchoingSource(SkillSource):
    """Fails with the source in other forms: JSON-escaped in its message, percent-encoded in the file
    name of the error it came from."""

    def __init__(self, **params):
        pass

    async def _internal_fetch(self, source, temp_dir_path, **kwargs):
        import json
        from urllib.parse import quote

        try:
            raise FileNotFoundError(2, "No such file", quote(source, safe=""))
        except OSError as e:
            raise SkillNotFoundException("not found: " + json.dumps({"url": source})) from e


@pytest.mark.parametrize("source", [s for s, _ in URL_FORMS] + ["missing ssh://git@github.com/o/r"])
def test_a_credential_in_a_source_url_is_masked_in_its_other_forms(tmp_path, source):
    # a password, or a user information without one (a token), as the URL's own masking treats it; a
    # plain user name is no secret where it stands without its "@"
    (result,) = list(run(SkillFactory.create_multiple(SkillRequest(EchoingSource, source, [str(tmp_path)]))))
    shown = "".join(__import__("traceback").format_exception(result.error))
    assert "SECRET9" not in shown and "not found:" in shown and "No such file" in shown, shown
    assert "github.com" in shown and "git%40" not in shown
