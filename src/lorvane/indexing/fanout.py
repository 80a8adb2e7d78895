"""Embeddings fanned out over an executor: a thread pool, a process pool, or a
Dask cluster.

`FanOutEmbeddings` is a langchain `Embeddings` whose `embed_documents` cuts
its texts into shards and has an executor's workers embed them, each worker
with its own model made by a factory. The builds call it like any other model,
one batch at a time; the index is still built and saved in the caller's
process.
"""

from __future__ import annotations

import asyncio
import concurrent.futures as cf
import contextlib
import hashlib
import multiprocessing
import operator
import os
import pickle
import threading
import uuid
from collections.abc import Callable, Iterator
from functools import partial

from langchain_core.embeddings import Embeddings

__all__ = ["DEFAULT_SHARD_SIZE", "FanOutEmbeddings", "default_workers", "fan_out"]

DEFAULT_SHARD_SIZE = 64

# The models this process has made, one per factory, kept for the life of the
# process: a worker serves many shards and must not load its model for each.
_models: dict[str, Embeddings] = {}
_models_lock = threading.Lock()


def _model(key: str, factory: Callable[[], Embeddings]) -> Embeddings:
    model = _models.get(key)
    if model is None:
        # One lock for all keys: making a model is rare, and the threads of
        # one worker that start together must not each make one.
        with _models_lock:
            model = _models.get(key)
            if model is None:
                model = factory()
                _models[key] = model
    return model


def _factory_key(factory: Callable[[], Embeddings]) -> str:
    # The pickle says what the factory makes, and it is the same in every
    # process and for every copy of the factory, which identity is not (a
    # worker unpickles a new copy with each shard). A factory that pickle
    # refuses (a lambda, say, for threads, or for Dask, which pickles more)
    # gets a key of its own, so one model per worker for this fan-out.
    try:
        return hashlib.sha256(pickle.dumps(factory)).hexdigest()
    except Exception:
        return f"instance-{uuid.uuid4().hex}"


def _on_event_loop() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


def _embed_shard(
    key: str, factory: Callable[[], Embeddings], texts: list[str]
) -> list[list[float]]:
    return _model(key, factory).embed_documents(texts)


