"""Embeddings fanned out over an executor: a thread pool, a process pool, or a
Dask cluster.

`FanOutEmbeddings` is a langchain `Embeddings` whose `embed_documents` cuts
its texts into shards and has an executor's workers embed them, each worker
with its own model made by a factory. The builds call it like any other model,
one batch at a time; the index is still built and saved in the caller's
process.

A worker process that ends in the middle (killed from outside, as the OOM
killer does, or exiting on its own) fails the call with `WorkerDied`, in
bounded time, and `fan_out` still closes its pool in bounded time.
"""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import ctypes
import itertools
import multiprocessing
import multiprocessing.connection
import operator
import os
import signal
import sys
import threading
import uuid
import weakref
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures.process import BrokenProcessPool
from multiprocessing.context import SpawnContext
from typing import Any

import numpy as np
from langchain_core.embeddings import Embeddings

from . import signals
from .basics import as_float32, peak_rss, usable_cores
from .process_pool import ProcessPool

__all__ = ["DEFAULT_SHARD_SIZE", "FanOutEmbeddings", "WorkerDied", "default_workers", "fan_out"]

DEFAULT_SHARD_SIZE = 64

# How long fan_out gives its workers to end after it told them to, before it
# kills them; and how long a killed worker's end may take to show.
_GRACE_SECONDS = 10.0
_KILLED_SECONDS = 5.0


class WorkerDied(BrokenProcessPool):
    """A worker process of the pool ended while it was needed: killed from
    outside (as the OOM killer does), exited in the model's code, or failed to
    start. The message names each process that ended, how (signal or exit
    code, where the pool can tell), and the texts it had; the pool cannot go
    on. A BrokenProcessPool (so a RuntimeError), as the standard pool's own
    failure is: a caller's handler for either catches it."""


# The models this process has made, one per fan-out (a FanOutEmbeddings),
# oldest first: a worker serves many shards and must not load its model for
# each. A fan-out's own key, not its factory's pickle, which for a function
# is its name: a factory redefined under the same name must not get the old
# one's model. A worker cannot tell when a fan-out ends, so it keeps the
# latest few; the caller's process forgets a fan-out's model with it.
_KEPT_MODELS = 4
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
                while len(_models) > _KEPT_MODELS:
                    del _models[next(iter(_models))]
    return model


def _forget(key: str) -> None:
    with _models_lock:
        _models.pop(key, None)


# Cells of a worker's slot on the board.
_SLOT = 4


class _Board:
    """What fan_out's workers tell their caller through shared memory, which
    a worker killed at any moment cannot leave locked: which shard each
    worker process is embedding, and the one call whose shards not yet begun
    are to be skipped (a process pool's futures are not cancelled, see
    `_cancel_is_safe`).

    Cell 0 holds that call's serial; then each worker's slot: its process
    id, the serial of its call, its shard's index in that call (-1
    between shards), and its peak resident set in bytes as of its last
    shard."""

    def __init__(self, context: SpawnContext, workers: int) -> None:
        self.workers = workers
        self.cells = context.Array(ctypes.c_longlong, 1 + _SLOT * workers, lock=False)
        # Only the workers' start-up takes this lock.
        self.claims = context.Value(ctypes.c_int, 0)

    # In a worker.

    def claim(self, pid: int) -> int:
        with self.claims.get_lock():
            slot = self.claims.value
            self.claims.value = slot + 1
        if slot >= self.workers:
            return -1
        self.cells[1 + _SLOT * slot] = pid
        self.cells[3 + _SLOT * slot] = -1
        return slot

    def begin(self, slot: int, serial: int, shard: int) -> None:
        if slot >= 0:
            self.cells[2 + _SLOT * slot] = serial
            self.cells[3 + _SLOT * slot] = shard

    def end(self, slot: int) -> None:
        if slot >= 0:
            self.cells[3 + _SLOT * slot] = -1
            self.cells[4 + _SLOT * slot] = peak_rss()

    def abandoned(self, serial: int) -> bool:
        return bool(self.cells[0] == serial)

    # In the caller.

    def abandon(self, serial: int) -> None:
        self.cells[0] = serial

    def shard_of(self, pid: int, serial: int) -> int | None:
        """The shard of call `serial` that process `pid` was embedding, -1 if
        none, None if the process never started."""
        for slot in range(self.workers):
            base = 1 + _SLOT * slot
            if self.cells[base] == pid:
                if self.cells[base + 1] == serial:
                    return int(self.cells[base + 2])
                return -1
        return None

    def peaks(self) -> list[int]:
        """Each started worker's peak resident set in bytes, as of its last shard."""
        cells = [
            self.cells[1 + _SLOT * slot : 1 + _SLOT * (slot + 1)] for slot in range(self.workers)
        ]
        return [int(cell[3]) for cell in cells if cell[0] and cell[3]]


