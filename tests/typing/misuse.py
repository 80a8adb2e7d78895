"""Checked by mypy against the stub, never run: each call is a type error."""

from langchain_core.embeddings import DeterministicFakeEmbedding

from lorvane.indexing import faiss_builder

model = DeterministicFakeEmbedding(size=8)
faiss_builder.recall_faiss(b"query", "index", model)
faiss_builder.save_list2faiss(model, ("title",), "fields")
faiss_builder.load_faiss("index")
