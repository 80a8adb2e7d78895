"""Models and factories for the fan-out tests. They live in a module of their
own, light to import, because worker processes unpickle them by reference."""

import os
import signal
import time
from pathlib import Path

from support import WordHashEmbedding

# The description of the build's progress bars, on stderr.
BAR = "构建embedding中"


def loopback_cluster():
    """A Dask cluster of 2 single-thread worker processes on the loopback
    address, without dashboards; the caller closes it."""
    import logging

    import distributed

    return distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        worker_dashboard_address=None,
        silence_logs=logging.ERROR,
        timeout=60,
    )


class ShardFailure(Exception):
    """What a failing model raises, so that a test can tell it from any other error."""


def plain_model():
    return WordHashEmbedding()


def counted_model(log: str):
    """A plain model that notes, in `log`, each process that made one."""
    with open(log, "a") as out:
        out.write(f"{os.getpid()} {os.environ.get('OMP_NUM_THREADS', '')}\n")
    return WordHashEmbedding()


def made_in(log: str) -> list[int]:
    """The processes that made a model, one entry per model made."""
    path = Path(log)
    lines = path.read_text().splitlines() if path.exists() else []
    return [int(line.split()[0]) for line in lines]


class FailingModel(WordHashEmbedding):
    """Raises ShardFailure for a shard that holds the text `poison`."""

    def embed_documents(self, texts):
        texts = list(texts)
        if "poison" in texts:
            self.calls.append(texts)
            raise ShardFailure(f"cannot embed a shard of {len(texts)} starting {texts[0]!r}")
        return super().embed_documents(texts)


class ShortModel(WordHashEmbedding):
    """Leaves out the last vector of a shard that holds the text `short`."""

    def embed_documents(self, texts):
        vectors = super().embed_documents(texts)
        return vectors[:-1] if "short" in texts else vectors


class StallingModel(WordHashEmbedding):
    """On a shard that holds the text `stall`, writes its process id to
    `folder/running` and waits to be killed, unless `folder/killed` exists
    (the shard's second run, after the kill)."""

    def __init__(self, folder: str):
        super().__init__()
        self.folder = Path(folder)

    def embed_documents(self, texts):
        texts = list(texts)
        if "stall" in texts and not (self.folder / "killed").exists():
            running = self.folder / "running"
            running.with_suffix(".tmp").write_text(str(os.getpid()))
            running.with_suffix(".tmp").rename(running)
            time.sleep(60)
            raise TimeoutError("this worker was to be killed in the middle of its shard")
        return super().embed_documents(texts)


def stalling_model(folder: str):
    return StallingModel(folder)


class GatedModel(FailingModel):
    """Fails a shard that holds `poison` at once; every other shard waits for
    the file `folder/open` before it answers."""

    def __init__(self, folder: str):
        super().__init__()
        self.folder = Path(folder)

    def embed_documents(self, texts):
        texts = list(texts)
        if "poison" not in texts:
            deadline = time.monotonic() + 60
            while not (self.folder / "open").exists() and time.monotonic() < deadline:
                time.sleep(0.02)
        return super().embed_documents(texts)


def gated_model(folder: str):
    return GatedModel(folder)


class DyingModel(WordHashEmbedding):
    """Kills its own process on a shard that holds the text `die`."""

    def embed_documents(self, texts):
        if "die" in texts:
            os.kill(os.getpid(), signal.SIGKILL)
        return super().embed_documents(texts)


class ParkingModel(WordHashEmbedding):
    """On a shard that holds the text `stall`, writes its process id to
    `folder/PID.running` and waits to be killed."""

    def __init__(self, folder: str):
        super().__init__()
        self.folder = Path(folder)

    def embed_documents(self, texts):
        texts = list(texts)
        if "stall" in texts:
            running = self.folder / f"{os.getpid()}.running"
            running.with_suffix(".tmp").write_text(str(os.getpid()))
            running.with_suffix(".tmp").rename(running)
            time.sleep(60)
            raise TimeoutError("this worker was to be killed in the middle of its shard")
        return super().embed_documents(texts)


def parking_model(folder: str):
    return ParkingModel(folder)


def parked(folder: str, count: int, timeout: float = 60) -> list[int]:
    """The process ids of the first `count` models parked in `folder`, once
    that many are."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pids = sorted(int(path.stem) for path in Path(folder).glob("*.running"))
        if len(pids) >= count:
            return pids
        time.sleep(0.02)
    raise TimeoutError(f"{count} models did not park in {folder} within {timeout} s")


def exiting_factory(code: int):
    """A factory that ends its process with exit status `code`."""
    os._exit(code)


class ExitingModel(WordHashEmbedding):
    """Ends its process with exit status 4 on a shard that holds the text `exit`."""

    def embed_documents(self, texts):
        if "exit" in texts:
            os._exit(4)
        return super().embed_documents(texts)


def exit_at_start(*args):
    """A worker's initializer that ends its process with exit status 5."""
    os._exit(5)


def relative_dim_model():
    """A plain model whose dimension is in the file `dim.txt` of the current folder."""
    return WordHashEmbedding(dim=int(Path("dim.txt").read_text()))


def define_factory(dim: int):
    """Defines (or redefines) this module's `factory`, a factory of models of
    dimension `dim`, under the same qualified name each time; returns it."""

    def factory():
        return WordHashEmbedding(dim=dim)

    factory.__qualname__ = factory.__name__ = "factory"
    factory.__module__ = __name__
    globals()["factory"] = factory
    return factory


class FailingParkingModel(ParkingModel):
    """A ParkingModel that, on a shard holding `poison`, waits for another
    model to park and then raises ShardFailure."""

    def embed_documents(self, texts):
        if "poison" in texts:
            parked(str(self.folder), 1)
            raise ShardFailure("poisoned")
        return super().embed_documents(texts)


def failing_parking_model(folder: str):
    return FailingParkingModel(folder)


class TornAnswerModel(WordHashEmbedding):
    """On a shard that holds the text `torn`, dies as a worker killed while it
    wrote its answer would: it writes the start of a message to its pipe to
    the caller (the worker loop's `connection`) and kills its own process."""

    def embed_documents(self, texts):
        if "torn" in texts:
            import struct
            import sys

            frame = sys._getframe()
            while frame is not None and "connection" not in frame.f_locals:
                frame = frame.f_back
            connection = frame.f_locals["connection"]
            os.write(connection.fileno(), struct.pack("!i", 1_000_000) + b"x" * 10)
            os.kill(os.getpid(), signal.SIGKILL)
        return super().embed_documents(texts)
