"""Untrusted names and values: no field name, folder or record value makes the
module write or remove anything outside the folders the caller named, and a
caller's own files in a scratch folder survive every build.

Everything runs on the real store and a small real model, in a folder
`work/` beside a folder `elsewhere/` that no call names."""

import pathlib

import pytest
from reliability_support import tree
from support import WordHashEmbedding

HOSTILE_FIELDS = [
    "..",
    "../escape",
    "../../escape",
    ".",
    "",
    "a/b",
    "/",
    "/abs",
    "x\0y",
    "sub/../..",
]


@pytest.fixture
def layout(in_tmp_dir):
    root = pathlib.Path(in_tmp_dir)
    (root / "elsewhere").mkdir()
    (root / "elsewhere" / "keep.txt").write_text("not yours")
    (root / "work").mkdir()
    return root


@pytest.fixture
def model():
    return WordHashEmbedding(dim=8)


def inside(path: str, folders) -> bool:
    return any(path == f + "/" or path.startswith(f + "/") for f in folders)


def assert_confined(before: set, after: set, named):
    """What changed lies inside the named folders; nothing else was removed."""
    escaped = sorted(p for p in after - before if not inside(p, named))
    assert not escaped, f"written outside {named}: {escaped}"
    removed = sorted(p for p in before - after if not inside(p, named))
    assert not removed, f"removed outside {named}: {removed}"


def run(call):
    """The call's outcome: None, or the exception it raised."""
    try:
        call()
    except Exception as exc:
        return exc
    return None


@pytest.mark.parametrize("field", HOSTILE_FIELDS)
def test_a_field_name_cannot_lead_a_list_build_out_of_save_dir(fb, layout, model, field):
    before = tree(layout)
    outcome = run(
        lambda: fb.save_list2faiss(
            model, [field], "work/save", texts=["a b", "c"], temp_dir="work/tmp"
        )
    )
    assert_confined(before, tree(layout), ["work/save", "work/tmp"])
    # Nothing was saved at save_dir itself or beside it under the field's name.
    assert not (layout / "work" / "save" / "index.faiss").exists()
    assert not (layout / "work" / "index.faiss").exists()
    if outcome is not None:
        assert isinstance(outcome, (ValueError, OSError)), outcome


@pytest.mark.parametrize("field", HOSTILE_FIELDS)
def test_a_field_name_from_labels_or_records_stays_inside_save_dir(fb, layout, model, field):
    records = [{field: "v", "title": "t"}]
    before = tree(layout)
    run(
        lambda: fb.save2faiss(
            records,
            ["title"],
            {field: ["x y"]},
            [field],
            model,
            "work/all",
            "work/save",
            2,
            "work/tmp",
        )
    )
    named = ["work/all", "work/save", "work/tmp", "temp_faiss_chunks"]
    assert_confined(before, tree(layout), named)


PATHLIKE_VALUES = ["../../elsewhere/x", "/etc/passwd", "work/save", "..", "chunk_0000.faiss", "\0"]


def test_record_values_never_become_paths(fb, layout, model):
    records = [{"title": value, "tag": value} for value in PATHLIKE_VALUES]
    before = tree(layout)
    fb.save2faiss(
        records,
        ["title", "tag"],
        None,
        ["tag"],
        model,
        "work/all",
        "work/save",
        2,
        "work/tmp",
        False,
    )
    after = tree(layout)
    assert_confined(before, after, ["work/all", "work/save", "work/tmp"])
    assert {p for p in after - before} == {
        "work/all/",
        "work/all/index.faiss",
        "work/all/index.pkl",
    }
    answer = fb.recall_faiss("title: /etc/passwd", "work/all", model, 1, False)
    assert answer[0].metadata == {"tag": "/etc/passwd"}


def test_label_texts_never_become_paths(fb, layout, model):
    labels = {"tag": {value: 1 for value in PATHLIKE_VALUES}}
    before = tree(layout)
    fb.save_list2faiss(model, ["tag"], "work/save", labels, temp_dir="work/tmp")
    after = tree(layout)
    assert_confined(before, after, ["work/save", "work/tmp"])
    assert after - before == {
        "work/save/",
        "work/save/tag/",
        "work/save/tag/index.faiss",
        "work/save/tag/index.pkl",
    }


