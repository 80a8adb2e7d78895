"""The default model's engine settings against its speed and memory peak.

Each variant runs in a fresh process pinned to the cores this one may use:
it makes the model (`models.load_model`), then embeds the texts of
--records (JSON Lines, as bench/stdlib_docs.py writes them; the name and
doc fields as the command composes them) in calls of --batch, and prints its
embedding seconds and its resident peak (ru_maxrss). The variants are
ONNX Runtime's CPU arena and memory pattern, each on (the runtime's default)
or off, set on every `SessionOptions` the model makes, and the texts the
engine runs through the graph at once (its `batch_size`). Rounds rotate the
variants' order; printed: each variant's median seconds and peak MB
(lowest-highest), and its ratios to the default taken round by round.

    python bench/engine_memory.py RECORDS.jsonl [--texts 2000] [--rounds 3] [--batch 400]
        [--variants default,no-pattern,rows-8]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

# name: (CPU arena, memory pattern, texts a graph run; 0 keeps the engine's own)
VARIANTS = {
    "default": (True, True, 0),
    "no-arena": (False, True, 0),
    "no-pattern": (True, False, 0),
    "neither": (False, False, 0),
    "rows-8": (True, True, 8),
    "rows-16": (True, True, 16),
    "rows-64": (True, True, 64),
}

WORKER = """
import json, resource, sys, time
import onnxruntime

arena, pattern, rows, batch = json.loads(sys.argv[1])
made = onnxruntime.SessionOptions

def options():
    chosen = made()
    chosen.enable_cpu_mem_arena = arena
    chosen.enable_mem_pattern = pattern
    return chosen

onnxruntime.SessionOptions = options
from lorvane.indexing import models

texts = json.loads(sys.stdin.read())
model = models.load_model(None)
if rows:
    for part in (model, getattr(model, "engine", None)):
        if hasattr(part, "batch_size"):
            part.batch_size = rows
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
    parser.add_argument("--variants", default=",".join(VARIANTS), help="comma-separated")
    args = parser.parse_args()
    payload = json.dumps(texts_of(args.records, args.texts))
    names = args.variants.split(",")
    if "default" not in names:
        names.insert(0, "default")
    rows: list[dict[str, dict[str, float]]] = []
    for round_ in range(args.rounds):
        row = {}
        for name in names[round_ % len(names) :] + names[: round_ % len(names)]:
            arena, pattern, rows_at_once = VARIANTS[name]
            settings = [arena, pattern, rows_at_once, args.batch]
            done = subprocess.run(
                [sys.executable, "-c", WORKER, json.dumps(settings)],
                input=payload, capture_output=True, text=True, check=True,
            )  # fmt: skip
            row[name] = json.loads(done.stdout.strip().splitlines()[-1])
            print(f"round {round_ + 1} {name}: {row[name]}", file=sys.stderr)
        rows.append(row)
    print(f"{args.texts} texts, calls of {args.batch}, {args.rounds} rounds")
    print("| variant | seconds | peak MB | time / default | peak / default |")
    print("|---|---|---|---|---|")
    for name in names:
        seconds = [r[name]["seconds"] for r in rows]
        peaks = [r[name]["peak_mb"] for r in rows]
        time_ratio = [r[name]["seconds"] / r["default"]["seconds"] for r in rows]
        peak_ratio = [r[name]["peak_mb"] / r["default"]["peak_mb"] for r in rows]
        print(
            f"| {name} | {spread(seconds)} | {spread(peaks, 0)} | {spread(time_ratio)} "
            f"| {spread(peak_ratio)} |"
        )


if __name__ == "__main__":
    main()
