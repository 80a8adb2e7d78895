"""The native module against callers whose objects change under it: a model
answer that shrinks while it is read, batches whose vectors change length,
a thread ended at interpreter exit inside a build, a scratch folder that
holds an entry named like a chunk folder, copies and pickles of the
functions, and an interrupt while a DataFrame is recognised.

Whatever could take the interpreter down runs in a child process."""

import copy
import json
import os
import pickle
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
from lines import entry
from support import module_entries

FUNCTIONS = [
    "auto_chunksize",
    "build_faiss_in_chunks",
    "build_faiss",
    "save_list2faiss",
    "save2faiss",
    "load_faiss",
    "recall_faiss",
]


def run_child(script: str, cwd) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
    )


# A child's build: no bars, and a chunked build that prints the rows it got.
CHILD_BUILD = """
import json, sys, types, warnings
warnings.simplefilter("ignore")
import numpy as np
from lorvane.indexing import faiss_builder as fb

fb.trange = lambda *args, desc=None: range(*args)

class Saved:
    def save_local(self, folder):
        pass

def chunked(text_embeddings, metadatas, embedding_model, output_dir):
    print(json.dumps([[text, row.tolist()] for text, row in text_embeddings]))
    return Saved()

fb.build_faiss_in_chunks = chunked
kept = []

class KeepingModel:
    # Keeps every answer it gives, as a caching wrapper would.
    def embed_documents(self, texts):
        answer = [[float(len(text)), 0.5, -2.0] for text in texts]
        kept.append(answer)
        self.before_return()
        return answer

    def before_return(self):
        pass

def clear_kept(*ignored):
    for answer in kept:
        answer.clear()
"""


# ---------------------------------------------------------------- answers that shrink


SHRINKING = {
    # np.empty, looked up in the namespace, clears the model's list.
    "np.empty": """
        def empty(*args, **kwargs):
            clear_kept()
            return np.empty(*args, **kwargs)
        fb.np = types.SimpleNamespace(array=np.array, empty=empty, float32=np.float32)
    """,
    # With nothing replaced: a gc callback clears it. The model leaves the
    # collector one allocation short of a collection, with no small tuples
    # to reuse, so the module's next allocation starts one.
    "gc callback": """
        import gc
        hold = []

        def ready_to_collect():
            gc.disable()
            hold.append([(k,) for k in range(2500)])
            hold.append([(k, -k) for k in range(2500)])
            while gc.get_count()[0] <= gc.get_threshold()[0]:
                hold.append([])
            gc.enable()

        KeepingModel.before_return = staticmethod(ready_to_collect)
        gc.callbacks.append(clear_kept)
    """,
}


@pytest.mark.parametrize("how", list(SHRINKING))
def test_answer_cleared_while_it_is_gathered_gives_the_rows_taken(in_tmp_dir, how):
    script = CHILD_BUILD + textwrap.dedent(SHRINKING[how])
    script += (
        "fb.build_faiss(['a', 'bb', 'ccc', 'dddd', 'eeeee'], None, 2, KeepingModel(), 't', 's')\n"
    )
    done = run_child(script, in_tmp_dir)
    assert done.returncode == 0, done.stderr[-2000:]
    rows = json.loads(done.stdout.strip().splitlines()[-1])
    texts = ["a", "bb", "ccc", "dddd", "eeeee"]
    assert rows == [[text, [float(len(text)), 0.5, -2.0]] for text in texts]


# ---------------------------------------------------------------- the shape rule


def widths_model(widths, kind):
    """Batch k's vectors have widths[k] numbers; `kind` makes the answer."""

    class Model:
        batches = 0

        def embed_documents(self, texts):
            width = widths[min(self.batches, len(widths) - 1)]
            self.batches += 1
            rows = [[float(k + 1)] * width for k in range(len(texts))]
            return np.array(rows) if kind == "ndarray" else rows

    return Model()


