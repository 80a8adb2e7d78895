"""Index kinds and filters: each kind built by the command and searched by
it, by the store's own load_local and through open_index; recall against
flat on a fixed set; auto's choices where they change; --where for AND,
OR, no match, fewer matches than k and an unknown field on each kind."""

import json
import random

import pytest
from cli_support import MADE, run_script
from langchain_community.vectorstores import FAISS
from support import WordHashEmbedding

from lorvane.indexing import index_folder, index_kinds, open_index
from lorvane.indexing.errors import IndexFolderError
from lorvane.indexing.filters import similarity_search
from lorvane.indexing.manifest import parse_manifest

MODEL = "cli_support:word_hash"
COUNT = 2000
TOPICS = "abcd"
WORDS = [f"w{i}" for i in range(300)]
KINDS = ["flat", "hnsw", "ivfpq"]


def rows(count, seed=27):
    rng = random.Random(seed)
    return [
        {
            "title": " ".join(rng.choices(WORDS, k=5)),
            "topic": TOPICS[i % 4],
            "year": 2000 + i % 7,
            "n": i,
        }
        for i in range(count)
    ]


QUERY_TEXTS = [" ".join(random.Random(i).choices(WORDS, k=4)) for i in range(40)]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """An index of each kind over the same records, built by the command."""
    folder = tmp_path_factory.mktemp("kinds")
    source = folder / "rows.jsonl"
    source.write_text("".join(json.dumps(r) + "\n" for r in rows(COUNT)), encoding="utf-8")
    made = {}
    for kind in KINDS:
        out = folder / kind
        done = run_script(
            "build", source, "--text-fields", "title", "--label-fields", "topic",
            "--out", out, "--model", MODEL, "--no-cache", "--index", kind,
        )  # fmt: skip
        assert done.returncode == 0, done.stderr
        assert "WARNING" not in done.stderr
        # The default's summary has no index line.
        assert (f"\n  index         {kind}" in done.stdout) == (kind != "flat")
        made[kind] = out
    return made


def opened(folder):
    return index_folder.OpenIndex(folder, WordHashEmbedding(), index_folder.read_manifest(folder))


@pytest.mark.parametrize("kind", KINDS)
def test_each_kind_is_recorded_and_the_stores_load_local_searches_it_as_the_command(built, kind):
    manifest = index_folder.read_manifest(built[kind])
    parameters = manifest["index"]
    assert parameters["kind"] == kind and parameters["asked"] == kind
    assert parameters == {
        **index_kinds.index_parameters(kind, COUNT, manifest["dimension"]),
        "asked": kind,
    }
    # The label indexes stay flat; the records' index is the kind asked for.
    store = FAISS.load_local(
        str(built[kind] / "records"), WordHashEmbedding(), allow_dangerous_deserialization=True
    )
    assert index_kinds.kind_of_index(store.index) == kind
    labels = FAISS.load_local(
        str(built[kind] / "labels/topic"), WordHashEmbedding(), allow_dangerous_deserialization=True
    )
    assert index_kinds.kind_of_index(labels.index) == "flat"
    text = QUERY_TEXTS[0]
    expected = [
        (d.metadata["title"], float(score))
        for d, score in store.similarity_search_with_score(text, k=7)
    ]
    done = run_script("query", built[kind], text, "-k", 7, "--json", "--model", MODEL)
    assert done.returncode == 0, done.stderr
    answers = [(a["fields"]["title"], a["distance"]) for a in json.loads(done.stdout)]
    assert answers == expected and len(answers) == 7


def recall(index, exact, effort=1.0, where=None):
    found = 0
    for text in QUERY_TEXTS:
        truth = {a["text"] for a in exact.ask(text, 10, where=where)}
        found += len(truth & {a["text"] for a in index.ask(text, 10, where=where, effort=effort)})
    return found / (10 * len(QUERY_TEXTS))


# At least these much of flat's top 10, at effort 1 (measured: hnsw 1.0,
# ivfpq 0.43 on these 2,000 records of 32 random-word dimensions, its
# codes 5-bit: a mapping of positions gone wrong gives about 0).
FLOORS = {"flat": 1.0, "hnsw": 0.95, "ivfpq": 0.35}


