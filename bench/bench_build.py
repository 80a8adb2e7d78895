"""build_faiss: the module's own share of a build, and the build against the
one-shot build a user would write instead, in paired runs.

Each measurement runs in a fresh subprocess (so that peak memory does not
mix), and the two sides of a comparison take turns, A B, B A, A B, ... over
several pairs for each N. Printed: each side's median with the smallest and
largest, and the ratio taken pair by pair (median, min–max).

  build         build_faiss(texts, metadatas, 400, model, tmp, save)
  module        the same with the store (FAISS) replaced in the module
                namespace by a no-op: from_embeddings returns a store whose
                save_local and merge_from do nothing
  baseline      FAISS.from_texts(texts, model, metadatas, COSINE).save_local(save)

The model hands out precomputed unit vectors as Python lists of floats, as
the common HuggingFace wrapper returns them (rows of a small float32 table,
`.tolist()` per call). Timed from inside, per measurement:

  store    the store's methods (from_embeddings / from_texts, save_local,
           merge_from), less the model time spent inside from_texts
  model    embed_documents
  free     freeing the model's lists of floats once their values are read;
           whoever consumes them pays this (inside from_texts for the
           baseline), so the model keeps its last answer and frees it at its
           next call, where it is timed on its own
  other    the other outside calls of the module: progress bars (tqdm,
           trange, tqdm.write), the console (sys.stdout) and the file system
           (os, shutil)
  own      what is left of the wall time

The module's share of a build is the own time of a `module` run over the
wall time of the `build` run it is paired with; "with free" counts the
freeing of the model's lists as the module's too.

    python bench/bench_build.py                               # share, N = 10k, 100k, 1M
    python bench/bench_build.py --sizes 10000 --pairs 3       # a quick look
    python bench/bench_build.py --compare baseline --sizes 100000
"""

import argparse
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DIM = 384
BATCH = 400
MODES = ("build", "module", "baseline")


