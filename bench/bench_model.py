"""Embedding speed of the short-named models on ONNX Runtime: `minilm`
(all-MiniLM-L6-v2, fp32), `minilm-int8` and `multilingual`
(paraphrase-multilingual-MiniLM-L12-v2), in texts a second.

A layout PxT is P worker processes of T threads each; every process loads
its model first (not timed), then all start together on their share of the
texts, and the run's time is from that start to the last one's end. The
texts are the real corpus of bench/model_corpus.py (standard-library
docstrings and zh_CN translations). The three models run in turns within
each round (the order rotating from round to round), so that a drift in the
machine's speed touches all alike; the figures are medians over the rounds
with the lowest and highest, and the ratios to minilm are taken round by
round. --cores pins every process to the first N processors
(taskset), as a smaller machine would have them.

    python bench/bench_model.py --layouts 1x15,15x1 --texts 2000 --rounds 3
    python bench/bench_model.py --cores 2 --layouts 1x2,2x1 --texts 600 --rounds 3

Needs the models in the hub cache and their graphs in the graph cache (any
run of the models makes them).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

MODELS = ("minilm", "minilm-int8", "multilingual")

WORKER = """
import json, sys, time
threads = int(sys.argv[2])
from lorvane.indexing import models
model_id = sys.argv[1]
model = models.load_model(model_id)
texts = json.loads(sys.stdin.readline())
model.embed_documents(texts[:8])  # the first call's set-up
print("ready", flush=True)
sys.stdin.readline()
start = time.perf_counter()
model.embed_documents(texts)
print(time.perf_counter() - start, flush=True)
"""


def run_layout(
    model_id: str, processes: int, threads: int, texts: list[str], cores: int | None
) -> float:
    """Texts a second of one run of the layout."""
    env = {**os.environ, "OMP_NUM_THREADS": str(threads), "TOKENIZERS_PARALLELISM": "false"}
    prefix = ["taskset", "-c", f"0-{cores - 1}"] if cores else []
    shares = [texts[i::processes] for i in range(processes)]
    workers = [
        subprocess.Popen(
            [*prefix, sys.executable, "-c", WORKER, model_id, str(threads)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        for _ in shares
    ]
    for worker, share in zip(workers, shares):
        assert worker.stdin is not None
        worker.stdin.write(json.dumps(share) + "\n")
        worker.stdin.flush()
    for worker in workers:
        assert worker.stdout is not None
        line = worker.stdout.readline().strip()
        if line != "ready":
            raise SystemExit(f"{model_id}: a worker failed to start ({line!r})")
    start = time.perf_counter()
    for worker in workers:
        assert worker.stdin is not None
        worker.stdin.write("go\n")
        worker.stdin.flush()
    for worker in workers:
        assert worker.stdout is not None
        worker.stdout.readline()
    elapsed = time.perf_counter() - start
    for worker in workers:
        worker.wait(timeout=60)
        if worker.returncode != 0:
            raise SystemExit(f"{model_id}: a worker ended with status {worker.returncode}")
    return len(texts) / elapsed


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):.0f} ({min(values):.0f}–{max(values):.0f})"


def ratio(values: list[float]) -> str:
    return f"{statistics.median(values):.2f} ({min(values):.2f}–{max(values):.2f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--layouts", default="1x15,15x1", help="PxT,... (processes x threads)")
    parser.add_argument("--texts", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", type=int, default=None, help="pin to the first N processors")
    args = parser.parse_args()
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from model_corpus import corpus

    # Four docstrings to one Chinese message, as in the agreement corpus.
    texts = corpus(args.texts * 4 // 5, args.texts - args.texts * 4 // 5)
    layouts = [tuple(int(n) for n in layout.split("x")) for layout in args.layouts.split(",")]
    pinned = f", pinned to {args.cores} processors" if args.cores else ""
    print(f"{len(texts)} texts, {args.rounds} rounds{pinned}; texts/s median (lowest–highest)")
    print("| layout | minilm | minilm-int8 | multilingual | int8/minilm | multilingual/minilm |")
    print("|---|---|---|---|---|---|")
    for processes, threads in layouts:
        rates: dict[str, list[float]] = {m: [] for m in MODELS}
        for round_ in range(args.rounds):
            order = MODELS[round_ % 3 :] + MODELS[: round_ % 3]
            for model_id in order:
                rates[model_id].append(run_layout(model_id, processes, threads, texts, args.cores))
        fp32 = rates["minilm"]
        print(
            f"| {processes}x{threads} | {spread(fp32)} | {spread(rates['minilm-int8'])} "
            f"| {spread(rates['multilingual'])} "
            f"| {ratio([a / b for a, b in zip(rates['minilm-int8'], fp32)])} "
            f"| {ratio([a / b for a, b in zip(rates['multilingual'], fp32)])} |",
            flush=True,
        )


if __name__ == "__main__":
    main()
