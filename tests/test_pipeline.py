"""The build's texts embedded ahead of the module's calls (pipeline.py): the
texts foreseen are the ones the module really asks for, the index holds each
record's own vector whatever order the texts were embedded in, a text not
foreseen is still embedded by the model, and the layout follows the texts
to embed."""

import concurrent.futures as cf
import contextlib

import faiss
import numpy as np
import pandas as pd
import pytest
from langchain_community.vectorstores import FAISS
from support import WordHashEmbedding

from lorvane.indexing import fanout, index_folder, pipeline
from lorvane.indexing.cache import CachedEmbeddings


class Recording(WordHashEmbedding):
    """WordHashEmbedding that keeps every text it is asked for, in order."""

    def __init__(self):
        super().__init__()
        self.asked = []

    def embed_documents(self, texts):
        self.asked.extend(texts)
        return super().embed_documents(texts)


RECORDS = [
    {"title": "Green curry", "method": "Simmer the paste.", "cuisine": "Thai", "n": 3},
    {"title": "", "method": "Fry", "cuisine": "Thai", "n": 1.5},
    {"title": "Jollof rice", "method": None, "cuisine": "West African", "n": None},
    {"title": "汤面", "method": "Boil the noodles,\nthen the broth.", "cuisine": "中餐", "n": 0},
    {"title": "Green curry", "method": "Simmer the paste.", "cuisine": "Thai", "n": 3},
    {"title": "Pho", "method": "Thai", "cuisine": "Vietnamese", "n": True},
]

CASES = [
    # (case, input as given to build_index, text fields, label fields, labels)
    ("records", "list", ["title", "method"], [], None),
    ("a DataFrame", "frame", ["title", "method"], [], None),
    ("numbers and a missing value", "list", ["n", "title"], [], None),
    ("label fields", "list", ["title", "method"], ["cuisine"], None),
    ("labels as an object", "list", ["method"], ["cuisine"], {"cuisine": {"Thai": 1, "汤": 2}}),
    ("labels as a list", "frame", ["method"], ["cuisine"], {"cuisine": ["Fry", "Thai"]}),
]


def records_as(kind):
    return pd.DataFrame(RECORDS) if kind == "frame" else [dict(r) for r in RECORDS]


class Ahead:
    """An AheadEmbeddings over `inner` in this process, noting what it was
    told to embed ahead."""

    def __init__(self, inner, cache=None):
        self.inner = inner
        self.cache = cache
        self.made = None

    def __call__(self):
        runner = pipeline.Runner(lambda: self.inner, 2)
        cached = None
        if self.cache is not None:
            cached = CachedEmbeddings(runner, self.cache, model_id="word-hash")
        self.made = pipeline.AheadEmbeddings(runner, cached)
        return self.made


def index_vectors(folder):
    """(text, vector) of each entry of a store folder, in the index's order."""
    store = FAISS.load_local(str(folder), WordHashEmbedding(), allow_dangerous_deserialization=True)
    index = faiss.read_index(str(folder / "index.faiss"))
    vectors = index.reconstruct_n(0, index.ntotal)
    texts = [
        store.docstore.search(store.index_to_docstore_id[i]).page_content
        for i in range(index.ntotal)
    ]
    return list(zip(texts, vectors))


def own_vector(text):
    return np.asarray(WordHashEmbedding().embed_documents([text])[0], dtype=np.float32)


