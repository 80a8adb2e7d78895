"""A pool of worker processes that knows its workers: `ProcessPool`, a
`concurrent.futures.Executor` over spawned processes, each fed through a
pipe of its own.

The standard process pool says neither which worker ended nor how, can wait
for ever on an answer that a killed worker left half written, and is closed
in bounded time only through its private attributes. Here every worker is a
`multiprocessing` process with its own pipe, and one thread in the caller
hands out the calls and reads the answers: a worker's end shows as its
sentinel or as the end of its pipe (only the worker holds the other end), so
a half-written answer is an end like any other. On the first end the pool
breaks as the standard one does: the other workers are ended (SIGTERM), and
every call not answered fails with BrokenProcessPool; `ended` then names the
workers that ended on their own, with their exit codes.
"""

from __future__ import annotations

import concurrent.futures as cf
import contextlib
import itertools
import multiprocessing.connection
import pickle
import signal
import threading
import time
import traceback
from collections import deque
from collections.abc import Callable, Iterable
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from multiprocessing.connection import Connection
from multiprocessing.context import SpawnContext, SpawnProcess
from typing import Any

__all__ = ["ProcessPool"]

# How long the other workers of a broken pool may take to end once told to.
_ENDING_SECONDS = 5.0
# The pool's thread looks at its workers at least this often, whatever wakes it.
_LOOK_SECONDS = 0.5


@dataclass
class _Call:
    future: cf.Future[Any]
    fn: Callable[..., Any]
    args: tuple[Any, ...]
    kwargs: dict[str, Any]


@dataclass
class _Worker:
    process: SpawnProcess
    connection: Connection
    call: int | None = None  # the id of the call it is running
    stopping: bool = False  # told to end
    closed: bool = False  # its pipe ended


@dataclass
class _Calls:
    waiting: deque[int] = field(default_factory=deque)
    by_id: dict[int, _Call] = field(default_factory=dict)


