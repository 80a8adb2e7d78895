"""The fan-out's own cost: `fan_out` streaming texts through its pool of
worker processes with a model that costs next to nothing, so that what is
timed is the pool (handing out shards, sending texts, taking back float32
rows), not the model.

One run is one process: it makes the pool, warms its workers, then times
`stream` over the texts and prints the seconds as JSON. `--module` names
the module that provides `fan_out` (default: the installed one), so that
two versions can be run against each other, interleaved, from outside:

    python bench/bench_pool.py --texts 50000 --workers 2
    PYTHONPATH=/some/dir python bench/bench_pool.py --module other_fanout
"""

from __future__ import annotations

import argparse
import importlib
import json
import time
import zlib

import numpy as np
from langchain_core.embeddings import Embeddings

DIMENSION = 384


class CheapModel(Embeddings):
    """A vector per text from its CRC-32: a few microseconds a text."""

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        return self.embed(texts).tolist()

    def embed(self, texts: list[str]) -> np.ndarray:
        seeds = np.array([zlib.crc32(text.encode()) for text in texts], dtype=np.float32)
        return np.outer(seeds, np.ones(DIMENSION, dtype=np.float32)) / 4e9

    def embed_query(self, text: str) -> list[float]:
        return self.embed_documents([text])[0]


def cheap_model() -> CheapModel:
    return CheapModel()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--module", default="lorvane.indexing.fanout")
    parser.add_argument("--texts", type=int, default=50_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--shard", type=int, default=64)
    args = parser.parse_args()
    fanout = importlib.import_module(args.module)
    texts = [
        f"text {i} of the benchmark, a line of about the length of a title"
        for i in range(args.texts)
    ]
    with fanout.fan_out(cheap_model, workers=args.workers, shard_size=args.shard) as fanned:
        fanned.warm()
        list(fanned.stream(texts[: args.shard]))  # the workers started and their models made
        started = time.perf_counter()
        rows = sum(stop - start for start, stop, _ in fanned.stream(texts))
        seconds = time.perf_counter() - started
    assert rows == len(texts)
    print(json.dumps({"module": args.module, "texts": rows, "stream_seconds": round(seconds, 4)}))


if __name__ == "__main__":
    main()