@pytest.mark.parametrize(
    "kind, text_fields, label_fields, labels", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_the_texts_foreseen_are_those_the_module_asks_for_in_its_order(
    tmp_path, kind, text_fields, label_fields, labels
):
    recording = Recording()
    built = index_folder.build_index(
        records_as(kind),
        text_fields,
        tmp_path / "plain",
        model=recording,
        label_fields=label_fields,
        labels=labels,
        keep_fields=[],
    )
    assert built.manifest["embedding"]["texts"] == len(recording.asked)
    # What the command foresees from the same records, read as build_index reads them.
    needed = list(dict.fromkeys(text_fields + label_fields))
    _, records, _ = index_folder._records_of(records_as(kind), needed, [], "the input")
    chosen = (
        index_folder.check_labels(labels, label_fields, "the labels")
        if labels is not None
        else {name: index_folder.distinct_labels(records, name) for name in label_fields}
    )
    assert pipeline.predicted_texts(records, text_fields, chosen) == recording.asked
    # Built ahead, the module asks for nothing the foresight missed, and the
    # index is the same entry for entry and bit for bit.
    ahead = Ahead(Recording())
    index_folder.build_index(
        records_as(kind),
        text_fields,
        tmp_path / "ahead",
        model=ahead,
        label_fields=label_fields,
        labels=labels,
        keep_fields=[],
    )
    assert sorted(ahead.inner.asked) == sorted(set(recording.asked))
    for part in ["records"] + [f"labels/{name}" for name in label_fields]:
        plain = index_vectors(tmp_path / "plain" / part)
        again = index_vectors(tmp_path / "ahead" / part)
        assert [t for t, _ in plain] == [t for t, _ in again]
        assert all(a.tobytes() == b.tobytes() for (_, a), (_, b) in zip(plain, again))


def long_and_short(count):
    """Records whose texts run from a word to many, shuffled: sorting by
    length moves nearly every one."""
    rng = np.random.default_rng(7)
    lengths = rng.permutation(count)
    return [
        {"title": f"record{i}", "body": " ".join(f"w{i}x{j}" for j in range(int(n) % 40 + 1))}
        for i, n in enumerate(lengths)
    ]


@contextlib.contextmanager
def thread_fan_out(shard_size=3):
    with cf.ThreadPoolExecutor(max_workers=3) as pool:
        yield fanout.FanOutEmbeddings(WordHashEmbedding, pool, shard_size, parallelism=3)


@pytest.mark.parametrize("pooled", [False, True], ids=["in this process", "fanned out"])
def test_each_record_gets_its_own_vector_under_sorting_by_length(tmp_path, pooled):
    records = long_and_short(150)
    with contextlib.ExitStack() as held:
        pool = held.enter_context(thread_fan_out()) if pooled else None
        runner = pipeline.Runner(WordHashEmbedding, 2, pool)
        model = pipeline.AheadEmbeddings(runner, CachedEmbeddings(runner, tmp_path / "c.sqlite3"))
        built = index_folder.build_index(
            records, ["title", "body"], tmp_path / "out", model=model, batch=7
        )
    assert built.manifest["embedding"]["embedded"] == 150
    entries = index_vectors(tmp_path / "out" / "records")
    expected = [pipeline.record_text(r, ["title", "body"]) for r in records]
    assert [text for text, _ in entries] == expected
    for text, vector in entries:
        assert vector.tobytes() == own_vector(text).tobytes(), text
    layout = built.manifest["embedding"]
    assert (layout["workers"], "shard_size" in layout) == ((3, True) if pooled else (1, False))


def test_the_ahead_vectors_are_one_float32_matrix(tmp_path):
    model = Ahead(WordHashEmbedding())()
    texts = ["a b", "c", "a b", "d e f"]
    model.embed_ahead(texts)
    answer = model.embed_documents(texts)
    assert all(row.dtype == np.float32 and row.base is model._rows for row in answer)
    assert model._rows.shape == (3, 32)
    assert (model.embedded, model.asked) == (3, 4)


@pytest.mark.parametrize("cached", [False, True], ids=["no cache", "cache"])
def test_a_text_not_foreseen_is_embedded_by_the_model(tmp_path, cached):
    inner = Recording()
    model = Ahead(inner, tmp_path / "c.sqlite3" if cached else None)()
    model.embed_ahead(["alpha beta", "gamma"])
    inner.asked.clear()
    asked = ["gamma", "never foreseen", "alpha beta", "never foreseen", "also new"]
    answer = model.embed_documents(asked)
    assert [row.tobytes() for row in answer] == [own_vector(t).tobytes() for t in asked]
    # Once each, and only the texts not foreseen.
    assert inner.asked == ["never foreseen", "also new"]
    assert model.embedded == 4
    if cached:
        assert set(model.cache.lookup(["never foreseen", "also new"])) == {
            "never foreseen",
            "also new",
        }


def test_a_build_whose_foresight_misses_still_indexes_every_vector(tmp_path, monkeypatch):
    # The foresight leaves out every other record: those are embedded when
    # the module asks for them.
    real = pipeline.predicted_texts
    monkeypatch.setattr(pipeline, "predicted_texts", lambda *args: real(*args)[::2])
    records = long_and_short(40)
    ahead = Ahead(Recording(), tmp_path / "c.sqlite3")
    built = index_folder.build_index(records, ["title", "body"], tmp_path / "out", model=ahead)
    assert built.manifest["embedding"]["embedded"] == 40
    for text, vector in index_vectors(tmp_path / "out" / "records"):
        assert vector.tobytes() == own_vector(text).tobytes(), text


class Pool:
    """A stand-in pool that notes whether it was discarded."""

    parallelism = 2
    shard_size = 64

    def __init__(self):
        self.discarded = False

    def discard(self):
        self.discarded = True


@pytest.mark.parametrize(
    "made_before, count, pooled, opened, discarded",
    [
        (True, 5, False, False, True),
        (True, 5000, True, False, False),
        (False, 5, False, False, False),
        (False, 5000, True, True, False),
    ],
    ids=["made, few", "made, many", "not made, few", "not made, many"],
)
def test_the_runner_uses_a_pool_only_for_many_texts(made_before, count, pooled, opened, discarded):
    made = Pool() if made_before else None
    later = Pool()
    opens = []

    def open_pool():
        opens.append(later)
        return later

    runner = pipeline.Runner(
        WordHashEmbedding, 4, made, open_pool=open_pool, decide=lambda n: n >= 1000
    )
    runner.choose(count)
    assert runner.pooled == pooled
    assert bool(opens) == opened
    assert (made.discarded if made else False) == discarded
    if not pooled:
        assert isinstance(runner.model, WordHashEmbedding)


@pytest.mark.parametrize(
    "cores, layout",
    [(1, (1, 1)), (2, (1, 2)), (3, (1, 3)), (4, (2, 2)), (8, (4, 2)), (15, (7, 2))],
)
def test_the_best_layout_for_the_cores(cores, layout):
    best = pipeline.best_layout(cores)
    assert (best.processes, best.threads) == layout


def test_a_fanned_out_stream_keeps_few_shards_in_flight(tmp_path):
    # Shards are handed out as earlier ones end, never all at once.
    submitted = []
    with thread_fan_out(shard_size=2) as fanned:
        real_submit = fanned.executor.submit

        def submit(fn, *args):
            future = real_submit(fn, *args)
            submitted.append(future)
            assert sum(not f.done() for f in submitted) <= 4
            return future

        fanned.executor.submit = submit
        texts = [f"text {i}" for i in range(40)]
        got = {}
        for start, stop, rows in fanned.stream(texts, 4):
            assert rows.dtype == np.float32 and rows.shape == (stop - start, 32)
            for text, row in zip(texts[start:stop], rows):
                got[text] = row
    assert len(submitted) == 20
    assert all(got[t].tobytes() == own_vector(t).tobytes() for t in texts)
