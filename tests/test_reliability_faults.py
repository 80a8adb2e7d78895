"""Faults at every outside call: each call the functions make on the store,
the model, the bars, the file system, the clock and standard output is made
to raise in turn. The very exception object reaches the caller, with the
module's traceback entries, and the disk holds what the build had saved by
then and no more; a caller's file in the scratch folder always survives."""

import pathlib

import pytest
from fault_injection import (
    FailingStdout,
    Faults,
    FaultyModel,
    disk_store,
    faulty_store_class,
    install_faults,
)
from langchain_community.vectorstores import FAISS
from reliability_support import check_entry_chain, tree
from support import WordHashEmbedding, module_entries

CALLER_FILE = "scratch/notes.txt"


def folders(root=".") -> set[str]:
    return {path for path in tree(root) if path.endswith("/")}


def chunks(*numbers):
    return {f"scratch/chunk_{n:04d}.faiss/" for n in numbers}


# ---- the chunked build: 5 pairs in chunks of 2, so 3 chunks and 2 merges ----

# (outside call, which call of it fails, innermost traceback line, chunk
# folders left). None for the folders: the scratch folder was never made.
CHUNKED = [
    ("os.makedirs", 1, 55, None),
    ("os.listdir", 1, 55, set()),
    ("print", "[('text 0'", 57, set()),
    ("print", "total_items:", 60, set()),
    ("print", "=====", 63, set()),
    ("print", "🔧", 64, set()),
    ("print", "总文档数", 65, set()),
    ("print", "分块大小", 66, set()),
    ("print", "分块数量", 67, set()),
    ("print", "步骤1", 75, set()),
    ("tqdm", 1, 76, set()),
    ("tqdm advance", 1, 76, set()),
    ("tqdm advance", 3, 76, chunks(0, 1)),
    ("print", "  分块 2/3", 84, chunks(0)),
    ("time.time", 1, 72, set()),
    ("time.time", 2, 87, set()),
    ("FAISS.from_embeddings", 1, 89, set()),
    ("DistanceStrategy.COSINE", 2, 93, chunks(0)),
    ("time.time", 3, 96, set()),
    ("os.path.join", 1, 99, set()),
    ("save_local", 1, 100, set()),
    ("save_local", 3, 100, chunks(0, 1)),
    ("time.time", 4, 106, chunks(0)),
    ("tqdm.write", 1, 110, chunks(0)),
    ("tqdm.write", 2, 113, chunks(0)),
    ("FAISS.from_embeddings", 3, 89, chunks(0, 1)),
    ("print", "步骤2", 117, chunks(0, 1, 2)),
    ("time.time", 11, 118, chunks(0, 1, 2)),
    ("tqdm", 2, 129, chunks(0, 1, 2)),
    ("tqdm advance", 4, 129, chunks(0, 1, 2)),
    ("merge_from", 1, 130, chunks(0, 1, 2)),
    ("merge_from", 2, 130, chunks(0, 1, 2)),
    ("time.time", 12, 134, chunks(0, 1, 2)),
    ("tqdm.write", 7, 138, chunks(0, 1, 2)),
    ("time.time", 13, 141, chunks(0, 1, 2)),
    ("time.time", 14, 142, chunks(0, 1, 2)),
    ("print", "合并完成", 144, chunks(0, 1, 2)),
    ("print", "合并耗时", 145, chunks(0, 1, 2)),
    ("print", "   总耗时: ", 146, chunks(0, 1, 2)),
    ("docstore", 1, 147, chunks(0, 1, 2)),
    ("print", "清理临时文件", 150, chunks(0, 1, 2)),
    ("shutil.rmtree", 1, 151, chunks(0, 1, 2)),
    ("print", "临时目录已清理", 152, "cleaned"),
]


@pytest.fixture
def faults(fb, monkeypatch):
    faults = Faults()
    install_faults(monkeypatch, fb, faults, disk_store(faults), real_tqdm=False)
    return faults


def arm(faults, monkeypatch, what, nth):
    """Arms one call; a str `nth` arms the print of the line holding it."""
    marker = nth if isinstance(nth, str) else None
    monkeypatch.setattr("sys.stdout", FailingStdout(faults, marker))
    faults.arm(what, 1 if marker else nth)


def run_and_catch(faults, call):
    with pytest.raises(Exception) as caught:
        call()
    assert caught.value is faults.raised, caught.value
    return caught.value


def check_outcome(faults, call, entries, succeeded):
    """With no entries expected the call must succeed (`succeeded` judges its
    result); otherwise it must raise the injected fault with those entries."""
    if entries is None:
        assert succeeded(call())
    else:
        assert module_entries(run_and_catch(faults, call)) == entries


