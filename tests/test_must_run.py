"""LORVANE_MUST_RUN turns the skip of a listed group into a failure."""

import re

import pytest
from must_run import GROUPS, skip_or_fail


@pytest.mark.parametrize(
    "switch, group, outcome",
    [
        ("", "model", pytest.skip.Exception),
        ("build,typing", "model", pytest.skip.Exception),
        ("build,typing", "typing", pytest.fail.Exception),
        (" model , build ", "model", pytest.fail.Exception),
        ("all", "subinterpreter", pytest.fail.Exception),
    ],
)
def test_a_listed_group_fails_where_it_would_skip(monkeypatch, switch, group, outcome):
    monkeypatch.setenv("LORVANE_MUST_RUN", switch)
    with pytest.raises(outcome, match="mypy is missing"):
        skip_or_fail(group, "mypy is missing")


def test_a_misspelt_group_is_an_error(monkeypatch):
    monkeypatch.setenv("LORVANE_MUST_RUN", "model,stubs")
    with pytest.raises(pytest.UsageError, match=r"unknown groups \['stubs'\]"):
        skip_or_fail("model", "the model is missing")


def test_every_group_is_used_by_a_test(request):
    # A group that no test asks for would be a switch that requires nothing.
    tests = request.config.rootpath / "tests"
    sources = "".join(path.read_text(encoding="utf-8") for path in tests.glob("test_*.py"))
    used = set(re.findall(r'skip_or_fail\(\s*"(\w+)"', sources))
    assert used == set(GROUPS)
