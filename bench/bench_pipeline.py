"""The build against its model's own speed, and against another build.

Two measurements over the same records (JSON Lines, as bench/stdlib_docs.py
writes them), each record's text made from --text-fields as the command
makes it ("name: value" a line per field):

  layouts   the bundled model's pure embedding of those texts (deduplicated,
            sorted by length) in P processes of T threads each (PxT), pinned
            to --cpus: every process loads its model first (not timed), then
            all start together on an equal share, and the time is from that
            start to the last one's end
  builds    `lorvane-index build` with each venv of --venv NAME=PATH, with
            --no-cache and with a cold (new, empty) cache, pinned to --cpus,
            the wall time of the whole command; with --pure PxT, the layouts
            run of that layout in the same rounds

Every round runs each variant once, in an order that rotates from round to
round, so that a drift in the machine's speed touches all alike. Printed:
each variant's median seconds (lowest–highest), and for builds the ratio to
the first variant (--pure's when given) taken round by round.

    python bench/bench_pipeline.py layouts IN.jsonl --cpus 2-9 --layouts 1x8,4x2,8x1
    python bench/bench_pipeline.py builds IN.jsonl --cpus 2-9 --pure 8x1 \\
        --venv new=.venv/py3.11 --venv base=../base/.venv/py3.11@cold

Needs the models, with the graphs already in the cache.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WORKER = """
import json, sys, time
from lorvane.indexing import models
model = models.load_model(sys.argv[1])
texts = json.loads(sys.stdin.readline())
model.embed_documents(texts[:8])  # the first call's set-up
print("ready", flush=True)
sys.stdin.readline()
start = time.perf_counter()
embed = getattr(model, "embed", model.embed_documents)
for i in range(0, len(texts), 64):
    embed(texts[i : i + 64])
print(time.perf_counter() - start, flush=True)
"""


def record_texts(path: Path, fields: list[str]) -> list[str]:
    texts = []
    with path.open(encoding="utf-8") as lines:
        for line in lines:
            record = json.loads(line)
            texts.append(
                "".join(
                    f"{name}: {record[name]}\n"
                    if isinstance(record.get(name), str)
                    else f"{name}:  \n"
                    for name in fields
                )
            )
    return texts


def pure_seconds(
    python: str, model_id: str, layout: tuple[int, int], texts: list[str], cpus: str
) -> float:
    """Seconds of one pure-embedding run of the layout."""
    processes, threads = layout
    env = {**os.environ, "OMP_NUM_THREADS": str(threads), "TOKENIZERS_PARALLELISM": "false"}
    ordered = sorted(dict.fromkeys(texts), key=len)
    # Shards of 64 dealt in turn: each process gets every length alike.
    shards = [ordered[i : i + 64] for i in range(0, len(ordered), 64)]
    shares = [[t for shard in shards[p::processes] for t in shard] for p in range(processes)]
    workers = [
        subprocess.Popen(
            ["taskset", "-c", cpus, python, "-c", WORKER, model_id],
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
        if worker.stdout.readline().strip() != "ready":
            raise SystemExit("a worker failed to start")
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
    return elapsed


def build_seconds(
    venv: Path, source: Path, fields: str, cpus: str, cached: bool, model_id: str
) -> float:
    """Wall seconds of one `lorvane-index build` of the venv."""
    work = Path(tempfile.mkdtemp(prefix="bench-pipeline-"))
    try:
        cache = ["--cache", str(work / "cache.sqlite3")] if cached else ["--no-cache"]
        command = [
            "taskset",
            "-c",
            cpus,
            str(venv / "bin" / "lorvane-index"),
            "build",
            str(source),
            "--text-fields",
            fields,
            "--keep-fields",
            "",
            "--model",
            model_id,
            "--out",
            str(work / "out"),
            *cache,
        ]
        env = {**os.environ, "TQDM_DISABLE": "1"}
        start = time.perf_counter()
        done = subprocess.run(command, capture_output=True, text=True, env=env)
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            raise SystemExit(f"{' '.join(command)} failed: {done.stderr.strip()}")
        return elapsed
    finally:
        shutil.rmtree(work, ignore_errors=True)


def spread(values: list[float], digits: int = 1) -> str:
    return (
        f"{statistics.median(values):.{digits}f} "
        f"({min(values):.{digits}f}–{max(values):.{digits}f})"
    )


def layout_of(text: str) -> tuple[int, int]:
    processes, threads = (int(n) for n in text.split("x"))
    return processes, threads


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("what", choices=["layouts", "builds"])
    parser.add_argument("source", type=Path, help="the records, JSON Lines")
    parser.add_argument("--text-fields", default="name,doc")
    parser.add_argument("--cpus", default="2-9", help="processors, as taskset -c takes them")
    parser.add_argument("--layouts", default="1x8,4x2,8x1")
    parser.add_argument("--limit", type=int, default=None, help="the first N records only")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--model", default="minilm")
    parser.add_argument("--pure", help="builds: the layout PxT of the pure embedding")
    parser.add_argument(
        "--venv",
        action="append",
        default=[],
        help="builds: NAME=PATH[@nocache,cold], the venv and which of its builds (default both)",
    )
    parser.add_argument("--python", default=sys.executable, help="layouts: the interpreter")
    args = parser.parse_args()
    fields = args.text_fields.split(",")
    texts = record_texts(args.source, fields)[: args.limit]
    variants: list[tuple[str, object]] = []
    if args.what == "layouts":
        for text in args.layouts.split(","):
            variants.append((f"pure {text}", layout_of(text)))
    else:
        if args.pure:
            variants.append((f"pure {args.pure}", layout_of(args.pure)))
        for given in args.venv:
            name, _, path = given.partition("=")
            path, _, modes = path.partition("@")
            for mode in (modes or "nocache,cold").split(","):
                label = "--no-cache" if mode == "nocache" else "cold cache"
                variants.append((f"{name} {label}", (Path(path), mode == "cold")))
    source = args.source
    if args.limit is not None:
        source = Path(tempfile.mkdtemp(prefix="bench-pipeline-in-")) / "in.jsonl"
        with args.source.open(encoding="utf-8") as lines:
            source.write_text("".join(line for _, line in zip(range(args.limit), lines)))
    unique = len(set(texts))
    print(
        f"{len(texts)} records ({unique} distinct texts) of {args.source}, text fields "
        f"{args.text_fields}, cpus {args.cpus}, {args.rounds} rounds; seconds, median "
        "(lowest–highest)",
        flush=True,
    )
    seconds: dict[str, list[float]] = {name: [] for name, _ in variants}
    for round_ in range(args.rounds):
        shift = round_ % len(variants)
        for name, how in variants[shift:] + variants[:shift]:
            if isinstance(how, tuple) and isinstance(how[0], int):
                value = pure_seconds(args.python, args.model, how, texts, args.cpus)
            else:
                venv, cached = how  # type: ignore[misc]
                value = build_seconds(venv, source, args.text_fields, args.cpus, cached, args.model)
            seconds[name].append(value)
            print(f"  round {round_ + 1}: {name}: {value:.1f} s", flush=True)
    first = variants[0][0]
    print(f"| variant | seconds | texts/s | ratio to {first} |")
    print("|---|---|---|---|")
    for name, _ in variants:
        rates = [unique / s for s in seconds[name]]
        ratios = [a / b for a, b in zip(seconds[name], seconds[first])]
        print(f"| {name} | {spread(seconds[name])} | {spread(rates, 0)} | {spread(ratios, 2)} |")


if __name__ == "__main__":
    main()
