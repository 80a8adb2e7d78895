"""The module's outside world, faked and recording: the store class and its
stores, an embedding model, the progress bars, the clock, the file system,
standard output, and stand-ins for the module's own functions.

The module looks each outside name up in its namespace at every use, and
binds print at import (so the console is sys.stdout). The `world` fixture of
conftest.py makes one World per test and installs its bars and clock;
`world.install` puts the other fakes under their names, `world.offline()`
all of them, with a file system and a store that touch no disk.

`world.calls` logs every call into an installed fake, in order, as (name,
details...); the fakes keep the details tests look at (the bars drawn, the
stores built, the arguments a stand-in got). Nothing is recorded while
`world.recording` is false (the leak tests, where a growing record would
look like a leak)."""

from __future__ import annotations

import contextlib
import io
import os
import pathlib
import sys
import types

# tqdm.write lines reach standard output behind this mark, so that captured
# output shows both the order of all lines and which went through tqdm.write.
WRITE_MARK = "[tqdm.write] "


class World:
    """One test's outside world: its log of calls and its fakes."""

    # The attribute of the world's own fake of each name.
    OWN = {"FAISS": "store", "tqdm": "bars", "trange": "ranges", "time": "clock"}

    def __init__(self, fb, monkeypatch):
        self.fb = fb
        self.monkeypatch = monkeypatch
        self.calls: list[tuple] = []
        self.recording = True
        self.clock = Clock()
        self.bars = Bars(self)
        self.ranges = RangeBars(self)
        self.store = store_class(self)

    def note(self, *call):
        if self.recording:
            self.calls.append(call)

    def names(self) -> list[str]:
        """The names of the calls logged, in order."""
        return [call[0] for call in self.calls]

    def install(self, *names, **fakes):
        """Puts the world's own fake under each of `names` (FAISS, tqdm,
        trange, time, os, shutil, Path), and each object of `fakes` under its
        name; a given store class, bars, range bar or clock becomes the
        world's own."""
        files = self._file_system()
        for name in names:
            fakes[name] = getattr(self, self.OWN[name]) if name in self.OWN else files[name]
        for name, fake in fakes.items():
            if name in self.OWN:
                setattr(self, self.OWN[name], fake)
            self.monkeypatch.setattr(self.fb, name, fake)

    def offline(self):
        """Fakes under every outside name; nothing touches the disk."""
        self.store.write_folders = False
        self.install("FAISS", "tqdm", "trange", "time", "os", "shutil", "Path")

    def stand_in(self, name, result="db", printed=True) -> StandIn:
        """Replaces the module function `name` with a recording stand-in."""
        stand_in = StandIn(self, name, result, printed)
        self.monkeypatch.setattr(self.fb, name, stand_in)
        return stand_in

    def console(self, **how) -> Console:
        """A recording standard output for the rest of the test."""
        console = Console(**how)
        self.monkeypatch.setattr(sys, "stdout", console)
        return console

    @contextlib.contextmanager
    def without(self, name):
        """Removes `name` from the module namespace for the block, then puts
        the namespace back in its original order (other tests check that
        order)."""
        namespace = vars(self.fb)
        saved = dict(namespace)
        del namespace[name]
        try:
            yield
        finally:
            namespace.clear()
            namespace.update(saved)

    def _file_system(self) -> dict:
        """os, shutil and Path that log their calls and touch no disk."""
        world = self

        def makedirs(path, exist_ok=False):
            os.fspath(path)
            world.note("makedirs", path)

        def listdir(path):
            world.note("listdir", path)
            return []

        def rmtree(path, ignore_errors=False):
            world.note("rmtree", path, ignore_errors)

        class FakePath:
            def __init__(self, path):
                pathlib.PurePath(path)
                self.path = path

            def mkdir(self, **kwargs):
                world.note("mkdir", self.path, kwargs)

        return {
            "os": types.SimpleNamespace(makedirs=makedirs, listdir=listdir, path=os.path),
            "shutil": types.SimpleNamespace(rmtree=rmtree),
            "Path": FakePath,
        }


