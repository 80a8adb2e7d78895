"""`OnnxEmbeddings`: the ONNX Runtime engine of `onnx_model` as a langchain
`Embeddings`, for the store and for Python callers; apart from the engine so
that the engine alone does not import langchain_core."""

from __future__ import annotations

from langchain_core.embeddings import Embeddings

from .onnx_model import OnnxEngine

__all__ = ["OnnxEmbeddings"]


class OnnxEmbeddings(OnnxEngine, Embeddings):
    """A sentence-transformers BERT folder on ONNX Runtime (`OnnxEngine`'s
    arguments), as a langchain `Embeddings`."""
