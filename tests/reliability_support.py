"""Pieces shared by the reliability tests: hostile values, a fake outside
world that touches no disk, a fault injector for the real one, a reference
model of the argument binding and checks, and the table of traceback lines."""

from __future__ import annotations

import contextlib
import io
import math
import os
import pathlib
import shutil
import sys
import types
from dataclasses import dataclass, field

import numpy as np
from support import module_entries

# ---- traceback lines ------------------------------------------------------

HEAD = {
    "auto_chunksize": 10,
    "load_faiss": 20,
    "recall_faiss": 30,
    "build_faiss_in_chunks": 43,
    "build_faiss": 157,
    "save_list2faiss": 175,
    "save2faiss": 208,
}

# Every line a failure of each function may carry.
LINES = {
    "auto_chunksize": {10, 14},
    "load_faiss": {20, 22},
    "recall_faiss": {30, 32, 34, 36},
    "build_faiss_in_chunks": {43, 55, 56, 57, 59, 60, 62, *range(63, 69), 70, 72, 75, 76, 77, 78}
    | {81, 82, 84, 87, 89, 93, 96, 99, 100, 102, 106, 107, 108, *range(110, 115), 117, 118}
    | {120, 121, 129, 130, 133, 134, 135, 136, 138, 139, 141, 142, *range(144, 148), 150}
    | {151, 152},
    "build_faiss": {157, 158, 159, 160, 161, 162, 163, 164, 166, 172},
    "save_list2faiss": {175, 182, 186, 187, 189, 190, 191, 196, 199, 201, 202, 204, 205, 206},
    "save2faiss": {208, 209, 210, 212, 214, 215, 217, 218, 222, 223, 225, 226, 227, 229},
}
# Steps whose line the module chose itself: iterating a field's texts (200),
# and the guarded look-ups, which only an interrupt leaves (192, 220).
LINES["save_list2faiss"] |= {192, 200}
LINES["save2faiss"] |= {220}

# (caller, line of the call) -> callee: the only ways one module entry may
# stand on top of another.
CALLS = {
    ("recall_faiss", 32): "load_faiss",
    ("build_faiss_in_chunks", 59): "auto_chunksize",
    ("build_faiss", 166): "build_faiss_in_chunks",
    ("save_list2faiss", 206): "build_faiss",
    ("save2faiss", 212): "save_list2faiss",
    ("save2faiss", 229): "build_faiss",
}


def check_entry_chain(name: str, exc: BaseException) -> list[tuple[str, int]]:
    """The module entries of an exception raised by a body of `name` must start
    with that function at one of its lines and descend only along real calls."""
    entries = module_entries(exc)
    assert entries, f"{name}: {exc!r} left the module without its entry"
    assert entries[0][0] == name and entries[0][1] in LINES[name], entries
    for (outer, line), (inner, inner_line) in zip(entries, entries[1:]):
        assert CALLS.get((outer, line)) == inner, entries
        assert inner_line in LINES[inner], entries
    return entries


# ---- hostile values -------------------------------------------------------


class Boom(Exception):
    """Raised by hostile values and broken fakes; every instance is recorded so
    that a test can tell that the very object raised reached the caller."""

    raised: list[Boom] = []

    def __init__(self, what: str):
        super().__init__(what)
        Boom.raised.append(self)


def _raiser(what):
    def method(self, *args):
        raise Boom(what)

    method.__name__ = what
    return method


HOSTILE_DUNDERS = ("__eq__", "__bool__", "__index__", "__int__", "__len__", "__getitem__")
HOSTILE_DUNDERS += ("__format__", "__repr__", "__str__", "__iter__", "__float__", "__hash__")


def hostile_class(dunder: str) -> type:
    namespace = {dunder: _raiser(dunder)}
    if dunder == "__eq__":
        namespace["__hash__"] = object.__hash__
    return type("Hostile" + dunder.strip("_").capitalize(), (), namespace)


HOSTILE = {dunder: hostile_class(dunder) for dunder in HOSTILE_DUNDERS}


class Text(str):
    """A str subclass, refused where exactly a str is wanted."""


class Items(list):
    pass


class Mapping(dict):
    pass


class Number(int):
    pass


class FloatOnly:
    """Offers float conversion only: int() of it is the interpreter's TypeError."""

    def __float__(self):
        return 2.5


class IntReturnsText:
    def __int__(self):
        return "seven"


# ---- a fake outside world that touches no disk ------------------------------


@dataclass
class World:
    """Records every outside call the module makes into the fakes."""

    calls: list = field(default_factory=list)
    clock: float = 1000.0
    # Off in the leak tests, where a growing record would look like a leak.
    recording: bool = True

    def note(self, *call):
        if self.recording:
            self.calls.append(call)


