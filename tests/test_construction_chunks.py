"""The chunked build with a recording store: the chunk size, chunk bounds and
folder names, the metadata it hands on, the scratch folder, and failures at
each outside call with their traceback lines and what stays on disk."""

import math
import os

import numpy as np
import pytest
from fake_world import Bars, Clock
from langchain_community.vectorstores.utils import DistanceStrategy
from lines import entry
from support import module_entries


def pairs_of(count):
    return [(f"text {k}", [float(k)]) for k in range(count)]


def chunk_bounds(store):
    return [store_.bounds for store_, _ in store.built]


# ---------------------------------------------------------------- auto_chunksize


@pytest.mark.parametrize(
    "total_num, size",
    [
        (0, 5000),
        (-7, 5000),
        (100000, 5000),
        (100001, 10000),
        (500000, 10000),
        (999999, 10000),
        (1000000, 5000),
        (10**20, 5000),
        (100000.5, 10000),
        (999999.9, 10000),
        (1000000.0, 5000),
        (float("nan"), 5000),
        (float("inf"), 5000),
        (float("-inf"), 5000),
        (True, 5000),
        (np.int64(200000), 10000),
    ],
)
def test_auto_chunksize_table(fb, total_num, size):
    assert fb.auto_chunksize(total_num) == size
    assert fb.auto_chunksize(total_num=total_num) == size


class Comparable:
    """Records the comparisons made with it; raises where told."""

    def __init__(self, greater, less, raise_on=None):
        self.greater, self.less, self.raise_on, self.asked = greater, less, raise_on, []

    def __gt__(self, other):
        self.asked.append((">", other))
        if self.raise_on == ">":
            raise ArithmeticError("no order")
        return self.greater

    def __lt__(self, other):
        self.asked.append(("<", other))
        if self.raise_on == "<":
            raise ArithmeticError("no order")
        return self.less


@pytest.mark.parametrize(
    "value, asked, size",
    [
        (Comparable(False, True), [(">", 100000)], 5000),
        (Comparable(True, True), [(">", 100000), ("<", 1000000)], 10000),
        (Comparable(True, False), [(">", 100000), ("<", 1000000)], 5000),
        (Comparable([1], "yes"), [(">", 100000), ("<", 1000000)], 10000),
    ],
)
def test_auto_chunksize_compares_in_order(fb, value, asked, size):
    assert fb.auto_chunksize(value) == size
    assert value.asked == asked


@pytest.mark.parametrize(
    "value", [Comparable(True, True, raise_on=">"), Comparable(True, True, raise_on="<"), "text"]
)
def test_auto_chunksize_failed_comparison(fb, value):
    with pytest.raises((ArithmeticError, TypeError)) as caught:
        fb.auto_chunksize(value)
    assert module_entries(caught.value) == [entry("auto_chunksize", "compare")]


# ---------------------------------------------------------------- chunk bounds


@pytest.mark.parametrize(
    "total, size, chunks, last",
    [
        (100000, 5000, 20, (95000, 100000)),
        (100001, 10000, 11, (100000, 100001)),
        (999999, 10000, 100, (990000, 999999)),
        (1000000, 5000, 200, (995000, 1000000)),
    ],
)
def test_chunk_bounds_and_folders(fb, world, store, capsys, total, size, chunks, last):
    store.reset(write_folders=False)
    fb.build_faiss_in_chunks(range(total), None, "model")
    bounds = chunk_bounds(store)
    assert len(bounds) == chunks
    assert bounds == [(k * size, min((k + 1) * size, total)) for k in range(chunks)]
    assert bounds[-1] == last
    saved = store.saved_everywhere()
    assert saved == [os.path.join("faiss_chunks", f"chunk_{k:04d}.faiss") for k in range(chunks)]
    out = capsys.readouterr().out
    assert f"total_items: {total} chunk_size: {size}\n" in out
    assert f"   分块大小: {size}\n   分块数量: {chunks}\n" in out
    assert f"  分块 {chunks}/{chunks}: [{last[0]}:{last[1]}]\n" in out
    assert f"    ✓ 本块耗时: 0.2s, 进度: {total}/{total} (100.0%)" in world.bars.lines
    assert f"   最终文档数: {total}\n" in out


def test_chunk_number_10000_has_five_digits(fb, store):
    store.reset(write_folders=False)
    fb.build_faiss_in_chunks(range(10001), None, "model", 1, "scratch")
    saved = store.saved_everywhere()
    assert saved[:2] == ["scratch/chunk_0000.faiss", "scratch/chunk_0001.faiss"]
    assert saved[-2:] == ["scratch/chunk_9999.faiss", "scratch/chunk_10000.faiss"]
    # All merged into the first store, one at a time, in order.
    main = store.built[0][0]
    assert main.merged == [s for s, _ in store.built[1:]]


