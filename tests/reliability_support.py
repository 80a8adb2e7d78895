"""Pieces shared by the reliability tests: the table of traceback lines,
hostile values, models and callers, and a reader of folder trees. The fake
outside world is in fake_world.py, the fault injector in fault_injection.py,
the reference model of the binding in binding_model.py."""

from __future__ import annotations

import contextlib
import pathlib
import types

import numpy as np
from lines import LINE, at, entry
from support import module_entries

# ---- traceback lines ------------------------------------------------------

FUNCTIONS = [name for name in LINE if name != "init"]

HEAD = {name: at(name, "head") for name in FUNCTIONS}

# Every line a failure of each function may carry: its head and its steps.
LINES = {name: set(LINE[name].values()) for name in FUNCTIONS}

# (caller, line of the call) -> callee: the only ways one module entry may
# stand on top of another.
CALLS = {
    entry("recall_faiss", "load"): "load_faiss",
    entry("build_faiss_in_chunks", "choose_chunk_size"): "auto_chunksize",
    entry("build_faiss", "chunked_build"): "build_faiss_in_chunks",
    entry("save_list2faiss", "build"): "build_faiss",
    entry("save2faiss", "save_each_field"): "save_list2faiss",
    entry("save2faiss", "build"): "build_faiss",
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


# ---- hostile models and callers ------------------------------------------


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
    call by code the caller installed. It acts `budget` times at most: a
    list that grows at every garbage collection would never end being
    iterated, by the module or by plain Python (its repr included)."""

    def __init__(self, values, action, budget=64):
        self.action = action
        self.budget = budget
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
        if self.budget <= 0:
            return
        self.budget -= 1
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


# ---- folder trees -----------------------------------------------------------


def tree(root) -> set[str]:
    """Every path below `root`, relative to it, folders with a trailing "/"."""
    root = pathlib.Path(root)
    found = set()
    for path in root.rglob("*"):
        rel = path.relative_to(root).as_posix()
        found.add(rel + "/" if path.is_dir() and not path.is_symlink() else rel)
    return found