class FanOutEmbeddings(Embeddings):
    """Embeds documents in shards of `shard_size` texts on `executor`.

    `factory` makes the model, once in each worker process (and once in the
    caller's, for `embed_query`); for a process pool or a cluster it must be
    picklable, e.g. a module-level function or a `functools.partial` of one.
    In a thread pool every thread shares the one model of the process.
    `executor` is any `concurrent.futures.Executor`; it is not shut down here.
    """

    def __init__(
        self,
        factory: Callable[[], Embeddings],
        executor: cf.Executor,
        shard_size: int = DEFAULT_SHARD_SIZE,
        *,
        parallelism: int | None = None,
    ) -> None:
        if not callable(factory):
            raise TypeError(f"factory must be callable, got {type(factory).__name__}")
        shard_size = operator.index(shard_size)
        if shard_size < 1:
            raise ValueError(f"shard_size must be at least 1, got {shard_size}")
        if parallelism is not None:
            parallelism = operator.index(parallelism)
            if parallelism < 1:
                raise ValueError(f"parallelism must be at least 1, got {parallelism}")
        self.factory = factory
        self.executor = executor
        self.shard_size = shard_size
        # How many shards the executor runs at once, where the maker knows it;
        # only batch sizing reads it.
        self.parallelism = parallelism
        self._key = _factory_key(factory)

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        texts = list(texts)
        size = self.shard_size
        bounds = [(start, min(start + size, len(texts))) for start in range(0, len(texts), size)]
        futures: list[cf.Future[list[list[float]]]] = []
        failures: list[BaseException] = []
        unsettled = len(bounds)
        state = threading.Condition()

        def cancel_all() -> None:
            with state:
                pending = list(futures)
            for future in pending:
                future.cancel()

        def settle(index: int, future: cf.Future[list[list[float]]]) -> None:
            # Runs where the executor finishes the shard (for a thread pool,
            # on the worker thread before it takes another shard), so that a
            # failure cancels the waiting shards as early as it can.
            nonlocal unsettled
            exc = None
            if not future.cancelled():
                exc = future.exception()
                if exc is None:
                    start, stop = bounds[index]
                    got = len(future.result())
                    if got != stop - start:
                        exc = ValueError(
                            f"shard {index} of {len(bounds)} (texts {start} to {stop - 1}) "
                            f"answered {got} vectors for {stop - start} texts"
                        )
            with state:
                if exc is not None and not failures:
                    failures.append(exc)
                unsettled -= 1
                state.notify_all()
            # On an event loop's thread (a Dask client's), a cancel cannot
            # reach its scheduler before the callback returns, and is lost:
            # the caller's thread cancels instead, as soon as it wakes.
            if exc is not None and not _on_event_loop():
                cancel_all()

        try:
            for index, (start, stop) in enumerate(bounds):
                if failures:
                    break
                future = self.executor.submit(
                    _embed_shard, self._key, self.factory, texts[start:stop]
                )
                with state:
                    futures.append(future)
                future.add_done_callback(partial(settle, index))
            with state:
                while unsettled and not failures:
                    state.wait()
            if failures:
                raise failures[0]
            vectors: list[list[float]] = []
            for future in futures:
                vectors.extend(future.result())
            return vectors
        except BaseException:
            cancel_all()
            raise
        finally:
            # Each future's callback holds this list: without the clearing,
            # the futures (and a cluster's copies of their results) would wait
            # for the cycle collector.
            with state:
                futures.clear()

    def embed_query(self, text: str) -> list[float]:
        # A query is one text: not worth a trip to a worker.
        return _model(self._key, self.factory).embed_query(text)

    def fit_batch(self, batch: int) -> int:
        """The smallest multiple of shard_size × parallelism that is at least
        `batch`: then no full batch leaves a worker idle in its last round."""
        batch = operator.index(batch)
        step = self.shard_size * (self.parallelism or 1)
        return max(step, -(-batch // step) * step)


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def default_workers() -> int:
    """Worker processes for this machine: one single-thread worker per usable
    core. The caller's process needs no core of its own meanwhile: it waits
    for each batch's shards and builds the index after the last batch."""
    return _cores()


_THREAD_VARIABLES = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS")


def _limit_threads(threads: int) -> None:
    # Runs first in each fresh worker process, before the factory imports
    # torch or numpy: their thread pools read these when they start. Values
    # the user set stay.
    for name in _THREAD_VARIABLES:
        os.environ.setdefault(name, str(threads))


@contextlib.contextmanager
def fan_out(
    factory: Callable[[], Embeddings],
    *,
    workers: int | None = None,
    cluster: str | None = None,
    shard_size: int = DEFAULT_SHARD_SIZE,
) -> Iterator[FanOutEmbeddings]:
    """A `FanOutEmbeddings` over `workers` local processes, or over the Dask
    cluster whose scheduler is at `cluster` (needs the `cluster` extra); the
    pool or the client is closed on leaving.

    Local workers are fresh processes (spawned, not forked from a caller that
    may already run threads), each limited to its share of the cores' threads.
    Without `workers`, `default_workers()`.
    """
    if cluster is not None:
        if workers is not None:
            raise ValueError("give workers or cluster, not both")
        from distributed import Client

        with Client(cluster) as client:
            parallelism = max(1, sum(client.nthreads().values()))
            executor = client.get_executor()
            yield FanOutEmbeddings(factory, executor, shard_size, parallelism=parallelism)
        return
    if workers is None:
        workers = default_workers()
    workers = operator.index(workers)
    if workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    threads = max(1, _cores() // workers)
    pool = cf.ProcessPoolExecutor(
        max_workers=workers,
        mp_context=multiprocessing.get_context("spawn"),
        initializer=_limit_threads,
        initargs=(threads,),
    )
    try:
        yield FanOutEmbeddings(factory, pool, shard_size, parallelism=workers)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