def test_each_chunk_goes_to_the_store_by_keyword(fb, store, model):
    pairs = pairs_of(7)
    metadatas = [{"k": k} for k in range(7)]
    fb.build_faiss_in_chunks(pairs, metadatas, model, 3)
    assert [kwargs["text_embeddings"] for _, kwargs in store.built] == [
        pairs[0:3],
        pairs[3:6],
        pairs[6:7],
    ]
    assert [kwargs["metadatas"] for _, kwargs in store.built] == [
        metadatas[0:3],
        metadatas[3:6],
        metadatas[6:7],
    ]
    for _, kwargs in store.built:
        assert set(kwargs) == {"text_embeddings", "embedding", "metadatas", "distance_strategy"}
        assert kwargs["embedding"] is model
        assert kwargs["distance_strategy"] is DistanceStrategy.COSINE


# ---------------------------------------------------------------- chunk size given


class EqualsNone:
    def __eq__(self, other):
        return other is None

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "chunk_size, used",
    [(1, 1), (4, 4), (7, 7), (np.int64(4), 4), (True, 1), (10**30, 10**30), (EqualsNone(), 5000)],
)
def test_given_chunk_size_is_used(fb, store, capsys, chunk_size, used):
    fb.build_faiss_in_chunks(pairs_of(7), None, "model", chunk_size)
    step = min(used, 7)
    assert chunk_bounds(store) == [None] * math.ceil(7 / step)
    assert [len(kwargs["text_embeddings"]) for _, kwargs in store.built] == [
        min(step, 7 - start) for start in range(0, 7, step)
    ]
    out = capsys.readouterr().out
    assert f"total_items: 7 chunk_size: {used}\n" in out
    assert f"   分块大小: {used}\n" in out


@pytest.mark.parametrize(
    "chunk_size, error",
    [
        (0, ValueError),
        (-3, ValueError),
        (2.5, TypeError),
        (3000.0, TypeError),
        ("10", TypeError),
        ([5], TypeError),
    ],
)
def test_bad_chunk_size_fails_before_any_chunk(fb, store, capsys, chunk_size, error):
    with pytest.raises(error, match="chunk_size") as caught:
        fb.build_faiss_in_chunks(pairs_of(7), None, "model", chunk_size)
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", "choose_chunk_size")]
    assert store.built == []
    assert "total_items:" not in capsys.readouterr().out


def test_chunk_size_whose_comparison_fails(fb, store):
    with pytest.raises(ValueError, match="truth value") as caught:
        fb.build_faiss_in_chunks(pairs_of(3), None, "model", np.array([1, 2]))
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", "choose_chunk_size")]


@pytest.mark.parametrize("returned", [0, 2.5])
def test_replaced_auto_chunksize_is_checked(fb, store, monkeypatch, returned):
    monkeypatch.setattr(fb, "auto_chunksize", lambda total: returned)
    with pytest.raises((ValueError, TypeError), match="chunk_size") as caught:
        fb.build_faiss_in_chunks(pairs_of(3), None, "model")
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", "choose_chunk_size")]


def test_auto_chunksize_failure_is_attributed_to_both(fb, store, monkeypatch):
    def failing(total):
        raise LookupError(total)

    monkeypatch.setattr(fb, "auto_chunksize", failing)
    with pytest.raises(LookupError) as caught:
        fb.build_faiss_in_chunks(pairs_of(3), None, "model")
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", "choose_chunk_size")]


# ---------------------------------------------------------------- metadata


def test_no_metadata_reaches_the_store_as_none(fb, store):
    fb.build_faiss_in_chunks(pairs_of(5), None, "model", 2)
    assert [kwargs["metadatas"] for _, kwargs in store.built] == [None, None, None]


def test_no_metadata_gives_empty_dictionaries_in_the_real_store(fb, world, model):
    pairs = list(zip(["a b", "c d", "e f"], model.embed_documents(["a b", "c d", "e f"])))
    db = fb.build_faiss_in_chunks(pairs, None, model, 2)
    assert [doc.metadata for doc in db.docstore._dict.values()] == [{}, {}, {}]


@pytest.mark.parametrize("metadata_count", [0, 4, 6])
def test_mismatched_metadata_is_refused(fb, store, capsys, in_tmp_dir, metadata_count):
    with pytest.raises(ValueError, match=f"{metadata_count} entries .* 5 pairs") as caught:
        fb.build_faiss_in_chunks(pairs_of(5), [{}] * metadata_count, "model", 2)
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", "count_pairs")]
    assert store.built == []
    assert capsys.readouterr().out == ""
    assert (in_tmp_dir / "faiss_chunks").is_dir()


