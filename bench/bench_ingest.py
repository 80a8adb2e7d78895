"""Record ingestion, in paired runs: the module's save2faiss loop against the
same loop in plain Python, and a DataFrame against the same records as a
list of dicts.

Every comparison runs its two sides in turns, A B, B A, A B, ... (the order
flips each pair, so that neither side always runs on a warm heap), in one
process over the same records, several pairs. Each side's time is the
median over its runs with the smallest and largest; the ratio is taken pair
by pair, and its median and spread are printed, for wall time, for the
thread's CPU time, and for its user and system (kernel) parts.

build_faiss is replaced in the module namespace by a no-op, so the time is
the record loop alone: the progress bar, the record texts (the guarded step
included) and the metadata. The records have 4 input and 3 output fields.

  loop          module on the list of dicts    vs  plain Python on it (real trange)
  loop, no bar  the same with trange replaced by a plain range on both sides
  DataFrame     module on pd.DataFrame(records) vs module on the list of dicts

    python bench/bench_ingest.py                         # 1M records, 5 pairs each
    python bench/bench_ingest.py --records 100000 --pairs 3 --only loop
"""

import argparse
import gc
import os
import platform
import resource
import statistics
import sys
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import pandas as pd  # noqa: E402
from ingestion_support import python_save2faiss  # noqa: E402

from lorvane.indexing import faiss_builder as fb  # noqa: E402

INPUTS = ["title", "body", "author", "source"]
OUTPUTS = ["id", "title", "source"]
COMPARISONS = ("loop", "loop, no bar", "DataFrame")


def make_records(n):
    return [
        {
            "id": f"doc-{i:07d}",
            "title": f"Title of document {i}",
            "body": f"Body text of record number {i}, with a few words in it. 检索内容 {i % 97}",
            "author": f"author{i % 1000}",
            "source": "corpus-a" if i % 3 else "corpus-b",
            "extra": i,
        }
        for i in range(n)
    ]


class NoBuild:
    def __init__(self):
        self.last = None

    def __call__(self, texts, metadatas, *rest):
        self.last = (texts, metadatas)


def plain_range(n, desc):
    return range(n)


def module_loop(datas):
    fb.save2faiss(datas, INPUTS, None, OUTPUTS, None, "src", "dir", is_save_each_field=False)


def python_loop(datas):
    python_save2faiss(
        fb, datas, INPUTS, None, OUTPUTS, None, "src", "dir", is_save_each_field=False
    )


# The thread's own CPU time, split into user and kernel (system) time; the
# kernel's part is mostly mapping fresh memory for the new texts and dicts.
USAGE = getattr(resource, "RUSAGE_THREAD", resource.RUSAGE_SELF)


def timed(run, datas, build):
    """Wall, thread CPU, user and system seconds of one run, and what reached
    build_faiss."""
    gc.collect()
    start, usage = time.perf_counter(), resource.getrusage(USAGE)
    run(datas)
    wall, done = time.perf_counter() - start, resource.getrusage(USAGE)
    user, system = done.ru_utime - usage.ru_utime, done.ru_stime - usage.ru_stime
    result = build.last
    build.last = None
    return (wall, user + system, user, system), result


def paired(a, b, pairs, build):
    """a and b are (run, datas); returns both sides' times and their
    results from the last pair."""
    times = {"a": [], "b": []}
    results = {}
    for r in range(pairs):
        order = [("a", a), ("b", b)]
        if r % 2:
            order.reverse()
        for side, (run, datas) in order:
            elapsed, results[side] = timed(run, datas, build)
            times[side].append(elapsed)
    return times["a"], times["b"], results


def spread(values, scale=1.0, digits=3):
    values = [v * scale for v in values]
    return (
        f"{statistics.median(values):.{digits}f} "
        f"({min(values):.{digits}f}–{max(values):.{digits}f})"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--only", nargs="+", choices=COMPARISONS, default=list(COMPARISONS))
    args = parser.parse_args()

    build = NoBuild()
    real_build, real_trange = fb.build_faiss, fb.trange
    fb.build_faiss = build
    records = make_records(args.records)
    frame = pd.DataFrame(records) if "DataFrame" in args.only else None
    rows = []
    try:
        for name in args.only:
            fb.trange = plain_range if name == "loop, no bar" else real_trange
            if name == "DataFrame":
                a, b = (module_loop, frame), (module_loop, records)
                labels = ("module, DataFrame", "module, list of dicts", "DataFrame / list")
            else:
                a, b = (module_loop, records), (python_loop, records)
                labels = ("module, list of dicts", "plain Python", "Python / module")
            a_times, b_times, results = paired(a, b, args.pairs, build)
            if results["a"] != results["b"]:
                raise SystemExit(f"{name}: the two sides' texts or metadata disagree")
            del results
            rows.append((name, labels, a_times, b_times))
    finally:
        fb.build_faiss, fb.trange = real_build, real_trange

    print(
        f"Python {platform.python_version()}, pandas {pd.__version__}, "
        f"{args.records:,} records, {len(INPUTS)} input fields, {len(OUTPUTS)} output fields, "
        f"{args.pairs} pairs per comparison; median (min–max)"
    )
    print()
    clocks = ((0, "Wall"), (1, "Thread CPU (user + system)"), (2, "User"), (3, "System"))
    for clock, label in clocks:
        print(f"{label} seconds:")
        print()
        print("| comparison | side A | A s | side B | B s | ratio | ratio, pair by pair |")
        print("|---|---|---:|---|---:|---|---:|")
        for name, (a_label, b_label, ratio_label), a_times, b_times in rows:
            a = [t[clock] for t in a_times]
            b = [t[clock] for t in b_times]
            pairs = zip(a, b)
            if name == "DataFrame":
                ratios = [x / y for x, y in pairs]
            else:
                ratios = [y / x for x, y in pairs]
            print(
                f"| {name} | {a_label} | {spread(a)} | {b_label} | {spread(b)} "
                f"| {ratio_label} | {spread(ratios, digits=2)} |"
            )
        print()


if __name__ == "__main__":
    main()
