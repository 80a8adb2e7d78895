"""A build's texts embedded ahead of the module's calls.

The module asks its model for one batch at a time: fanned out, every batch
would end with the workers waiting for the slowest shard, and a batch's
texts would be padded to its longest one. The command knows beforehand
every text the module will ask for (the label texts, then each record's
text as the module composes it), so it embeds the ones the cache lacks
first: once each, sorted by length across the whole input, in shards that
flow to the workers with a few in flight, each shard's vectors written to
the cache as it comes (a build killed meanwhile keeps them). The module's
calls are then answered from those vectors, in its order; a text that was
not foreseen is embedded then, by the same model, so an answer never
depends on the foresight being right.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from langchain_core.embeddings import Embeddings

from .basics import usable_cores

__all__ = [
    "AheadEmbeddings",
    "Layout",
    "Runner",
    "best_layout",
    "label_texts",
    "predicted_texts",
    "record_text",
]

Rows = np.ndarray[Any, np.dtype[np.float32]]

# Texts per call to a model in this process, and so per commit to the cache,
# unless the build's batch says otherwise.
LOCAL_CHUNK = 400
# Shards handed to each worker at a time: one running, one waiting.
IN_FLIGHT_PER_WORKER = 2


@dataclass(frozen=True)
class Layout:
    """Worker processes (1: the model in this process) and threads each."""

    processes: int
    threads: int


def cores() -> int:
    return usable_cores()


def best_layout(count: int) -> Layout:
    """The fastest layout of the bundled ONNX model on `count` cores, as
    measured (bench/RESULTS-build.md): processes of two threads each from 4
    cores on, one process of every thread below."""
    if count < 4:
        return Layout(1, max(1, count))
    return Layout(count // 2, 2)


def record_text(record: Mapping[str, Any], text_fields: Sequence[str]) -> str:
    """A record's text as the module composes it: "name: value" and a line
    end for each text field; a value that is not a text (a missing one)
    leaves "name:  " and the line end."""
    parts = []
    for name in text_fields:
        value = record.get(name)
        parts.append(f"{name}: {value}\n" if isinstance(value, str) else f"{name}:  \n")
    return "".join(parts)


def label_texts(field_labels: Any) -> list[str]:
    """The texts of one label field as the module embeds them: the keys of
    an object, or the list itself."""
    return list(field_labels.keys()) if isinstance(field_labels, dict) else list(field_labels)


def predicted_texts(
    records: Sequence[Mapping[str, Any]], text_fields: Sequence[str], labels: Mapping[str, Any]
) -> list[str]:
    """Every text a build asks its model for: each label field's labels, then
    each record's text."""
    texts = [text for field_labels in labels.values() for text in label_texts(field_labels)]
    texts.extend(record_text(record, text_fields) for record in records)
    return texts


@contextlib.contextmanager
def _threads(count: int) -> Iterator[None]:
    # The model's runtime reads its threads from the environment as it
    # starts; set only while it is made, and never over the user's choice.
    if "OMP_NUM_THREADS" in os.environ:
        yield
        return
    os.environ["OMP_NUM_THREADS"] = str(count)
    try:
        yield
    finally:
        os.environ.pop("OMP_NUM_THREADS", None)


class Runner:
    """Where the texts are embedded: a fan-out (its pool made before the
    input is read) or this process's model, made at its first use with
    `threads` threads.

    `choose(count)` settles it once the texts to embed are known: `decide`
    says whether `count` texts go to a pool; a pool made before and not
    wanted is discarded, one wanted and not yet made is opened with `open_pool`.
    """

    def __init__(
        self,
        make: Callable[[], Any],
        threads: int,
        pool: Any = None,
        *,
        open_pool: Callable[[], Any] | None = None,
        decide: Callable[[int], bool] = lambda count: True,
        cluster: bool = False,
    ) -> None:
        self.make = make
        self.cluster = cluster
        self.threads = threads
        self.pool = pool
        self.open_pool = open_pool
        self.decide = decide
        self.pooled = pool is not None
        self._local: Any = None

    @property
    def local(self) -> Any:
        if self._local is None:
            with _threads(self.threads):
                self._local = self.make()
        return self._local

    def choose(self, count: int) -> None:
        wanted = (self.pool is not None or self.open_pool is not None) and self.decide(count)
        if wanted and self.pool is None and self.open_pool is not None:
            self.pool = self.open_pool()
        if not wanted and self.pool is not None:
            self.pool.discard()
        self.pooled = wanted

    @property
    def model(self) -> Any:
        return self.pool if self.pooled else self.local

    def embed_documents(self, texts: list[str]) -> Any:
        return self.model.embed_documents(texts)

    def embed_query(self, text: str) -> Any:
        return self.model.embed_query(text)

    def stream(
        self, texts: Sequence[str], chunk: int = LOCAL_CHUNK
    ) -> Iterator[tuple[int, int, Rows]]:
        """(start, stop, float32 rows of texts[start:stop]) until all are
        embedded: from a pool shard by shard, in this process `chunk` texts
        at a time."""
        if self.pooled:
            limit = IN_FLIGHT_PER_WORKER * (self.pool.parallelism or 1)
            yield from self.pool.stream(texts, limit)
            return
        from .fanout import as_rows

        model = self.local
        for start in range(0, len(texts), chunk):
            part = list(texts[start : start + chunk])
            yield start, start + len(part), as_rows(model, part)


