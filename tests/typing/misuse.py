"""Checked by mypy against the stub, never run. Each line marked "# E: CODE"
is a mistake the stub refuses, with mypy's error code; no other line may
give an error."""

from pathlib import Path

import pandas as pd
from langchain_core.embeddings import DeterministicFakeEmbedding

from lorvane.indexing import faiss_builder

model = DeterministicFakeEmbedding(size=8)
table = pd.DataFrame([{"title": "x"}])

# Arguments of the wrong kind.
faiss_builder.recall_faiss(b"query", "index", model)  # E: call-overload
faiss_builder.recall_faiss("query", "index", model, topk="5")  # E: call-overload
faiss_builder.recall_faiss("query", "index", "all-MiniLM-L6-v2")  # E: call-overload
faiss_builder.load_faiss("index")  # E: call-arg
faiss_builder.load_faiss(["index"], model)  # E: arg-type
faiss_builder.build_faiss("one text", None, 400, model, "scratch", "index")  # E: arg-type
faiss_builder.build_faiss(["a"], {"id": 1}, 400, model, "scratch", "index")  # E: arg-type
faiss_builder.build_faiss(["a"], None, "400", model, "scratch", "index")  # E: arg-type
faiss_builder.build_faiss(["a"], None, 400, model, "scratch")  # E: call-arg
faiss_builder.build_faiss_in_chunks(["a", "b"], None, model)  # E: list-item
faiss_builder.build_faiss_in_chunks([("a", [0.5])], None, model, chunk_size="10")  # E: arg-type
faiss_builder.auto_chunksize("10")  # E: arg-type
faiss_builder.save_list2faiss(model, ("title",), "fields")  # E: arg-type
faiss_builder.save_list2faiss(model, "title", "fields")  # E: arg-type
faiss_builder.save_list2faiss(model, ["title"], Path("fields"))  # E: arg-type
faiss_builder.save_list2faiss(model, ["title"], "fields", labels=["x"])  # E: arg-type
faiss_builder.save_list2faiss(model, ["title"], "fields", texts="x")  # E: arg-type
faiss_builder.save2faiss(({"title": "x"},), ["title"], None, [], model, "r", "f")  # E: arg-type
faiss_builder.save2faiss(table["title"], ["title"], None, [], model, "r", "f")  # E: arg-type
faiss_builder.save2faiss(["title: x"], ["title"], None, [], model, "r", "f")  # E: arg-type
faiss_builder.save2faiss(table, ["title", None], None, [], model, "r", "f")  # E: list-item
faiss_builder.save2faiss(table, ["title"], None, [], model, Path("r"), "f")  # E: arg-type

# Keywords the functions do not have.
faiss_builder.recall_faiss("query", "index", model, k=5)  # E: call-overload
faiss_builder.build_faiss_in_chunks([], None, model, chunksize=10)  # E: call-arg

# Using the answer as the other shape.
print(faiss_builder.recall_faiss("q", "index", model, with_score=False)[0][1])  # E: index
print(faiss_builder.recall_faiss("q", "index", model)[0].page_content)  # E: attr-defined
either = faiss_builder.recall_faiss("q", "index", model, with_score=len("q") > 0)
print(either[0].page_content)  # E: union-attr
faiss_builder.build_faiss(["a"], None, 400, model, "s", "i").similarity_search(1)  # E: arg-type