# ---------------------------------------------------------------- scratch folder


@pytest.mark.parametrize("before", ["missing", "empty"])
def test_own_scratch_folder_is_removed_whole(fb, store, capsys, in_tmp_dir, before):
    if before == "empty":
        (in_tmp_dir / "scratch").mkdir()
    fb.build_faiss_in_chunks(pairs_of(5), None, "model", 2, "scratch")
    assert not (in_tmp_dir / "scratch").exists()
    assert capsys.readouterr().out.endswith("   临时目录已清理: scratch\n")


def test_callers_files_in_the_scratch_folder_survive(fb, store, capsys, in_tmp_dir):
    scratch = in_tmp_dir / "scratch"
    (scratch / "notes").mkdir(parents=True)
    (scratch / "notes" / "keep.txt").write_text("mine")
    (scratch / "data.csv").write_text("a,b")
    fb.build_faiss_in_chunks(pairs_of(5), None, "model", 2, str(scratch))
    # The chunk folders were written, then removed; the caller's entries stay.
    assert len(store.saved_everywhere()) == 3
    assert sorted(os.listdir(scratch)) == ["data.csv", "notes"]
    assert (scratch / "notes" / "keep.txt").read_text() == "mine"
    assert capsys.readouterr().out.endswith(f"   临时目录已清理: {scratch}\n")


def test_callers_folder_named_like_a_chunk_folder_survives(fb, store, in_tmp_dir):
    scratch = in_tmp_dir / "scratch"
    (scratch / "chunk_0000.faiss").mkdir(parents=True)
    (scratch / "chunk_0000.faiss" / "mine.txt").write_text("mine")
    # The store would write into it: the build stops before it writes anything.
    with pytest.raises(FileExistsError, match="chunk_0000.faiss") as caught:
        fb.build_faiss_in_chunks(pairs_of(5), None, "model", 2, str(scratch))
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", "make_folder")]
    assert store.saved_everywhere() == []
    assert os.listdir(scratch) == ["chunk_0000.faiss"]
    assert os.listdir(scratch / "chunk_0000.faiss") == ["mine.txt"]
    assert (scratch / "chunk_0000.faiss" / "mine.txt").read_text() == "mine"


def test_scratch_folder_given_as_path_object(fb, store, capsys, in_tmp_dir):
    fb.build_faiss_in_chunks(pairs_of(3), None, "model", 2, in_tmp_dir / "deep" / "scratch")
    assert store.saved_everywhere()[0] == str(in_tmp_dir / "deep" / "scratch" / "chunk_0000.faiss")
    assert not (in_tmp_dir / "deep" / "scratch").exists()
    assert (in_tmp_dir / "deep").is_dir()


def test_removal_failure_is_not_reported(fb, world, store, capsys, in_tmp_dir):
    world.install("shutil")
    result = fb.build_faiss_in_chunks(pairs_of(3), None, "model", 2, "scratch")
    assert result is store.built[0][0]
    assert [call for call in world.calls if call[0] == "rmtree"] == [("rmtree", "scratch", True)]
    assert capsys.readouterr().out.endswith("   临时目录已清理: scratch\n")


# ---------------------------------------------------------------- failures


class Unsized:
    def __getitem__(self, key):
        return []


@pytest.mark.parametrize(
    "pairs, metadatas, error, message, step",
    [
        (None, None, TypeError, "has no len", "count_pairs"),
        (
            {("a", (1.0,)), ("b", (2.0,))},
            None,
            TypeError,
            "'set' object is unsliceable",
            "show_first_pairs",
        ),
        (pairs_of(2), {"a": 1, "b": 2}, (TypeError, KeyError), "slice", "slice_metadatas"),
        (pairs_of(2), {1, 2}, TypeError, "'set' object is unsliceable", "slice_metadatas"),
        (pairs_of(2), Unsized(), TypeError, "has no len", "count_pairs"),
    ],
)
def test_bad_inputs(fb, store, pairs, metadatas, error, message, step):
    with pytest.raises(error, match=message) as caught:
        fb.build_faiss_in_chunks(pairs, metadatas, "model", 2)
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", step)]
    assert store.built == []


def test_scratch_folder_that_is_a_file(fb, store, in_tmp_dir):
    (in_tmp_dir / "scratch").write_text("file")
    with pytest.raises(FileExistsError) as caught:
        fb.build_faiss_in_chunks(pairs_of(2), None, "model", 2, "scratch")
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", "make_folder")]
    assert (in_tmp_dir / "scratch").read_text() == "file"


