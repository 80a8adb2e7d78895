"""Checked by mypy against the stub, never run: how callers use the module
and what they get back. Every line must type-check clean."""

from pathlib import Path
from typing import Any

import pandas as pd
from langchain_community.vectorstores import FAISS
from langchain_core.documents import Document
from langchain_core.embeddings import DeterministicFakeEmbedding
from typing_extensions import assert_type

from lorvane.indexing import faiss_builder

model = DeterministicFakeEmbedding(size=8)
texts = ["a b", "c d"]
metadatas = [{"id": 1}, {"id": 2}]

assert_type(faiss_builder.build_faiss(texts, None, 400, model, "scratch", "index"), FAISS)
store = faiss_builder.build_faiss(texts, metadatas, 400, model, Path("scratch"), Path("index"))
store.similarity_search("a", k=1)
assert_type(faiss_builder.load_faiss(Path("index"), model), FAISS)
assert_type(faiss_builder.auto_chunksize(10), int)
assert_type(faiss_builder.auto_chunksize(2.5e5), int)

# The shape of a recall follows with_score.
assert_type(faiss_builder.recall_faiss("a", "index", model), list[tuple[Document, float]])
assert_type(faiss_builder.recall_faiss("a", "index", model, 3, True), list[tuple[Document, float]])
assert_type(faiss_builder.recall_faiss("a", "index", model, 3, False), list[Document])
assert_type(faiss_builder.recall_faiss("a", "index", model, with_score=False), list[Document])
flag: bool = len(texts) > 1
assert_type(
    faiss_builder.recall_faiss("a", Path("index"), model, topk=3, with_score=flag),
    list[tuple[Document, float]] | list[Document],
)
for document, distance in faiss_builder.recall_faiss("a", "index", model):
    print(document.page_content, distance + 1.0)
for document in faiss_builder.recall_faiss("a", "index", model, with_score=False):
    print(document.metadata)

pairs = list(zip(texts, model.embed_documents(texts), strict=True))
merged = faiss_builder.build_faiss_in_chunks(pairs, None, model)
merged.save_local("merged")
arrays = [(text, vector) for text, vector in zip(texts, store.index.reconstruct_n(0, 2))]
faiss_builder.build_faiss_in_chunks(arrays, metadatas, model, chunk_size=1, output_dir=Path("c"))

fields: list[str] = ["title"]
faiss_builder.save_list2faiss(model, fields, "fields", labels={"title": {"x": 1}})
faiss_builder.save_list2faiss(model, ["title", None], "fields", texts=texts, metadatas=metadatas)
faiss_builder.save_list2faiss(model, fields, "fields", {"title": ["x", "y"]}, None, None, 10, "t")

records: list[dict[str, Any]] = [{"title": "x", "n": 1}]
faiss_builder.save2faiss(records, ["title"], None, fields, model, "records", "f", 400, "t", False)
faiss_builder.save2faiss(
    pd.DataFrame(records), ["title"], {"title": {"x": ""}}, ["title", None], model, "r", "f",
    batch=10, temp_dir=Path("t"), is_save_each_field=False,
)  # fmt: skip
