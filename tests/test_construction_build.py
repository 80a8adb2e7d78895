"""build_faiss: the batches and their progress lines, the float32 matrix the
pairs come from, the real store against a one-shot build, the refused
inputs, and failures with their traceback lines."""

import os
import warnings

import numpy as np
import pytest
from fake_world import Model
from langchain_community.vectorstores import FAISS
from langchain_community.vectorstores.utils import DistanceStrategy
from lines import entry
from support import WordHashEmbedding, module_entries


def by_index(dim=3, kind=list):
    """Vectors that encode the text's number, so that misplaced rows show."""

    def make(texts):
        return [kind(float(int(t.split()[-1]) * 10 + c) + 0.1 for c in range(dim)) for t in texts]

    return make


def texts_of(count):
    return [f"text {k}" for k in range(count)]


# ---------------------------------------------------------------- batches and pairs


@pytest.mark.parametrize(
    "count, batch, sizes, lines",
    [
        (1000, 400, [400, 400, 200], ["0 ~ 400", "400 ~ 800", "800 ~ 1200"]),
        (5, 5000, [5], ["0 ~ 5000"]),
        (5, 5, [5], ["0 ~ 5"]),
        (7, 1, [1] * 7, [f"{k} ~ {k + 1}" for k in range(7)]),
    ],
)
def test_batches_and_progress_lines(fb, chunked, capsys, count, batch, sizes, lines):
    model = Model(by_index())
    result = fb.build_faiss(texts_of(count), None, batch, model, "tmp", "save")
    assert [len(call) for call in model.calls] == sizes
    assert [t for call in model.calls for t in call] == texts_of(count)
    out = capsys.readouterr().out
    assert out.splitlines() == [f"processing {line}" for line in lines]
    assert result is chunked.result
    assert chunked.result.saved == ["save"]


def test_pairs_are_views_of_one_float32_matrix(fb, chunked):
    model = Model(by_index(dim=4))
    metadatas = [{"k": k} for k in range(9)]
    fb.build_faiss(texts_of(9), metadatas, 4, model, "scratch", "save")
    ((args, kwargs),) = chunked.calls
    assert args == ()
    assert list(kwargs) == ["text_embeddings", "metadatas", "embedding_model", "output_dir"]
    assert kwargs["metadatas"] is metadatas
    assert kwargs["embedding_model"] is model
    assert kwargs["output_dir"] == "scratch"
    pairs = kwargs["text_embeddings"]
    assert isinstance(pairs, list) and [text for text, _ in pairs] == texts_of(9)
    matrix = pairs[0][1].base
    assert isinstance(matrix, np.ndarray) and matrix.dtype == np.float32
    assert matrix.shape == (9, 4) and matrix.flags.c_contiguous
    for k, (_, row) in enumerate(pairs):
        assert isinstance(row, np.ndarray) and row.shape == (4,)
        assert row.base is matrix
        np.testing.assert_array_equal(row, np.array(by_index(4)([f"t {k}"])[0], dtype=np.float32))


FLOAT32_EDGES = [
    0.0,
    -0.0,
    1e-30,
    -1e-45,
    1e-46,
    1.4e-45,
    3.4028234663852886e38,
    -3.4028234663852886e38,
    0.1,
    1 / 3,
    16777217.0,
    1.0000000596046448,
    2.0**-149,
    2.0**-150,
    1.5 * 2.0**-149,
]


@pytest.mark.parametrize(
    "make",
    [
        lambda texts: [list(FLOAT32_EDGES) for _ in texts],
        lambda texts: [tuple(FLOAT32_EDGES) for _ in texts],
        lambda texts: np.array([FLOAT32_EDGES for _ in texts]),
        lambda texts: [np.array(FLOAT32_EDGES) for _ in texts],
        lambda texts: [[np.float64(v) for v in FLOAT32_EDGES] for _ in texts],
        lambda texts: [[k - 7 for k in range(15)] for _ in texts],
        lambda texts: (list(FLOAT32_EDGES) for _ in texts),
        lambda texts: [
            list(FLOAT32_EDGES) if k % 2 else tuple(FLOAT32_EDGES) for k in range(len(texts))
        ],
        lambda texts: [
            [float("nan"), float("inf"), float("-inf")] + FLOAT32_EDGES[3:] for _ in texts
        ],
    ],
    ids=[
        "lists",
        "tuples",
        "array",
        "row-arrays",
        "np-float64",
        "ints",
        "generator",
        "mixed",
        "nan-inf",
    ],
)
def test_rows_equal_numpys_conversion(fb, chunked, make):
    model = Model(make)
    fb.build_faiss(texts_of(5), None, 2, model, "tmp", "save")
    pairs = chunked.calls[0][1]["text_embeddings"]
    expected = np.array([v for call in model.calls for v in make(call)], dtype=np.float32)
    got = np.stack([row for _, row in pairs])
    assert got.dtype == np.float32
    assert got.tobytes() == expected.tobytes()