def child(mode: str, n: int, dim: int) -> dict:
    import warnings

    warnings.filterwarnings("ignore", category=DeprecationWarning)
    import numpy as np
    from langchain_community.vectorstores import FAISS
    from langchain_community.vectorstores.utils import DistanceStrategy
    from langchain_core.embeddings import Embeddings

    from lorvane.indexing import faiss_builder as fb

    def clock():
        return Stamp(time.perf_counter(), time.thread_time())

    class TableEmbedding(Embeddings):
        def __init__(self, as_tuples: bool):
            table = np.random.default_rng(0).standard_normal((16384, dim)).astype(np.float32)
            self.table = table / np.linalg.norm(table, axis=1, keepdims=True)
            self.as_tuples = as_tuples
            self.seconds = Stamp(0.0, 0.0)
            self.free_seconds = Stamp(0.0, 0.0)
            self.last = None

        def embed_documents(self, texts):
            start = clock()
            self.last = None
            self.free_seconds += clock() - start
            start = clock()
            rows = np.fromiter((int(t[4:]) for t in texts), dtype=np.int64, count=len(texts))
            vectors = self.table[rows % len(self.table)].tolist()
            if self.as_tuples:
                vectors = [tuple(v) for v in vectors]
            self.seconds += clock() - start
            self.last = vectors
            return vectors

        def embed_query(self, text):
            return self.embed_documents([text])[0]

    class TimedFAISS(FAISS):
        seconds = Stamp(0.0, 0.0)

        @classmethod
        def _timed(cls, call, *args, **kwargs):
            start = clock()
            try:
                return call(*args, **kwargs)
            finally:
                TimedFAISS.seconds += clock() - start

        @classmethod
        def from_embeddings(cls, *args, **kwargs):
            return cls._timed(super().from_embeddings, *args, **kwargs)

        @classmethod
        def from_texts(cls, *args, **kwargs):
            return cls._timed(super().from_texts, *args, **kwargs)

        def save_local(self, *args, **kwargs):
            return self._timed(super().save_local, *args, **kwargs)

        def merge_from(self, *args, **kwargs):
            return self._timed(super().merge_from, *args, **kwargs)

    class NullStore:
        # The chunked build's report reads the merged store's document count.
        docstore = type("Docstore", (), {"_dict": {}})()

        def save_local(self, *args, **kwargs):
            pass

        def merge_from(self, *args, **kwargs):
            pass

    class NullFAISS:
        @classmethod
        def from_embeddings(cls, *args, **kwargs):
            return NullStore()

    class Other:
        seconds = Stamp(0.0, 0.0)

    def timed_call(call):
        def run(*args, **kwargs):
            start = clock()
            try:
                return call(*args, **kwargs)
            finally:
                Other.seconds += clock() - start

        return run

    class TimedBar:
        """A real bar whose creation, steps and close are timed."""

        def __init__(self, make, *args, **kwargs):
            self.bar = timed_call(make)(*args, **kwargs)

        def __iter__(self):
            iterator = iter(self.bar)
            while True:
                start = clock()
                try:
                    item = next(iterator)
                except StopIteration:
                    Other.seconds += clock() - start
                    return
                Other.seconds += clock() - start
                yield item

    class TimedTqdm:
        def __call__(self, *args, **kwargs):
            return TimedBar(tqdm_class, *args, **kwargs)

        def write(self, *args, **kwargs):
            return timed_call(tqdm_class.write)(*args, **kwargs)

    class TimedModule:
        def __init__(self, module):
            self.module = module

        def __getattr__(self, name):
            value = getattr(self.module, name)
            if callable(value):
                return timed_call(value)
            return TimedModule(value) if name == "path" else value

    class TimedStream:
        def __init__(self, stream):
            self.stream = stream

        def write(self, text):
            return timed_call(self.stream.write)(text)

        def flush(self):
            return timed_call(self.stream.flush)()

    import shutil as shutil_module

    from tqdm import tqdm as tqdm_class
    from tqdm import trange as trange_function

    fb.FAISS = NullFAISS if mode == "module" else TimedFAISS
    fb.tqdm = TimedTqdm()
    fb.trange = lambda *args, **kwargs: TimedBar(trange_function, *args, **kwargs)
    fb.os = TimedModule(os)
    fb.shutil = TimedModule(shutil_module)
    sys.stdout = TimedStream(open(os.devnull, "w"))
    model = TableEmbedding(as_tuples=False)
    texts = [f"doc {k}" for k in range(n)]
    metadatas = [{"row": k} for k in range(n)]
    work = tempfile.mkdtemp(prefix="bench-build-")
    setup_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        start = clock()
        if mode == "baseline":
            db = TimedFAISS.from_texts(
                texts, model, metadatas, distance_strategy=DistanceStrategy.COSINE
            )
            db.save_local(os.path.join(work, "index"))
        else:
            db = fb.build_faiss(
                texts,
                metadatas,
                BATCH,
                model,
                os.path.join(work, "tmp"),
                os.path.join(work, "index"),
            )
        wall = clock() - start
        documents = n if mode == "module" else len(db.docstore._dict)
    finally:
        sys.stdout = sys.__stdout__
        shutil.rmtree(work, ignore_errors=True)
    # from_texts calls the model from inside the store: count that time once.
    store = TimedFAISS.seconds - (model.seconds if mode == "baseline" else Stamp(0.0, 0.0))
    parts = {
        "wall": wall,
        "store": store,
        "model": model.seconds,
        "free": model.free_seconds,
        "other": Other.seconds,
        "own": wall - store - model.seconds - model.free_seconds - Other.seconds,
    }
    result = {"mode": mode, "n": n}
    # Each part as wall time and as the main thread's CPU time ("cpu_"), which
    # a machine busy with other work disturbs less.
    for name, stamp in parts.items():
        result[name] = stamp[0]
        result["cpu_" + name] = stamp[1]
    result.update(
        peak_mb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        setup_mb=setup_rss / 1024,
        documents=documents,
    )
    return result


class Stamp(tuple):
    """Wall and thread CPU seconds, added and subtracted together."""

    def __new__(cls, wall: float, cpu: float):
        return super().__new__(cls, (wall, cpu))

    def __add__(self, other):
        return Stamp(self[0] + other[0], self[1] + other[1])

    def __sub__(self, other):
        return Stamp(self[0] - other[0], self[1] - other[1])


