"""The switch that turns a skip into a failure.

Some tests need what an environment may lack: the real model (from the
model hub: `model`), torch for the comparisons with it (the `torch` extra), cmake beside the interpreter for the build-option builds, mypy for
the stub, a way to start a second interpreter. Where it is missing they skip;
but CI must not pass by skipping them. LORVANE_MUST_RUN lists the groups
that must run, comma-separated ("all" for every group): a test of a listed
group that cannot run fails, with the reason it would have skipped.
"""

import os

import pytest

GROUPS = ("model", "torch", "build", "typing", "subinterpreter")
SWITCH = "LORVANE_MUST_RUN"


def _listed() -> set[str]:
    names = {name.strip() for name in os.environ.get(SWITCH, "").split(",") if name.strip()}
    unknown = names - {*GROUPS, "all"}
    if unknown:
        # A misspelt group would make its tests optional again, unnoticed.
        raise pytest.UsageError(
            f"{SWITCH} names unknown groups {sorted(unknown)}; the groups are {', '.join(GROUPS)}"
        )
    return set(GROUPS) if "all" in names else names


def required(group: str) -> bool:
    assert group in GROUPS, group
    return group in _listed()


def skip_or_fail(group: str, reason: str):
    """Skips the calling test, or fails it when its group must run."""
    if required(group):
        pytest.fail(f"{SWITCH} requires the {group!r} tests to run, but {reason}")
    pytest.skip(reason)
