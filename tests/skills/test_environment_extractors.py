"""The LiteLLM extractor (through LiteLLM's own mock responses, and a fake module where the request's keywords
are the point) and the Brenlo inference extractor (through the library's stand-in)."""

import asyncio
import dataclasses
import inspect
import json
import sys
import traceback
import types

import pytest
from environment_support import brenlo_inference_standin  # noqa: F401

from tarvo_connectors_tools.skills import environment as env
from tarvo_connectors_tools.skills.exceptions.exception import (SkillEnvironmentException, SkillLLMException,
                                                                 SkillLLMUnavailableException)

Kind = env.RequirementKind
X = env.ExtractedRequirement
ANSWER = '```json\n{"programs": [{"name": "gh", "evidence": "GitHub CLI"}], "env_vars": [{"name": "GH_TOKEN"}]}\n```'


class FakeLiteLLM(types.ModuleType):
    """Stands in for the litellm module: records each completion call and answers from a script."""

    def __init__(self, content=ANSWER, response=None, error=None):
        super().__init__("litellm")
        self.calls = []
        self.content, self.response, self.error = content, response, error

    def completion(self, **kwargs):
        self.calls.append(kwargs)
        if self.error is not None:
            raise self.error
        if self.response is not None:
            return self.response
        message = types.SimpleNamespace(content=self.content)
        return types.SimpleNamespace(choices=[types.SimpleNamespace(message=message)])


# LiteLLM's lazily imported modules make pydantic warn about one of their own types on first use.
litellm_warnings = pytest.mark.filterwarnings("ignore:.* using the `ReadOnly` qualifier:UserWarning")


@pytest.fixture
def fake_litellm(monkeypatch):
    def install(**kw):
        fake = FakeLiteLLM(**kw)
        monkeypatch.setitem(sys.modules, "litellm", fake)
        return fake

    return install


# ---------------------------------------------------------------- the LiteLLM extractor


def test_litellm_record():
    ex = env.LiteLLMRequirementExtractor("gpt", "openai", credentials="sk-secret-key")
    assert [f.name for f in dataclasses.fields(ex)] == ["llm_name", "llm_provider", "llm_url", "credentials",
                                                         "temperature"]
    assert (ex.llm_url, ex.temperature) == (None, 0) and type(ex.temperature) is int
    assert repr(ex) == "LiteLLMRequirementExtractor(llm_name='gpt', llm_provider='openai', llm_url=None, temperature=0)"
    assert "sk-secret-key" not in str(ex)
    assert ex == env.LiteLLMRequirementExtractor("gpt", "openai", None, "sk-secret-key", 0)
    assert ex != env.LiteLLMRequirementExtractor("gpt", "openai", credentials="other")
    with pytest.raises(dataclasses.FrozenInstanceError):
        ex.llm_name = "x"
    assert not inspect.iscoroutinefunction(ex.extract)


@litellm_warnings
def test_litellm_end_to_end_through_the_mock_response_path():
    litellm = pytest.importorskip("litellm")

    # LiteLLM's own mock_response keyword reaches the completion call through the credentials mapping.
    ex = env.LiteLLMRequirementExtractor("gpt-4o-mini", " openai ", credentials={"mock_response": ANSWER})
    assert ex.extract("my-skill", "Needs gh and GH_TOKEN") == [X(Kind.PROGRAM, "gh", "GitHub CLI"),
                                                                 X(Kind.ENV_VAR, "GH_TOKEN")]
    assert "litellm" in sys.modules and litellm.completion


@litellm_warnings
def test_litellm_mock_path_empty_answer_and_provider_failure():
    pytest.importorskip("litellm")
    ex = env.LiteLLMRequirementExtractor("gpt-4o-mini", "openai", credentials={"mock_response": "   \n"})
    with pytest.raises(SkillLLMException) as info:
        ex.extract("s", "c")
    assert str(info.value) == "LLM returned an empty response for skill 's'"
    assert info.value.__cause__ is None and info.value.__context__ is None
    failing = env.LiteLLMRequirementExtractor(
        "gpt-4o-mini", "openai", credentials={"mock_response": Exception("provider refused")})
    with pytest.raises(SkillLLMException) as info:
        failing.extract("s", "c")
    assert str(info.value).startswith("LLM request failed for skill 's': ")
    assert info.value.__cause__ is info.value.__context__ and isinstance(info.value.__cause__, Exception)