CALLER_ENTRIES = {
    "work/tmp/",
    "work/tmp/keep.txt",
    "work/tmp/sub/",
    "work/tmp/sub/deep.txt",
}


def add_caller_entries(layout):
    (layout / "work" / "tmp" / "sub").mkdir(parents=True)
    (layout / "work" / "tmp" / "keep.txt").write_text("mine")
    (layout / "work" / "tmp" / "sub" / "deep.txt").write_text("mine too")


@pytest.mark.parametrize(
    "build",
    [
        lambda fb, m: fb.build_faiss_in_chunks(
            list(zip(["a", "b"], m.embed_documents(["a", "b"]))), None, m, None, "work/tmp"
        ),
        lambda fb, m: fb.build_faiss(["a", "b", "c"], None, 2, m, "work/tmp", "work/saved"),
        lambda fb, m: fb.save_list2faiss(
            m, ["x", "y"], "work/save", texts=["a", "b"], temp_dir="work/tmp"
        ),
        lambda fb, m: fb.save2faiss(
            [{"t": "a"}], ["t"], None, ["t"], m, "work/all", "work/save", 1, "work/tmp", False
        ),
    ],
    ids=["build_faiss_in_chunks", "build_faiss", "save_list2faiss", "save2faiss"],
)
def test_a_callers_files_in_the_scratch_folder_survive_a_build(fb, layout, model, build):
    add_caller_entries(layout)
    before = tree(layout)
    build(fb, model)
    after = tree(layout)
    assert CALLER_ENTRIES <= after
    # The build's own chunk folders are gone again.
    assert not any(p.startswith("work/tmp/chunk_") for p in after)
    assert_confined(before, after, ["work/tmp", "work/saved", "work/save", "work/all"])


def test_a_callers_folder_named_like_a_chunk_folder_keeps_the_callers_file(fb, layout, model):
    """A scratch folder may already hold a folder of the chunk folders' name:
    with a file of the caller in it, the build stops before the store writes
    into it, and leaves everything as it was."""
    chunk = layout / "work" / "tmp" / "chunk_0000.faiss"
    chunk.mkdir(parents=True)
    (chunk / "mine.txt").write_text("mine")
    before = tree(layout)
    with pytest.raises(FileExistsError, match="chunk_0000.faiss"):
        fb.build_faiss(["a", "b"], None, 2, model, "work/tmp", "work/saved")
    assert tree(layout) == before
    assert (chunk / "mine.txt").read_text() == "mine"


def test_a_chunk_folder_a_failed_build_left_is_reused(fb, layout, model, monkeypatch):
    """The real store's two files in a chunk folder are an earlier build's: a
    re-run writes over them and removes the folder after success."""
    monkeypatch.setattr(fb, "auto_chunksize", lambda total: 1)
    tmp = layout / "work" / "tmp"
    with monkeypatch.context() as failing:
        failing.setattr(fb, "shutil", None)
        with pytest.raises(AttributeError):
            fb.build_faiss(["a", "b"], None, 2, model, "work/tmp", "work/saved")
    assert sorted(p.name for p in tmp.iterdir()) == ["chunk_0000.faiss", "chunk_0001.faiss"]
    assert sorted(p.name for p in (tmp / "chunk_0000.faiss").iterdir()) == [
        "index.faiss",
        "index.pkl",
    ]
    (tmp / "notes.txt").write_text("mine")
    db = fb.build_faiss(["a", "b"], None, 2, model, "work/tmp", "work/saved")
    assert len(db.docstore._dict) == 2
    assert sorted(p.name for p in tmp.iterdir()) == ["notes.txt"]


@pytest.mark.parametrize("scratch", [".", "work", "./work/"])
def test_a_scratch_folder_that_is_a_callers_folder_keeps_its_entries(fb, layout, model, scratch):
    before = tree(layout)
    fb.build_faiss(["a", "b"], None, 2, model, scratch, "work/saved")
    after = tree(layout)
    assert before <= after
    assert after - before == {"work/saved/", "work/saved/index.faiss", "work/saved/index.pkl"}
