"""Stand-in models for bench_cache.py, importable as `cache_models:NAME` with
bench/ on PYTHONPATH: deterministic 384-dimension unit vectors made from a
hash of the text, fast; `noted` also appends each call's text count to
$BENCH_COUNTS and sleeps $BENCH_SLOW seconds a call (the probe too)."""

import hashlib
import os
import time

import numpy as np
from langchain_core.embeddings import Embeddings

DIM = 384


class HashModel(Embeddings):
    def embed_documents(self, texts):
        rows = np.empty((len(texts), DIM), dtype=np.float32)
        for i, text in enumerate(texts):
            seed = int.from_bytes(
                hashlib.sha256(text.encode("utf-8", "surrogatepass")).digest()[:8]
            )
            rows[i] = np.random.default_rng(seed).standard_normal(DIM, dtype=np.float32)
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
        return rows.tolist()

    def embed_query(self, text):
        return self.embed_documents([text])[0]


class NotedModel(HashModel):
    def embed_documents(self, texts):
        counts = os.environ.get("BENCH_COUNTS")
        if counts:
            with open(counts, "a") as out:
                out.write(f"{len(texts)}\n")
        time.sleep(float(os.environ.get("BENCH_SLOW", "0")))
        return super().embed_documents(texts)


def fast():
    return HashModel()


def noted():
    return NotedModel()
