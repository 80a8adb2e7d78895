"""Shared pieces of the test suite: a deterministic embedding model and a
reader for the module's traceback entries."""

import hashlib
import traceback

import numpy as np
from langchain_core.embeddings import Embeddings

MODULE_PREFIX = "lorvane.indexing.faiss_builder."


class WordHashEmbedding(Embeddings):
    """A small deterministic embedding model.

    Each word maps to a fixed random vector; a text is the normalised sum of
    its words' vectors, so texts that share words lie close together and the
    same text always gives the same vector.
    """

    def __init__(self, dim: int = 32):
        self.dim = dim
        self.calls: list[list[str]] = []

    def _word(self, word: str) -> np.ndarray:
        seed = int.from_bytes(hashlib.sha256(word.encode("utf-8")).digest()[:8], "little")
        return np.random.default_rng(seed).standard_normal(self.dim)

    def _text(self, text: str) -> list[float]:
        total = np.zeros(self.dim)
        for word in text.lower().split() or [""]:
            total += self._word(word)
        norm = np.linalg.norm(total)
        return (total / norm if norm else total).tolist()

    def embed_documents(self, texts):
        texts = list(texts)
        self.calls.append(texts)
        return [self._text(t) for t in texts]

    def embed_query(self, text):
        return self._text(text)


def module_entries(exc: BaseException) -> list[tuple[str, int]]:
    """The module's traceback entries of `exc`, outermost first, as (function, line)."""
    return [
        (frame.name.removeprefix(MODULE_PREFIX), frame.lineno)
        for frame in traceback.extract_tb(exc.__traceback__)
        if frame.name.startswith(MODULE_PREFIX) or frame.name.startswith("init lorvane")
    ]
