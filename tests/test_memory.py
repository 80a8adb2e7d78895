"""The layout planned for a memory limit (lorvane.indexing.memory): the
first layout whose estimate fits, in the order the plan tries them, and a
limit that nothing fits refused in one line."""

from __future__ import annotations

import pytest

from lorvane.indexing import memory

MODEL = memory.Model(weights=200_000_000, hidden_size=384, max_length=256)
INPUT = 1_000_000
BEST = (7, 2)


def total(processes, threads, tokens, model=MODEL):
    return memory.estimate(processes, threads, tokens, model, INPUT).total


# (case, limit, --workers, expected (processes, threads, tokens))
PLANS = [
    ("room for the best layout", lambda: total(7, 2, 1024), None, (7, 2, 1024)),
    ("fewer workers", lambda: total(7, 2, 1024) - 1, None, (6, 2, 1024)),
    ("fewer workers, each its share of the cores", lambda: total(4, 3, 1024), None, (4, 3, 1024)),
    ("the model in this process", lambda: total(2, 2, 1024) - 1, None, (1, 15, 1024)),
    ("in this process, smaller runs", lambda: total(1, 15, 512), None, (1, 15, 512)),
    ("in this process, the smallest runs", lambda: total(1, 15, 256), None, (1, 15, 256)),
    ("--workers 3 as asked", lambda: total(3, 5, 1024), 3, (3, 5, 1024)),
    ("--workers 1 as asked", lambda: 10**12, 1, (1, 15, 1024)),
]


@pytest.mark.parametrize(
    "limit, workers, expected", [p[1:] for p in PLANS], ids=[p[0] for p in PLANS]
)
def test_the_plan_is_the_first_layout_that_fits(limit, workers, expected):
    # Smaller runs are tried for the last layout only: the model in this
    # process must then fit where two workers do not.
    assert total(1, 15, 1024) < total(2, 2, 1024)
    chosen = memory.plan(limit(), 15, BEST, MODEL, INPUT, workers=workers)
    assert (chosen.processes, chosen.threads, chosen.tokens) == expected
    assert chosen.total <= limit()


def test_the_estimate_grows_with_each_part():
    # Workers each hold a model; a larger budget, model or input costs more.
    assert total(3, 2, 2048) < total(4, 2, 2048)
    assert total(1, 15, 1024) < total(1, 15, 2048)
    larger = memory.Model(weights=470_000_000, hidden_size=384, max_length=128)
    assert total(1, 15, 2048) < total(1, 15, 2048, larger)
    assert memory.estimate(1, 15, 2048, MODEL, INPUT).total < (
        memory.estimate(1, 15, 2048, MODEL, 10 * INPUT).total
    )
    # A factory's model is not known: this process's part, and a worker's base.
    main = memory.MAIN_BASE + memory.PER_INPUT_BYTE * INPUT
    assert memory.estimate(1, 15, 2048, None, INPUT).total == main
    assert memory.estimate(4, 2, 2048, None, INPUT).total == main + 4 * memory.MODEL_BASE


@pytest.mark.parametrize("workers", [None, 4])
def test_a_limit_no_layout_fits_is_refused_in_one_line(workers):
    least = total(1, 15, 256) if workers is None else total(4, 3, 256)
    with pytest.raises(memory.PlanError) as error:
        memory.plan(least - 1, 15, BEST, MODEL, INPUT, workers=workers)
    message = str(error.value)
    assert "\n" not in message and "give a larger limit" in message
    assert f"about {least / memory.MB:,.0f} MB" in message


def test_the_runs_are_never_below_one_text_of_the_longest():
    short = memory.Model(weights=90_000_000, hidden_size=384, max_length=512)
    chosen = memory.plan(10**12, 2, (1, 2), short, INPUT)
    assert chosen.tokens == 1024
    tried = memory.plan(total(1, 2, 512, short), 2, (1, 2), short, INPUT)
    assert tried.tokens == 512