def test_request_keywords_with_default_fields(fake_litellm):
    fake = fake_litellm()
    env.LiteLLMRequirementExtractor(" gpt ", " openai ").extract("s", "decl")
    (call,) = fake.calls
    system, user = env.build_requirements_prompt("s", "decl")
    assert list(call) == ["model", "messages", "temperature"]
    assert call["model"] == "openai/gpt" and call["temperature"] == 0
    assert call["messages"] == [{"role": "system", "content": system}, {"role": "user", "content": user}]
    assert all(list(m) == ["role", "content"] for m in call["messages"])


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({"temperature": None}, {}),
        ({"temperature": 0.0, "llm_url": ""}, {"temperature": 0.0}),
        ({"llm_url": "http://127.0.0.1:9/v1"}, {"temperature": 0, "api_base": "http://127.0.0.1:9/v1"}),
        ({"credentials": "sk-1"}, {"temperature": 0, "api_key": "sk-1"}),
        ({"credentials": ""}, {"temperature": 0}),
        ({"credentials": {"api_key": "k", "model": "other/model", "region": "eu"}},
         {"api_key": "k", "region": "eu", "temperature": 0}),
        ({"credentials": {"temperature": 0.7}, "temperature": None}, {"temperature": 0.7}),
        ({"credentials": types.MappingProxyType({"api_key": "k"})}, {"temperature": 0}),
    ],
)
def test_request_keywords(fake_litellm, fields, expected):
    fake = fake_litellm()
    env.LiteLLMRequirementExtractor("gpt", "openai", **fields).extract("s", "c")
    (call,) = fake.calls
    assert call.pop("model") == "openai/gpt" and len(call.pop("messages")) == 2
    assert call == expected


def test_without_litellm(monkeypatch):
    monkeypatch.setitem(sys.modules, "litellm", None)
    ex = env.LiteLLMRequirementExtractor("gpt", "openai")
    with pytest.raises(SkillLLMUnavailableException) as info:
        ex.extract("s", "c")
    assert str(info.value) == (
        "LLM support is not installed; install 'tarvo-connectors-tools[llm]' to use validate_environment")
    assert isinstance(info.value.__cause__, ImportError) and isinstance(info.value, SkillLLMException)
    monkeypatch.setitem(sys.modules, "litellm", FakeLiteLLM())
    assert ex.extract("s", "c")[0].name == "gh"