@pytest.mark.parametrize("kind", KINDS)
def test_recall_against_flat_and_effort(built, kind):
    exact, index = opened(built["flat"]), opened(built[kind])
    got = recall(index, exact)
    assert got >= FLOORS[kind]
    assert recall(index, exact, where={"topic": ["b"]}) >= FLOORS[kind]
    if kind != "flat":
        assert recall(index, exact, effort=0.25) <= got <= recall(index, exact, effort=8)
    else:
        assert recall(index, exact, effort=0.25) == 1.0


# (filter, the records it admits)
WHERE = [
    ({"topic": ["b"]}, lambda r: r["topic"] == "b"),
    ({"topic": ["a", "c"]}, lambda r: r["topic"] in "ac"),
    (
        {"topic": ["b"], "year": ["2001", "2005"]},
        lambda r: r["topic"] == "b" and r["year"] in (2001, 2005),
    ),
    ({"topic": ["zzz"]}, lambda r: False),
    # Few enough that k is not filled: 2000 // 28 of them.
    ({"topic": ["a"], "year": ["2000"]}, lambda r: r["topic"] == "a" and r["year"] == 2000),
    ({"year": [2003], "topic": "d"}, lambda r: r["topic"] == "d" and r["year"] == 2003),
    # Fewer than k, and so few that every one of them is looked at.
    ({"n": [5, 17, 1999, 4000]}, lambda r: r["n"] in (5, 17, 1999)),
]


@pytest.mark.parametrize("kind", KINDS)
def test_where_answers_only_from_matching_records(built, kind):
    index = opened(built[kind])
    records = rows(COUNT)
    for where, admits in WHERE:
        matching = [r["title"] for r in records if admits(r)]
        for k in (5, 200):
            answers = index.ask(QUERY_TEXTS[1], k, where=where)
            assert len(answers) == min(k, len(matching)), (where, k)
            assert all(admits({**a["labels"], **a["kept"]}) for a in answers)
            assert [a["rank"] for a in answers] == list(range(1, len(answers) + 1))
            distances = [a["distance"] for a in answers]
            assert distances == sorted(distances)
        if kind == "flat":
            # Exact: the nearest matching records, as a scan of them all finds.
            everything = index.ask(QUERY_TEXTS[1], COUNT)
            nearest = [a for a in everything if admits({**a["labels"], **a["kept"]})][:5]
            assert [a["distance"] for a in index.ask(QUERY_TEXTS[1], 5, where=where)] == [
                a["distance"] for a in nearest
            ]


@pytest.mark.parametrize("kind", KINDS)
def test_open_index_filters_as_the_command(built, kind):
    model = WordHashEmbedding()
    store = open_index(built[kind] / "records", model)
    where = {"topic": ["b", "d"], "year": [2002]}
    hits = similarity_search(store, QUERY_TEXTS[2], 6, where=where)
    answers = opened(built[kind]).ask(QUERY_TEXTS[2], 6, where=where)
    assert [(d.page_content, s) for d, s in hits] == [(a["text"], a["distance"]) for a in answers]
    assert all(d.metadata["topic"] in "bd" and d.metadata["year"] == 2002 for d, _ in hits)
    plain = similarity_search(store, model.embed_query(QUERY_TEXTS[2]), 6)
    stored = store.similarity_search_with_score(QUERY_TEXTS[2], k=6)
    assert [(d.page_content, s) for d, s in plain] == [
        (d.page_content, float(s)) for d, s in stored
    ]


