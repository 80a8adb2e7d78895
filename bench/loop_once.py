"""One timed run of save2faiss's record loop (1M records, 4 input and 3
output fields, build_faiss a no-op that keeps what it is given, a plain range
for the bar), printed in seconds: for comparing two builds of the module,
each in its own venv, in interleaved runs:

    for i in 1 2 3 4 5 6; do A/bin/python bench/loop_once.py; B/bin/python bench/loop_once.py; done

--plain runs the same loop written in plain Python instead; --frame hands
the records over as a pandas DataFrame (read a column at a time by the
module); --records sets the number of records, e.g. for an instruction count
under callgrind:

    valgrind --tool=callgrind --collect-atstart=no '--toggle-collect=*save2faiss*' \\
        VENV/bin/python bench/loop_once.py --records 50000
"""

import argparse
import gc
import os
import sys
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from ingestion_support import python_save2faiss  # noqa: E402

from lorvane.indexing import faiss_builder as fb  # noqa: E402


class PlainBar:
    def __init__(self, total, desc=None):
        self.total = total

    def __iter__(self):
        return iter(range(self.total))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--plain", action="store_true", help="the plain Python loop")
    parser.add_argument("--frame", action="store_true", help="the records as a DataFrame")
    args = parser.parse_args()
    records = [
        {
            "id": f"doc-{i:07d}",
            "title": f"Title of document {i}",
            "body": f"Body text of record number {i}, with a few words in it. 检索内容 {i % 97}",
            "author": f"author{i % 1000}",
            "source": "corpus-a" if i % 3 else "corpus-b",
        }
        for i in range(args.records)
    ]
    if args.frame:
        import pandas as pd

        records = pd.DataFrame(records)
    # What reaches the build is kept, so that freeing the texts and the
    # metadata is not timed as part of the loop.
    kept = []
    fb.build_faiss = lambda *given: kept.append(given)
    fb.trange = PlainBar
    loop = (lambda *given: python_save2faiss(fb, *given)) if args.plain else fb.save2faiss
    gc.collect()
    start = time.perf_counter()
    loop(
        records, ["title", "body", "author", "source"], None, ["id", "title", "source"],
        None, "r", "l", 400, "t", False,
    )  # fmt: skip
    print(f"{time.perf_counter() - start:.4f}")


if __name__ == "__main__":
    main()
