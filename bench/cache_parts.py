"""One call of CachedEmbeddings over a filled cache, in its three steps:
the texts' keys, `_lookup`, and the answer stacked as `embed_documents`
makes it; microseconds a text. The cache is one that bench_cache.py million
filled (--cache FILE), with the same texts.

  python bench/cache_parts.py FILE --texts 200000
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cache", type=Path)
    parser.add_argument("--texts", type=int, default=200_000)
    args = parser.parse_args()
    sys.path.insert(0, str(BENCH))
    from cache_models import HashModel

    from lorvane.indexing import cache

    n = args.texts
    texts = [f"record {i}: a text of a table row, number {i * 7919 % 1000003}" for i in range(n)]
    cached = cache.CachedEmbeddings(HashModel(), args.cache, model_id="bench")
    cached.embed_documents(texts[:1])  # the model's identity, outside the clock
    started = time.perf_counter()
    keys = [cache.text_key(text) for text in texts]
    hashed = time.perf_counter()
    found = cached._lookup(keys)
    looked = time.perf_counter()
    np.stack([found[key] for key in keys])
    stacked = time.perf_counter()
    assert len(found) == n, "the cache does not hold these texts"
    print(
        f"{n} texts: keys {(hashed - started) / n * 1e6:.2f} us, _lookup "
        f"{(looked - hashed) / n * 1e6:.2f} us, stack {(stacked - looked) / n * 1e6:.2f} us a text"
    )


if __name__ == "__main__":
    main()