def test_the_command_filters_and_refuses_an_unknown_field_before_the_model(built, tmp_path):
    folder = built["hnsw"]
    done = run_script(
        "query", folder, QUERY_TEXTS[3], "--json", "--model", MODEL, "-k", 4,
        "--where", "topic=a", "--where", "topic=c", "--where", "year=2004", "--effort", "2",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout)
    assert len(answers) == 4
    assert all(a["labels"]["topic"] in "ac" and a["kept"]["year"] == 2004 for a in answers)

    made = tmp_path / "made"
    done = run_script(
        "query", folder, "x", "--model", "cli_support:noted_word_hash", "--where", "colour=red",
        env={MADE: str(made)},
    )  # fmt: skip
    assert done.returncode == 1 and not made.exists()
    assert done.stderr == (
        f"lorvane-index: error: --where colour: {folder} has no label or kept field 'colour' "
        "(its label and kept fields: topic, year, n)\n"
    )
    # What the query checks before its model: a text field, the labels' index.
    manifest = index_folder.read_manifest(folder)
    for where, label_field, said in [
        ({"title": ["x"]}, None, "--where title: .* has no label or kept field 'title'"),
        ({"topic": ["a"]}, "topic", "--where filters the records; the labels of 'topic'"),
    ]:
        with pytest.raises(IndexFolderError, match=said):
            index_folder.check_query(folder, manifest, label_field, None, where)
    done = run_script("query", folder, "x", "--where", "topic", "--model", MODEL)
    assert done.returncode == 2 and "FIELD=VALUE expected" in done.stderr


@pytest.fixture
def small_thresholds(monkeypatch):
    monkeypatch.setenv(index_kinds.AUTO_HNSW_VARIABLE, "300")
    monkeypatch.setenv(index_kinds.AUTO_IVFPQ_VARIABLE, "700")


@pytest.mark.parametrize(
    "count, kind", [(299, "flat"), (300, "hnsw"), (699, "hnsw"), (700, "ivfpq")]
)
def test_auto_chooses_by_the_count(small_thresholds, tmp_path, count, kind):
    built = index_folder.build_index(
        rows(count), ["title"], tmp_path / "auto", model=WordHashEmbedding(), index="auto"
    )
    assert built.manifest["index"]["kind"] == kind
    assert built.manifest["index"]["asked"] == "auto"
    assert opened(tmp_path / "auto").kind == kind


def test_auto_without_overrides_and_refusals(monkeypatch, tmp_path):
    monkeypatch.delenv(index_kinds.AUTO_HNSW_VARIABLE, raising=False)
    monkeypatch.delenv(index_kinds.AUTO_IVFPQ_VARIABLE, raising=False)
    hnsw_from, ivfpq_from = index_kinds.auto_points(384)
    assert hnsw_from == index_kinds.AUTO_HNSW_FROM
    share = index_kinds.AUTO_IVFPQ_SHARE
    assert ivfpq_from * 384 * 4 == pytest.approx(index_kinds.memory_bytes() * share, rel=1e-3)
    assert index_kinds.choose_kind("auto", hnsw_from - 1, 384).kind == "flat"
    assert index_kinds.choose_kind("auto", hnsw_from, 384).kind == "hnsw"
    assert index_kinds.choose_kind("auto", ivfpq_from, 384).kind == "ivfpq"
    # Refused before the model is made: too few records for ivfpq, a bad override.
    made = []
    with pytest.raises(IndexFolderError, match="too few to train its codes"):
        index_folder.build_index(
            rows(100), ["title"], tmp_path / "few", model=lambda: made.append(1), index="ivfpq"
        )
    monkeypatch.setenv(index_kinds.AUTO_HNSW_VARIABLE, "many")
    with pytest.raises(IndexFolderError, match="LORVANE_INDEX_AUTO_HNSW: not a whole number"):
        index_folder.build_index(
            rows(100), ["title"], tmp_path / "few", model=lambda: made.append(1), index="auto"
        )
    assert made == [] and not (tmp_path / "few").exists()


def test_a_manifest_naming_another_kind_is_refused(built, tmp_path):
    path = built["hnsw"] / "manifest.json"
    manifest = json.loads(path.read_text())
    manifest["index"]["kind"] = "lsh"
    with pytest.raises(IndexFolderError, match="the field 'index' must be an object whose kind"):
        parse_manifest(json.dumps(manifest).encode(), path)
    # A manifest from before the kinds: flat.
    del manifest["index"]
    assert "index" not in parse_manifest(json.dumps(manifest).encode(), path)
