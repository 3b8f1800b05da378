"""Strategies of hostile objects: builtin subclasses whose methods answer wrongly,
path-likes, odd class settings and rebound exception names (see tests/hostile.py)."""

from hostile import (
    HOSTILE_METHODS,
    NOT_EXCEPTIONS,
    ODD_SETTINGS,
    WRONG_RESULTS,
    HostilePath,
    Index,
    hostile_instance,
)
from hypothesis import strategies as st
from strategies import texts, values

wrong_results = st.sampled_from(WRONG_RESULTS)

# Texts shaped like what the package parses (sources, paths, names, answers).
SHAPED_TEXTS = [
    "owner/repo", "owner/repo@main/skills/pdf", " owner/repo.git ", "https://github.com/o/r/tree/main/a",
    "https://raw.githubusercontent.com/o/r/main/a/b", "git@github.com:o/r.git", "https://clawhub.ai/skills/pdf",
    "pdf", "/", "a/../b", "```json\n{}\n```", '{"programs": [{"name": "gh"}], "env_vars": []}', "strict", "lax",
    "UTC", "+05:30", "gmail", "outlook", "raise", "warn",
]
shaped_texts = st.one_of(st.sampled_from(SHAPED_TEXTS), texts)


def answers(methods, results=wrong_results):
    """Which methods a hostile subclass replaces, and what each returns."""
    return st.dictionaries(st.sampled_from(methods), results, min_size=1, max_size=4)


def hostile(base, contents, methods=None):
    """Instances of `base` subclasses with one to four methods replaced by a wrong answer."""
    return st.builds(hostile_instance, st.just(base), contents, answers(methods or HOSTILE_METHODS[base]))


hostile_texts = hostile(str, shaped_texts)
hostile_dicts = hostile(dict, st.dictionaries(shaped_texts, values, max_size=3))
hostile_lists = hostile(list, st.lists(st.one_of(shaped_texts, values), max_size=3))
hostile_tuples = hostile(tuple, st.lists(st.one_of(shaped_texts, values), max_size=3))
hostile_ints = hostile(int, st.integers(-5, 5) | st.sampled_from([2**63 - 1, -(2**63), 2**100]))
hostile_paths = st.builds(HostilePath, st.one_of(wrong_results, shaped_texts))
indexes = st.builds(Index, st.one_of(wrong_results, st.integers()))

# Any hostile object, or an ordinary value.
hostile_values = st.one_of(hostile_texts, hostile_dicts, hostile_lists, hostile_tuples, hostile_ints, hostile_paths,
                           indexes)
anything = st.one_of(hostile_values, values, shaped_texts)

odd_settings = st.one_of(st.sampled_from(ODD_SETTINGS), hostile_ints, st.integers(-10, 10))


def settings_of(names):
    """Class settings for a subclass: some of `names`, each an odd value."""
    return st.dictionaries(st.sampled_from(names), odd_settings, min_size=1, max_size=len(names))


not_exceptions = st.sampled_from(NOT_EXCEPTIONS)