def reference_rows(widths, count, batch):
    """np.array of each batch, then a plain row-wise copy: None when a batch
    does not have the first batch's width."""
    blocks = []
    for k, start in enumerate(range(0, count, batch)):
        size = min(batch, count - start)
        width = widths[min(k, len(widths) - 1)]
        block = np.array([[float(j + 1)] * width for j in range(size)], dtype=np.float32)
        if blocks and block.shape[1] != blocks[0].shape[1]:
            return None, start, width
        blocks.append(block)
    return np.concatenate(blocks), None, None


@pytest.mark.parametrize("kind", ["list", "ndarray"])
@pytest.mark.parametrize(
    "widths", [[4, 1], [4, 4, 1], [4, 2], [1, 4], [3, 3, 3], [0, 0], [4, 4, 4, 0]]
)
def test_every_batch_must_have_the_first_batchs_width(fb, chunked, widths, kind):
    count, batch = 7, 2
    texts = [f"t{k}" for k in range(count)]
    expected, start, width = reference_rows(widths, count, batch)
    if expected is not None:
        fb.build_faiss(texts, None, batch, widths_model(widths, kind), "tmp", "save")
        got = np.array([row for _, row in chunked.calls[0][1]["text_embeddings"]])
        assert got.shape == expected.shape and got.tobytes() == expected.tobytes()
        return
    with pytest.raises(ValueError) as caught:
        fb.build_faiss(texts, None, batch, widths_model(widths, kind), "tmp", "save")
    assert module_entries(caught.value) == [entry("build_faiss", "convert")]
    message = str(caught.value)
    assert f"batch starting at {start}" in message, message
    assert f"{width} numbers" in message and f"{widths[0]} numbers" in message, message
    assert chunked.calls == []


class RecordingNumpy:
    """numpy as the module sees it, with np.empty's shapes recorded; it refuses
    anything above `limit` floats without asking for the memory."""

    def __init__(self, limit):
        self.limit = limit
        self.shapes = []
        self.array = np.array
        self.float32 = np.float32

    def empty(self, shape, dtype=None):
        self.shapes.append(tuple(shape))
        if shape[0] * shape[1] > self.limit:
            raise MemoryError(f"asked for {shape}")
        return np.empty(shape, dtype=dtype)


@pytest.mark.parametrize("long_at", [0, 1, 5])
def test_ragged_first_batch_fails_before_the_matrix_is_made(fb, chunked, monkeypatch, long_at):
    recording = RecordingNumpy(limit=2000 * 2)
    monkeypatch.setattr(fb, "np", recording)

    class Model:
        def embed_documents(self, texts):
            return [[0.5] * (50_000 if k == long_at else 2) for k in range(len(texts))]

    with pytest.raises(ValueError, match="inhomogeneous") as caught:
        fb.build_faiss([f"t{k}" for k in range(2000)], None, 400, Model(), "tmp", "save")
    assert module_entries(caught.value) == [entry("build_faiss", "convert")]
    assert recording.shapes == []


def test_matrix_is_made_for_the_texts_and_the_checked_width(fb, chunked, monkeypatch):
    recording = RecordingNumpy(limit=10**6)
    monkeypatch.setattr(fb, "np", recording)
    fb.build_faiss([f"t{k}" for k in range(9)], None, 4, widths_model([5], "list"), "t", "s")
    assert recording.shapes == [(9, 5)]


# ---------------------------------------------------------------- threads ended at exit

