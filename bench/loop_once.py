"""One timed run of save2faiss's record loop (1M records, 4 input and 3
output fields, build_faiss a no-op, a plain range for the bar), printed in
seconds: for comparing two builds of the module, each in its own venv, in
interleaved runs:

    for i in 1 2 3 4 5 6; do A/bin/python bench/loop_once.py; B/bin/python bench/loop_once.py; done
"""

import gc
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)

from lorvane.indexing import faiss_builder as fb  # noqa: E402

RECORDS = 1_000_000


class PlainBar:
    def __init__(self, total, desc=None):
        self.total = total

    def __iter__(self):
        return iter(range(self.total))


def main():
    records = [
        {
            "id": f"doc-{i:07d}",
            "title": f"Title of document {i}",
            "body": f"Body text of record number {i}, with a few words in it. 检索内容 {i % 97}",
            "author": f"author{i % 1000}",
            "source": "corpus-a" if i % 3 else "corpus-b",
        }
        for i in range(RECORDS)
    ]
    fb.build_faiss = lambda *args: None
    fb.trange = PlainBar
    gc.collect()
    start = time.perf_counter()
    fb.save2faiss(
        records, ["title", "body", "author", "source"], None, ["id", "title", "source"],
        None, "r", "l", 400, "t", False,
    )  # fmt: skip
    print(f"{time.perf_counter() - start:.4f}")


if __name__ == "__main__":
    main()
