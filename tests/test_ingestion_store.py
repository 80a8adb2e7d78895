"""Ingestion end to end with the real vector store and the deterministic
model: the folders written, and what recall_faiss finds in each."""

import os

import pandas as pd
import pytest
from lines import entry
from support import module_entries

CATEGORIES = ["fruit", "grain", "vegetable"]
COUNT = 300


def make_records():
    return [
        {
            "id": i,
            "title": f"title{i} {CATEGORIES[i % 3]}",
            "body": f"body{i} words{i % 7}",
            "category": CATEGORIES[i % 3],
        }
        for i in range(COUNT)
    ]


def is_index(folder):
    return os.path.isfile(os.path.join(folder, "index.faiss")) and os.path.isfile(
        os.path.join(folder, "index.pkl")
    )


@pytest.mark.parametrize("as_frame", [False, True], ids=["list", "DataFrame"])
def test_save2faiss_writes_field_and_record_indexes(fb, model, as_frame):
    records = make_records()
    titles = [r["title"] for r in records]
    labels = {"category": {c: len(c) for c in CATEGORIES}, "title": titles}
    datas = pd.DataFrame(records) if as_frame else records
    fb.save2faiss(datas, ["title", "body"], labels, ["category", "title"], model, "records", "fields",
                  batch=64)  # fmt: skip

    assert sorted(os.listdir("fields")) == ["category", "title"]
    assert is_index("fields/category") and is_index("fields/title") and is_index("records")
    # The scratch folder is gone after each build.
    assert not os.path.exists("temp_faiss_chunks")

    # Per-field indexes: one document per label, each with its own text as
    # its metadata.
    [(doc, score)] = fb.recall_faiss("grain", "fields/category", model, 1)
    assert (doc.page_content, doc.metadata) == ("grain", {"grain": ""})
    assert score == pytest.approx(0.0, abs=1e-5)
    found = fb.recall_faiss("fruit", "fields/category", model, 3, False)
    assert sorted(d.page_content for d in found) == CATEGORIES
    assert all(d.metadata == {d.page_content: ""} for d in found)
    [doc] = fb.recall_faiss("title123 fruit", "fields/title", model, 1, False)
    assert (doc.page_content, doc.metadata) == ("title123 fruit", {"title123 fruit": ""})
    assert fb.load_faiss("fields/title", model).index.ntotal == COUNT

    # The records' index: one document per record, its text composed from
    # the input fields and its metadata from the output fields.
    store = fb.load_faiss("records", model)
    assert store.index.ntotal == COUNT
    query = "title57 fruit\nbody57 words1"
    [(doc, score)] = fb.recall_faiss(query, "records", model, 1)
    assert doc.page_content == "title: title57 fruit\nbody: body57 words1\n"
    assert doc.metadata == {"category": "fruit", "title": "title57 fruit"}
    for doc in fb.recall_faiss("body200", "records", model, 4, False):
        record = records[int(doc.metadata["title"].split()[0].removeprefix("title"))]
        assert doc.page_content == f"title: {record['title']}\nbody: {record['body']}\n"
        assert doc.metadata == {"category": record["category"], "title": record["title"]}


def test_records_with_missing_values_end_to_end(fb, model, capsys):
    frame = pd.DataFrame(
        {"name": ["alpha", None, "gamma"], "note": ["one", "two", float("nan")], "n": [1, 2, 3]}
    )
    fb.save2faiss(frame, ["name", "note"], None, ["n", "note"], model, "records", "fields",
                  is_save_each_field=False)  # fmt: skip
    assert capsys.readouterr().out.count(" 存在nan。忽略") == 2
    assert not os.path.exists("fields")
    docs = fb.recall_faiss("gamma", "records", model, 3, False)
    by_n = {d.metadata["n"]: d for d in docs}
    assert by_n[2].page_content == "name:  \nnote: two\n"
    assert by_n[3].page_content == "name: gamma\nnote:  \n"
    assert by_n[3].metadata["note"] != by_n[3].metadata["note"]  # NaN survives the round trip


def test_save_list2faiss_without_labels_builds_every_field_from_the_texts(fb, model):
    texts = [f"shared text {i}" for i in range(20)]
    metadatas = [{"i": i} for i in range(20)]
    fb.save_list2faiss(model, ["a", "b"], "out", None, texts, metadatas, 8, "scratch")
    for field in ["a", "b"]:
        [doc] = fb.recall_faiss("shared text 13", f"out/{field}", model, 1, False)
        assert (doc.page_content, doc.metadata) == ("shared text 13", {"i": 13})
    assert not os.path.exists("scratch")


def test_empty_label_collection_fails_in_the_build(fb, model):
    # Whatever the build raises for no texts reaches the caller through the
    # step that calls the build.
    with pytest.raises(Exception) as info:
        fb.save_list2faiss(model, ["f"], "out", {"f": {}})
    assert module_entries(info.value)[:2] == [
        entry("save_list2faiss", "build"),
        entry("build_faiss", "save"),
    ]
    assert not os.path.exists("out/f")