def measure(mode: str, n: int, dim: int) -> dict:
    done = subprocess.run(
        [sys.executable, __file__, "--child", mode, str(n), str(dim)],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    last = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    if done.returncode != 0 or not last.startswith("{"):
        return {"mode": mode, "n": n, "failed": done.returncode}
    return json.loads(last)


def spread(values: list[float], digits: int = 3) -> str:
    return (
        f"{statistics.median(values):.{digits}f} "
        f"({min(values):.{digits}f}–{max(values):.{digits}f})"
    )


def paired(n: int, a: str, b: str, pairs: int, dim: int) -> list[tuple[dict, dict]]:
    """`pairs` pairs of runs of modes a and b, the order flipping each pair."""
    done = []
    for r in range(pairs):
        order = [a, b] if r % 2 == 0 else [b, a]
        results = {}
        for mode in order:
            results[mode] = measure(mode, n, dim)
            print(json.dumps(results[mode]), file=sys.stderr, flush=True)
        if any("failed" in results[mode] for mode in (a, b)):
            raise SystemExit(f"N={n}: a run failed: {results}")
        done.append((results[a], results[b]))
    return done


def share_table(rows: dict[int, list[tuple[dict, dict]]], clock: str) -> str:
    c = "cpu_" if clock == "cpu" else ""
    lines = [
        f"{'Main thread CPU' if c else 'Wall'} seconds:",
        "",
        "| N | pairs | build s | store s | module run: own s | model s | free s "
        "| other s | own / build | own + free / build |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for n, pairs in rows.items():
        builds = [b for b, _ in pairs]
        modules = [m for _, m in pairs]
        share = [100 * m[c + "own"] / b[c + "wall"] for b, m in pairs]
        with_free = [100 * (m[c + "own"] + m[c + "free"]) / b[c + "wall"] for b, m in pairs]
        lines.append(
            f"| {n:,} | {len(pairs)} | {spread([b[c + 'wall'] for b in builds], 2)} "
            f"| {spread([b[c + 'store'] for b in builds], 2)} "
            f"| {spread([m[c + 'own'] for m in modules])} "
            f"| {spread([m[c + 'model'] for m in modules], 2)} "
            f"| {spread([m[c + 'free'] for m in modules], 2)} "
            f"| {spread([m[c + 'other'] for m in modules])} "
            f"| {spread(share, 2)} % | {spread(with_free, 2)} % |"
        )
    return "\n".join(lines)


def baseline_table(rows: dict[int, list[tuple[dict, dict]]]) -> str:
    lines = [
        "| N | pairs | build wall s | baseline wall s | build / baseline wall "
        "| build peak MB | baseline peak MB | build / baseline peak |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for n, pairs in rows.items():
        lines.append(
            f"| {n:,} | {len(pairs)} | {spread([b['wall'] for b, _ in pairs], 2)} "
            f"| {spread([c['wall'] for _, c in pairs], 2)} "
            f"| {spread([b['wall'] / c['wall'] for b, c in pairs], 2)} "
            f"| {spread([b['peak_mb'] for b, _ in pairs], 0)} "
            f"| {spread([c['peak_mb'] for _, c in pairs], 0)} "
            f"| {spread([b['peak_mb'] / c['peak_mb'] for b, c in pairs], 2)} |"
        )
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000, 1000000])
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--compare", choices=("module", "baseline"), default="module")
    parser.add_argument("--dim", type=int, default=DIM)
    parser.add_argument("--child", nargs=3, metavar=("MODE", "N", "DIM"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        mode, n, dim = args.child
        print(json.dumps(child(mode, int(n), int(dim))))
        return
    rows = {n: paired(n, "build", args.compare, args.pairs, args.dim) for n in args.sizes}
    print(
        f"Python {platform.python_version()}, dim {args.dim}, batch {BATCH}; "
        f"median (min–max) over the pairs"
    )
    print()
    if args.compare == "module":
        print(share_table(rows, "wall"))
        print()
        print(share_table(rows, "cpu"))
    else:
        print(baseline_table(rows))


if __name__ == "__main__":
    main()
