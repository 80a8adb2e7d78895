"""FanOutEmbeddings against the plain model, through build_faiss.

Three parts, each as paired runs interleaved (A B A B ...), so that a drift
in the machine's speed touches both sides alike:

  latency   a model that answers each call after a fixed delay, as a hosted
            service does, on a thread pool of 1, 4 and 8 workers; the
            one-worker run is the baseline (the service one request at a time)
  real      all-MiniLM-L6-v2 through build_faiss: the plain model in one
            process (torch's own threads) against a process pool of
            single-thread workers, each run in a fresh subprocess
  cluster   the same model on a Dask LocalCluster of single-thread worker
            processes on the loopback address, against the plain model
  counts    two process pools of different sizes against each other

Every run of `real` and `cluster` is a subprocess of its own; it times
build_faiss alone (the models already loaded: the pool's workers each load
theirs before the clock starts), and the parent also times the whole
subprocess, start-up and model loading included.

    python bench/bench_fanout.py latency
    python bench/bench_fanout.py real --workers 14 --runs 3
    python bench/bench_fanout.py real --workers 14 --runs 3 --plain-threads 4
    python bench/bench_fanout.py real --cores 2 --workers 2 --runs 3
    python bench/bench_fanout.py cluster --workers 14 --runs 3
    python bench/bench_fanout.py counts --cores 2 --workers 2 --other 1 --runs 3

Fetches the model from the hub (real, cluster); needs the cluster extra (cluster).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from functools import partial

SHARD = 64
WORDS = (
    "soup roast carrot lime chipotle lamb feta oregano mango coconut sugar leek cream "
    "tarragon butter cod fritter ginger soy noodle prawn chickpea masala coriander fennel "
    "vinegar rhubarb vanilla salmon rice cucumber tofu miso onion potato cumin lemon pear "
    "cardamom pistachio slow quick baked grilled fresh smoky sweet sour bitter crisp tender"
).split()


def texts_of(count: int) -> list[str]:
    rng = random.Random(14)
    return [" ".join(rng.choice(WORDS) for _ in range(12)) for _ in range(count)]


def quiet_build(texts, batch, model, folder):
    """build_faiss with its console output sent to /dev/null; the wall time."""
    import contextlib

    from lorvane.indexing import faiss_builder as fb

    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        with contextlib.redirect_stderr(null):
            start = time.perf_counter()
            fb.build_faiss(texts, None, batch, model, f"{folder}/scratch", f"{folder}/index")
            return time.perf_counter() - start


def summary(values):
    return statistics.median(values), min(values), max(values)


def fmt(values, digits=3):
    median, low, high = summary(values)
    return f"{median:.{digits}f} [{low:.{digits}f}, {high:.{digits}f}]"


# -- latency -------------------------------------------------------------------


class Service:
    """Answers each call after `delay` seconds, whatever the call's size, with
    vectors looked up in a table made beforehand: the time is the delay's,
    not the caller's CPU's."""

    def __init__(self, delay: float, texts: list[str]):
        from support import WordHashEmbedding

        self.delay = delay
        self.table = dict(zip(texts, WordHashEmbedding(dim=384).embed_documents(texts)))

    def embed_documents(self, texts):
        time.sleep(self.delay)
        return [self.table[text] for text in texts]

    def embed_query(self, text):
        time.sleep(self.delay)
        return self.table[text]


def latency(args):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
    from langchain_core.embeddings import Embeddings

    from lorvane.indexing.fanout import FanOutEmbeddings

    class ServiceModel(Service, Embeddings):
        pass

    texts = texts_of(args.texts)
    service = ServiceModel(args.delay, texts)
    counts = [int(w) for w in args.workers.split(",")]
    times = {w: [] for w in counts}
    pools = {w: ThreadPoolExecutor(max_workers=w) for w in counts}
    batch = SHARD * max(counts) * 2
    with tempfile.TemporaryDirectory() as folder:
        for run in range(args.runs + 1):  # the first round warms up
            for w in counts:
                fanned = FanOutEmbeddings(lambda: service, pools[w], SHARD, parallelism=w)
                took = quiet_build(texts, batch, fanned, folder)
                if run:
                    times[w].append(took)
    for pool in pools.values():
        pool.shutdown()
    base = times[counts[0]]
    print(
        f"latency: {args.texts} texts, {args.delay * 1000:.0f} ms a call, shard {SHARD}, "
        f"batch {batch}, {args.runs} interleaved runs"
    )
    print("| workers | build s, median [min, max] | texts/s | speed-up vs 1, median [min, max] |")
    print("|---:|---:|---:|---:|")
    for w in counts:
        ratios = [b / t for b, t in zip(base, times[w])]
        rate = args.texts / statistics.median(times[w])
        print(f"| {w} | {fmt(times[w])} | {rate:,.0f} | {fmt(ratios, 2)} |")


# -- the real model -----------------------------------------------------------


def real_model(threads: int):
    """all-MiniLM-L6-v2 from the hub cache (`minilm`) on ONNX Runtime,
    `threads` threads a run."""
    from lorvane.indexing import models, onnx_model

    return onnx_model.OnnxEmbeddings(models.model_folder(models.resolve("minilm")), threads=threads)


def _warm(key, factory, hold):
    # Loads the model in this worker, then holds the worker so that the next
    # warm-up call goes to another one.
    from lorvane.indexing import fanout

    fanout._model(key, factory)
    time.sleep(hold)
    return os.getpid()


def one(args):
    """One measured run, in this process; prints a JSON line."""
    if args.cores:
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: args.cores]))
    import warnings

    warnings.filterwarnings("ignore")
    texts = texts_of(args.texts)
    threads = len(os.sched_getaffinity(0))
    result = {"side": args.side, "workers": args.workers, "cores": threads}
    with tempfile.TemporaryDirectory() as folder:
        if args.side == "plain":
            threads = args.plain_threads or threads
            result["torch_threads"] = threads
            model = real_model(threads)
            model.embed_documents(texts[: args.shard])  # torch's first call is slow
            result["build_s"] = quiet_build(texts, args.batch, model, folder)
        elif args.side == "pool":
            from lorvane.indexing import fanout

            factory = partial(real_model, 1)
            with fanout.fan_out(factory, workers=args.workers, shard_size=args.shard) as fanned:
                pids = list(
                    fanned.executor.map(
                        _warm,
                        [fanned._key] * args.workers,
                        [factory] * args.workers,
                        [2.0] * args.workers,
                    )
                )
                result["warm_workers"] = len(set(pids))
                batch = fanned.fit_batch(args.batch)
                result["batch"] = batch
                result["build_s"] = quiet_build(texts, batch, fanned, folder)
        else:  # cluster
            import logging

            import distributed

            from lorvane.indexing.fanout import FanOutEmbeddings

            factory = partial(real_model, 1)
            with (
                distributed.LocalCluster(
                    n_workers=args.workers,
                    threads_per_worker=1,
                    processes=True,
                    host="127.0.0.1",
                    dashboard_address=None,
                    silence_logs=logging.ERROR,
                    env={"OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"},
                ) as cluster,
                distributed.Client(cluster) as client,
            ):
                fanned = FanOutEmbeddings(
                    factory, client.get_executor(), args.shard, parallelism=args.workers
                )
                client.run(_warm, fanned._key, factory, 0.0)
                batch = fanned.fit_batch(args.batch)
                result["batch"] = batch
                result["build_s"] = quiet_build(texts, batch, fanned, folder)
    result["texts_per_s"] = args.texts / result["build_s"]
    print(json.dumps(result))


def paired(args):
    """Interleaved subprocess runs of the plain model and of the fanned-out
    side; the table of medians and of the pair-by-pair ratios."""
    side = "pool" if args.part == "real" else "cluster"
    # Both sides get the same batch: whole rounds of shards for the workers.
    step = args.shard * args.workers
    batch = -(-args.batch // step) * step
    base = [sys.executable, os.path.abspath(__file__), "one", "--texts", str(args.texts)]
    base += ["--batch", str(batch), "--shard", str(args.shard)]
    if args.cores:
        base += ["--cores", str(args.cores)]
    if args.plain_threads:
        base += ["--plain-threads", str(args.plain_threads)]
    runs = {"plain": [], side: []}
    walls = {"plain": [], side: []}
    for run in range(args.runs):
        for name in ("plain", side):
            command = base + ["--side", name, "--workers", str(args.workers)]
            start = time.perf_counter()
            done = subprocess.run(command, capture_output=True, text=True, check=False)
            wall = time.perf_counter() - start
            if done.returncode:
                sys.exit(f"{name} run failed:\n{done.stdout}\n{done.stderr}")
            result = json.loads(done.stdout.strip().splitlines()[-1])
            runs[name].append(result)
            walls[name].append(wall)
            print(f"run {run} {name}: {json.dumps(result)} process {wall:.1f} s", flush=True)
    plain = [r["texts_per_s"] for r in runs["plain"]]
    fanned = [r["texts_per_s"] for r in runs[side]]
    ratios = [f / p for f, p in zip(fanned, plain)]
    wall_ratios = [p / f for p, f in zip(walls["plain"], walls[side])]
    cores = runs["plain"][0]["cores"]
    torch_threads = runs["plain"][0]["torch_threads"]
    print()
    print(
        f"{args.part}: {args.texts} texts of 12 words, {cores} cores, {args.workers} workers x 1 "
        f"thread, shard {args.shard}, batch {batch} (plain: torch {torch_threads} threads), "
        f"{args.runs} interleaved pairs; median [min, max]"
    )
    print("| side | build s | texts/s | whole process s |")
    print("|---|---:|---:|---:|")
    for name in ("plain", side):
        build = [r["build_s"] for r in runs[name]]
        rate = [r["texts_per_s"] for r in runs[name]]
        print(f"| {name} | {fmt(build, 2)} | {fmt(rate, 0)} | {fmt(walls[name], 1)} |")
    print(f"texts/s ratio {side}/plain: {fmt(ratios, 2)}")
    print(f"whole-process speed-up {side} vs plain: {fmt(wall_ratios, 2)}")


def counts(args):
    """Interleaved subprocess runs of two pools, of `--workers` and of
    `--other` workers, with the same batch."""
    step = args.shard * max(args.workers, args.other)
    batch = -(-args.batch // step) * step
    base = [sys.executable, os.path.abspath(__file__), "one", "--texts", str(args.texts)]
    base += ["--batch", str(batch), "--shard", str(args.shard), "--side", "pool"]
    if args.cores:
        base += ["--cores", str(args.cores)]
    rates = {args.workers: [], args.other: []}
    for run in range(args.runs):
        for count in rates:
            done = subprocess.run(
                base + ["--workers", str(count)], capture_output=True, text=True, check=False
            )
            if done.returncode:
                sys.exit(f"{count} workers failed:\n{done.stdout}\n{done.stderr}")
            result = json.loads(done.stdout.strip().splitlines()[-1])
            rates[count].append(result["texts_per_s"])
            print(f"run {run} {count} workers: {json.dumps(result)}", flush=True)
    ratios = [a / b for a, b in zip(rates[args.workers], rates[args.other])]
    print()
    print(f"counts: {args.texts} texts, batch {batch}, {args.runs} interleaved pairs")
    for count, rate in rates.items():
        print(f"| {count} workers | texts/s {fmt(rate, 0)} |")
    print(f"texts/s ratio {args.workers}/{args.other} workers: {fmt(ratios, 2)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="part", required=True)
    lat = sub.add_parser("latency")
    lat.add_argument("--texts", type=int, default=4096)
    lat.add_argument("--delay", type=float, default=0.05)
    lat.add_argument("--workers", default="1,4,8")
    lat.add_argument("--runs", type=int, default=5)
    for name in ("real", "cluster", "counts", "one"):
        part = sub.add_parser(name)
        part.add_argument("--texts", type=int, default=6000)
        part.add_argument("--batch", type=int, default=1500)
        part.add_argument("--shard", type=int, default=SHARD)
        part.add_argument("--workers", type=int, default=14)
        part.add_argument("--cores", type=int, default=0)
        part.add_argument("--runs", type=int, default=5)
        part.add_argument(
            "--plain-threads",
            type=int,
            default=0,
            help="torch threads of the plain side (default: one per core)",
        )
        if name == "counts":
            part.add_argument("--other", type=int, default=1)
        if name == "one":
            part.add_argument("--side", choices=["plain", "pool", "cluster"], required=True)
    args = parser.parse_args()
    if args.part == "latency":
        latency(args)
    elif args.part == "one":
        one(args)
    elif args.part == "counts":
        counts(args)
    else:
        paired(args)


if __name__ == "__main__":
    main()