@pytest.mark.parametrize("caller_file", [False, True], ids=["empty scratch", "caller's file"])
@pytest.mark.parametrize("what, nth, line, left", CHUNKED, ids=[f"{r[0]}-{r[1]}" for r in CHUNKED])
def test_chunked_build_fault(fb, faults, monkeypatch, what, nth, line, left, caller_file):
    monkeypatch.setattr(fb, "auto_chunksize", lambda total: 2)
    if caller_file:
        pathlib.Path(CALLER_FILE).parent.mkdir()
        pathlib.Path(CALLER_FILE).write_text("mine")
    arm(faults, monkeypatch, what, nth)
    pairs = [(f"text {i}", [float(i), 1.0]) for i in range(5)]

    exc = run_and_catch(
        faults, lambda: fb.build_faiss_in_chunks(pairs, None, "model", None, "scratch")
    )

    assert module_entries(exc) == [("build_faiss_in_chunks", line)]
    check_entry_chain("build_faiss_in_chunks", exc)
    expected = set() if left in (None, "cleaned") else {"scratch/", *left}
    if caller_file:
        expected.add("scratch/")
        assert pathlib.Path(CALLER_FILE).read_text() == "mine"
    if left == "cleaned" and not caller_file:
        expected = set()
    assert folders() == expected


@pytest.mark.parametrize("caller_file", [False, True], ids=["empty scratch", "caller's file"])
def test_chunked_build_without_fault_cleans_only_its_own_folders(
    fb, faults, monkeypatch, caller_file
):
    monkeypatch.setattr(fb, "auto_chunksize", lambda total: 2)
    if caller_file:
        pathlib.Path(CALLER_FILE).parent.mkdir()
        pathlib.Path(CALLER_FILE).write_text("mine")
    arm(faults, monkeypatch, None, 0)
    store = fb.build_faiss_in_chunks(
        [(f"t{i}", [1.0]) for i in range(5)], None, "m", None, "scratch"
    )
    assert len(store.pairs) == 5
    assert tree(".") == ({"scratch/", "scratch/notes.txt"} if caller_file else set())


# ---- the batched build: 5 texts in batches of 2, one chunk --------------------

BATCHED = [
    ("trange", 1, [("build_faiss", 159)], set()),
    ("trange advance", 2, [("build_faiss", 159)], set()),
    ("print", "processing 2 ~ 4", [("build_faiss", 160)], set()),
    ("embed_documents", 2, [("build_faiss", 161)], set()),
    # The rows are gathered into one float32 matrix made up front.
    ("np.empty", 1, [("build_faiss", 163)], set()),
    ("FAISS.from_embeddings", 1, [("build_faiss", 166), ("build_faiss_in_chunks", 89)], {"tmp/"}),
    ("save_local", 1, [("build_faiss", 166), ("build_faiss_in_chunks", 100)], {"tmp/"}),
    ("save_local", 2, [("build_faiss", 172)], set()),
    (
        "shutil.rmtree",
        1,
        [("build_faiss", 166), ("build_faiss_in_chunks", 151)],
        {"tmp/", "tmp/chunk_0000.faiss/"},
    ),
    (None, 0, None, {"saved/"}),
]


@pytest.mark.parametrize(
    "what, nth, entries, left", BATCHED, ids=[f"{r[0]}-{r[1]}" for r in BATCHED]
)
def test_batched_build_fault(fb, faults, monkeypatch, what, nth, entries, left):
    arm(faults, monkeypatch, what, nth)
    model = FaultyModel(faults, WordHashEmbedding(dim=4))
    texts = ["a b", "c", "d e", "f", "g"]
    call = lambda: fb.build_faiss(texts, None, 2, model, "tmp", "saved")  # noqa: E731
    check_outcome(faults, call, entries, lambda store: len(store.pairs) == 5)
    assert folders() == left


# ---- list ingestion: two fields from one text list -------------------------

LISTED = [
    ("Path", 1, [("save_list2faiss", 186)], set()),
    ("Path.mkdir", 1, [("save_list2faiss", 186)], set()),
    ("print", "title 文本构建索引", [("save_list2faiss", 205)], {"fields/"}),
    (
        "embed_documents",
        2,
        [("save_list2faiss", 206), ("build_faiss", 161)],
        {"fields/", "fields/title/"},
    ),
    (
        "save_local",
        4,
        [("save_list2faiss", 206), ("build_faiss", 172)],
        {"fields/", "fields/title/"},
    ),
    (
        "time.time",
        1,
        [("save_list2faiss", 206), ("build_faiss", 166), ("build_faiss_in_chunks", 72)],
        {"fields/", "tmp/"},
    ),
    (None, 0, None, {"fields/", "fields/title/", "fields/body/"}),
]


@pytest.mark.parametrize("what, nth, entries, left", LISTED, ids=[f"{r[0]}-{r[1]}" for r in LISTED])
def test_list_ingestion_fault(fb, faults, monkeypatch, what, nth, entries, left):
    arm(faults, monkeypatch, what, nth)
    model = FaultyModel(faults, WordHashEmbedding(dim=4))

    def call():
        return fb.save_list2faiss(
            model, ["title", "body"], "fields", texts=["x y", "z"], temp_dir="tmp"
        )

    check_outcome(faults, call, entries, lambda result: result is None)
    assert folders() == left