class Clock:
    """A `time` module whose time() goes up by the next step at each reading.

    `fail_at` makes the reading with that (1-based) number raise.
    """

    def __init__(self, start=1000.0, steps=(0.25,), fail_at=None):
        self.now = start
        self.steps = list(steps)
        self.readings = 0
        self.fail_at = fail_at

    def time(self):
        self.readings += 1
        if self.readings == self.fail_at:
            raise OSError("clock failed")
        value = self.now
        self.now += self.steps[(self.readings - 1) % len(self.steps)]
        return value


class Bars:
    """`tqdm` that draws nothing: it keeps each bar (its items, and the desc
    and unit the module always gives by keyword) and each tqdm.write line,
    which it writes to standard output behind WRITE_MARK. `fail_desc` makes
    the bar of that description raise, `fail_write` a line starting with it."""

    def __init__(self, world, fail_desc=None, fail_write=None):
        self.world = world
        self.bars = []
        self.lines = []
        self.fail_desc = fail_desc
        self.fail_write = fail_write

    def __call__(self, iterable, *, desc, unit):
        if desc == self.fail_desc:
            raise RuntimeError(f"bar {desc} failed")
        items = list(iterable)
        self.world.note("tqdm", desc)
        if self.world.recording:
            self.bars.append((items, desc, unit))
        return iter(items)

    def write(self, line):
        if self.fail_write is not None and line.startswith(self.fail_write):
            raise RuntimeError("write failed")
        self.world.note("tqdm.write", line)
        if self.world.recording:
            self.lines.append(line)
        sys.stdout.write(WRITE_MARK + line + "\n")


class RangeBars:
    """`trange` that shows each bar as one line on standard output, so that
    its arguments and place among the printed lines can be checked."""

    def __init__(self, world):
        self.world = world
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.world.note("trange", kwargs.get("desc"))
        if self.world.recording:
            self.calls.append((args, kwargs))
        print(f"<trange {args} {kwargs}>")
        return range(*args)


class StandIn:
    """Stands in for a module function: keeps the positional arguments of
    each call (with the keywords, if any), prints `<name>` when `printed`,
    and returns `result`."""

    def __init__(self, world, name, result="db", printed=True):
        self.world = world
        self.name = name
        self.calls = []
        self.result = result
        self.printed = printed

    def __call__(self, *args, **kwargs):
        self.world.note(self.name)
        self.calls.append(args if not kwargs else (args, kwargs))
        if self.printed:
            print(f"<{self.name}>")
        return self.result


class SavedStore:
    """What a stand-in for the chunked build returns: a store that keeps the
    folders it is saved to."""

    def __init__(self):
        self.saved = []

    def save_local(self, folder):
        self.saved.append(folder)


class Model:
    """An embedding model: `make(texts)` gives its answer (by default, each
    text as `dim` copies of its length), `short_by` vectors fewer than
    texts. It keeps each batch it is given unless `recording` is false."""

    def __init__(self, make=None, *, dim=3, short_by=0, recording=True):
        self.make = make
        self.dim = dim
        self.short_by = short_by
        self.recording = recording
        self.calls = []

    def embed_documents(self, texts):
        if self.recording:
            self.calls.append(list(texts))
        if self.make is not None:
            return self.make(texts)
        vectors = [[float(len(str(t)))] * self.dim for t in texts]
        return vectors[: max(0, len(vectors) - self.short_by)]


