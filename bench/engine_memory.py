"""The default model's engine settings against its speed and memory peak.

Each variant runs in a fresh process pinned to the cores this one may use:
it makes the model (`models.load_model`), then embeds the texts of
--records (JSON Lines, as bench/stdlib_docs.py writes them; the name and
doc fields as the command composes them) in calls of --batch, and prints its
embedding seconds and its resident peak (ru_maxrss). The variants are
ONNX Runtime's CPU arena and memory pattern, each on (the runtime's default)
or off, set on every `SessionOptions` the model makes, and what the engine
runs through the graph at once: at most so many texts (its `batch_size`,
"rows-N", no bound on tokens) or at most so many tokens, rows times padded
width (its `tokens`, "tokens-N", no bound on rows). Rounds rotate the
variants' order; printed: each variant's median seconds and peak MB
(lowest-highest), and its ratios to the first variant named (default: the
engine's own settings) taken round by round.

    python bench/engine_memory.py RECORDS.jsonl [--texts 2000] [--rounds 3] [--batch 400]
        [--model minilm] [--variants rows-32,tokens-2048,rows-8]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

# name: (CPU arena, memory pattern, (texts, tokens) a graph run at most, None
# for the engine's own settings; a bound of None is none)
Runs = tuple[int | None, int | None] | None
VARIANTS: dict[str, tuple[bool, bool, Runs]] = {
    "default": (True, True, None),
    "no-arena": (False, True, None),
    "no-pattern": (True, False, None),
    "neither": (False, False, None),
    **{f"rows-{n}": (True, True, (n, None)) for n in (8, 16, 32, 64)},
    **{f"tokens-{n}": (True, True, (None, n)) for n in (1024, 2048, 3072, 4096, 8192)},
}

WORKER = """
import json, resource, sys, time
import onnxruntime

arena, pattern, bounds, batch, model_id = json.loads(sys.argv[1])
made = onnxruntime.SessionOptions

def options():
    chosen = made()
    chosen.enable_cpu_mem_arena = arena
    chosen.enable_mem_pattern = pattern
    return chosen

onnxruntime.SessionOptions = options
from lorvane.indexing import models

texts = json.loads(sys.stdin.read())
model = models.load_model(model_id)
if bounds is not None:
    for part in (model, getattr(model, "engine", None)):
        if hasattr(part, "batch_size"):
            part.batch_size, part.tokens = bounds
embed = getattr(model, "embed", model.embed_documents)
start = time.perf_counter()
for i in range(0, len(texts), batch):
    embed(texts[i : i + batch])
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds,
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def texts_of(path: Path, count: int) -> list[str]:
    texts = []
    with path.open(encoding="utf-8") as lines:
        for line in lines:
            record = json.loads(line)
            texts.append(f"name: {record['name']}\ndoc: {record['doc']}\n")
            if len(texts) == count:
                break
    return texts


def spread(values: list[float], digits: int = 2) -> str:
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("records", type=Path)
    parser.add_argument("--texts", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--batch", type=int, default=400)
    parser.add_argument("--model", default=None, help="a model id; default: the default model")
    parser.add_argument("--variants", default=",".join(VARIANTS), help="comma-separated")
    args = parser.parse_args()
    payload = json.dumps(texts_of(args.records, args.texts))
    names = args.variants.split(",")
    base = names[0]
    rows: list[dict[str, dict[str, float]]] = []
    for round_ in range(args.rounds):
        row = {}
        for name in names[round_ % len(names) :] + names[: round_ % len(names)]:
            arena, pattern, bounds = VARIANTS[name]
            settings = [arena, pattern, bounds, args.batch, args.model]
            done = subprocess.run(
                [sys.executable, "-c", WORKER, json.dumps(settings)],
                input=payload, capture_output=True, text=True, check=True,
            )  # fmt: skip
            row[name] = json.loads(done.stdout.strip().splitlines()[-1])
            print(f"round {round_ + 1} {name}: {row[name]}", file=sys.stderr)
        rows.append(row)
    print(
        f"{args.model or 'default model'}: {args.texts} texts, calls of {args.batch}, {args.rounds} rounds"
    )
    print(f"| variant | seconds | peak MB | time / {base} | peak / {base} |")
    print("|---|---|---|---|---|")
    for name in names:
        seconds = [r[name]["seconds"] for r in rows]
        peaks = [r[name]["peak_mb"] for r in rows]
        time_ratio = [r[name]["seconds"] / r[base]["seconds"] for r in rows]
        peak_ratio = [r[name]["peak_mb"] / r[base]["peak_mb"] for r in rows]
        print(
            f"| {name} | {spread(seconds)} | {spread(peaks, 0)} | {spread(time_ratio)} "
            f"| {spread(peak_ratio)} |"
        )


if __name__ == "__main__":
    main()