class _RemoteTraceback(Exception):
    """The traceback of an exception raised in a worker, as its __cause__."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return self.text


def _serve(
    connection: Connection,
    initializer: Callable[..., object] | None,
    initargs: tuple[Any, ...],
) -> None:
    """A worker process: runs each call it receives and sends back its
    answer, until it receives None or its pipe closes."""
    if initializer is not None:
        initializer(*initargs)
    while True:
        try:
            task = connection.recv()
        except (EOFError, OSError):
            return
        if task is None:
            return
        number, fn, args, kwargs = task
        try:
            answer = (number, True, fn(*args, **kwargs))
        except BaseException as exc:
            text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
            answer = (number, False, (_sendable(exc), text))
        try:
            connection.send(answer)
        except (EOFError, OSError):
            return
        except Exception as exc:  # an answer that does not pickle
            failure = RuntimeError(
                f"the answer could not be sent back: {type(exc).__name__}: {exc}"
            )
            connection.send((number, False, (failure, "")))


def _sendable(exc: BaseException) -> BaseException:
    """`exc`, or a RuntimeError that says what it was when it would not
    arrive whole (it does not pickle, or not back)."""
    try:
        pickle.loads(pickle.dumps(exc))
    except Exception:
        return RuntimeError(f"{type(exc).__name__}: {exc}")
    return exc


class ProcessPool(cf.Executor):
    """`workers` processes of `context` (spawn), each started with
    `initializer(*initargs)` at the first submit, running the calls one at a
    time each. `ended` lists (pid, exit code) of the workers that ended on
    their own once the pool is broken; `processes` are all its workers."""

    def __init__(
        self,
        workers: int,
        context: SpawnContext,
        initializer: Callable[..., object] | None = None,
        initargs: Iterable[Any] = (),
    ) -> None:
        self._count = workers
        self._context = context
        self._initializer = initializer
        self._initargs = tuple(initargs)
        self._lock = threading.Lock()
        self._calls = _Calls()
        self._numbers = itertools.count()
        self._workers: list[_Worker] = []
        self._wake_reader, self._wake_writer = multiprocessing.connection.Pipe(duplex=False)
        self._thread: threading.Thread | None = None
        self._shutdown = False
        self._broken: str | None = None
        self.ended: list[tuple[int, int | None]] = []

    @property
    def processes(self) -> list[SpawnProcess]:
        return [worker.process for worker in self._workers]

    # --- the caller's side ------------------------------------------------

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> cf.Future[Any]:
        with self._lock:
            if self._broken is not None:
                raise BrokenProcessPool(self._broken)
            if self._shutdown:
                raise RuntimeError("cannot schedule new futures after shutdown")
            future: cf.Future[Any] = cf.Future()
            number = next(self._numbers)
            self._calls.by_id[number] = _Call(future, fn, args, kwargs)
            self._calls.waiting.append(number)
            if self._thread is None:
                self._start()
        self._wake()
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        with self._lock:
            self._shutdown = True
            if cancel_futures:
                for number in self._calls.waiting:
                    self._calls.by_id.pop(number).future.cancel()
                self._calls.waiting.clear()
            thread = self._thread
        self._wake()
        if wait and thread is not None:
            thread.join()

    def kill(self) -> None:
        """Ends every worker now (SIGKILL); their calls fail as for a death."""
        for worker in self._workers:
            with contextlib.suppress(Exception):
                worker.process.kill()

    def join(self, seconds: float) -> bool:
        """Whether the pool's processes and its thread ended within `seconds`."""
        deadline = time.monotonic() + seconds
        for worker in self._workers:
            worker.process.join(max(0.0, deadline - time.monotonic()))
        if self._thread is not None:
            self._thread.join(max(0.0, deadline - time.monotonic()))
            if self._thread.is_alive():
                return False
        return all(worker.process.exitcode is not None for worker in self._workers)

    def _wake(self) -> None:
        with contextlib.suppress(OSError):
            self._wake_writer.send_bytes(b"")

    def _start(self) -> None:
        for _ in range(self._count):
            mine, theirs = self._context.Pipe()
            process = self._context.Process(
                target=_serve, args=(theirs, self._initializer, self._initargs)
            )
            process.start()
            # Only the worker holds its end now: its death closes the pipe.
            theirs.close()
            self._workers.append(_Worker(process, mine))
        self._thread = threading.Thread(target=self._run, name="lorvane-pool", daemon=True)
        self._thread.start()

    # --- the pool's thread --------------------------------------------------

    def _run(self) -> None:
        try:
            self._serve_calls()
        finally:
            for worker in self._workers:
                with contextlib.suppress(OSError):
                    worker.connection.close()
            with contextlib.suppress(OSError):
                self._wake_reader.close()

    def _serve_calls(self) -> None:
        while True:
            self._hand_out()
            # One look at which processes run, for the check and the wait
            # alike: another thread's join may reap one meanwhile.
            running = [w for w in self._workers if w.process.exitcode is None]
            if self._done(running):
                return
            ready = multiprocessing.connection.wait(
                [self._wake_reader]
                + [w.connection for w in self._workers if not w.closed]
                + [w.process.sentinel for w in running],
                _LOOK_SECONDS,
            )
            if self._wake_reader in ready:
                with contextlib.suppress(OSError, EOFError):
                    while self._wake_reader.poll():
                        self._wake_reader.recv_bytes()
            for worker in self._workers:
                if worker.connection in ready and not self._receive(worker):
                    return self._break(worker)
                ended = worker.process.sentinel in ready or worker not in running
                if ended and not worker.stopping and not self._drain(worker):
                    return self._break(worker)

    def _hand_out(self) -> None:
        with self._lock:
            for worker in self._workers:
                if worker.call is not None or worker.stopping:
                    continue
                number = self._next_call()
                if number is None:
                    if self._shutdown:
                        worker.stopping = True
                        with contextlib.suppress(OSError):
                            worker.connection.send(None)
                    continue
                call = self._calls.by_id[number]
                worker.call = number
                try:
                    worker.connection.send((number, call.fn, call.args, call.kwargs))
                except (OSError, EOFError):
                    pass  # it ended: its sentinel says so next
                except Exception as exc:  # arguments that do not pickle
                    worker.call = None
                    del self._calls.by_id[number]
                    call.future.set_exception(exc)

    def _next_call(self) -> int | None:
        while self._calls.waiting:
            number = self._calls.waiting.popleft()
            if self._calls.by_id[number].future.set_running_or_notify_cancel():
                return number
            del self._calls.by_id[number]
        return None

    def _done(self, running: list[_Worker]) -> bool:
        """Told to stop, no call left, and every worker ended."""
        with self._lock:
            return self._shutdown and not self._calls.by_id and not running

    def _receive(self, worker: _Worker) -> bool:
        """Settles the call whose answer `worker` sent; False when its pipe
        ended instead (the worker died, perhaps while writing)."""
        try:
            number, ok, value = worker.connection.recv()
        except (EOFError, OSError):
            worker.closed = True
            return worker.stopping and worker.call is None
        with self._lock:
            call = self._calls.by_id.pop(number, None)
            worker.call = None
        if call is None:
            return True
        if ok:
            call.future.set_result(value)
        else:
            exc, text = value
            if text:
                exc.__cause__ = _RemoteTraceback(f'\n"""\n{text}"""')
            call.future.set_exception(exc)
        return True

    def _drain(self, worker: _Worker) -> bool:
        """A worker's process ended: takes an answer it sent before ending;
        False when it ended unasked (its pool is then broken)."""
        while not worker.closed and worker.connection.poll(0):
            if not self._receive(worker):
                return False
        return worker.stopping

    def _break(self, first: _Worker) -> None:
        """The first worker ended unasked: the others are told to end, and
        every call not answered fails with BrokenProcessPool."""
        for worker in self._workers:
            if worker is not first and worker.process.exitcode is None:
                with contextlib.suppress(Exception):
                    worker.process.terminate()
        deadline = time.monotonic() + _ENDING_SECONDS
        for worker in self._workers:
            worker.process.join(max(0.0, deadline - time.monotonic()))
            if worker.process.exitcode is None:
                with contextlib.suppress(Exception):
                    worker.process.kill()
                worker.process.join(1.0)
        codes = [(w.process.pid or 0, w.process.exitcode) for w in self._workers]
        own = [(pid, code) for pid, code in codes if code != -signal.SIGTERM]
        first_code = (first.process.pid or 0, first.process.exitcode)
        self.ended = own or [first_code]
        if first_code in self.ended:  # the first seen first
            self.ended.remove(first_code)
            self.ended.insert(0, first_code)
        message = "a worker process ended unexpectedly; the pool cannot go on"
        with self._lock:
            self._broken = message
            calls = list(self._calls.by_id.values())
            self._calls.by_id.clear()
            self._calls.waiting.clear()
        for call in calls:
            if not call.future.done():
                call.future.set_exception(BrokenProcessPool(message))
