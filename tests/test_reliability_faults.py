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
from lines import entry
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
    ("os.makedirs", 1, "make_folder", None),
    ("os.listdir", 1, "make_folder", set()),
    ("print", "[('text 0'", "show_first_pairs", set()),
    ("print", "total_items:", "show_sizes", set()),
    ("print", "=====", "header_rule", set()),
    ("print", "🔧", "header_title", set()),
    ("print", "总文档数", "header_total", set()),
    ("print", "分块大小", "header_chunk_size", set()),
    ("print", "分块数量", "header_chunk_count", set()),
    ("print", "步骤1", "build_heading", set()),
    ("tqdm", 1, "build_bar", set()),
    ("tqdm advance", 1, "build_bar", set()),
    ("tqdm advance", 3, "build_bar", chunks(0, 1)),
    ("print", "  分块 2/3", "chunk_log", chunks(0)),
    ("time.time", 1, "start_clock", set()),
    ("time.time", 2, "chunk_clock", set()),
    ("FAISS.from_embeddings", 1, "build_store", set()),
    ("DistanceStrategy.COSINE", 2, "cosine", chunks(0)),
    ("time.time", 3, "chunk_time", set()),
    ("os.path.join", 1, "chunk_file", set()),
    ("save_local", 1, "save_chunk", set()),
    ("save_local", 3, "save_chunk", chunks(0, 1)),
    ("time.time", 4, "elapsed", chunks(0)),
    ("tqdm.write", 1, "chunk_done", chunks(0)),
    ("tqdm.write", 2, "chunk_pace", chunks(0)),
    ("FAISS.from_embeddings", 3, "build_store", chunks(0, 1)),
    ("print", "步骤2", "merge_heading", chunks(0, 1, 2)),
    ("time.time", 11, "merge_clock", chunks(0, 1, 2)),
    ("tqdm", 2, "merge_bar", chunks(0, 1, 2)),
    ("tqdm advance", 4, "merge_bar", chunks(0, 1, 2)),
    ("merge_from", 1, "merge", chunks(0, 1, 2)),
    ("merge_from", 2, "merge", chunks(0, 1, 2)),
    ("time.time", 12, "merge_elapsed", chunks(0, 1, 2)),
    ("tqdm.write", 7, "merge_progress", chunks(0, 1, 2)),
    ("time.time", 13, "merge_time", chunks(0, 1, 2)),
    ("time.time", 14, "total_time", chunks(0, 1, 2)),
    ("print", "合并完成", "report_done", chunks(0, 1, 2)),
    ("print", "合并耗时", "report_merge_time", chunks(0, 1, 2)),
    ("print", "   总耗时: ", "report_total_time", chunks(0, 1, 2)),
    ("docstore", 1, "report_documents", chunks(0, 1, 2)),
    ("print", "清理临时文件", "cleanup_heading", chunks(0, 1, 2)),
    ("shutil.rmtree", 1, "remove_folder", chunks(0, 1, 2)),
    ("print", "临时目录已清理", "folder_removed", "cleaned"),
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
@pytest.mark.parametrize("what, nth, step, left", CHUNKED, ids=[f"{r[0]}-{r[1]}" for r in CHUNKED])
def test_chunked_build_fault(fb, faults, monkeypatch, what, nth, step, left, caller_file):
    monkeypatch.setattr(fb, "auto_chunksize", lambda total: 2)
    if caller_file:
        pathlib.Path(CALLER_FILE).parent.mkdir()
        pathlib.Path(CALLER_FILE).write_text("mine")
    arm(faults, monkeypatch, what, nth)
    pairs = [(f"text {i}", [float(i), 1.0]) for i in range(5)]

    exc = run_and_catch(
        faults, lambda: fb.build_faiss_in_chunks(pairs, None, "model", None, "scratch")
    )

    assert module_entries(exc) == [entry("build_faiss_in_chunks", step)]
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
    ("trange", 1, [entry("build_faiss", "batch_bar")], set()),
    ("trange advance", 2, [entry("build_faiss", "batch_bar")], set()),
    ("print", "processing 2 ~ 4", [entry("build_faiss", "progress")], set()),
    ("embed_documents", 2, [entry("build_faiss", "embed")], set()),
    # The rows are gathered into one float32 matrix made up front.
    ("np.empty", 1, [entry("build_faiss", "convert")], set()),
    (
        "FAISS.from_embeddings",
        1,
        [entry("build_faiss", "chunked_build"), entry("build_faiss_in_chunks", "build_store")],
        {"tmp/"},
    ),
    (
        "save_local",
        1,
        [entry("build_faiss", "chunked_build"), entry("build_faiss_in_chunks", "save_chunk")],
        {"tmp/"},
    ),
    ("save_local", 2, [entry("build_faiss", "save")], set()),
    (
        "shutil.rmtree",
        1,
        [entry("build_faiss", "chunked_build"), entry("build_faiss_in_chunks", "remove_folder")],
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
    ("Path", 1, [entry("save_list2faiss", "make_save_dir")], set()),
    ("Path.mkdir", 1, [entry("save_list2faiss", "make_save_dir")], set()),
    ("print", "title 文本构建索引", [entry("save_list2faiss", "field_line")], {"fields/"}),
    (
        "embed_documents",
        2,
        [entry("save_list2faiss", "build"), entry("build_faiss", "embed")],
        {"fields/", "fields/title/"},
    ),
    (
        "save_local",
        4,
        [entry("save_list2faiss", "build"), entry("build_faiss", "save")],
        {"fields/", "fields/title/"},
    ),
    (
        "time.time",
        1,
        [
            entry("save_list2faiss", "build"),
            entry("build_faiss", "chunked_build"),
            entry("build_faiss_in_chunks", "start_clock"),
        ],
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
    assert module_entries(exc) == [entry("save_list2faiss", "labels_line")]
    assert folders() == {"fields/"}


# ---- record ingestion: per-field build, then the records' build ---------------

RECORDS = [{"title": "t1", "body": "b1", "tag": "x"}, {"title": "t2", "tag": "y"}]

RECORDED = [
    (
        "Path.mkdir",
        1,
        [entry("save2faiss", "save_each_field"), entry("save_list2faiss", "make_save_dir")],
        set(),
    ),
    (
        "trange",
        1,
        [
            entry("save2faiss", "save_each_field"),
            entry("save_list2faiss", "build"),
            entry("build_faiss", "batch_bar"),
        ],
        {"fields/"},
    ),
    ("trange", 2, [entry("save2faiss", "progress")], {"fields/", "fields/tag/"}),
    ("trange advance", 3, [entry("save2faiss", "progress")], {"fields/", "fields/tag/"}),
    ("print", "存在nan", [entry("save2faiss", "warning")], {"fields/", "fields/tag/"}),
    (
        "trange",
        3,
        [entry("save2faiss", "build"), entry("build_faiss", "batch_bar")],
        {"fields/", "fields/tag/"},
    ),
    (
        "save_local",
        3,
        [
            entry("save2faiss", "build"),
            entry("build_faiss", "chunked_build"),
            entry("build_faiss_in_chunks", "save_chunk"),
        ],
        {"fields/", "fields/tag/", "tmp/"},
    ),
    (
        "save_local",
        4,
        [entry("save2faiss", "build"), entry("build_faiss", "save")],
        {"fields/", "fields/tag/"},
    ),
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
    ("load_faiss", "FAISS.load_local", [entry("load_faiss", "load")]),
    (
        "recall_faiss",
        "FAISS.load_local",
        [entry("recall_faiss", "load"), entry("load_faiss", "load")],
    ),
    ("recall_faiss", "similarity_search_with_score", [entry("recall_faiss", "search_with_score")]),
    ("recall_plain", "similarity_search", [entry("recall_faiss", "search")]),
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
