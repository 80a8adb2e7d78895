import pytest
from construction_support import RecordingStore
from support import WordHashEmbedding

from lorvane.indexing import faiss_builder


@pytest.fixture
def fb():
    return faiss_builder


@pytest.fixture
def model():
    return WordHashEmbedding()


@pytest.fixture
def store(fb, monkeypatch):
    """A recording store, fresh, installed as the module's `FAISS`."""
    RecordingStore.reset()
    monkeypatch.setattr(fb, "FAISS", RecordingStore)
    return RecordingStore


@pytest.fixture(autouse=True)
def in_tmp_dir(tmp_path, monkeypatch):
    """Every test runs in its own folder: builds write relative folders."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