# The thread waits with the GIL released until finalisation has begun; then
# asking for the GIL back ends it with a forced unwind through every frame.
THREAD_AT_EXIT = """
import sys, threading, time, warnings
warnings.simplefilter("ignore")
from lorvane.indexing import faiss_builder as fb

entered = threading.Event()

def wait_forever():
    entered.set()
    while True:
        time.sleep(0.005)

class WaitingModel:
    def embed_documents(self, texts):
        wait_forever()

class WaitingAnswer(list):
    # Dropped by the module once its vectors are taken.
    def __del__(self):
        wait_forever()

class AnswerModel:
    def embed_documents(self, texts):
        return (WaitingAnswer([1.0]) for _ in texts)

class WaitingBar:
    def __init__(self, *args, desc=None):
        pass
    def __iter__(self):
        return self
    def __next__(self):
        wait_forever()

fb.trange = lambda *args, desc=None: range(*args)

def build(model):
    fb.build_faiss(["a", "b"], None, 1, model, "tmp", "save")

def python_only():
    WaitingModel().embed_documents(["a"])

def in_model():
    build(WaitingModel())

def in_finaliser():
    build(AnswerModel())

def in_bar():
    fb.trange = WaitingBar
    build(WaitingModel())

def nested():
    fb.save2faiss([{"a": "x"}], ["a"], None, ["a"], WaitingModel(), "src", "dir",
                  is_save_each_field=False)

class SlowExit:
    # Runs once finalisation has begun, giving the thread time to wake up.
    def __del__(self):
        time.sleep(0.3)

slow_exit = SlowExit()
threading.Thread(target=globals()[sys.argv[1]], daemon=True).start()
print("main thread done", entered.wait(30), flush=True)
"""


@pytest.fixture(scope="module")
def python_only_exit(tmp_path_factory):
    folder = tmp_path_factory.mktemp("exit")
    return run_thread_at_exit("python_only", folder)


def run_thread_at_exit(where, cwd):
    done = subprocess.run(
        [sys.executable, "-c", THREAD_AT_EXIT, where],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
    )
    return done


@pytest.mark.parametrize("where", ["in_model", "in_finaliser", "in_bar", "nested"])
def test_thread_ended_at_exit_inside_a_build_exits_like_python(in_tmp_dir, python_only_exit, where):
    done = run_thread_at_exit(where, in_tmp_dir)
    assert "main thread done True" in done.stdout, done.stderr[-2000:]
    assert "terminate" not in done.stderr, done.stderr[-2000:]
    assert done.returncode == python_only_exit.returncode == 0, done.stderr[-2000:]


# ---------------------------------------------------------------- entries named like chunk folders


def pairs_of(count):
    return [(f"text {k}", [float(k)]) for k in range(count)]


def make_entry(path, kind):
    if kind == "file":
        path.write_text("mine")
    elif kind == "folder with a file of the caller":
        path.mkdir()
        (path / "mine.txt").write_text("mine")
    elif kind == "folder with the store's files and one more":
        path.mkdir()
        for name in ("index.faiss", "index.pkl", "notes.txt"):
            (path / name).write_text("mine")
    elif kind == "folder with a subfolder named like the store's file":
        path.mkdir()
        (path / "index.faiss").mkdir()
    elif kind == "link to a folder of the caller":
        (path.parent.parent / "elsewhere").mkdir()
        os.symlink(path.parent.parent / "elsewhere", path)
    elif kind == "folder with a link named like the store's file":
        path.mkdir()
        (path.parent.parent / "target.bin").write_text("mine")
        os.symlink(path.parent.parent / "target.bin", path / "index.faiss")


def snapshot(root):
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path) as handle:
                    found[rel] = handle.read()
            else:
                found[rel] = "/"
    return found


