import pytest
from langchain_community.vectorstores import FAISS
from langchain_community.vectorstores.utils import DistanceStrategy
from lines import entry
from support import module_entries

TEXTS = ["red apple pie", "green pear tart", "blue plum jam", "yellow lemon curd"]


@pytest.fixture
def index_folder(model, tmp_path):
    pairs = list(zip(TEXTS, model.embed_documents(TEXTS)))
    store = FAISS.from_embeddings(
        text_embeddings=pairs,
        embedding=model,
        metadatas=[{"n": i} for i in range(len(TEXTS))],
        distance_strategy=DistanceStrategy.COSINE,
    )
    folder = tmp_path / "index"
    store.save_local(str(folder))
    return str(folder), store


def test_load_faiss_returns_equivalent_store(fb, model, index_folder):
    folder, saved = index_folder
    loaded = fb.load_faiss(folder, model)
    assert isinstance(loaded, FAISS)
    assert loaded.similarity_search_with_score("plum", k=4) == saved.similarity_search_with_score(
        "plum", k=4
    )


@pytest.mark.parametrize(
    "with_score, scored",
    [(None, True), (True, True), (1, True), ("yes", True), (False, False), (0, False), ("", False)],
)
def test_recall_faiss_with_and_without_scores(fb, model, index_folder, with_score, scored):
    folder, saved = index_folder
    kwargs = {} if with_score is None else {"with_score": with_score}
    answer = fb.recall_faiss("blue plum jam", folder, model, 2, **kwargs)
    expected = (
        saved.similarity_search_with_score("blue plum jam", k=2)
        if scored
        else saved.similarity_search("blue plum jam", k=2)
    )
    assert answer == expected
    first = answer[0][0] if scored else answer[0]
    assert first.page_content == "blue plum jam"
    assert first.metadata == {"n": 2}


def test_recall_faiss_loads_afresh_each_time(fb, model, index_folder, monkeypatch):
    folder, _ = index_folder
    loads = []
    real = fb.load_faiss

    def counting_load(path, embedding_model):
        loads.append(path)
        return real(path, embedding_model)

    monkeypatch.setattr(fb, "load_faiss", counting_load)
    fb.recall_faiss("red", folder, model)
    fb.recall_faiss("red", folder, model)
    assert loads == [folder, folder]


class RecordingStore:
    def __init__(self):
        self.calls = []

    def similarity_search_with_score(self, *args, **kwargs):
        self.calls.append(("with_score", args, kwargs))
        return "scored answer"

    def similarity_search(self, *args, **kwargs):
        self.calls.append(("plain", args, kwargs))
        return "plain answer"


@pytest.mark.parametrize("topk, k", [(5, 5), (3.7, 3), (True, 1), (0, 0), (-2, -2)])
def test_topk_reaches_the_store_converted(fb, monkeypatch, topk, k):
    store = RecordingStore()
    monkeypatch.setattr(fb, "load_faiss", lambda path, model: store)
    assert fb.recall_faiss("", "folder", None, topk) == "scored answer"
    assert store.calls == [("with_score", ("",), {"k": k})]


def test_load_faiss_passes_arguments_unchanged(fb, monkeypatch):
    seen = []

    class FakeFAISS:
        @staticmethod
        def load_local(*args, **kwargs):
            seen.append((args, kwargs))
            return "store"

    monkeypatch.setattr(fb, "FAISS", FakeFAISS)
    path, model = object(), object()
    assert fb.load_faiss(path, model) == "store"
    assert seen == [((path, model), {"allow_dangerous_deserialization": True})]


def test_missing_folder_error_carries_both_entries(fb, model, tmp_path):
    with pytest.raises(RuntimeError) as info:
        fb.recall_faiss("q", str(tmp_path / "absent"), model)
    assert module_entries(info.value) == [
        entry("recall_faiss", "load"),
        entry("load_faiss", "load"),
    ]


@pytest.mark.parametrize("with_score, step", [(True, "search_with_score"), (False, "search")])
def test_store_without_search_method(fb, monkeypatch, with_score, step):
    monkeypatch.setattr(fb, "load_faiss", lambda path, model: None)
    with pytest.raises(AttributeError) as info:
        fb.recall_faiss("q", "folder", None, with_score=with_score)
    assert module_entries(info.value) == [entry("recall_faiss", step)]


def test_missing_names_raise_name_error(fb, monkeypatch):
    monkeypatch.delattr(fb, "FAISS")
    with pytest.raises(NameError, match="name 'FAISS' is not defined"):
        fb.load_faiss("folder", None)
    monkeypatch.delattr(fb, "load_faiss")
    with pytest.raises(NameError, match="name 'load_faiss' is not defined") as info:
        fb.recall_faiss("q", "folder", None)
    assert module_entries(info.value) == [entry("recall_faiss", "load")]


def test_wrong_query_type_fails_before_loading(fb, monkeypatch):
    monkeypatch.setattr(fb, "load_faiss", lambda *a: pytest.fail("loaded"))
    with pytest.raises(TypeError, match="expected str, got bytes"):
        fb.recall_faiss(b"q", "folder", None)