def test_overflowing_values_keep_numpys_warning(fb, chunked):
    model = Model(lambda texts: [[1e300, -1e300, 0.5] for _ in texts])
    with pytest.warns(RuntimeWarning, match="overflow"):
        fb.build_faiss(texts_of(2), None, 2, model, "tmp", "save")
    row = chunked.calls[0][1]["text_embeddings"][0][1]
    assert row.tolist() == [np.inf, -np.inf, 0.5]


def test_plain_floats_raise_no_warning(fb, chunked):
    model = Model(lambda texts: [[3.4028234663852886e38, 1e-300, -0.0] for _ in texts])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fb.build_faiss(texts_of(3), None, 2, model, "tmp", "save")


def test_model_results_are_not_kept(fb, chunked):
    # Each batch is released once its rows are in the matrix.
    import weakref

    class Row(list):
        pass

    refs = []

    def make(texts):
        rows = [Row([1.0, 2.0]) for _ in texts]
        refs.extend(weakref.ref(r) for r in rows)
        return rows

    fb.build_faiss(texts_of(6), None, 2, Model(make), "tmp", "save")
    assert len(refs) == 6 and all(r() is None for r in refs)


# ---------------------------------------------------------------- real store


def test_real_store_matches_one_shot_build(fb, monkeypatch, world, in_tmp_dir):
    model = WordHashEmbedding(dim=24)
    words = ["apple", "pear", "plum", "lemon", "fig", "kiwi", "lime", "date", "grape", "melon"]
    texts = [f"{words[k % 10]} {words[(k * 7) % 10]} item{k % 37} {k}" for k in range(2600)]
    metadatas = [{"k": k, "word": words[k % 10]} for k in range(2600)]
    # Small chunks, so that the build merges eleven chunk stores.
    monkeypatch.setattr(fb, "auto_chunksize", lambda total: 250)
    db = fb.build_faiss(texts, metadatas, 300, model, "scratch", "saved")
    assert isinstance(db, FAISS)
    assert not (in_tmp_dir / "scratch").exists()
    assert len(db.docstore._dict) == 2600

    vectors = np.array(model.embed_documents(texts), dtype=np.float32)
    one_shot = FAISS.from_embeddings(
        text_embeddings=list(zip(texts, vectors)),
        embedding=model,
        metadatas=metadatas,
        distance_strategy=DistanceStrategy.COSINE,
    )
    for query in ["apple pear", "plum item3", "fig kiwi item20 99", "melon", "lime date grape"]:
        got = db.similarity_search_with_score(query, k=12)
        want = one_shot.similarity_search_with_score(query, k=12)
        assert [(d.page_content, d.metadata, s) for d, s in got] == [
            (d.page_content, d.metadata, s) for d, s in want
        ]
        assert fb.recall_faiss(query, "saved", model, 12) == got


def test_real_store_without_metadata(fb, world, model):
    db = fb.build_faiss(["red apple", "green pear", "blue plum"], None, 2, model, "tmp", "saved")
    answer = fb.recall_faiss("blue plum", "saved", model, 1)
    assert answer[0][0].page_content == "blue plum" and answer[0][0].metadata == {}
    assert len(db.docstore._dict) == 3


# ---------------------------------------------------------------- refused inputs


@pytest.mark.parametrize(
    "returned, message",
    [
        (1, "returned 1 vectors for the 2 texts of the batch starting at 2"),
        (3, "returned 3 vectors for the 2 texts of the batch starting at 2"),
        (0, "returned 0 vectors for the 2 texts of the batch starting at 2"),
    ],
)
def test_lost_or_extra_vectors_are_refused(fb, chunked, returned, message):
    def make(texts):
        count = len(texts) if texts[0] != "text 2" else returned
        return [[1.0, 2.0] for _ in range(count)]

    model = Model(make)
    with pytest.raises(ValueError, match=message) as caught:
        fb.build_faiss(texts_of(5), None, 2, model, "tmp", "save")
    assert module_entries(caught.value) == [entry("build_faiss", "embed")]
    assert len(model.calls) == 2
    assert chunked.calls == []


@pytest.mark.parametrize("texts, batch", [([], 400), (texts_of(3), -1)])
def test_nothing_to_index(fb, store, capsys, in_tmp_dir, texts, batch):
    model = Model(by_index())
    with pytest.raises(ValueError, match="nothing to save") as caught:
        fb.build_faiss(texts, None, batch, model, "tmp", "save")
    assert module_entries(caught.value) == [entry("build_faiss", "save")]
    assert model.calls == []
    out = capsys.readouterr().out
    assert "processing" not in out
    assert out.startswith("[]\ntotal_items: 0 chunk_size: 5000\n")
    assert out.endswith("❌ 没有分块可合并\n")
    assert (in_tmp_dir / "tmp").is_dir() and not (in_tmp_dir / "save").exists()


# ---------------------------------------------------------------- failures


class NoEmbedding:
    pass


class RaisingModel:
    def embed_documents(self, texts):
        raise ConnectionError("model down")


