"""No leaks: each function, called many times on its success path and on each
of its error paths, keeps the interpreter's allocated blocks and the
reference counts of its arguments steady.

One leaked object per call adds at least one block per call; a round of
ROUND calls is allowed far fewer than ROUND new blocks, and the smallest
growth of several rounds is taken, so that noise (a cache filled once, a
free list grown) cannot fail the test while a real leak cannot pass it.
"""

import gc
import sys
import tracemalloc

import pytest
from fake_world import Model
from reliability_support import HOSTILE, Boom, RaisingModel, Text

SHARED = (int, float, bool, str, type(None))
WARM_UP = 50
ROUND = 300
ROUNDS = 4
TOLERANCE = ROUND // 4
# Under PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no
# blocks: there only the reference counts are checked, after fewer calls.
COUNTS_BLOCKS = sys.getallocatedblocks() > 0


class RaisingStoreMethod:
    """Replaces one method of the fake store class with one that raises."""

    def __init__(self, name):
        self.name = name

    def install(self, monkeypatch, store_class):
        def broken(*args, **kwargs):
            raise Boom(self.name)

        monkeypatch.setattr(
            store_class, self.name, broken if self.name in INSTANCE else classmethod(broken)
        )


INSTANCE = {"save_local", "merge_from", "similarity_search", "similarity_search_with_score"}


class Greater:
    """Compares by raising: auto_chunksize's comparison fails."""

    def __gt__(self, other):
        raise Boom("__gt__")


def pairs(n):
    return [(f"text {i}", [float(i), 1.0, 0.5]) for i in range(n)]


def records(n):
    return [{"title": f"t{i}", "body": f"b{i}", "tag": i} for i in range(n)]


# name -> (function, args, kwargs, expected exception or None, fault to
# install). Arguments are made once per case, so that their reference counts
# can be watched across all the calls.
def cases():
    model = Model(recording=False)
    return {
        "auto_chunksize ok": ("auto_chunksize", (200000,), {}, None, None),
        "auto_chunksize count": ("auto_chunksize", (), {}, TypeError, None),
        "auto_chunksize compare": ("auto_chunksize", (Greater(),), {}, Boom, None),
        "load_faiss ok": ("load_faiss", ("idx", model), {}, None, None),
        "load_faiss count": ("load_faiss", ("idx",), {}, TypeError, None),
        "load_faiss keyword": ("load_faiss", ("idx", model), {"k": 1}, TypeError, None),
        "load_faiss store fails": ("load_faiss", ("idx", model), {}, Boom, "load_local"),
        "recall_faiss scores": ("recall_faiss", ("q", "idx", model, 3.5), {}, None, None),
        "recall_faiss plain": ("recall_faiss", ("q", "idx", model), {"with_score": []}, None, None),
        "recall_faiss multiple": (
            "recall_faiss",
            ("q", "idx", model),
            {"faiss_path": "x"},
            TypeError,
            None,
        ),
        "recall_faiss topk text": ("recall_faiss", ("q", "idx", model, "5"), {}, TypeError, None),
        "recall_faiss topk raises": (
            "recall_faiss",
            ("q", "idx", model, HOSTILE["__index__"]()),
            {},
            Boom,
            None,
        ),
        "recall_faiss truth raises": (
            "recall_faiss",
            ("q", "idx", model, 2, HOSTILE["__bool__"]()),
            {},
            Boom,
            None,
        ),
        "recall_faiss type": ("recall_faiss", (Text("q"), "idx", model), {}, TypeError, None),
        "recall_faiss search fails": (
            "recall_faiss",
            ("q", "idx", model),
            {},
            Boom,
            "similarity_search_with_score",
        ),
        "chunks ok": (
            "build_faiss_in_chunks",
            (pairs(5), [{}] * 5, model),
            {"output_dir": "scratch"},
            None,
            None,
        ),
        "chunks merged ok": (
            "build_faiss_in_chunks",
            (pairs(7), None, model),
            {},
            None,
            "small chunks",
        ),
        "chunks count": ("build_faiss_in_chunks", (pairs(2),), {}, TypeError, None),
        "chunks unsized": ("build_faiss_in_chunks", (None, None, model), {}, TypeError, None),
        "chunks unsliceable": ("build_faiss_in_chunks", (pairs(2), 5, model), {}, TypeError, None),
        "chunks equality raises": (
            "build_faiss_in_chunks",
            (pairs(2), None, model, HOSTILE["__eq__"]()),
            {},
            Boom,
            None,
        ),
        "chunks store fails": (
            "build_faiss_in_chunks",
            (pairs(2), None, model),
            {},
            Boom,
            "from_embeddings",
        ),
        "chunks save fails": (
            "build_faiss_in_chunks",
            (pairs(2), None, model),
            {},
            Boom,
            "save_local",
        ),
        "chunks merge fails": (
            "build_faiss_in_chunks",
            (pairs(7), None, model),
            {},
            Boom,
            "merge_from",
        ),
        "build ok": (
            "build_faiss",
            (["a b", "c", "d e f"], None, 2, model, "scratch", "saved"),
            {},
            None,
            None,
        ),
        "build count": ("build_faiss", (["a"], None, 2), {}, TypeError, None),
        "build no texts": (
            "build_faiss",
            (None, None, 2, model, "scratch", "saved"),
            {},
            TypeError,
            None,
        ),
        "build empty": (
            "build_faiss",
            ([], None, 2, model, "scratch", "saved"),
            {},
            Exception,
            None,
        ),
        "build model fails": (
            "build_faiss",
            (["a"], None, 2, RaisingModel(), "scratch", "saved"),
            {},
            Boom,
            None,
        ),
        "build save fails": (
            "build_faiss",
            (["a"], None, 2, model, "scratch", "saved"),
            {},
            Boom,
            "save_local",
        ),
        "list labels ok": (
            "save_list2faiss",
            (model, ["title", "body"], "fields"),
            {"labels": {"title": {"x": 1, "y": 2}, "body": ["p", "q", "p"]}, "batch": 2.0},
            None,
            None,
        ),
        "list texts ok": (
            "save_list2faiss",
            (model, ["title"], "fields"),
            {"texts": ["a", "b"], "metadatas": [{}, {}]},
            None,
            None,
        ),
        "list count": ("save_list2faiss", (model,), {}, TypeError, None),
        "list batch": ("save_list2faiss", (model, [], "fields"), {"batch": "400"}, TypeError, None),
        "list type": ("save_list2faiss", (model, ("title",), "fields"), {}, TypeError, None),
        "list field type": (
            "save_list2faiss",
            (model, [3], "fields"),
            {"texts": ["a"]},
            TypeError,
            None,
        ),
        "list missing label": (
            "save_list2faiss",
            (model, ["title"], "fields"),
            {"labels": {"body": ["a"]}},
            KeyError,
            None,
        ),
        "list unhashable text": (
            "save_list2faiss",
            (model, ["title"], "fields"),
            {"labels": {"title": [["a"]]}},
            TypeError,
            None,
        ),
        "list no texts": ("save_list2faiss", (model, ["title"], "fields"), {}, TypeError, None),
        "list build fails": (
            "save_list2faiss",
            (model, ["title"], "fields"),
            {"texts": ["a"]},
            Boom,
            "save_local",
        ),
        "records ok": (
            "save2faiss",
            (
                records(3),
                ["title", "body", "gone", "tag"],
                {"title": ["x"], "tag": {"y": 0}},
                ["title", "tag"],
                model,
                "all",
                "fields",
            ),
            {"batch": 2},
            None,
            None,
        ),
        "records hostile values": (
            "save2faiss",
            (
                [{"title": HOSTILE["__str__"](), "body": float("nan")}],
                ["title", "body"],
                None,
                [],
                model,
                "all",
                "f",
            ),
            {"is_save_each_field": None},
            None,
            None,
        ),
        "records count": ("save2faiss", (records(1), ["title"]), {}, TypeError, None),
        "records type": (
            "save2faiss",
            (records(1), ["title"], None, ["tag"], model, None, "fields"),
            {},
            TypeError,
            None,
        ),
        "records truth raises": (
            "save2faiss",
            (records(1), [], None, [], model, "all", "fields"),
            {"is_save_each_field": HOSTILE["__len__"]()},
            Boom,
            None,
        ),
        "records missing output": (
            "save2faiss",
            (records(1), [], None, ["nope"], model, "all", "f", 400, "t", False),
            {},
            KeyError,
            None,
        ),
        "records field type": (
            "save2faiss",
            (records(1), [Text("title")], None, [], model, "all", "f", 400, "t", 0),
            {},
            TypeError,
            None,
        ),
        "records build fails": (
            "save2faiss",
            (records(2), ["title"], None, [], model, "all", "f", 400, "t", False),
            {},
            Boom,
            "save_local",
        ),
    }