class Console(io.TextIOBase):
    """A standard output that keeps what is written (unless `keep` is false)
    and fails with OSError at a write that holds `fail_on`. As a context
    manager it is sys.stdout for the block."""

    def __init__(self, fail_on=None, keep=True):
        self.fail_on = fail_on
        self.keep = keep
        self.text = io.StringIO()
        self.saved = None

    def write(self, text):
        if self.fail_on is not None and self.fail_on in text:
            raise OSError("stdout closed")
        if self.keep:
            self.text.write(text)
        return len(text)

    def writable(self):
        return True

    def getvalue(self):
        return self.text.getvalue()

    def __enter__(self):
        self.saved = sys.stdout
        sys.stdout = self
        return self

    def __exit__(self, *exc):
        sys.stdout = self.saved


class _Sized(dict):
    """A stand-in document dictionary that only knows its length."""

    def __init__(self, count):
        super().__init__()
        self.count = count

    def __len__(self):
        return self.count

    def update(self, other):
        for _ in other:
            self.count += 1


class Docstore:
    def __init__(self, documents):
        self._dict = documents


class Store:
    """The store: `FAISS` as the module uses it. The class (one per world,
    see store_class) keeps the stores built, in order, with the keywords of
    from_embeddings, and counts saves and merges; each store keeps its
    folders and the stores merged into it. save_local makes the folder,
    with an index file, when the class's `write_folders` is true. The class's
    `fail` makes the build, save or merge with that (0-based) number raise.
    A store of a range of pairs keeps only the range's bounds."""

    world: World
    built: list
    builds = saves = merges = 0
    write_folders = True
    fail: dict

    def __init__(self, text_embeddings, metadatas):
        ranged = isinstance(text_embeddings, range)
        self.pairs = None if ranged else list(text_embeddings)
        self.bounds = (text_embeddings.start, text_embeddings.stop) if ranged else None
        self.count = len(text_embeddings)
        self.metadatas = metadatas
        self.saved = []
        self.merged = []
        self.docstore = Docstore(
            {(k,): None for k in range(self.count)} if self.count < 20000 else _Sized(self.count)
        )

    @classmethod
    def reset(cls, write_folders=True, **fail):
        cls.built = []
        cls.builds = cls.saves = cls.merges = 0
        cls.write_folders = write_folders
        cls.fail = fail

    @classmethod
    def from_embeddings(cls, **kwargs):
        if cls.builds == cls.fail.get("build"):
            raise RuntimeError("store build failed")
        cls.builds += 1
        cls.world.note("from_embeddings", len(kwargs["text_embeddings"]))
        store = cls(kwargs["text_embeddings"], kwargs["metadatas"])
        if cls.world.recording:
            cls.built.append((store, kwargs))
        return store

    @classmethod
    def load_local(cls, folder, embeddings, allow_dangerous_deserialization=False):
        cls.world.note("load_local", folder)
        return cls([], None)

    def save_local(self, folder):
        cls = type(self)
        if cls.saves == cls.fail.get("save"):
            raise RuntimeError("store save failed")
        cls.saves += 1
        self.world.note("save_local", folder)
        self.saved.append(folder)
        if cls.write_folders:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "index.faiss"), "w") as handle:
                handle.write("index")

    def merge_from(self, other):
        cls = type(self)
        if cls.merges == cls.fail.get("merge"):
            raise RuntimeError("store merge failed")
        cls.merges += 1
        self.world.note("merge_from")
        self.merged.append(other)
        self.count += other.count
        if self.pairs is not None and other.pairs is not None:
            self.pairs += other.pairs
        self.docstore._dict.update(
            (key + (len(self.merged),), doc) for key, doc in other.docstore._dict.items()
        )

    def similarity_search_with_score(self, query, k=4):
        self.world.note("similarity_search_with_score", query, k)
        return [("doc", 0.0)]

    def similarity_search(self, query, k=4):
        self.world.note("similarity_search", query, k)
        return ["doc"]

    @classmethod
    def saved_everywhere(cls):
        return [folder for store, _ in cls.built for folder in store.saved]


def store_class(world: World) -> type[Store]:
    """A fresh store class of `world`."""
    cls = type("FAISS", (Store,), {"world": world})
    cls.reset()
    return cls
