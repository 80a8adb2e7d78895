"""A fault injector for the real outside world: each wrapped operation
counts its calls and raises a prepared exception at the armed one."""

from __future__ import annotations

import io
import os
import pathlib
import shutil
import types

import numpy as np


class Injected(Exception):
    """The failure an armed outside call raises."""


class Faults:
    """Counts the calls of each wrapped outside operation and raises one
    prepared exception at the armed call."""

    def __init__(self):
        self.counts: dict[str, int] = {}
        self.armed: tuple[str, int] | None = None
        self.raised: Injected | None = None

    def arm(self, name: str, nth: int = 1):
        self.armed = (name, nth)

    def hit(self, name: str):
        self.counts[name] = self.counts.get(name, 0) + 1
        if self.armed == (name, self.counts[name]):
            self.raised = Injected(f"{name} #{self.counts[name]}")
            raise self.raised


class FailingStdout(io.TextIOBase):
    """A standard output whose write raises once it is handed text holding
    `marker` (the print of that line fails)."""

    def __init__(self, faults: Faults, marker: str | None):
        self.faults = faults
        self.marker = marker
        self.text = io.StringIO()

    def write(self, text):
        if self.marker is not None and self.marker in text:
            self.faults.hit("print")
        return self.text.write(text)

    def writable(self):
        return True


def install_faults(monkeypatch, fb, faults: Faults, store_class, *, real_tqdm=True):
    """Wraps every outside name of the namespace so that each call passes
    through `faults`; the real operation runs unless the call is armed."""
    import tqdm as tqdm_module

    real_os, real_path = os, os.path

    def makedirs(path, exist_ok=False):
        faults.hit("os.makedirs")
        return real_os.makedirs(path, exist_ok=exist_ok)

    def listdir(path):
        faults.hit("os.listdir")
        return real_os.listdir(path)

    def join(*parts):
        faults.hit("os.path.join")
        return real_path.join(*parts)

    def rmtree(path, ignore_errors=False):
        faults.hit("shutil.rmtree")
        return shutil.rmtree(path, ignore_errors=ignore_errors)

    class WrappedPath:
        def __init__(self, path):
            faults.hit("Path")
            self.path = pathlib.Path(path)

        def mkdir(self, parents=False, exist_ok=False):
            faults.hit("Path.mkdir")
            return self.path.mkdir(parents=parents, exist_ok=exist_ok)

    def advancing(name, bar):
        for value in bar:
            faults.hit(name + " advance")
            yield value

    class WrappedTqdm:
        def __new__(cls, iterable, desc=None, unit=None):
            faults.hit("tqdm")
            bar = tqdm_module.tqdm(iterable, desc=desc, unit=unit) if real_tqdm else iterable
            return advancing("tqdm", bar)

        @staticmethod
        def write(line):
            faults.hit("tqdm.write")
            return tqdm_module.tqdm.write(line)

    def trange(*args, desc=None):
        faults.hit("trange")
        bar = tqdm_module.trange(*args, desc=desc) if real_tqdm else range(*args)
        return advancing("trange", bar)

    def clock():
        faults.hit("time.time")
        return real_time()

    import time as time_module

    real_time = time_module.time

    def array(*args, **kwargs):
        faults.hit("np.array")
        return np.array(*args, **kwargs)

    def empty(*args, **kwargs):
        faults.hit("np.empty")
        return np.empty(*args, **kwargs)

    fake_np = types.SimpleNamespace(array=array, empty=empty, float32=np.float32)

    class Strategies:
        @property
        def COSINE(self):
            faults.hit("DistanceStrategy.COSINE")
            from langchain_community.vectorstores.utils import DistanceStrategy

            return DistanceStrategy.COSINE

    monkeypatch.setattr(fb, "FAISS", store_class)
    monkeypatch.setattr(
        fb,
        "os",
        types.SimpleNamespace(
            makedirs=makedirs, listdir=listdir, path=types.SimpleNamespace(join=join)
        ),
    )
    monkeypatch.setattr(fb, "shutil", types.SimpleNamespace(rmtree=rmtree))
    monkeypatch.setattr(fb, "Path", WrappedPath)
    monkeypatch.setattr(fb, "tqdm", WrappedTqdm)
    monkeypatch.setattr(fb, "trange", trange)
    monkeypatch.setattr(fb, "time", types.SimpleNamespace(time=clock))
    monkeypatch.setattr(fb, "np", fake_np)
    monkeypatch.setattr(fb, "DistanceStrategy", Strategies())


def faulty_store_class(faults: Faults, base: type) -> type:
    """A subclass of the store class `base` whose operations pass through `faults`."""

    class FaultyStore(base):
        @classmethod
        def from_embeddings(cls, *args, **kwargs):
            faults.hit("FAISS.from_embeddings")
            return super().from_embeddings(*args, **kwargs)

        @classmethod
        def load_local(cls, *args, **kwargs):
            faults.hit("FAISS.load_local")
            return super().load_local(*args, **kwargs)

        def save_local(self, folder, *args, **kwargs):
            faults.hit("save_local")
            return super().save_local(folder, *args, **kwargs)

        def merge_from(self, other):
            faults.hit("merge_from")
            return super().merge_from(other)

        def similarity_search_with_score(self, *args, **kwargs):
            faults.hit("similarity_search_with_score")
            return super().similarity_search_with_score(*args, **kwargs)

        def similarity_search(self, *args, **kwargs):
            faults.hit("similarity_search")
            return super().similarity_search(*args, **kwargs)

        @property
        def docstore(self):
            faults.hit("docstore")
            return self.__dict__["docstore"]

        @docstore.setter
        def docstore(self, value):
            self.__dict__["docstore"] = value

    return FaultyStore


class DiskStore:
    """A store that writes a real folder on save; its operations pass through
    the class's `faults`."""

    faults: Faults

    def __init__(self, pairs):
        self.pairs = list(pairs)

    @classmethod
    def from_embeddings(cls, text_embeddings, embedding, metadatas=None, distance_strategy=None):
        cls.faults.hit("FAISS.from_embeddings")
        return cls(text_embeddings)

    def save_local(self, folder):
        self.faults.hit("save_local")
        os.makedirs(folder, exist_ok=True)
        pathlib.Path(folder, "index.faiss").write_text(str(len(self.pairs)))

    def merge_from(self, other):
        self.faults.hit("merge_from")
        self.pairs += other.pairs

    @property
    def docstore(self):
        self.faults.hit("docstore")
        return types.SimpleNamespace(_dict=dict(enumerate(self.pairs)))


def disk_store(faults):
    """A fresh DiskStore class passing through `faults`."""
    return type("DiskStore", (DiskStore,), {"faults": faults})


class FaultyModel:
    """Wraps an embedding model; its embed_documents passes through `faults`."""

    def __init__(self, faults: Faults, model):
        self.faults = faults
        self.model = model

    def embed_documents(self, texts):
        self.faults.hit("embed_documents")
        return self.model.embed_documents(texts)

    def embed_query(self, text):
        return self.model.embed_query(text)

    def __call__(self, text):
        return self.model.embed_query(text)