# A worker process's own state, set by `_start_worker` in fan_out's workers.
_worker_board: _Board | None = None
_worker_slot = -1
_start_failure: OSError | None = None


def _embed_shard(
    key: str,
    factory: Callable[[], Embeddings],
    texts: list[str],
    serial: int = 0,
    shard: int = -1,
    rows: bool = False,
) -> Any:
    """A shard's vectors: the model's answer, or with `rows` a float32
    matrix (a few bytes to send back instead of a list of Python floats each)."""
    if _start_failure is not None:
        raise _start_failure
    board = _worker_board
    if board is not None and board.abandoned(serial):
        return []
    if board is not None:
        board.begin(_worker_slot, serial, shard)
    try:
        model = _model(key, factory)
        if not rows:
            return model.embed_documents(texts)
        return as_rows(model, texts)
    finally:
        if board is not None:
            board.end(_worker_slot)


def as_rows(model: Any, texts: list[str]) -> np.ndarray[Any, np.dtype[np.float32]]:
    """The model's vectors of `texts` as a float32 matrix, through its own
    `embed` where it has one (the ONNX model's, which makes no lists)."""
    embed = getattr(model, "embed", None)
    answer = embed(texts) if callable(embed) else model.embed_documents(texts)
    rows: np.ndarray[Any, np.dtype[np.float32]] = as_float32(answer)
    return rows


def _warm(key: str, factory: Callable[[], Embeddings]) -> None:
    # A worker's model made before its first shard, while the caller reads its input.
    if _start_failure is not None:
        raise _start_failure
    _model(key, factory)
    if _worker_board is not None:
        _worker_board.end(_worker_slot)


def _cancel_is_safe(executor: cf.Executor) -> bool:
    # Before 3.13 a process pool that breaks fails every future it holds and
    # stops with InvalidStateError at one that was cancelled meanwhile: its
    # manager thread dies with a traceback, the rest of the pool's futures
    # never settle and its workers are never stopped. So its futures are left
    # alone; fan_out's workers skip the shards of an abandoned call instead.
    return sys.version_info >= (3, 13) or not isinstance(executor, cf.ProcessPoolExecutor)


_serials = itertools.count(1)