@pytest.mark.parametrize(
    "fail, step, saved_before",
    [({"build": 1}, "build_store", 1), ({"save": 2}, "save_chunk", 2), ({"merge": 1}, "merge", 3)],
)
def test_store_failures_leave_saved_chunks(fb, store, in_tmp_dir, fail, step, saved_before):
    store.reset(**fail)
    with pytest.raises(RuntimeError) as caught:
        fb.build_faiss_in_chunks(pairs_of(6), None, "model", 2, "scratch")
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", step)]
    names = [f"chunk_{k:04d}.faiss" for k in range(saved_before)]
    assert sorted(os.listdir(in_tmp_dir / "scratch")) == names


def test_document_count_failure(fb, world, in_tmp_dir):
    class NoDocstore(world.store):
        def __init__(self, *args):
            super().__init__(*args)
            del self.docstore

    NoDocstore.reset()
    world.install(FAISS=NoDocstore)
    with pytest.raises(AttributeError, match="docstore") as caught:
        fb.build_faiss_in_chunks(pairs_of(3), None, "model", 3, "scratch")
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", "report_documents")]
    assert sorted(os.listdir(in_tmp_dir / "scratch")) == ["chunk_0000.faiss"]


@pytest.mark.parametrize(
    "name, step",
    [
        ("FAISS", "build_store"),
        ("DistanceStrategy", "cosine"),
        ("tqdm", "build_bar"),
        ("os", "make_folder"),
        ("time", "start_clock"),
        ("shutil", "remove_folder"),
        ("auto_chunksize", "choose_chunk_size"),
    ],
)
def test_missing_namespace_names(fb, world, store, in_tmp_dir, name, step):
    expected = pytest.raises(NameError, match=f"name '{name}' is not defined")
    with world.without(name), expected as caught:
        fb.build_faiss_in_chunks(
            pairs_of(3), None, "model", None if name == "auto_chunksize" else 2
        )
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", step)]


# Readings with two chunks: start, then per chunk its start, its end and the
# elapsed time, then the merge start, the one merge estimate, merge and total.
@pytest.mark.parametrize(
    "reading, step",
    list(
        zip(
            range(1, 12),
            [
                "start_clock",
                "chunk_clock",
                "chunk_time",
                "elapsed",
                "chunk_clock",
                "chunk_time",
                "elapsed",
                "merge_clock",
                "merge_elapsed",
                "merge_time",
                "total_time",
            ],
        )
    ),
)
def test_clock_failures(fb, world, store, in_tmp_dir, reading, step):
    world.install(time=Clock(fail_at=reading))
    with pytest.raises(OSError, match="clock failed") as caught:
        fb.build_faiss_in_chunks(pairs_of(3), None, "model", 2, "scratch")
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", step)]
    assert (in_tmp_dir / "scratch").is_dir()


@pytest.mark.parametrize(
    "bars, step",
    [
        ({"fail_desc": "构建分块"}, "build_bar"),
        ({"fail_desc": "合并分块"}, "merge_bar"),
        ({"fail_write": "    ✓"}, "chunk_done"),
        ({"fail_write": "    ⏱️"}, "chunk_pace"),
        ({"fail_write": "   已合并"}, "merge_progress"),
    ],
)
def test_progress_failures(fb, world, store, in_tmp_dir, bars, step):
    world.install(tqdm=Bars(world, **bars))
    with pytest.raises(RuntimeError) as caught:
        fb.build_faiss_in_chunks(pairs_of(3), None, "model", 2, "scratch")
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", step)]
    assert (in_tmp_dir / "scratch").is_dir()


@pytest.mark.parametrize(
    "fail_on, step",
    [
        ("[('text 0'", "show_first_pairs"),
        ("total_items", "show_sizes"),
        ("====", "header_rule"),
        ("🔧", "header_title"),
        ("总文档数", "header_total"),
        ("分块大小", "header_chunk_size"),
        ("分块数量", "header_chunk_count"),
        ("📦", "build_heading"),
        ("分块 1/2", "chunk_log"),
        ("🔄", "merge_heading"),
        ("✅", "report_done"),
        ("合并耗时", "report_merge_time"),
        ("秒 (", "report_total_time"),
        ("最终文档数", "report_documents"),
        ("🗑️", "cleanup_heading"),
        ("临时目录已清理", "folder_removed"),
    ],
)
def test_print_failures(fb, world, store, in_tmp_dir, fail_on, step):
    world.console(fail_on=fail_on)
    with pytest.raises(OSError, match="stdout closed") as caught:
        fb.build_faiss_in_chunks(pairs_of(3), None, "model", 2, "scratch")
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", step)]


def test_nothing_to_merge_print_failure(fb, world, store):
    world.console(fail_on="❌")
    with pytest.raises(OSError) as caught:
        fb.build_faiss_in_chunks([], None, "model")
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", "nothing_to_merge")]
