"""Builds a small index and answers a query through recall_faiss."""

from langchain_community.vectorstores import FAISS
from langchain_core.embeddings import DeterministicFakeEmbedding

from lorvane.indexing import faiss_builder

texts = ["检索增强生成", "vector search", "FAISS index"]
model = DeterministicFakeEmbedding(size=16)
FAISS.from_texts(texts, model).save_local("example_index")
for document, score in faiss_builder.recall_faiss("vector search", "example_index", model, topk=2):
    print(f"{score:.3f}  {document.page_content}")
