"""Checked by mypy against the stub, never run: how callers use the module."""

from langchain_core.embeddings import DeterministicFakeEmbedding

from lorvane.indexing import faiss_builder

model = DeterministicFakeEmbedding(size=8)
store = faiss_builder.build_faiss(["a", "b"], None, 400, model, "scratch", "index")
store.similarity_search("a", k=1)
size: int = faiss_builder.auto_chunksize(10)
hits = faiss_builder.recall_faiss("a", "index", model, topk=3, with_score=False)
faiss_builder.save_list2faiss(model, ["title"], "fields", labels={"title": {"x": 1}})
faiss_builder.save2faiss([{"title": "x"}], ["title"], None, ["title"], model, "records", "fields")
