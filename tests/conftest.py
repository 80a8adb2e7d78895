import pytest
from support import WordHashEmbedding

from lorvane.indexing import faiss_builder


@pytest.fixture
def fb():
    return faiss_builder


@pytest.fixture
def model():
    return WordHashEmbedding()


@pytest.fixture(autouse=True)
def in_tmp_dir(tmp_path, monkeypatch):
    """Every test runs in its own folder: builds write relative folders."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