@pytest.mark.parametrize(
    "response",
    [types.SimpleNamespace(choices=[]), types.SimpleNamespace(), object(),
     types.SimpleNamespace(choices=[types.SimpleNamespace(message=types.SimpleNamespace(content=None))]),
     types.SimpleNamespace(choices=[types.SimpleNamespace(message=types.SimpleNamespace(content=" \n\t"))]),
     types.SimpleNamespace(choices=None)],
)
def test_empty_responses(fake_litellm, response):
    fake_litellm(response=response)
    with pytest.raises(SkillLLMException) as info:
        env.LiteLLMRequirementExtractor("gpt", "openai").extract("sk", "c")
    assert str(info.value) == "LLM returned an empty response for skill 'sk'"
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_request_failures(fake_litellm):
    error = RuntimeError("")
    fake_litellm(error=error)
    with pytest.raises(SkillLLMException) as info:
        env.LiteLLMRequirementExtractor("gpt", "openai").extract("sk", "c")
    assert str(info.value) == "LLM request failed for skill 'sk': "
    assert info.value.__cause__ is error
    fake_litellm(error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        env.LiteLLMRequirementExtractor("gpt", "openai").extract("sk", "c")
    broken = types.ModuleType("litellm")
    sys.modules["litellm"] = broken  # restored by the fixture's monkeypatch
    with pytest.raises(SkillLLMException) as info:
        env.LiteLLMRequirementExtractor("gpt", "openai").extract("sk", "c")
    assert isinstance(info.value.__cause__, AttributeError)


KEY = "sk-live-KEY0123456789"


class FrozenError(Exception):
    """A provider error whose text attribute refuses setting."""

    @property
    def reason(self):
        return f"key={KEY}"

    def __setattr__(self, name, value):
        if name not in ("__cause__", "__context__", "__traceback__", "__suppress_context__"):
            raise AttributeError(name)
        super().__setattr__(name, value)


def provider_errors():
    """Errors a provider client raises quoting the request URL, each chained to a transport error of its own."""
    url = f"https://llm.example/v1/models?key={KEY}"
    decode = json.JSONDecodeError(f"Expecting value at {url}", f"<html>{url}</html>", 0)
    os_error = OSError(5, f"refused {url}", url)
    noted = RuntimeError("Bad request")
    noted.add_note(f"GET {url}")
    looped = RuntimeError(f"failed: {url}")
    inner = ConnectionError(url)
    looped.__cause__ = inner
    inner.__context__ = looped  # a chain that loops
    return [decode, os_error, noted, looped, FrozenError(url)]


@pytest.mark.parametrize("error", provider_errors(), ids=lambda e: type(e).__name__)
@pytest.mark.parametrize(
    "credentials",
    [KEY, {"api_key": KEY}, {"extra_headers": {"Authorization": f"Bearer {KEY}"}}],
    ids=["text", "api_key", "header"],
)
def test_request_failure_masks_the_key_in_the_chained_errors(fake_litellm, error, credentials):
    fake_litellm(error=error)
    with pytest.raises(SkillLLMException) as info:
        env.LiteLLMRequirementExtractor("gpt", "openai", credentials=credentials).extract("sk", "c")
    assert info.value.__cause__ is error  # the provider's error stays the cause
    shown = "".join(traceback.format_exception(info.value)) + repr(vars(error)) + repr(error.args)
    assert KEY not in shown and "***" in shown


def test_content_is_returned_untrimmed_and_other_failures_pass(fake_litellm):
    fake_litellm(content='  {"programs": [{"name": "uv"}]}  \n')
    ex = env.LiteLLMRequirementExtractor("gpt", "openai")
    assert ex._request_completion("m", "s", "u", "sk") == '  {"programs": [{"name": "uv"}]}  \n'
    assert ex.extract("sk", "c") == [X(Kind.PROGRAM, "uv")]
    fake_litellm(content=42)
    with pytest.raises(AttributeError):
        ex.extract("sk", "c")
    with pytest.raises(AttributeError):
        env.LiteLLMRequirementExtractor(None, "openai").extract("sk", "c")
    fake_litellm(content="[]")
    with pytest.raises(SkillLLMException, match="not a JSON object"):
        ex.extract("sk", "c")


# ---------------------------------------------------------------- the Brenlo inference extractor


class Invoker:
    def __init__(self, output):
        self.output = output
        self.received = []

    async def invoke(self, messages):
        self.received.append(messages)
        return self.output


@pytest.mark.usefixtures("brenlo_inference_standin")
def test_brenlo_extractor_sends_two_messages_and_parses_the_answer():
    from brenlo_inference.schema import Message

    invoker = Invoker('{"programs": [{"name": "docker"}]}')
    ex = env.BrenloInferenceRequirementExtractor(invoker)
    assert inspect.iscoroutinefunction(ex.extract) and inspect.iscoroutinefunction(
        env.BrenloInferenceRequirementExtractor.extract)
    assert asyncio.run(ex.extract("s", "decl")) == [X(Kind.PROGRAM, "docker")]
    system, user = env.build_requirements_prompt("s", "decl")
    assert invoker.received == [[Message.system(system), Message.user(user)]]
    assert repr(ex).startswith("BrenloInferenceRequirementExtractor(lm_invoker=")
    with pytest.raises(dataclasses.FrozenInstanceError):
        ex.lm_invoker = None


@pytest.mark.usefixtures("brenlo_inference_standin")
@pytest.mark.parametrize(
    "output, names",
    [
        (types.SimpleNamespace(text="", response='{"programs": [{"name": "a"}]}'), ["a"]),
        (types.SimpleNamespace(text='{"programs": [{"name": "b"}]}', response="ignored"), ["b"]),
        (types.SimpleNamespace(response='{"programs": [{"name": "c"}]}'), ["c"]),
    ],
)
def test_brenlo_output_forms(output, names):
    ex = env.BrenloInferenceRequirementExtractor(Invoker(output))
    assert [r.name for r in asyncio.run(ex.extract("s", "d"))] == names


@pytest.mark.usefixtures("brenlo_inference_standin")
def test_brenlo_output_without_text_is_unparseable():
    ex = env.BrenloInferenceRequirementExtractor(Invoker(object()))
    with pytest.raises(SkillLLMException, match="unparseable requirements for skill 's'"):
        asyncio.run(ex.extract("s", "d"))


def test_read_invoker_output():
    class Raising:
        @property
        def text(self):
            raise ValueError("bad")

    assert env._read_invoker_output("") == ""
    assert env._read_invoker_output(types.SimpleNamespace(text=0, response=5)) == 5
    assert env._read_invoker_output(types.SimpleNamespace()) == ""
    with pytest.raises(ValueError):
        env._read_invoker_output(Raising())


def test_brenlo_extract_without_the_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "brenlo_inference", None)
    ex = env.BrenloInferenceRequirementExtractor(Invoker("{}"))
    with pytest.raises(ImportError) as info:
        asyncio.run(ex.extract("s", "d"))
    assert not isinstance(info.value, SkillLLMException)
    with pytest.raises(SkillLLMUnavailableException) as info:
        env.BrenloInferenceRequirementExtractor.from_model_id("m")
    assert str(info.value) == ("brenlo-inference is not installed; pass an already-built lm_invoker to "
                               "BrenloInferenceRequirementExtractor, or install brenlo-inference")
    assert isinstance(info.value.__cause__, ImportError)


