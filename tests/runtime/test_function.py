"""The function type, seen through BaseTool's methods."""

import asyncio
import copy
import functools
import inspect
import pickle
import pydoc
import types
import weakref

import pytest

from tarvo_connectors_tools.tools.base import BaseTool


class Tool(BaseTool):
    name = "t"

    def _run(self, **kwargs):
        return kwargs


def test_binds_like_a_python_function():
    tool = Tool()
    assert isinstance(tool.run, types.MethodType)
    assert tool.run.__func__ is BaseTool.run and tool.run.__self__ is tool
    bound = BaseTool.run.__get__(tool, Tool)
    assert bound() == {} and bound(a=1) == {"a": 1}
    assert BaseTool.run.__get__(None, Tool) is BaseTool.run
    # self by keyword, as for a def
    assert BaseTool.run(self=tool, a=2) == {"a": 2}
    # keyword arguments named like a method's own parameter go into **kwargs
    assert tool.run(kwargs=1) == {"kwargs": 1}


def test_metadata_pickling_and_wrapping():
    fn = BaseTool.run
    assert fn.__doc__ and "synchronously" in fn.__doc__
    fn.__dict__["extra"] = 1
    assert fn.extra == 1
    del fn.__dict__["extra"]
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert copy.deepcopy(fn) is fn
    assert weakref.ref(fn)() is fn
    assert fn.__defaults__ is None and fn.__kwdefaults__ is None
    assert fn.__globals__["BaseTool"] is BaseTool

    @functools.wraps(fn)
    def wrapper(*a, **k):
        return fn(*a, **k)

    assert wrapper.__qualname__ == "BaseTool.run"
    assert str(inspect.signature(wrapper)) == "(self, **kwargs: Any) -> Any"
    assert "run(self, **kwargs: Any) -> Any" in pydoc.render_doc(BaseTool, renderer=pydoc.plaintext)
    assert inspect.isroutine(fn) and not inspect.isfunction(fn)


def test_partial_of_a_coroutine_method():
    tool = Tool()
    part = functools.partial(tool.arun, a=1)
    assert inspect.iscoroutinefunction(part)
    assert str(inspect.signature(tool.arun)) == "(**kwargs: Any) -> Any"


def test_coroutine_functions_are_recognised_and_keep_their_own_namespace():
    from tarvo_connectors_tools.adapters import from_langchain_tool

    class Lc:
        name, description = "lc", "d"

        def invoke(self, x):
            return x

    made = type(from_langchain_tool(Lc()))  # a class with new functions of kept code
    for fn in (BaseTool.arun, made.arun):
        assert inspect.iscoroutinefunction(fn) and asyncio.iscoroutinefunction(fn)
        assert inspect.iscoroutinefunction(Tool().arun)
        assert "_is_coroutine_marker" not in vars(fn)  # as a coroutine `def` has none of its own
    for fn in (BaseTool.run, made.run):
        assert not inspect.iscoroutinefunction(fn) and not asyncio.iscoroutinefunction(fn)
        assert not hasattr(fn, "_is_coroutine_marker")
    # The attribute remains an ordinary one: set, read and removed per function.
    made.arun._is_coroutine_marker = None
    assert not inspect.iscoroutinefunction(made.arun) and inspect.iscoroutinefunction(BaseTool.arun)
    del made.arun._is_coroutine_marker
    assert inspect.iscoroutinefunction(made.arun)
    assert inspect.iscoroutinefunction(inspect.markcoroutinefunction(made.run))


def test_keyword_names_must_be_text():
    with pytest.raises(TypeError, match="keywords must be strings"):
        Tool().run(**{1: 2})


def _py_function():
    def f(self, **kwargs):
        pass

    return f


@pytest.fixture
def run_fn():
    """BaseTool.run, with its names put back afterwards."""
    fn = BaseTool.run
    saved = fn.__name__, fn.__qualname__, fn.__module__
    yield fn
    fn.__name__, fn.__qualname__, fn.__module__ = saved


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
@pytest.mark.parametrize("value", [12345, None, b"run", ["run"]])
def test_names_only_take_text_as_for_a_def(run_fn, attr, value):
    for fn in (run_fn, _py_function()):
        before = getattr(fn, attr)
        with pytest.raises(TypeError, match=f"^{attr} must be set to a string object$"):
            setattr(fn, attr, value)
        with pytest.raises(TypeError, match=f"^{attr} must be set to a string object$"):
            delattr(fn, attr)
        assert getattr(fn, attr) == before


def test_renamed_function_formats_its_new_names(run_fn):
    class Text(str):
        pass

    run_fn.__name__ = "renamed"
    run_fn.__qualname__ = Text("Other.renamed")
    assert run_fn.__name__ == "renamed" and "Other.renamed" in repr(run_fn)
    with pytest.raises(TypeError, match=r"^Other.renamed\(\) takes 1 positional argument but 3 were given$"):
        run_fn(object(), 1, 2)


@pytest.mark.parametrize("module", [12345, None, b"m", object(), "builtins"])
def test_module_takes_any_value_as_for_a_def(run_fn, module):
    run_fn.__module__ = module
    assert run_fn.__module__ is module
    assert "BaseTool.run" in repr(run_fn)
    pydoc.render_doc(BaseTool, renderer=pydoc.plaintext)
    del run_fn.__module__
    assert run_fn.__module__ is None
    py = _py_function()
    del py.__module__
    assert py.__module__ is None
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        run_fn(object(), 1)