class FanOutEmbeddings(Embeddings):
    """Embeds documents in shards of `shard_size` texts on `executor`.

    `factory` makes the model, once in each worker process (and once in the
    caller's, for `embed_query`); for a process pool or a cluster it must be
    picklable, e.g. a module-level function or a `functools.partial` of one.
    In a thread pool every thread shares the one model of the process.
    `executor` is any `concurrent.futures.Executor`; it is not shut down here.
    A process pool whose worker ends fails the call with `WorkerDied`.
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
        self._key = uuid.uuid4().hex
        # Set by fan_out for the pool it makes.
        self._board: _Board | None = None
        self._warming: list[cf.Future[None]] = []
        self._discarded = False
        self._on_discard: Callable[[], None] | None = None
        weakref.finalize(self, _forget, self._key)

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        texts = list(texts)
        bounds = self._bounds(len(texts))
        serial = next(_serials)
        futures: list[cf.Future[list[list[float]]]] = []
        with self._watched(serial, bounds, texts, futures):
            for index, (start, stop) in enumerate(bounds):
                futures.append(
                    self.executor.submit(
                        _embed_shard, self._key, self.factory, texts[start:stop], serial, index
                    )
                )
            shard_of = {future: index for index, future in enumerate(futures)}
            pending = set(futures)
            while pending:
                done, pending = cf.wait(pending, return_when=cf.FIRST_COMPLETED)
                for future in done:
                    self._check(future, shard_of[future], bounds)
            vectors: list[list[float]] = []
            for future in futures:
                vectors.extend(future.result())
            return vectors

    def warm(self) -> None:
        """Has each worker make its model now (a task each), so that the
        models load while the caller does other work; a failure shows at the
        next `stream`."""
        for _ in range(self.parallelism or 1):
            self._warming.append(self.executor.submit(_warm, self._key, self.factory))

    def stream(
        self, texts: Sequence[str], in_flight: int | None = None
    ) -> Iterator[tuple[int, int, np.ndarray[Any, np.dtype[np.float32]]]]:
        """The vectors of `texts` shard by shard as the workers finish them,
        in any order: (start, stop, float32 rows of texts[start:stop]). At
        most `in_flight` shards (default: two a worker) are handed out at a
        time, so that no worker waits on another's shard and the caller can
        keep each shard's vectors as it comes. A worker that dies fails it
        with WorkerDied, as for embed_documents."""
        texts = list(texts)
        bounds = self._bounds(len(texts))
        limit = max(1, in_flight or 2 * (self.parallelism or 1))
        serial = next(_serials)
        warming, self._warming = set(self._warming), []
        futures: list[cf.Future[Any]] = []
        shard_of: dict[cf.Future[Any], int] = {}
        pending: set[cf.Future[Any]] = set(warming)
        with self._watched(serial, bounds, texts, futures):
            while len(futures) < len(bounds) or pending:
                while len(futures) < len(bounds) and len(pending - warming) < limit:
                    index = len(futures)
                    start, stop = bounds[index]
                    future = self.executor.submit(
                        _embed_shard,
                        self._key,
                        self.factory,
                        texts[start:stop],
                        serial,
                        index,
                        True,
                    )
                    futures.append(future)
                    shard_of[future] = index
                    pending.add(future)
                done, pending = cf.wait(pending, return_when=cf.FIRST_COMPLETED)
                for future in done:
                    if future in warming:
                        warming.discard(future)
                        failure = future.exception()
                        if failure is not None:
                            raise failure
                        continue
                    index = shard_of[future]
                    self._check(future, index, bounds)
                    start, stop = bounds[index]
                    yield start, stop, future.result()

    def worker_peaks(self) -> list[int]:
        """The peak resident set in bytes of each of fan_out's workers that
        started, as of its last shard; none known for another executor."""
        return self._board.peaks() if self._board is not None else []

    def _bounds(self, count: int) -> list[tuple[int, int]]:
        size = self.shard_size
        return [(start, min(start + size, count)) for start in range(0, count, size)]

    @contextlib.contextmanager
    def _watched(
        self,
        serial: int,
        bounds: list[tuple[int, int]],
        texts: list[str],
        futures: Sequence[cf.Future[Any]],
    ) -> Iterator[None]:
        """Leaving on any exception abandons the call's shards; a pool broken
        by a dying worker becomes WorkerDied, naming what it was embedding."""
        try:
            yield
        except WorkerDied:
            self._abandon(serial, futures)
            raise
        except BrokenProcessPool as exc:
            self._abandon(serial, futures)
            raise WorkerDied(self._death(serial, bounds, texts, futures)) from exc
        except BaseException:
            self._abandon(serial, futures)
            raise

    def discard(self) -> None:
        """Its pool (fan_out's) not needed after all: its workers killed now
        rather than waited for on leaving."""
        self._discarded = True
        close, self._on_discard = self._on_discard, None
        if close is not None:
            close()

    def _check(self, future: cf.Future[Any], index: int, bounds: list[tuple[int, int]]) -> None:
        exc = future.exception()
        if exc is not None:
            raise exc
        start, stop = bounds[index]
        got = len(future.result())
        if got != stop - start:
            raise ValueError(
                f"shard {index} of {len(bounds)} (texts {start} to {stop - 1}) "
                f"answered {got} vectors for {stop - start} texts"
            )

    def _abandon(self, serial: int, futures: Sequence[cf.Future[Any]]) -> None:
        if self._board is not None:
            self._board.abandon(serial)
        if _cancel_is_safe(self.executor):
            for future in futures:
                future.cancel()

    def _death(
        self,
        serial: int,
        bounds: list[tuple[int, int]],
        texts: list[str],
        futures: Sequence[cf.Future[Any]],
    ) -> str:
        """One line: which worker processes ended, how, and with which texts
        (the pool that fan_out makes knows; another says only that one did)."""
        ended = self.executor.ended if isinstance(self.executor, ProcessPool) else []
        board = self._board
        parts = []
        for pid, code in ended:
            part = f"pid {pid} ({_how(code)})"
            shard = board.shard_of(pid, serial) if board is not None else None
            if shard is not None and shard >= 0:
                start, stop = bounds[shard]
                first = texts[start] if len(texts[start]) <= 40 else texts[start][:39] + "…"
                part += (
                    f" while embedding texts {start} to {stop - 1} of a batch of {len(texts)}, "
                    f"the first {first!r}"
                )
            elif shard is not None:
                part += " between shards"
            elif board is not None:
                part += " before it started"
            parts.append(part)
        if len(parts) == 1:
            message = f"a worker process ended unexpectedly: {parts[0]}"
        elif parts:
            message = f"{len(parts)} worker processes ended unexpectedly: {'; '.join(parts)}"
        else:
            message = "a worker process ended unexpectedly"
        if board is None or not parts:
            unanswered = [
                bounds[index]
                for index, future in enumerate(futures)
                if not future.done() or future.cancelled() or future.exception() is not None
            ]
            if unanswered:
                message += (
                    f", with texts {unanswered[0][0]} to {unanswered[-1][1] - 1} "
                    f"of a batch of {len(texts)} unanswered"
                )
        return message

    def embed_query(self, text: str) -> list[float]:
        # A query is one text: not worth a trip to a worker.
        return _model(self._key, self.factory).embed_query(text)

    def fit_batch(self, batch: int) -> int:
        """The smallest multiple of shard_size × parallelism that is at least
        `batch`: then no full batch leaves a worker idle in its last round."""
        batch = operator.index(batch)
        step = self.shard_size * (self.parallelism or 1)
        return max(step, -(-batch // step) * step)


def _how(code: int | None) -> str:
    if code is None:
        return "status unknown"
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = str(-code)
        return f"killed by signal {name}"
    return f"exit code {code}"


def default_workers() -> int:
    """Worker processes for this machine: one single-thread worker per usable
    core. The caller's process needs no core of its own meanwhile: it waits
    for each batch's shards and builds the index after the last batch."""
    return usable_cores()


_THREAD_VARIABLES = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS")


def _limit_threads(threads: int) -> None:
    # Runs first in each fresh worker process, before the factory imports
    # torch or numpy: their thread pools read these when they start. Values
    # the user set stay.
    for name in _THREAD_VARIABLES:
        os.environ.setdefault(name, str(threads))


def _start_worker(threads: int, folder: str, board: _Board) -> None:
    """The start of each of fan_out's worker processes."""
    global _worker_board, _worker_slot, _start_failure
    # Ctrl-C reaches the whole process group: the caller stops the pool, and
    # a worker that took it as well would print its own traceback.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _limit_threads(threads)
    # A worker starts when the pool first needs it, wherever the caller is
    # then (a build's scratch folder, say); a factory that opens a relative
    # path finds it from where fan_out was entered. A folder gone meanwhile
    # fails each shard with the reason: a failing initializer would print its
    # traceback and break the pool.
    try:
        os.chdir(folder)
    except OSError as exc:
        _start_failure = exc
    _worker_board = board
    _worker_slot = board.claim(os.getpid())


def _close(pool: ProcessPool, graceful: bool) -> None:
    """Shuts `pool` down in bounded time: on a graceful leave its workers
    finish and end; otherwise (a failure, an interrupt) they are killed, and
    so is any that does not end within _GRACE_SECONDS."""
    pool.shutdown(wait=False, cancel_futures=True)
    if not graceful or not pool.join(_GRACE_SECONDS):
        pool.kill()
        pool.join(_KILLED_SECONDS)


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
    may already run threads), each limited to its share of the cores'
    threads, each started in the folder that is current here. Without
    `workers`, `default_workers()`. Leaving on an exception kills the
    workers; on the main thread, SIGTERM meanwhile raises `errors.Interrupted`
    (unless the program handles it), so that the pool is closed before the
    process ends, and a signal that comes while the pool closes is delivered
    once it is closed.
    """
    if cluster is not None:
        if workers is not None:
            raise ValueError("give workers or cluster, not both")
        from distributed import Client

        with Client(cluster) as client:  # type: ignore[no-untyped-call]
            parallelism = max(1, sum(client.nthreads().values()))
            executor = client.get_executor()
            yield FanOutEmbeddings(factory, executor, shard_size, parallelism=parallelism)
        return
    if workers is None:
        workers = default_workers()
    workers = operator.index(workers)
    if workers < 1:
        raise ValueError(f"workers must be at least 1, got {workers}")
    threads = max(1, usable_cores() // workers)
    context = multiprocessing.get_context("spawn")
    board = _Board(context, workers)
    pool = ProcessPool(workers, context, _start_worker, (threads, os.getcwd(), board))
    fanned = FanOutEmbeddings(factory, pool, shard_size, parallelism=workers)
    fanned._board = board

    def discard() -> None:
        with signals.deferred():
            _close(pool, False)

    fanned._on_discard = discard
    graceful = False
    with signals.terminating():
        try:
            yield fanned
            graceful = not fanned._discarded
        finally:
            # Not to be cut short: a pool left half closed holds the process
            # at exit. A signal meanwhile is delivered after.
            with signals.deferred():
                _close(pool, graceful)
