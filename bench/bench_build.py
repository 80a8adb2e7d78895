"""build_faiss against the one-shot build a user would write instead.

For each N, three measurements, each in a fresh subprocess so that their
peak memory does not mix:

  build         build_faiss(texts, metadatas, 400, model, tmp, save)
  build-numpy   the same, with the model's vectors as tuples, which the module
                hands to numpy instead of reading them itself (what the
                conversion cost before the direct path)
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
  module   what is left of the wall time: the module's own work

    python bench/bench_build.py                  # N = 10k, 100k, 1M
    python bench/bench_build.py --sizes 10000    # a quick look
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

DIM = 384
BATCH = 400
MODES = ("build", "build-numpy", "baseline")


def child(mode: str, n: int, dim: int) -> dict:
    import warnings

    warnings.filterwarnings("ignore", category=DeprecationWarning)
    import numpy as np
    from langchain_community.vectorstores import FAISS
    from langchain_community.vectorstores.utils import DistanceStrategy
    from langchain_core.embeddings import Embeddings

    from lorvane.indexing import faiss_builder as fb

    clock = time.perf_counter

    class TableEmbedding(Embeddings):
        def __init__(self, as_tuples: bool):
            table = np.random.default_rng(0).standard_normal((16384, dim)).astype(np.float32)
            self.table = table / np.linalg.norm(table, axis=1, keepdims=True)
            self.as_tuples = as_tuples
            self.seconds = 0.0
            self.free_seconds = 0.0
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
        seconds = 0.0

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

    class Other:
        seconds = 0.0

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

    fb.FAISS = TimedFAISS
    fb.tqdm = TimedTqdm()
    fb.trange = lambda *args, **kwargs: TimedBar(trange_function, *args, **kwargs)
    fb.os = TimedModule(os)
    fb.shutil = TimedModule(shutil_module)
    sys.stdout = TimedStream(open(os.devnull, "w"))
    model = TableEmbedding(as_tuples=(mode == "build-numpy"))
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
        documents = len(db.docstore._dict)
    finally:
        sys.stdout = sys.__stdout__
        shutil.rmtree(work, ignore_errors=True)
    # from_texts calls the model from inside the store: count that time once.
    store = TimedFAISS.seconds - (model.seconds if mode == "baseline" else 0.0)
    return {
        "mode": mode,
        "n": n,
        "wall": wall,
        "store": store,
        "model": model.seconds,
        "free": model.free_seconds,
        "other": Other.seconds,
        "own": wall - store - model.seconds - model.free_seconds - Other.seconds,
        "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "setup_mb": setup_rss / 1024,
        "documents": documents,
    }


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


def table(results: list[dict]) -> str:
    lines = [
        "| N | run | wall s | peak RSS MB | store s | model s | free s | other s | module s "
        "| module % of wall |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in results:
        if "failed" in r:
            lines.append(f"| {r['n']:,} | {r['mode']} | failed (exit {r['failed']}) |" + " |" * 7)
            continue
        lines.append(
            f"| {r['n']:,} | {r['mode']} | {r['wall']:.2f} | {r['peak_mb']:,.0f} | "
            f"{r['store']:.2f} | {r['model']:.2f} | {r['free']:.2f} | {r['other']:.3f} | "
            f"{r['own']:.3f} | "
            f"{100 * r['own'] / r['wall']:.2f} |"
        )
    ratios = [
        "",
        "| N | build / baseline wall | build / baseline peak RSS | "
        "build-numpy module s / build module s |",
        "|---|---:|---:|---:|",
    ]
    by = {(r["mode"], r["n"]): r for r in results if "failed" not in r}
    for n in sorted({r["n"] for r in results}):
        b, base, nump = by.get(("build", n)), by.get(("baseline", n)), by.get(("build-numpy", n))
        wall = f"{b['wall'] / base['wall']:.2f}" if b and base else "-"
        peak = f"{b['peak_mb'] / base['peak_mb']:.2f}" if b and base else "-"
        conv = f"{nump['own'] / b['own']:.2f}" if b and nump else "-"
        ratios.append(f"| {n:,} | {wall} | {peak} | {conv} |")
    growth = [
        "",
        "| run | N step | wall grows | peak RSS grows | module s grows |",
        "|---|---|---:|---:|---:|",
    ]
    sizes = sorted({r["n"] for r in results})
    for mode in MODES:
        for small, large in zip(sizes, sizes[1:]):
            a, c = by.get((mode, small)), by.get((mode, large))
            if a and c:
                growth.append(
                    f"| {mode} | {small:,} → {large:,} | {c['wall'] / a['wall']:.1f}x | "
                    f"{c['peak_mb'] / a['peak_mb']:.1f}x | {c['own'] / a['own']:.1f}x |"
                )
    return "\n".join(lines + ratios + growth)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000, 1000000])
    parser.add_argument("--modes", nargs="+", default=list(MODES), choices=MODES)
    parser.add_argument("--dim", type=int, default=DIM)
    parser.add_argument("--child", nargs=3, metavar=("MODE", "N", "DIM"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        mode, n, dim = args.child
        print(json.dumps(child(mode, int(n), int(dim))))
        return
    results = []
    for n in args.sizes:
        for mode in args.modes:
            result = measure(mode, n, args.dim)
            results.append(result)
            print(json.dumps(result), file=sys.stderr, flush=True)
    print(table(results))


if __name__ == "__main__":
    main()