@pytest.mark.parametrize(
    "texts, batch, model, error, message, step",
    [
        (None, 2, Model(by_index()), TypeError, "has no len", "batch_bar"),
        (texts_of(3), 0, Model(by_index()), ValueError, "must not be zero", "batch_bar"),
        (set(texts_of(3)), 2, Model(by_index()), TypeError, "'set' object is unsliceable", "embed"),
        (texts_of(3), "2", Model(by_index()), TypeError, "interpreted as an integer", "batch_bar"),
        (texts_of(3), 2, NoEmbedding(), AttributeError, "embed_documents", "embed"),
        (texts_of(3), 2, RaisingModel(), ConnectionError, "model down", "embed"),
        (texts_of(3), 2, Model(lambda t: 5), TypeError, "not iterable", "gather"),
        (
            texts_of(3),
            2,
            Model(lambda t: [["a", "b"] for _ in t]),
            ValueError,
            "could not convert",
            "convert",
        ),
        (
            texts_of(3),
            2,
            Model(lambda t: [[1.0, 2.0], [1.0]][: len(t)]),
            ValueError,
            "inhomogeneous",
            "convert",
        ),
        (
            texts_of(3),
            2,
            Model(lambda t: [1.0] * len(t)),
            ValueError,
            "batch starting at 0",
            "convert",
        ),
        (
            texts_of(3),
            2,
            Model(lambda t: [[[1.0]]] * len(t)),
            ValueError,
            "3 dimensions",
            "convert",
        ),
    ],
    ids=[
        "no-len",
        "zero-batch",
        "unsliceable",
        "str-batch",
        "no-method",
        "model-raises",
        "not-iterable",
        "not-numbers",
        "ragged",
        "scalars",
        "nested",
    ],
)
def test_failures(fb, chunked, texts, batch, model, error, message, step):
    with pytest.raises(error, match=message) as caught:
        fb.build_faiss(texts, None, batch, model, "tmp", "save")
    assert module_entries(caught.value) == [entry("build_faiss", step)]
    assert chunked.calls == []


def test_width_change_fails_at_the_batch_where_it_appears(fb, chunked):
    model = Model(lambda texts: [[1.0] * (3 if texts[0] == "text 4" else 2) for _ in texts])
    message = "batch starting at 4 have 3 numbers, but those of the first batch have 2 numbers"
    with pytest.raises(ValueError, match=message) as caught:
        fb.build_faiss(texts_of(8), None, 2, model, "tmp", "save")
    assert module_entries(caught.value) == [entry("build_faiss", "convert")]
    assert len(model.calls) == 3


@pytest.mark.parametrize(
    "name, step",
    [("trange", "batch_bar"), ("np", "convert"), ("build_faiss_in_chunks", "chunked_build")],
)
def test_missing_namespace_names(fb, world, monkeypatch, name, step):
    monkeypatch.setattr(fb, "trange", lambda *args, desc: range(*args))
    with world.without(name), pytest.raises(NameError, match=f"'{name}'") as caught:
        fb.build_faiss(texts_of(3), None, 2, Model(by_index()), "tmp", "save")
    assert module_entries(caught.value) == [entry("build_faiss", step)]


def test_chunked_build_failure_carries_both_entries(fb, store, monkeypatch, in_tmp_dir):
    store.reset(merge=0)
    monkeypatch.setattr(fb, "auto_chunksize", lambda total: 2)
    with pytest.raises(RuntimeError, match="merge failed") as caught:
        fb.build_faiss(texts_of(3), None, 2, Model(by_index()), "tmp", "save")
    assert module_entries(caught.value) == [
        entry("build_faiss", "chunked_build"),
        entry("build_faiss_in_chunks", "merge"),
    ]
    assert sorted(os.listdir(in_tmp_dir / "tmp")) == ["chunk_0000.faiss", "chunk_0001.faiss"]
    assert not (in_tmp_dir / "save").exists()


def test_save_failure(fb, world):
    class Unsaveable:
        def save_local(self, folder):
            raise PermissionError(folder)

    world.stand_in("build_faiss_in_chunks", result=Unsaveable(), printed=False)
    with pytest.raises(PermissionError, match="save") as caught:
        fb.build_faiss(texts_of(3), None, 2, Model(by_index()), "tmp", "save")
    assert module_entries(caught.value) == [entry("build_faiss", "save")]


def test_progress_line_failure(fb, chunked, monkeypatch):
    class Start(int):
        def __format__(self, spec):
            raise ValueError("no format")

    monkeypatch.setattr(fb, "trange", lambda *args, desc: [Start(0)])
    with pytest.raises(ValueError, match="no format") as caught:
        fb.build_faiss(texts_of(3), None, 2, Model(by_index()), "tmp", "save")
    assert module_entries(caught.value) == [entry("build_faiss", "progress")]


def test_trange_arguments(fb, world, chunked):
    world.install("trange")
    fb.build_faiss(texts_of(5), None, 2, Model(by_index()), "tmp", "save")
    assert world.ranges.calls == [((0, 5, 2), {"desc": "构建embedding中"})]