class AheadEmbeddings(Embeddings):
    """The model a build hands the module: `embed_ahead` embeds a build's
    texts first, those `cache` (a CachedEmbeddings over `runner`, or None)
    lacks on `runner`; `embed_documents` then answers from them, float32
    rows in the order asked, and has the model embed any text it was not
    given (through the cache, when there is one).

    `embedded` counts the texts the model embedded, `from_cache` the texts
    asked for that it did not (found in the cache or repeated; 0 without a
    cache). `progress(count)`, when given, makes the counter (a
    `progress.Counter`) told of the texts embedded ahead as they come; `foresee(texts)`,
    when given, is told the texts to embed ahead before any is embedded."""

    def __init__(
        self,
        runner: Runner,
        cache: Any = None,
        progress: Callable[[int], Any] | None = None,
        foresee: Callable[[Sequence[str]], None] | None = None,
    ) -> None:
        self.runner = runner
        self.foresee = foresee
        self.cache = cache
        self.progress = progress
        self.path = None if cache is None else cache.path
        self._index: dict[str, int] = {}
        self._rows: Rows = np.zeros((0, 0), dtype=np.float32)
        self.embedded = 0
        self.asked = 0

    @property
    def from_cache(self) -> int:
        return self.asked - self.embedded if self.cache is not None else 0

    def embed_ahead(self, texts: Sequence[str], batch: int = LOCAL_CHUNK) -> None:
        """Embeds `texts` (repeats and all) now, for the calls to come; in
        this process `batch` texts a call (and a commit to the cache)."""
        from .cache import float32_rows

        if self.foresee is not None:
            self.foresee(texts)

        unique = list(dict.fromkeys(texts))
        index = {text: position for position, text in enumerate(unique)}
        found = self.cache.lookup(unique) if self.cache is not None else {}
        missing = sorted((text for text in unique if text not in found), key=len)
        self.runner.choose(len(missing))
        rows: Rows | None = None
        if found:
            rows = _matrix(len(unique), len(next(iter(found.values()))))
            for text, row in found.items():
                rows[index[text]] = row
        counter = self.progress(len(missing)) if self.progress is not None else None
        try:
            for start, stop, answer in self.runner.stream(missing, batch):
                shard = missing[start:stop]
                answer = float32_rows(answer, len(shard), "the model")
                if self.cache is not None:
                    self.cache.keep(shard, answer)
                if rows is None:
                    rows = _matrix(len(unique), answer.shape[1])
                elif answer.shape[1] != rows.shape[1]:
                    raise ValueError(
                        f"the model answered vectors of dimension {answer.shape[1]} and of "
                        f"{rows.shape[1]}"
                    )
                rows[[index[text] for text in shard]] = answer
                self.embedded += len(shard)
                if counter is not None:
                    counter.update(len(shard))
        except BaseException:
            if counter is not None:
                counter.close(finished=False)
            raise
        if counter is not None:
            counter.close()
        self._index = index
        self._rows = rows if rows is not None else np.zeros((0, 0), dtype=np.float32)

    def embed_documents(self, texts: list[str]) -> list[Any]:
        from .cache import float32_rows

        texts = list(texts)
        self.asked += len(texts)
        index = self._index
        unforeseen = list(dict.fromkeys(text for text in texts if text not in index))
        extra: dict[str, Any] = {}
        if unforeseen:
            model = self.cache if self.cache is not None else self.runner
            before = self.cache.embedded if self.cache is not None else 0
            answer = float32_rows(model.embed_documents(unforeseen), len(unforeseen), "the model")
            extra = dict(zip(unforeseen, answer))
            if self.cache is not None:
                self.embedded += self.cache.embedded - before
            else:
                self.embedded += len(unforeseen)
        if not texts:
            return []
        rows = self._rows
        # Rows of one float32 matrix: the module and the store take them as
        # they take lists of floats.
        return [rows[index[text]] if text in index else extra[text] for text in texts]

    def embed_query(self, text: str) -> Any:
        return self.runner.embed_query(text)

    def layout(self) -> dict[str, Any]:
        """Where the texts were embedded, for the manifest's "embedding": the
        worker processes (1: this process), the threads of each where this
        process set them, the shard size of a pool."""
        runner = self.runner
        if not runner.pooled:
            return {"workers": 1, "threads": runner.threads, "cluster": None}
        pool = runner.pool
        workers = pool.parallelism or 1
        each = {} if runner.cluster else {"threads": max(1, runner.threads // workers)}
        return {"workers": workers, **each, "cluster": None, "shard_size": pool.shard_size}

    def worker_peaks(self) -> list[int]:
        """The peak resident set in bytes of each worker process that embedded
        here (none for this process's model or a cluster)."""
        runner = self.runner
        if not runner.pooled or runner.cluster:
            return []
        peaks = getattr(runner.pool, "worker_peaks", None)
        return list(peaks()) if callable(peaks) else []

    def close(self) -> None:
        if self.cache is not None:
            self.cache.close()


def _matrix(count: int, dimension: int) -> Rows:
    return np.zeros((count, dimension), dtype=np.float32)