class FakeDocstore:
    def __init__(self, entries):
        self._dict = {str(i): entry for i, entry in enumerate(entries)}


class FakeStore:
    """A vector store in memory; `world` is set by the fake FAISS class."""

    world: World

    def __init__(self, pairs, metadatas):
        self.pairs = list(pairs)
        self.metadatas = metadatas
        self.docstore = FakeDocstore(self.pairs)

    def save_local(self, folder):
        self.world.note("save_local", folder)

    def merge_from(self, other):
        self.world.note("merge_from")
        self.pairs += other.pairs
        self.docstore = FakeDocstore(self.pairs)

    def similarity_search_with_score(self, query, k=4):
        self.world.note("similarity_search_with_score", query, k)
        return [("doc", 0.0)]

    def similarity_search(self, query, k=4):
        self.world.note("similarity_search", query, k)
        return ["doc"]


def fake_store_class(world: World) -> type:
    class FakeFAISS(FakeStore):
        @classmethod
        def from_embeddings(
            cls, text_embeddings, embedding, metadatas=None, distance_strategy=None
        ):
            world.note("from_embeddings", len(text_embeddings))
            return cls(text_embeddings, metadatas)

        @classmethod
        def load_local(cls, folder, embeddings, allow_dangerous_deserialization=False):
            world.note("load_local", folder)
            return cls([], None)

    FakeFAISS.world = world
    return FakeFAISS


class FakeModel:
    """A model that embeds every text as a short vector of its length."""

    def __init__(self, dim: int = 3, short_by: int = 0):
        self.dim = dim
        self.short_by = short_by

    def embed_documents(self, texts):
        vectors = [[float(len(str(t)))] * self.dim for t in texts]
        return vectors[: max(0, len(vectors) - self.short_by)]


class ShiftingModel:
    """A model whose answers change under the module. Batch k's answer
    follows plan[k] (the last entry for later batches): a width, the kind of
    answer and whether one vector has another width. It keeps every answer it
    hands out, and `hook()` (run by a finaliser, a gc callback or a replaced
    name, see `hostile_calls`) does `action` to each of them.

    `expected()` is what the module must make of the answers as they were
    handed out: each batch through np.array(batch, dtype=np.float32), then a
    plain row-wise copy; None when a batch does not fit."""

    KINDS = ("lists", "tuples", "row-arrays", "array", "generator")
    ACTIONS = ("clear", "append", "pop", "none")

    def __init__(self, plan, action="clear"):
        self.plan = plan
        self.action = action
        self.handed_out = []
        self.taken = []

    def embed_documents(self, texts):
        width, kind, ragged = self.plan[min(len(self.taken), len(self.plan) - 1)]
        count = len(texts)
        rows = [
            [float(k % 7) + 0.5 * c for c in range(width + (1 if ragged and k == 1 else 0))]
            for k in range(count)
        ]
        self.taken.append([list(row) for row in rows])
        if kind == "tuples":
            answer = [tuple(row) for row in rows]
        elif kind == "row-arrays":
            answer = [np.array(row) for row in rows]
        elif kind == "array":
            return np.array(rows) if not ragged else [np.array(row) for row in rows]
        elif kind == "generator":
            return self._generated(rows)
        else:
            answer = rows
        self.handed_out.append(answer)
        return answer

    def _generated(self, rows):
        # Dropped by the module once read: the finaliser runs the hook then.
        trigger = _Finaliser(self.hook)
        yield from rows
        del trigger

    def hook(self):
        for answer in self.handed_out:
            if self.action == "clear":
                answer.clear()
            elif self.action == "append":
                answer.append([9.0] * 50)
            elif self.action == "pop" and answer:
                answer.pop()

    def expected(self):
        blocks = []
        for rows in self.taken:
            if not rows:
                continue
            try:
                block = np.array(rows, dtype=np.float32)
            except ValueError:
                return None
            if block.ndim != 2 or (blocks and block.shape[1] != blocks[0].shape[1]):
                return None
            blocks.append(block)
        return np.concatenate(blocks) if blocks else None


class _Finaliser:
    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


class Mutator:
    """Does `action` to each list and dict among `values`, and to those they
    hold, when called: the caller's own objects, changed in the middle of a
    call by code the caller installed."""

    def __init__(self, values, action):
        self.action = action
        self.targets = []
        for value in values:
            self._collect(value, 2)

    def _collect(self, value, depth):
        if isinstance(value, (list, dict)) and not any(value is t for t in self.targets):
            self.targets.append(value)
            if depth > 0:
                for item in value.values() if isinstance(value, dict) else value:
                    self._collect(item, depth - 1)

    def __call__(self):
        for target in self.targets:
            if self.action == "clear":
                target.clear()
            elif self.action == "append" and isinstance(target, list):
                target.append(target[0] if target else None)
            elif self.action == "pop" and target:
                target.popitem() if isinstance(target, dict) else target.pop()


