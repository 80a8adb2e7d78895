"""Record ingestion: the module's save2faiss loop against the same loop
written in plain Python, side by side in one run.

Both run over the same records with 4 input fields and 3 output fields,
through the same tqdm trange, with build_faiss replaced in the module
namespace by a no-op, so the time is the record loop alone: the progress
bar, the record texts (the guarded step included) and the metadata. A
second list row replaces trange by a plain range on both sides, to show
the loops without the bar's own cost.

    python bench/bench_ingest.py [--records N] [--frame-records M] [--repeats R]
"""

import argparse
import gc
import os
import platform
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


def run_native(datas):
    fb.save2faiss(datas, INPUTS, None, OUTPUTS, None, "src", "dir", is_save_each_field=False)


def run_python(datas):
    python_save2faiss(
        fb, datas, INPUTS, None, OUTPUTS, None, "src", "dir", is_save_each_field=False
    )


def timed(run, datas, build):
    gc.collect()
    start = time.perf_counter()
    run(datas)
    elapsed = time.perf_counter() - start
    result = build.last
    build.last = None
    return elapsed, result


def compare(label, datas, repeats, build):
    native_times, python_times = [], []
    native_result = python_result = None
    for r in range(repeats):
        # Alternate the order so that neither side always runs on a warm heap.
        order = [("native", run_native), ("python", run_python)]
        if r % 2:
            order.reverse()
        for name, run in order:
            elapsed, result = timed(run, datas, build)
            if name == "native":
                native_times.append(elapsed)
                native_result = result
            else:
                python_times.append(elapsed)
                python_result = result
        del result
    if native_result[0] != python_result[0] or len(native_result[1]) != len(python_result[1]):
        raise SystemExit(f"{label}: the two loops disagree")
    native_best, python_best = min(native_times), min(python_times)
    n = len(datas)
    return (
        label,
        n,
        native_best,
        python_best,
        python_best / native_best,
        native_best / n * 1e6,
        python_best / n * 1e6,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--frame-records", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    build = NoBuild()
    real_build = fb.build_faiss
    fb.build_faiss = build
    try:
        records = make_records(args.records)
        rows = [compare("list of dicts", records, args.repeats, build)]
        # The same, with the bar's own cost taken out of both sides.
        real_trange = fb.trange
        fb.trange = plain_range
        try:
            rows.append(compare("list of dicts, no bar", records, args.repeats, build))
        finally:
            fb.trange = real_trange
        if args.frame_records:
            frame = pd.DataFrame(make_records(args.frame_records))
            rows.append(compare("DataFrame", frame, max(1, args.repeats // 3), build))
    finally:
        fb.build_faiss = real_build

    print(
        f"Python {platform.python_version()}, pandas {pd.__version__}, "
        f"{len(INPUTS)} input fields, {len(OUTPUTS)} output fields, best of repeats"
    )
    print()
    print(
        "| input | records | module (s) | plain Python (s) | speed-up | module µs/record "
        "| Python µs/record |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|")
    for label, n, native, python, ratio, native_us, python_us in rows:
        print(
            f"| {label} | {n:,} | {native:.3f} | {python:.3f} | {ratio:.2f}x | "
            f"{native_us:.3f} | {python_us:.3f} |"
        )


if __name__ == "__main__":
    main()