@pytest.mark.usefixtures("brenlo_inference_standin")
def test_from_model_id_builds_through_the_library():
    from brenlo_inference import builder

    class Sub(env.BrenloInferenceRequirementExtractor):
        pass

    built = Sub.from_model_id("openai/gpt", config={"answers": ['{"env_vars": [{"name": "K"}]}']})
    assert type(built) is Sub
    assert builder.built[-1] == {"model_id": "openai/gpt", "credentials": None,
                                 "config": {"answers": ['{"env_vars": [{"name": "K"}]}']}}
    assert asyncio.run(built.extract("s", "d")) == [X(Kind.ENV_VAR, "K")]
    env.BrenloInferenceRequirementExtractor.from_model_id(model_id="m", credentials="key")
    assert builder.built[-1] == {"model_id": "m", "credentials": "key", "config": None}


# ---------------------------------------------------------------- through the entry points


@litellm_warnings
def test_default_extractor_end_to_end_through_litellm(tmp_path, monkeypatch):
    pytest.importorskip("litellm")
    from environment_support import make_programs, write_skill

    write_skill(tmp_path / "skills", "gh-helper", compatibility="Requires the gh CLI and GH_TOKEN.")
    monkeypatch.setenv("PATH", str(make_programs(tmp_path / "bin", "gh")))
    monkeypatch.delenv("GH_TOKEN", raising=False)
    kwargs = dict(llm_name="gpt-4o-mini", llm_provider="openai", credentials={"mock_response": ANSWER})
    with pytest.raises(SkillEnvironmentException) as info:
        env.validate_environment(tmp_path / "skills", **kwargs)
    assert str(info.value) == ("Skill environment requirements not satisfied: gh-helper: environment variable "
                               "'GH_TOKEN' is not set")
    monkeypatch.setenv("GH_TOKEN", "token")
    (report,) = env.validate_environment(tmp_path / "skills", **kwargs).values()
    assert report.ok and [r.name for r in report.requirements] == ["gh", "GH_TOKEN"]
    assert report.requirements[0].evidence == "GitHub CLI"


@pytest.mark.usefixtures("brenlo_inference_standin")
def test_brenlo_extractor_through_the_entry_points(tmp_path):
    from environment_support import RecordingProbe, write_skill

    write_skill(tmp_path, "docker-skill", compatibility="Needs docker.")
    ex = env.BrenloInferenceRequirementExtractor(Invoker('{"programs": [{"name": "docker"}]}'))
    with pytest.raises(ValueError, match="use avalidate_environment instead of validate_environment"):
        env.validate_environment(tmp_path / "missing", extractor=ex)
    probe = RecordingProbe(programs={"docker": "/usr/bin/docker"})
    reports = asyncio.run(env.avalidate_environment(tmp_path, extractor=ex, probe=probe))
    assert reports["docker-skill"].ok and probe.calls == [("which", "docker")]


def test_async_entry_point_reports_a_missing_extract_at_the_first_declaring_skill(tmp_path):
    from environment_support import write_skill

    write_skill(tmp_path, "a-silent")
    assert list(asyncio.run(env.avalidate_environment(tmp_path, extractor=object()))) == ["a-silent"]
    write_skill(tmp_path, "b-declaring", compatibility="Needs git.")
    with pytest.raises(SkillLLMException, match="Requirement extraction failed for skill 'b-declaring': "):
        asyncio.run(env.avalidate_environment(tmp_path, extractor=object()))


@pytest.mark.parametrize(
    "credentials, secret",
    [
        ("sk-secret-1234", "sk-secret-1234"),
        ({"api_key": "sk-secret-1234", "region": "eu"}, "sk-secret-1234"),
        ({"AWS_SECRET_ACCESS_KEY": "wJalrXUtnFEMI", "aws_region_name": "eu"}, "wJalrXUtnFEMI"),
        ({"azure_ad_token": "eyJ0eXAiOiJKV1Q"}, "eyJ0eXAiOiJKV1Q"),
    ],
)
def test_provider_error_text_never_shows_the_credentials(fake_litellm, credentials, secret):
    # Providers echo a refused key in their error texts; the skill error quotes that text.
    refusal = RuntimeError(f"Incorrect API key provided: {secret!r} ({secret}) in region eu")
    fake_litellm(error=refusal)
    ex = env.LiteLLMRequirementExtractor("gpt", "openai", credentials=credentials)
    with pytest.raises(SkillLLMException) as info:
        ex.extract("s", "c")
    assert secret not in str(info.value) and secret not in repr(info.value)
    assert str(info.value) == "LLM request failed for skill 's': Incorrect API key provided: '***' (***) in region eu"
    assert info.value.__cause__ is refusal