HOSTILE_HOW = ("np", "names", "gc", "finaliser", "none")


@contextlib.contextmanager
def hostile_calls(fb, monkeypatch, hook, how, model=None):
    """Runs `hook` while the module works: from np.array and np.empty of the
    namespace ("np"), at each call and advance of the progress bars of the
    namespace ("names"), from every garbage collection ("gc"), or from the
    finalisers of garbage cycles ("finaliser": one made with each answer of
    `model`, or three made up front without one)."""
    import gc

    if how == "np":

        def array(*args, **kwargs):
            hook()
            return np.array(*args, **kwargs)

        def empty(*args, **kwargs):
            hook()
            return np.empty(*args, **kwargs)

        monkeypatch.setattr(
            fb, "np", types.SimpleNamespace(array=array, empty=empty, float32=np.float32)
        )
    if how == "names":
        bar, range_bar = fb.tqdm, fb.trange

        def advancing(values):
            hook()
            for value in values:
                hook()
                yield value

        class HookedTqdm:
            def __new__(cls, *args, **kwargs):
                return advancing(bar(*args, **kwargs))

            @staticmethod
            def write(line):
                hook()
                return bar.write(line)

        monkeypatch.setattr(fb, "tqdm", HookedTqdm)
        monkeypatch.setattr(
            fb, "trange", lambda *args, **kwargs: advancing(range_bar(*args, **kwargs))
        )
    callbacks = []
    if how == "gc":
        callbacks.append(lambda phase, info: hook() if phase == "start" else None)
    if how == "finaliser" and model is not None:
        embed = model.embed_documents

        def embed_with_cycle(texts):
            answer = embed(texts)
            cycle = [_Finaliser(hook)]
            cycle.append(cycle)
            return answer

        monkeypatch.setattr(model, "embed_documents", embed_with_cycle)
    elif how == "finaliser":
        for _ in range(3):
            cycle = [_Finaliser(hook)]
            cycle.append(cycle)
        del cycle
    threshold = gc.get_threshold()
    gc.callbacks.extend(callbacks)
    if how in ("gc", "finaliser"):
        gc.set_threshold(1)
    try:
        yield
    finally:
        gc.set_threshold(*threshold)
        for callback in callbacks:
            gc.callbacks.remove(callback)


class RaisingModel:
    def embed_documents(self, texts):
        raise Boom("embed_documents")


def install_fake_world(monkeypatch, fb) -> World:
    """Puts fakes under every outside name of the module namespace."""
    world = World()

    def makedirs(path, exist_ok=False):
        os.fspath(path)
        world.note("makedirs", path)

    def rmtree(path, ignore_errors=False):
        world.note("rmtree", path)

    class FakePath:
        def __init__(self, path):
            self.path = pathlib.PurePath(path)

        def mkdir(self, parents=False, exist_ok=False):
            world.note("mkdir", str(self.path))

    class FakeTqdm:
        def __new__(cls, iterable, desc=None, unit=None):
            world.note("tqdm", desc)
            return iter(iterable)

        @staticmethod
        def write(line):
            world.note("tqdm.write", line)

    def trange(*args, desc=None):
        world.note("trange", desc)
        return range(*args)

    def time():
        world.clock += 0.25
        return world.clock

    monkeypatch.setattr(fb, "FAISS", fake_store_class(world))

    def listdir(path):
        world.note("listdir", path)
        return []

    monkeypatch.setattr(
        fb, "os", types.SimpleNamespace(makedirs=makedirs, listdir=listdir, path=os.path)
    )
    monkeypatch.setattr(fb, "shutil", types.SimpleNamespace(rmtree=rmtree))
    monkeypatch.setattr(fb, "Path", FakePath)
    monkeypatch.setattr(fb, "tqdm", FakeTqdm)
    monkeypatch.setattr(fb, "trange", trange)
    monkeypatch.setattr(fb, "time", types.SimpleNamespace(time=time))
    return world


# ---- faults in the real outside world ----------------------------------------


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
    import numpy as np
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


# ---- a reference model of binding, conversions and checks ----------------------

ANNOTATED = {
    "recall_faiss": {"user_content": "str", "topk": "int", "with_score": "bool"},
    "save_list2faiss": {
        "output_fields": "list",
        "save_dir": "str",
        "labels": "dict",
        "texts": "list",
        "metadatas": "list",
        "batch": "int",
    },
    "save2faiss": {
        "datas": "list",
        "input_fieldnames": "list",
        "output_fields": "list",
        "src_data_save_path": "str",
        "save_dir": "str",
        "batch": "int",
        "is_save_each_field": "bool",
    },
}
BUILTIN = {"str": str, "int": int, "list": list, "dict": dict}
NONE_ADMITTED = {("save_list2faiss", p) for p in ("labels", "texts", "metadatas")}
CONVERSION_LINE = {("save_list2faiss", "batch"): 182}