CASES = cases()


def call_many(fn, args, kwargs, expected, times):
    for _ in range(times):
        try:
            fn(*args, **kwargs)
        except Exception as exc:
            if expected is None or not isinstance(exc, expected):
                raise
        else:
            assert expected is None, f"{fn.__name__} should have raised {expected}"
        Boom.raised.clear()


def growth_per_round(fn, args, kwargs, expected):
    call_many(fn, args, kwargs, expected, WARM_UP)
    growth = []
    for _ in range(ROUNDS):
        gc.collect()
        before = sys.getallocatedblocks()
        call_many(fn, args, kwargs, expected, ROUND)
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    return growth


def where_it_grows(fn, args, kwargs, expected) -> str:
    tracemalloc.start(10)
    try:
        gc.collect()
        first = tracemalloc.take_snapshot()
        call_many(fn, args, kwargs, expected, ROUND)
        gc.collect()
        stats = tracemalloc.take_snapshot().compare_to(first, "traceback")
    finally:
        tracemalloc.stop()
    return "\n".join(str(stat) for stat in stats[:5])


@pytest.mark.parametrize("case", list(CASES))
def test_calls_leave_blocks_and_reference_counts_steady(fb, offline_world, monkeypatch, case):
    name, args, kwargs, expected, fault = CASES[case]
    offline_world.recording = False
    offline_world.console(keep=False)
    if fault == "small chunks":
        monkeypatch.setattr(fb, "auto_chunksize", lambda total: 2)
    elif fault is not None:
        RaisingStoreMethod(fault).install(monkeypatch, fb.FAISS)
    if case == "chunks merge fails":
        monkeypatch.setattr(fb, "auto_chunksize", lambda total: 2)
    fn = getattr(fb, name)
    # Shared constants (small ints, interned strings) move with the rest of
    # the process; the arguments made for the case do not.
    watched = [v for v in (*args, *kwargs.values()) if type(v) not in SHARED]
    counts = [sys.getrefcount(value) for value in watched]

    if not COUNTS_BLOCKS:
        call_many(fn, args, kwargs, expected, WARM_UP)
        assert [sys.getrefcount(value) for value in watched] == counts
        return
    growth = growth_per_round(fn, args, kwargs, expected)

    assert min(growth) < TOLERANCE, (
        f"{case}: allocated blocks grew by {growth} over rounds of {ROUND} calls\n"
        + where_it_grows(fn, args, kwargs, expected)
    )
    assert [sys.getrefcount(value) for value in watched] == counts