def test_list_ingestion_labels_line_fault(fb, faults, monkeypatch):
    arm(faults, monkeypatch, "print", "labels:")
    model = FaultyModel(faults, WordHashEmbedding(dim=4))
    exc = run_and_catch(
        faults, lambda: fb.save_list2faiss(model, ["title"], "fields", {"title": ["a"]})
    )
    assert module_entries(exc) == [("save_list2faiss", 189)]
    assert folders() == {"fields/"}


# ---- record ingestion: per-field build, then the records' build ---------------

RECORDS = [{"title": "t1", "body": "b1", "tag": "x"}, {"title": "t2", "tag": "y"}]

RECORDED = [
    ("Path.mkdir", 1, [("save2faiss", 212), ("save_list2faiss", 186)], set()),
    (
        "trange",
        1,
        [("save2faiss", 212), ("save_list2faiss", 206), ("build_faiss", 159)],
        {"fields/"},
    ),
    ("trange", 2, [("save2faiss", 214)], {"fields/", "fields/tag/"}),
    ("trange advance", 3, [("save2faiss", 214)], {"fields/", "fields/tag/"}),
    ("print", "存在nan", [("save2faiss", 222)], {"fields/", "fields/tag/"}),
    ("trange", 3, [("save2faiss", 229), ("build_faiss", 159)], {"fields/", "fields/tag/"}),
    (
        "save_local",
        3,
        [("save2faiss", 229), ("build_faiss", 166), ("build_faiss_in_chunks", 100)],
        {"fields/", "fields/tag/", "tmp/"},
    ),
    ("save_local", 4, [("save2faiss", 229), ("build_faiss", 172)], {"fields/", "fields/tag/"}),
    (None, 0, None, {"fields/", "fields/tag/", "all/"}),
]


@pytest.mark.parametrize(
    "what, nth, entries, left", RECORDED, ids=[f"{r[0]}-{r[1]}" for r in RECORDED]
)
def test_record_ingestion_fault(fb, faults, monkeypatch, what, nth, entries, left):
    arm(faults, monkeypatch, what, nth)
    model = FaultyModel(faults, WordHashEmbedding(dim=4))
    labels = {"tag": {"x": 1, "y": 2}}

    def call():
        return fb.save2faiss(
            RECORDS, ["title", "body"], labels, ["tag"], model, "all", "fields", 1, "tmp"
        )

    check_outcome(faults, call, entries, lambda result: result is None)
    # The per-field build used its own default scratch folder, removed after it.
    assert folders() == left


# ---- retrieval, on a real store ---------------------------------------------

RETRIEVED = [
    ("load_faiss", "FAISS.load_local", [("load_faiss", 22)]),
    ("recall_faiss", "FAISS.load_local", [("recall_faiss", 32), ("load_faiss", 22)]),
    ("recall_faiss", "similarity_search_with_score", [("recall_faiss", 34)]),
    ("recall_plain", "similarity_search", [("recall_faiss", 36)]),
]


@pytest.mark.parametrize("name, what, entries", RETRIEVED)
def test_retrieval_fault(fb, monkeypatch, name, what, entries):
    model = WordHashEmbedding(dim=8)
    texts = ["red apple", "green pear"]
    FAISS.from_texts(texts, model).save_local("index")
    faults = Faults()
    monkeypatch.setattr(fb, "FAISS", faulty_store_class(faults, FAISS))
    faults.arm(what, 1)
    calls = {
        "load_faiss": lambda: fb.load_faiss("index", model),
        "recall_faiss": lambda: fb.recall_faiss("red", "index", model),
        "recall_plain": lambda: fb.recall_faiss("red", "index", model, with_score=False),
    }
    exc = run_and_catch(faults, calls[name])
    assert module_entries(exc) == entries
    assert tree("index") == {"index.faiss", "index.pkl"}


def test_every_outside_call_is_in_a_table():
    """The tables above break each wrapped outside operation at least once."""
    broken = {row[0] for table in (CHUNKED, BATCHED, LISTED, RECORDED) for row in table}
    broken |= {row[1] for row in RETRIEVED}
    wrapped = {
        "os.makedirs", "os.listdir", "os.path.join", "shutil.rmtree", "Path", "Path.mkdir",
        "tqdm", "tqdm advance", "trange", "trange advance", "tqdm.write", "time.time",
        "np.empty", "DistanceStrategy.COSINE", "print", "embed_documents",
        "FAISS.from_embeddings", "FAISS.load_local", "save_local", "merge_from", "docstore",
        "similarity_search", "similarity_search_with_score",
    }  # fmt: skip
    assert wrapped <= broken