@dataclass
class Refusal:
    """What the binding and checks must raise: type, exact message (or the
    prefix of one that ends in the subclass note) and the entry line."""

    type: type
    message: str
    line: int | None
    note: bool = False
    raised: BaseException | None = None


def type_name(value) -> str:
    """The name the C API reports for the type of `value` (its tp_name)."""
    cls = type(value)
    if cls.__flags__ & (1 << 9) or cls.__module__ == "builtins":
        return cls.__name__
    return f"{cls.__module__}.{cls.__qualname__}"


def offers_number(value) -> bool:
    cls = type(value)
    return any(
        getattr(cls, slot, None) is not None for slot in ("__int__", "__index__", "__float__")
    )


def expected_refusal(fn, args: tuple, kwargs: dict) -> Refusal | None:
    """None when `fn(*args, **kwargs)` passes binding, conversions and checks;
    otherwise what the module must raise."""
    name = fn.__name__
    params = fn.__code__.co_varnames[: fn.__code__.co_argcount]
    defaults = fn.__defaults__ or ()
    total, required = len(params), len(params) - len(defaults)
    head = HEAD[name]

    def count(too_many: bool, given: int) -> Refusal:
        if not defaults:
            word, expected = "exactly", required
        else:
            word, expected = ("at most", total) if too_many else ("at least", required)
        plural = "" if expected == 1 else "s"
        return Refusal(
            TypeError,
            f"{name}() takes {word} {expected} positional argument{plural} ({given} given)",
            head,
        )

    if len(args) > total:
        return count(True, len(args))
    bound = dict(zip(params, args))
    for keyword, value in kwargs.items():
        if keyword not in params:
            return Refusal(
                TypeError, f"{name}() got an unexpected keyword argument '{keyword}'", head
            )
        if params.index(keyword) < len(args):
            return Refusal(
                TypeError, f"{name}() got multiple values for keyword argument '{keyword}'", head
            )
        bound[keyword] = value
    for i in range(len(args), total):
        if params[i] not in bound:
            if i < required:
                return count(False, i if kwargs else len(args))
            bound[params[i]] = defaults[i - required]
    annotations = ANNOTATED.get(name, {})
    for param, annotation in annotations.items():
        value = bound[param]
        line = CONVERSION_LINE.get((name, param), head)
        if annotation == "int" and type(value) is not int:
            if not offers_number(value):
                return Refusal(
                    TypeError,
                    f"Argument '{param}' has incorrect type (expected int, got {type_name(value)})",
                    line,
                )
            try:
                bound[param] = int(value)
            except BaseException as exc:  # the module must raise the same
                return Refusal(type(exc), str(exc), line, raised=exc)
        elif annotation == "bool" and value is not None and type(value) is not bool:
            try:
                bool(value)
            except BaseException as exc:
                return Refusal(type(exc), str(exc), line, raised=exc)
    for param, annotation in annotations.items():
        if annotation == "bool":
            continue
        value, wanted = bound[param], BUILTIN[annotation]
        if type(value) is wanted or (value is None and (name, param) in NONE_ADMITTED):
            continue
        message = (
            f"Argument '{param}' has incorrect type (expected {annotation}, got {type_name(value)})"
        )
        return Refusal(TypeError, message, None, note=isinstance(value, wanted))
    return None


def check_refusal(refusal: Refusal, exc: BaseException, name: str):
    assert type(exc) is refusal.type, (exc, refusal)
    if refusal.note:
        assert str(exc).startswith(refusal.message + ". "), (str(exc), refusal.message)
        assert "PEP 484" in str(exc) and "LORVANE_ADMIT_SUBCLASSES" in str(exc)
    else:
        assert str(exc) == refusal.message, (str(exc), refusal.message)
    expected = [] if refusal.line is None else [(name, refusal.line)]
    assert module_entries(exc) == expected, (module_entries(exc), expected)


# ---- small helpers ----------------------------------------------------------


@contextlib.contextmanager
def quiet_stdout():
    saved = sys.stdout
    sys.stdout = io.StringIO()
    try:
        yield sys.stdout
    finally:
        sys.stdout = saved


def tree(root) -> set[str]:
    """Every path below `root`, relative to it, folders with a trailing "/"."""
    root = pathlib.Path(root)
    found = set()
    for path in root.rglob("*"):
        rel = path.relative_to(root).as_posix()
        found.add(rel + "/" if path.is_dir() and not path.is_symlink() else rel)
    return found


def is_nan(value) -> bool:
    return isinstance(value, float) and math.isnan(value)
