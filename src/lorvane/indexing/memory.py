"""The build's memory: the peak of its processes, and the layout that keeps
an estimate of it under `--max-memory`.

The estimate is a sum of parts measured on this machine's builds
(bench/RESULTS-memory.md, "The estimate behind --max-memory"): this process (the command's and
the store's imports, then the records, their vectors and the store's index,
which grow with the input), and for the model, where it runs, a process's
runtime and tokenizer, its graph (about twice the file it is made from) and the
runtime's arena, which keeps the blocks of the largest graph run: a run's
activations grow with its tokens (the engine's budget), its width and the
model's hidden size. It is an estimate, not a bound: the summary and the
manifest give the peak the processes reached.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from .basics import peak_rss
from .errors import PlanError as PlanError
from .onnx_model import TOKENS_PER_RUN

__all__ = ["MB", "Model", "Plan", "PlanError", "estimate", "model_of", "peak_rss", "plan"]

MB = 1_000_000
# This process before the model: Python, the command, langchain, faiss and
# the store's imports.
MAIN_BASE = 105 * MB
# Per byte of the input: its records as read, their texts, vectors and the
# store's index and documents.
PER_INPUT_BYTE = 32
# A process that runs the model, before its graph: Python, numpy, ONNX
# Runtime, the tokenizer and langchain_core (a spawned worker imports no store).
MODEL_BASE = 85 * MB
# The graph's weights in memory, per byte of the file they are made from.
GRAPH_PER_BYTE = 1.9
# The arena's blocks per token of a run's budget, for a model of hidden size
# 384 and 256 tokens at most; scaled by both.
ARENA_PER_TOKEN = 50_000
# Budgets the plan tries, largest first, before it gives up; never below one
# text of the model's maximum length a run: the engine's own first, the
# smaller ones, not measured for speed, only for the last layout tried.
BUDGETS = (TOKENS_PER_RUN, TOKENS_PER_RUN // 2, TOKENS_PER_RUN // 4)


@dataclass(frozen=True)
class Model:
    """What the estimate needs of a model: the size of the file its graph is
    made from, its hidden size and its maximum length in tokens. None: a
    factory's model, whose memory is not known here."""

    weights: int
    hidden_size: int
    max_length: int


def model_cost(model: Model | None, tokens: int) -> int:
    """Bytes a process spends on `model` beyond its base, its runs at most `tokens`."""
    if model is None:
        return 0
    width = min(model.max_length, tokens)
    arena = ARENA_PER_TOKEN * tokens * (model.hidden_size / 384) * (width / 256)
    return int(GRAPH_PER_BYTE * model.weights + arena)


@dataclass(frozen=True)
class Plan:
    """Worker processes (1: the model in this process), threads each, the
    engine's token budget, and the estimate of each process in bytes."""

    processes: int
    threads: int
    tokens: int
    main: int
    worker: int

    @property
    def total(self) -> int:
        return self.main + (self.worker * self.processes if self.processes > 1 else 0)

    def describe(self, limit: int) -> str:
        where = (
            "the model in this process"
            if self.processes == 1
            else f"{self.processes} workers of {self.threads} thread{'s' * (self.threads != 1)}"
        )
        return (
            f"planned for --max-memory {limit / MB:,.0f} MB: {where}, runs of "
            f"{self.tokens} tokens, about {self.total / MB:,.0f} MB"
        )


def estimate(
    processes: int, threads: int, tokens: int, model: Model | None, input_bytes: int
) -> Plan:
    main = MAIN_BASE + PER_INPUT_BYTE * input_bytes
    cost = model_cost(model, tokens)
    if processes == 1:
        # This process has Python and numpy already; the runtime and the
        # tokenizer are about half of a model process's base.
        runtime = MODEL_BASE // 2 if model is not None else 0
        return Plan(1, threads, tokens, main + runtime + cost, 0)
    return Plan(processes, threads, tokens, main, MODEL_BASE + cost)


def plan(
    limit: int,
    cores: int,
    best: tuple[int, int],
    model: Model | None,
    input_bytes: int,
    *,
    workers: int | None = None,
) -> Plan:
    """The first layout whose estimate fits `limit` bytes: `workers`
    processes where the user chose them (1: this process), else the
    fastest layout `best` (processes, threads), then fewer processes, each
    its share of the `cores`, then the model in this process; each with the engine's
    budgets of TOKENS_PER_RUN tokens or more, from the largest, and the last
    with the smaller ones too. PlanError when none fits."""
    if workers is not None:
        layouts = [(workers, cores if workers == 1 else max(1, cores // workers))]
    else:
        # Fewer processes share the cores as a fan-out does: a share each.
        layouts = [(p, max(1, cores // p)) for p in range(best[0], 1, -1)] + [(1, cores)]
    floor = model.max_length if model is not None else BUDGETS[-1]
    budgets = [b for b in BUDGETS if b >= floor] or [floor]
    large = [b for b in budgets if b >= TOKENS_PER_RUN] or budgets[:1]
    candidates = [(layout, tokens) for layout in layouts for tokens in large]
    candidates += [(layouts[-1], tokens) for tokens in budgets if tokens not in large]
    tried: list[Plan] = []
    for (processes, threads), tokens in candidates:
        chosen = estimate(processes, threads, tokens, model, input_bytes)
        if chosen.total <= limit:
            return chosen
        tried.append(chosen)
    least = min(tried, key=lambda p: p.total)
    raise PlanError(
        f"--max-memory {limit / MB:,.0f} MB: the build needs about {least.total / MB:,.0f} MB "
        f"even with {'the model in this process' if least.processes == 1 else f'{least.processes} workers'}"
        f" and runs of {least.tokens} tokens; give a larger limit"
    )


def model_of(folder: object) -> Model:
    """The estimate's view of an `onnx_model.ModelFolder`."""
    source: Path = folder.source()  # type: ignore[attr-defined]
    return Model(
        weights=source.stat().st_size,
        hidden_size=int(folder.hidden_size),  # type: ignore[attr-defined]
        max_length=int(folder.max_length),  # type: ignore[attr-defined]
    )
