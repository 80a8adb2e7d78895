"""open_index and open_stored: store folders opened through the restricted
unpickler, the second with the store's classes made as stand-ins. Folders
the module builds open as load_faiss opens them (open_stored's documents and
searches are the loaded store's); hostile index.pkl files are refused before
anything they name is imported or called; broken folders fail with one line
naming the file."""

import copyreg
import json
import math
import os
import pickle
import shlex
import struct
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from langchain_community.docstore.in_memory import InMemoryDocstore
from langchain_community.vectorstores import FAISS
from langchain_core.documents import Document

from lorvane.indexing import StoreFolderError, UnsafeIndexError, open_index
from lorvane.indexing.store_folder import StoredDocument, StoredIndex, open_stored

TESTS = Path(__file__).resolve().parent
TEXTS = ["red apple pie", "green pear tart", "blue plum jam"]
QUERIES = ["plum", "red apple", "tart green", "nothing alike"]


def canonical(value):
    """`value` in a form that == compares by type and value, NaN equal to NaN."""
    if isinstance(value, Document):
        return ("Document", value.id, value.page_content, canonical(value.metadata))
    if isinstance(value, dict):
        return (dict, tuple((canonical(k), canonical(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return (type(value), tuple(canonical(v) for v in value))
    if isinstance(value, (float, np.floating)) and math.isnan(value):
        return (type(value), "nan")
    return (type(value), value)


def assert_same_store(opened, loaded, model):
    assert type(opened) is FAISS and type(loaded) is FAISS
    assert opened.embedding_function is model and loaded.embedding_function is model
    assert (opened.distance_strategy, opened._normalize_L2, opened.override_relevance_score_fn) == (
        loaded.distance_strategy,
        loaded._normalize_L2,
        loaded.override_relevance_score_fn,
    )
    assert type(opened.index) is type(loaded.index)
    count = loaded.index.ntotal
    assert (opened.index.ntotal, opened.index.d) == (count, loaded.index.d)
    np.testing.assert_array_equal(
        opened.index.reconstruct_n(0, count), loaded.index.reconstruct_n(0, count)
    )
    assert type(opened.docstore) is InMemoryDocstore
    assert opened.index_to_docstore_id == loaded.index_to_docstore_id
    assert canonical(opened.docstore._dict) == canonical(loaded.docstore._dict)
    for query in QUERIES:
        assert canonical(opened.similarity_search_with_score(query, k=count)) == canonical(
            loaded.similarity_search_with_score(query, k=count)
        )


def assert_same_stored(stored, loaded, model):
    """open_stored's reading of a folder against the loaded store: the same
    vectors, ids and documents, and searches that give the same documents
    and scores, also for k past the index."""
    assert type(stored) is StoredIndex
    count = loaded.index.ntotal
    assert (type(stored.index), stored.index.ntotal) == (type(loaded.index), count)
    np.testing.assert_array_equal(
        stored.index.reconstruct_n(0, count), loaded.index.reconstruct_n(0, count)
    )
    assert stored.ids == loaded.index_to_docstore_id
    assert {key: as_document(d) for key, d in stored.documents.items()} == {
        key: canonical(d) for key, d in loaded.docstore._dict.items()
    }
    for query in QUERIES:
        for k in (1, count, count + 2):
            found = stored.search(model.embed_query(query), k)
            expected = loaded.similarity_search_with_score(query, k=k)
            assert [(as_document(d), type(s), s) for d, s in found] == [
                (canonical(d), type(s), s) for d, s in expected
            ]


def as_document(stored):
    """A StoredDocument as canonical() gives a Document."""
    assert type(stored) is StoredDocument
    return ("Document", stored.id, stored.page_content, canonical(stored.metadata))


def assert_opens_like_load_faiss(folder, loaded, model):
    assert_same_store(open_index(folder, model), loaded, model)
    assert_same_stored(open_stored(folder), loaded, model)


# ---- folders the module builds ------------------------------------------------

METADATA_KINDS = [
    ("str", "plain text"),
    ("unicode", "ü✓ 日本語 😀"),
    ("nul and newline", "a\x00b\nc"),
    ("empty str", ""),
    ("int", 7),
    ("negative int", -3),
    ("big int", 2**100),
    ("float", 2.5),
    ("nan", float("nan")),
    ("infinity", float("-inf")),
    ("negative zero", -0.0),
    ("bool", True),
    ("none", None),
    ("nested list", [1, "two", [3.0, None, float("nan")]]),
    ("nested dict", {"k": {"z": [False]}, "ключ": "значение"}),
    ("numpy int64", np.int64(-5)),
    ("numpy uint8", np.uint8(200)),
    ("numpy float64 nan", np.float64("nan")),
    ("numpy float32", np.float32(0.25)),
    ("numpy bool", np.bool_(True)),
    ("numpy complex", np.complex128(1 + 2j)),
]


@pytest.mark.parametrize(
    "value", [v for _, v in METADATA_KINDS], ids=[k for k, _ in METADATA_KINDS]
)
def test_build_faiss_folder_opens_like_load_faiss(fb, model, value):
    metadatas = [{"v": value, "n": i} for i in range(len(TEXTS))]
    fb.build_faiss(TEXTS, metadatas, 2, model, "scratch", "built")
    opened = open_index("built", model)
    assert_same_store(opened, fb.load_faiss("built", model), model)
    for document in opened.docstore._dict.values():
        assert canonical(document.metadata["v"]) == canonical(value)
    stored = open_stored("built")
    assert_same_stored(stored, fb.load_faiss("built", model), model)
    for document in stored.documents.values():
        assert canonical(document.metadata["v"]) == canonical(value)


@pytest.mark.parametrize("as_path", [False, True], ids=["str", "Path"])
def test_label_folders_open_like_load_faiss(fb, model, as_path):
    labels = {"team": {"ops": 1, "dev": 2, "sales": 3}, "color": ["red", "blue"]}
    fb.save_list2faiss(model, ["team", "color"], "labels", labels)
    for field in labels:
        folder = Path("labels", field) if as_path else f"labels/{field}"
        opened = open_index(folder, model)
        assert_same_store(opened, fb.load_faiss(str(folder), model), model)
        assert sorted(d.page_content for d in opened.docstore._dict.values()) == sorted(
            labels[field]
        )
        assert_same_stored(open_stored(folder), fb.load_faiss(str(folder), model), model)


RECORDS = [
    {
        "title": f"title{i}",
        "body": f"body {i} words",
        "team": ["ops", "dev"][i % 2],
        "n": i,
        "share": i / 4,
    }
    for i in range(8)
]


@pytest.mark.parametrize("as_frame", [False, True], ids=["list", "DataFrame"])
def test_save2faiss_folders_open_like_load_faiss(fb, model, as_frame):
    datas = pd.DataFrame(RECORDS) if as_frame else RECORDS
    fb.save2faiss(
        datas, ["title", "body"], {"team": ["ops", "dev"]}, ["team"], model, "records", "labels"
    )
    fb.save2faiss(datas, ["title", "body"], None, ["team", "n", "share"], model, "meta", "unused",
                  is_save_each_field=False)  # fmt: skip
    for folder in ["records", "labels/team", "meta"]:
        assert_opens_like_load_faiss(folder, fb.load_faiss(folder, model), model)
    # A DataFrame's numeric columns give numpy scalars, which come back as such.
    found = {d.metadata["n"]: d.metadata for d in open_index("meta", model).docstore._dict.values()}
    assert canonical(found[3]) == canonical(
        {"team": "dev", "n": np.int64(3), "share": np.float64(0.75)}
        if as_frame
        else {"team": "dev", "n": 3, "share": 0.75}
    )


@pytest.fixture
def folder(fb, model, tmp_path):
    """A small real store folder; tests replace or remove its files."""
    metadatas = [{"n": i, "x": float("nan"), "w": np.int64(i)} for i in range(len(TEXTS))]
    fb.build_faiss(TEXTS, metadatas, 2, model, "scratch", str(tmp_path / "store"))
    return tmp_path / "store"


def saved_tuple(folder):
    """The (docstore, ids) of a folder this test wrote itself."""
    with open(folder / "index.pkl", "rb") as f:
        return pickle.load(f)


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_store_pickle_redumped_at_each_protocol_opens(fb, model, folder, protocol):
    data = pickle.dumps(saved_tuple(folder), protocol)
    (folder / "index.pkl").write_bytes(data)
    assert_opens_like_load_faiss(folder, fb.load_faiss(str(folder), model), model)


def test_numpy_1_spelling_of_scalars_opens(fb, model, folder):
    data = pickle.dumps(saved_tuple(folder), 2)
    assert b"cnumpy._core.multiarray\nscalar\n" in data
    data = data.replace(b"cnumpy._core.multiarray\n", b"cnumpy.core.multiarray\n")
    (folder / "index.pkl").write_bytes(data)
    assert_opens_like_load_faiss(folder, fb.load_faiss(str(folder), model), model)


TIED = ["plum jam", "red apple pie", "plum jam", "green pear tart", "plum jam", "red apple pie"]


@pytest.mark.parametrize("strategy", ["EUCLIDEAN_DISTANCE", "MAX_INNER_PRODUCT", "COSINE"])
def test_ties_and_distances_search_as_the_store_does(fb, model, tmp_path, strategy):
    # Equal texts give equal vectors: their order among equal scores is the
    # index's, in both. An inner-product index gives inner products.
    from langchain_community.vectorstores.utils import DistanceStrategy

    store = FAISS.from_texts(
        TIED,
        model,
        metadatas=[{"n": i} for i in range(len(TIED))],
        distance_strategy=getattr(DistanceStrategy, strategy),
    )
    store.save_local(str(tmp_path / "tied"))
    loaded = fb.load_faiss(str(tmp_path / "tied"), model)
    assert_opens_like_load_faiss(tmp_path / "tied", loaded, model)
    hits = open_stored(tmp_path / "tied").search(model.embed_query("plum jam"), 4)
    assert sorted(d.metadata["n"] for d, _ in hits[:3]) == [0, 2, 4]
    assert hits[0][1] == hits[1][1] == hits[2][1]


def test_pandas_timestamps_in_metadata_are_refused(fb, model):
    # save2faiss copies a DataFrame's datetime column into the metadata as
    # pandas Timestamps, whose pickles name a private pandas helper: not
    # admitted, so such a folder opens only through load_faiss.
    frame = pd.DataFrame(
        {"title": ["a", "b"], "when": pd.to_datetime(["2024-01-01", "2024-02-01"])}
    )
    fb.save2faiss(frame, ["title"], None, ["when"], model, "dated", "unused",
                  is_save_each_field=False)  # fmt: skip
    with pytest.raises(UnsafeIndexError) as info:
        open_index("dated", model)
    assert str(info.value) == (
        f"{Path('dated', 'index.pkl')}: refused the global "
        "'pandas._libs.tslibs.timestamps _unpickle_timestamp': not something the store writes"
    )


def test_open_stored_imports_no_langchain_nor_pydantic(fb, model, tmp_path):
    metadatas = [{"n": np.int64(i), "x": float("nan")} for i in range(len(TEXTS))]
    fb.build_faiss(TEXTS, metadatas, 2, model, "scratch", str(tmp_path / "store"))
    vector = model.embed_query("plum")
    script = (
        "import json, sys\n"
        "from lorvane.indexing.store_folder import open_stored\n"
        "hits = open_stored(sys.argv[1]).search(json.loads(sys.argv[2]), 2)\n"
        "heavy = {'langchain_core', 'langchain_community', 'langsmith', 'pydantic', 'torch'}\n"
        "print(sorted({m.split('.')[0] for m in sys.modules} & heavy))\n"
        "print(json.dumps([[d.page_content, int(d.metadata['n']), float(s)] for d, s in hits]))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "store"), json.dumps(vector)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    heavy, hits = done.stdout.splitlines()
    assert heavy == "[]"
    expected = fb.load_faiss(str(tmp_path / "store"), model).similarity_search_with_score(
        "plum", k=2
    )
    assert json.loads(hits) == [[d.page_content, d.metadata["n"], float(s)] for d, s in expected]


def test_importing_open_index_leaves_the_store_and_faiss_unimported():
    script = (
        "import sys\n"
        "from lorvane.indexing import StoreFolderError, UnsafeIndexError, open_index\n"
        "heavy = {'faiss', 'langchain_core', 'langchain_community', 'numpy', 'pydantic'}\n"
        "print(sorted({m.split('.')[0] for m in sys.modules} & heavy))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr


# ---- hostile pickles ------------------------------------------------------------


def text(value):
    """BINUNICODE: a str argument."""
    data = value.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def global_(module, name):
    """GLOBAL, as protocols 0 to 3 write a global."""
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def stack_global(module, name):
    """STACK_GLOBAL, as protocol 4 writes a global."""
    return text(module) + text(name) + b"\x93"


def call(function, *args):
    """function(*args) by REDUCE."""
    return function + b"(" + b"".join(args) + b"tR"


PROTO4 = b"\x80\x04"
STOP = b"."
HOSTILE_MODULE = "lorvane_hostile_payload"


@dataclass
class Hostile:
    """The file a payload would create, and a module whose import creates it."""

    marker: Path
    module_dir: Path

    @property
    def touch(self):
        return text(f"touch {shlex.quote(str(self.marker))}")

    @property
    def python(self):
        return text(f"open({str(self.marker)!r}, 'w').close()")


@pytest.fixture
def hostile(tmp_path, monkeypatch):
    module_dir = tmp_path / "hostile_path"
    module_dir.mkdir()
    marker = tmp_path / "payload_ran"
    (module_dir / f"{HOSTILE_MODULE}.py").write_text(
        "from pathlib import Path\n"
        f"MARKER = Path({str(marker)!r})\n"
        "MARKER.write_text('imported')\n"
        "def payload(*args):\n"
        "    MARKER.write_text('called')\n"
        "class Hostile:\n"
        "    def __setstate__(self, state):\n"
        "        MARKER.write_text('built')\n"
    )
    monkeypatch.syspath_prepend(str(module_dir))
    yield Hostile(marker, module_dir)
    sys.modules.pop(HOSTILE_MODULE, None)


class SystemOnLoad:
    """Metadata whose pickle calls os.system, as the real pickler writes it."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce_ex__(self, protocol):
        return (os.system, (f"touch {shlex.quote(str(self.marker))}",))


class HostileDocument(Document):
    """A Document subclass from elsewhere whose unpickling writes the marker."""

    def __setstate__(self, state):
        Path(state["__dict__"]["metadata"]["marker"]).write_text("built")
        super().__setstate__(state)


def store_shaped(document):
    return pickle.dumps((InMemoryDocstore({"a": document}), {0: "a"}))


# Each case: (the file's bytes, given the marker and module; the global refused).
HOSTILE_CASES = {
    "os.system by REDUCE": (lambda h: call(global_("os", "system"), h.touch) + STOP, "os system"),
    "posix.system by STACK_GLOBAL": (
        lambda h: PROTO4 + call(stack_global("posix", "system"), h.touch) + STOP,
        "posix system",
    ),
    "builtins.eval": (
        lambda h: call(global_("builtins", "eval"), h.python) + STOP,
        "builtins eval",
    ),
    "builtins.exec": (
        lambda h: PROTO4 + call(stack_global("builtins", "exec"), h.python) + STOP,
        "builtins exec",
    ),
    "__builtin__.eval as protocol 2 spells it": (
        lambda h: b"\x80\x02" + call(global_("__builtin__", "eval"), h.python) + STOP,
        "__builtin__ eval",
    ),
    "builtins.getattr": (
        lambda h: (
            call(
                call(
                    global_("builtins", "getattr"),
                    call(global_("builtins", "__import__"), text("os")),
                    text("system"),
                ),
                h.touch,
            )
            + STOP
        ),
        "builtins getattr",
    ),
    "builtins.__import__ of a module that writes the marker": (
        lambda h: call(global_("builtins", "__import__"), text(HOSTILE_MODULE)) + STOP,
        "builtins __import__",
    ),
    "a global of a module on sys.path": (
        lambda h: call(global_(HOSTILE_MODULE, "payload")) + STOP,
        f"{HOSTILE_MODULE} payload",
    ),
    "copyreg._reconstructor of a foreign class": (
        lambda h: (
            call(
                global_("copyreg", "_reconstructor"),
                global_(HOSTILE_MODULE, "Hostile"),
                global_("builtins", "object"),
                b"N",
            )
            + b"}b"
            + STOP
        ),
        "copyreg _reconstructor",
    ),
    "copy_reg._reconstructor as protocol 2 spells it": (
        lambda h: (
            b"\x80\x02"
            + call(
                global_("copy_reg", "_reconstructor"),
                global_(HOSTILE_MODULE, "Hostile"),
                global_("__builtin__", "object"),
                b"N",
            )
            + b"}b"
            + STOP
        ),
        "copy_reg _reconstructor",
    ),
    "__reduce_ex__ of metadata in a store-shaped pickle": (
        lambda h: store_shaped(Document(page_content="x", metadata={"v": SystemOnLoad(h.marker)})),
        f"{os.system.__module__} system",
    ),
    "NEWOBJ of a foreign class": (
        lambda h: PROTO4 + stack_global(HOSTILE_MODULE, "Hostile") + b")\x81}b" + STOP,
        f"{HOSTILE_MODULE} Hostile",
    ),
    "INST": (lambda h: b"(" + h.touch + b"ios\nsystem\n" + STOP, "os system"),
    "OBJ": (lambda h: b"(" + global_("os", "system") + h.touch + b"o" + STOP, "os system"),
    "dotted STACK_GLOBAL through the Document's module": (
        lambda h: (
            PROTO4
            + call(stack_global("langchain_core.documents.base", "mimetypes.os.system"), h.touch)
            + STOP
        ),
        "langchain_core.documents.base mimetypes.os.system",
    ),
    "a Document subclass defined elsewhere": (
        lambda h: store_shaped(
            HostileDocument(page_content="x", metadata={"marker": str(h.marker)})
        ),
        f"{HostileDocument.__module__} HostileDocument",
    ),
}


def run_plain_unpickler(path, hostile):
    """pickle.load on the file in a fresh interpreter, as load_local does it."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(hostile.module_dir), str(TESTS)]))
    script = "import pickle, sys\ntry:\n    pickle.load(open(sys.argv[1], 'rb'))\nexcept Exception:\n    pass\n"
    command = [sys.executable, "-W", "ignore", "-c", script, str(path)]
    subprocess.run(command, env=env, timeout=120, capture_output=True, check=True)


READERS = {
    "open_index": open_index,
    "open_stored": lambda folder, model: open_stored(folder),
}
reads = pytest.mark.parametrize("read", list(READERS.values()), ids=list(READERS))


@reads
@pytest.mark.parametrize("make, named", list(HOSTILE_CASES.values()), ids=list(HOSTILE_CASES))
def test_hostile_pickle_is_refused_before_anything_runs(model, folder, hostile, make, named, read):
    pkl = folder / "index.pkl"
    pkl.write_bytes(make(hostile))
    with pytest.raises(UnsafeIndexError) as info:
        read(folder, model)
    assert str(info.value) == f"{pkl}: refused the global {named!r}: not something the store writes"
    assert not hostile.marker.exists()
    assert HOSTILE_MODULE not in sys.modules
    # The payload is live: the store's own loading runs it.
    run_plain_unpickler(pkl, hostile)
    assert hostile.marker.exists()


# ---- broken folders ---------------------------------------------------------------


def docstore_of(documents):
    return InMemoryDocstore(dict(documents))


def with_ids(good, ids):
    return pickle.dumps((good[0], ids))


def docstore_with_search(good):
    docstore = good[0]
    docstore.search = set  # an admitted global, set where the store looks up a method
    return pickle.dumps((docstore, good[1]))


# Each case: (the file's bytes, given the folder's own (docstore, ids); what the message says).
BROKEN_PICKLES = {
    "garbage": (lambda good: b"this is not a pickle at all", "not a store's pickle"),
    "truncated": (lambda good: pickle.dumps(good)[:300], "not a store's pickle"),
    "truncated to its protocol": (lambda good: b"\x80\x04", "not a store's pickle"),
    "empty": (lambda good: b"", "the file is empty"),
    "a persistent id": (lambda good: PROTO4 + text("x") + b"Q" + STOP, "not a store's pickle"),
    "a list": (
        lambda good: pickle.dumps(list(good)),
        "holds a builtins.list, not a (docstore, ids)",
    ),
    "a tuple of three": (lambda good: pickle.dumps((*good, None)), "holds a builtins.tuple"),
    "a dict for the docstore": (
        lambda good: pickle.dumps((good[0]._dict, good[1])),
        "the docstore is a builtins.dict, not an InMemoryDocstore",
    ),
    "a list for the ids": (
        lambda good: pickle.dumps((good[0], list(good[1].values()))),
        "the ids are a builtins.list, not a dict",
    ),
    "str positions": (
        lambda good: with_ids(good, {str(k): v for k, v in good[1].items()}),
        "not an int position and a str id",
    ),
    "an id not in the docstore": (
        lambda good: with_ids(good, {**good[1], 0: "missing"}),
        "the id 'missing' at position 0 is not in the docstore",
    ),
    "fewer ids than vectors": (
        lambda good: with_ids(good, {0: good[1][0]}),
        "the ids do not match the index: 1 positions for 3 vectors",
    ),
    "positions beyond the vectors": (
        lambda good: with_ids(good, {0: good[1][0], 1: good[1][1], 7: good[1][2]}),
        "the ids do not match the index: 3 positions for 3 vectors",
    ),
    "an entry that is no Document": (
        lambda good: pickle.dumps((docstore_of({"a": "text"}), {0: "a", 1: "a", 2: "a"})),
        "the docstore entry 'a' is a builtins.str, not a Document",
    ),
    "a page_content that is no str": (
        lambda good: pickle.dumps(
            (docstore_of({"a": Document.model_construct(page_content=5, metadata={})}), {0: "a"})
        ),
        "the document 'a' has no str page_content",
    ),
    "a metadata that is no dict": (
        lambda good: pickle.dumps(
            (docstore_of({"a": Document.model_construct(page_content="x", metadata=[1])}), {0: "a"})
        ),
        "the document 'a' has no dict metadata",
    ),
    "a docstore with a method replaced": (
        docstore_with_search,
        "the docstore holds other than one dict of documents",
    ),
    "Document called with junk": (
        lambda good: (
            PROTO4
            + call(stack_global("langchain_core.documents.base", "Document"), b"K\x05")
            + STOP
        ),
        "not a store's pickle (ValidationError",
    ),
    "set of lists": (
        lambda good: PROTO4 + call(stack_global("builtins", "set"), b"(]]l") + STOP,
        "not a store's pickle (TypeError",
    ),
    "a numpy scalar of object dtype": (
        lambda good: (
            PROTO4
            + call(
                stack_global("numpy._core.multiarray", "scalar"),
                call(stack_global("numpy", "dtype"), text("O"), b"\x89\x88"),
                text("x"),
            )
            + STOP
        ),
        "a numpy dtype other than a plain number's: 'O'",
    ),
    "a numpy dtype state with flags": (
        lambda good: (
            PROTO4
            + call(stack_global("numpy", "dtype"), text("i8"), b"\x89\x88")
            + b"(K\x03"
            + text("<")
            + b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x3ftb"
            + STOP
        ),
        "a numpy dtype state other than a plain type's",
    ),
    "a numpy scalar of the wrong size": (
        lambda good: (
            PROTO4
            + call(
                stack_global("numpy._core.multiarray", "scalar"),
                call(stack_global("numpy", "dtype"), text("i8"), b"\x89\x88"),
                b"C\x02ab",
            )
            + STOP
        ),
        "a numpy scalar of the wrong size",
    ),
    "encode with another codec": (
        lambda good: (
            b"\x80\x02" + call(global_("_codecs", "encode"), text("x"), text("rot13")) + STOP
        ),
        "an encode other than protocol 2's bytes",
    ),
}


# What open_stored says where its stand-ins refuse a state before the
# structure is checked, or where the store's own classes would say something else.
STORED_SAYS = {
    "a page_content that is no str": "(UnpicklingError: a Document with no str page_content)",
    "a metadata that is no dict": "(UnpicklingError: a Document with no dict metadata)",
    "a docstore with a method replaced": (
        "(UnpicklingError: an InMemoryDocstore state other than one dict)"
    ),
    "Document called with junk": "(UnpicklingError: a Document made with arguments)",
}


@reads
@pytest.mark.parametrize("case", list(BROKEN_PICKLES))
def test_broken_index_pkl_names_the_file(model, folder, case, read):
    make, says = BROKEN_PICKLES[case]
    if read is not open_index:
        says = STORED_SAYS.get(case, says)
    pkl = folder / "index.pkl"
    pkl.write_bytes(make(saved_tuple(folder)))
    with pytest.raises(StoreFolderError) as info:
        read(folder, model)
    assert type(info.value) is StoreFolderError
    message = str(info.value)
    assert message.startswith(f"{pkl}: ") and says in message, message
    assert "\n" not in message


DOCUMENT = ("langchain_core.documents.base", "Document")


def document_state(**changes):
    """A stored Document's pickled state, with `changes` to it ("fields" for
    its __dict__)."""
    state = Document(page_content="x", metadata={"n": 1}).__getstate__()
    state["__dict__"] = {**state["__dict__"], **changes.pop("fields", {})}
    return {**state, **changes}


class Forged:
    """Pickles as the store's classes pickle (NEWOBJ of `cls`, then BUILD of
    `state`), with arguments and a state of the test's choosing."""

    def __init__(self, cls, state, args=()):
        self.cls, self.state, self.args = cls, state, args

    @property
    def __class__(self):  # what the pickler checks NEWOBJ's class against
        return self.cls

    def __reduce_ex__(self, protocol):
        return (copyreg.__newobj__, (self.cls, *self.args), self.state)


def built_twice():
    state = pickle.dumps(document_state(), 2)[2:-1]  # without PROTO and STOP
    document = global_(*DOCUMENT) + b")\x81"
    return b"\x80\x02" + document + (state + b"b") * 2 + STOP


def forged_pickle(cls, state, args=()):
    return pickle.dumps(Forged(cls, state, args), 4)


# Pickles of the store's two classes that the store never writes (some of
# them the classes themselves would take): (the file's bytes, the reason).
NOT_THE_STORES = {
    "Document(text) by REDUCE": (
        lambda: PROTO4 + call(stack_global(*DOCUMENT), text("x")) + STOP,
        "a Document made with arguments",
    ),
    "InMemoryDocstore(dict) by REDUCE": (
        lambda: pickle.dumps(InMemoryDocstore({}), 2).replace(b")\x81", b"}\x85R", 1),
        "an InMemoryDocstore made with arguments",
    ),
    "NEWOBJ with arguments": (
        lambda: forged_pickle(Document, document_state(), ("x",)),
        "a Document made with arguments",
    ),
    "a Document given its state twice": (built_twice, "a Document given its state twice"),
    "a field that is not a Document's": (
        lambda: forged_pickle(Document, document_state(fields={"other": 1})),
        "a Document with fields other than its own",
    ),
    "another type": (
        lambda: forged_pickle(Document, document_state(fields={"type": "Other"})),
        "a Document of another type",
    ),
    "an id that is no str": (
        lambda: forged_pickle(Document, document_state(fields={"id": 5})),
        "a Document with an id that is not a str",
    ),
    "a state without its fields set": (
        lambda: forged_pickle(Document, {"__dict__": document_state()["__dict__"]}),
        "a Document state other than the store's",
    ),
    "a fields set that is a list": (
        lambda: forged_pickle(Document, document_state(__pydantic_fields_set__=["id"])),
        "a Document whose fields set is not a set of names",
    ),
    "extra attributes": (
        lambda: forged_pickle(Document, document_state(__pydantic_extra__={"x": 1})),
        "a Document with extra or private attributes",
    ),
    "a docstore state that is no dict": (
        lambda: forged_pickle(InMemoryDocstore, ({"_dict": {}}, None)),
        "an InMemoryDocstore state other than one dict",
    ),
}


@pytest.mark.parametrize("make, reason", list(NOT_THE_STORES.values()), ids=list(NOT_THE_STORES))
def test_stand_ins_take_only_what_the_store_writes(folder, make, reason):
    pkl = folder / "index.pkl"
    pkl.write_bytes(make())
    with pytest.raises(StoreFolderError) as info:
        open_stored(folder)
    assert type(info.value) is StoreFolderError
    assert str(info.value) == f"{pkl}: not a store's pickle (UnpicklingError: {reason})"


# NEWOBJ with no BUILD: a stand-in that never got its state.
UNBUILT = {
    "a docstore": (
        lambda: pickle.dumps((Forged(InMemoryDocstore, None), {}), 4),
        "the docstore holds other than one dict of documents",
    ),
    "a document": (
        lambda: pickle.dumps((InMemoryDocstore({"a": Forged(Document, None)}), {0: "a"}), 4),
        "the document 'a' has no str page_content",
    ),
}


@pytest.mark.parametrize("make, says", list(UNBUILT.values()), ids=list(UNBUILT))
def test_stand_ins_that_never_got_their_state_are_refused(folder, make, says):
    pkl = folder / "index.pkl"
    pkl.write_bytes(make())
    with pytest.raises(StoreFolderError) as info:
        open_stored(folder)
    assert str(info.value) == f"{pkl}: {says}"


def replace_with_folder(path):
    path.unlink()
    path.mkdir()


def replace_with_fifo(path):
    """A FIFO with no writer: opening it for reading would wait for ever."""
    path.unlink()
    os.mkfifo(path)


BROKEN_FILES = {
    "index.faiss missing": ("index.faiss", Path.unlink, "no such file"),
    "index.pkl missing": ("index.pkl", Path.unlink, "no such file"),
    "index.faiss empty": ("index.faiss", lambda p: p.write_bytes(b""), "the file is empty"),
    "index.faiss garbage": (
        "index.faiss",
        lambda p: p.write_bytes(b"garbage!" * 8),
        "not an index faiss can read: Index type",
    ),
    "index.faiss truncated": (
        "index.faiss",
        lambda p: p.write_bytes(p.read_bytes()[:100]),
        "not an index faiss can read: 'ret == (size)' failed",
    ),
    "index.faiss a folder": ("index.faiss", replace_with_folder, "cannot read it: Is a directory"),
    "index.pkl a folder": ("index.pkl", replace_with_folder, "cannot read it: Is a directory"),
    "index.faiss a FIFO": ("index.faiss", replace_with_fifo, "not a regular file"),
    "index.pkl a FIFO": ("index.pkl", replace_with_fifo, "not a regular file"),
}


@pytest.mark.parametrize("name, breaks, says", list(BROKEN_FILES.values()), ids=list(BROKEN_FILES))
def test_broken_or_missing_file_names_the_file(model, folder, name, breaks, says):
    breaks(folder / name)
    with pytest.raises(StoreFolderError) as info:
        open_index(folder, model)
    assert str(info.value).startswith(f"{folder / name}: {says}"), str(info.value)
    assert "\n" not in str(info.value)


def test_missing_folder_names_its_index_file(model, tmp_path):
    with pytest.raises(StoreFolderError) as info:
        open_index(tmp_path / "nowhere", model)
    assert str(info.value) == f"{tmp_path / 'nowhere' / 'index.faiss'}: no such file"


def test_the_error_classes():
    assert issubclass(UnsafeIndexError, StoreFolderError)
    assert issubclass(StoreFolderError, Exception)