@pytest.mark.parametrize(
    "kind",
    [
        "file",
        "folder with a file of the caller",
        "folder with the store's files and one more",
        "folder with a subfolder named like the store's file",
        "link to a folder of the caller",
        "folder with a link named like the store's file",
    ],
)
@pytest.mark.parametrize("name", ["chunk_0000.faiss", "chunk_0002.faiss"])
def test_callers_entry_named_like_a_chunk_folder_stops_the_build(
    fb, store, in_tmp_dir, capsys, kind, name
):
    scratch = in_tmp_dir / "work" / "scratch"
    scratch.mkdir(parents=True)
    make_entry(scratch / name, kind)
    before = snapshot(in_tmp_dir)
    with pytest.raises(FileExistsError) as caught:
        fb.build_faiss_in_chunks(pairs_of(5), None, "model", None, str(scratch))
    assert name in str(caught.value) and str(scratch) in str(caught.value)
    assert module_entries(caught.value) == [entry("build_faiss_in_chunks", "make_folder")]
    assert store.built == [] and store.saves == 0
    assert snapshot(in_tmp_dir) == before
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "contents", [("index.faiss", "index.pkl"), ("index.faiss",), ()], ids=["both", "one", "none"]
)
def test_chunk_folder_left_by_an_earlier_build_is_reused_and_removed(
    fb, store, in_tmp_dir, contents
):
    scratch = in_tmp_dir / "scratch"
    (scratch / "chunk_0000.faiss").mkdir(parents=True)
    for name in contents:
        (scratch / "chunk_0000.faiss" / name).write_text("old")
    (scratch / "notes.txt").write_text("mine")
    result = fb.build_faiss_in_chunks(pairs_of(2), None, "model", None, str(scratch))
    assert result is store.built[0][0]
    assert sorted(os.listdir(scratch)) == ["notes.txt"]


def test_rerun_after_a_failed_build_leaves_no_chunk_folder(fb, store, in_tmp_dir, monkeypatch):
    monkeypatch.setattr(fb, "auto_chunksize", lambda total: 2)
    store.reset(merge=1)
    with pytest.raises(RuntimeError, match="merge failed"):
        fb.build_faiss_in_chunks(pairs_of(5), None, "model", None, "scratch")
    assert sorted(os.listdir("scratch")) == [f"chunk_000{k}.faiss" for k in range(3)]
    (in_tmp_dir / "scratch" / "notes.txt").write_text("mine")
    store.reset()
    result = fb.build_faiss_in_chunks(pairs_of(5), None, "model", None, "scratch")
    assert result.count == 5
    assert os.listdir("scratch") == ["notes.txt"]


# ---------------------------------------------------------------- copies and pickles


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_copy_as_themselves_and_pickle_by_name(fb, name):
    function = getattr(fb, name)
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy({"f": [function]})["f"][0] is function
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(function, protocol=protocol)
        assert b"faiss_builder" in data and name.encode() in data
        assert pickle.loads(data) is function


def test_a_replaced_function_no_longer_pickles_by_name(fb, monkeypatch):
    original = fb.recall_faiss
    monkeypatch.setattr(fb, "recall_faiss", lambda *args: None)
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(original)


def test_function_pickled_here_is_the_function_in_a_child(in_tmp_dir):
    from lorvane.indexing import faiss_builder as fb

    data = pickle.dumps(fb.auto_chunksize).hex()
    done = run_child(
        f"""
        import pickle, warnings
        warnings.simplefilter("ignore")
        function = pickle.loads(bytes.fromhex({data!r}))
        print(function.__qualname__, function(200000))
        """,
        in_tmp_dir,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["auto_chunksize", "10000"]


# ---------------------------------------------------------------- DataFrame recognition


class Interrupting(types.ModuleType):
    """A module named pandas whose DataFrame attribute raises `error`."""

    def __init__(self, error):
        super().__init__("pandas")
        self.error = error

    def __getattr__(self, name):
        raise self.error


@pytest.mark.parametrize(
    "error, raised",
    [
        (AttributeError("no DataFrame"), TypeError),
        (KeyboardInterrupt(), KeyboardInterrupt),
        (SystemExit(3), SystemExit),
        (RuntimeError("broken pandas"), RuntimeError),
    ],
)
def test_only_a_missing_dataframe_means_not_a_dataframe(fb, monkeypatch, error, raised):
    monkeypatch.setitem(sys.modules, "pandas", Interrupting(error))
    with pytest.raises(raised) as caught:
        fb.save2faiss(("a",), [], None, [], None, "src", "dir")
    if raised is TypeError:
        assert "expected list, got tuple" in str(caught.value)
    else:
        assert caught.value is error
