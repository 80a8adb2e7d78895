import os
import shutil
import tempfile

import pytest
from fake_world import SavedStore, World
from support import WordHashEmbedding

from lorvane.indexing import faiss_builder


@pytest.fixture(scope="session", autouse=True)
def graph_cache(tmp_path_factory):
    """The cache of the models' ONNX graphs, for this process and the
    commands it starts: one temporary folder per run, shared by the run's
    pytest-xdist workers (the graph's maker locks it), so that a graph is
    made at most once per run and never in the user's own cache."""
    base = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        # Each worker's base folder lies in the run's own.
        path = base.parent / "graphs"
        path.mkdir(exist_ok=True)
    else:
        path = tmp_path_factory.mktemp("graphs")
    patch = pytest.MonkeyPatch()
    patch.setenv("LORVANE_INDEX_CACHE", str(path))
    yield path
    patch.undo()


@pytest.fixture
def fb():
    return faiss_builder


@pytest.fixture
def model():
    return WordHashEmbedding()


@pytest.fixture
def world(fb, monkeypatch):
    """The recording outside world, with its bars (tqdm) and clock (time)
    installed in the module namespace; the test installs the rest."""
    world = World(fb, monkeypatch)
    world.install("tqdm", "time")
    return world


@pytest.fixture
def offline_world(world):
    """The world with fakes under every outside name, touching no disk."""
    world.offline()
    return world


@pytest.fixture
def store(world):
    """The world's recording store, installed as the module's `FAISS`."""
    world.install("FAISS")
    return world.store


@pytest.fixture
def build(world):
    """build_faiss replaced by a stand-in that prints `<build_faiss>`."""
    return world.stand_in("build_faiss")


@pytest.fixture
def chunked(world):
    """build_faiss_in_chunks replaced by a silent stand-in that returns a
    store keeping the folders it is saved to."""
    return world.stand_in("build_faiss_in_chunks", result=SavedStore(), printed=False)


@pytest.fixture(autouse=True)
def in_tmp_dir(tmp_path, monkeypatch):
    """Every test runs in its own folder: builds write relative folders."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


_SESSION_CACHE_HOME = None


def pytest_configure(config):
    # Before any fixture, module-scoped ones included: the command's default
    # embedding cache ($XDG_CACHE_HOME) is a folder of the run's, never the
    # real home's; each test then gets one of its own (cache_home).
    global _SESSION_CACHE_HOME
    # The model hub's cache stays the user's own (where the hub client keeps
    # it by default, $XDG_CACHE_HOME/huggingface), fetched into once: every
    # test and its commands use it, and none changes it (test_hub.py works
    # on copies).
    if not os.environ.get("HF_HOME") and not os.environ.get("HF_HUB_CACHE"):
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        os.environ["HF_HOME"] = os.path.join(base, "huggingface")
    _SESSION_CACHE_HOME = tempfile.mkdtemp(prefix="lorvane-cache-home-")
    os.environ["XDG_CACHE_HOME"] = _SESSION_CACHE_HOME


def pytest_unconfigure(config):
    if _SESSION_CACHE_HOME is not None:
        shutil.rmtree(_SESSION_CACHE_HOME, ignore_errors=True)


@pytest.fixture(autouse=True)
def cache_home(tmp_path_factory, monkeypatch):
    """The user's cache folder ($XDG_CACHE_HOME, which the command's
    subprocesses inherit) in a folder of the test's: no test writes the real
    home's embedding cache."""
    home = tmp_path_factory.mktemp("cache-home")
    monkeypatch.setenv("XDG_CACHE_HOME", str(home))
    return home
