"""`lorvane-index query` against the store itself: the console script's
answers are what the store's own `similarity_search_with_score` gives on the
same folder, loaded by the store's `load_local`, for records and labels, k
up to and past the index, tied entries, and several texts given as
arguments and on standard input. The command reads the folder without the
store's classes, so these keep the two from drifting apart. Each answer's
similarity is the cosine similarity of the unit vectors, 1 - d/2 from the
store's squared L2 distance d."""

import json

import pytest
from cli_support import build_rows, run_script
from langchain_community.vectorstores import FAISS
from support import WordHashEmbedding

from lorvane.indexing import index_folder
from lorvane.indexing.manifest import kept_fields

MODEL = "cli_support:word_hash"
# Equal titles and courses give equal texts, so equal vectors: ties.
ROWS = [
    ("plum jam", "dessert", 1),
    ("red apple pie", "dessert", 2),
    ("plum jam", "dessert", 3),
    ("green pear tart", "dessert", 4),
    ("lamb stew with plums", "main", 5),
    ("plum jam", "dessert", 6),
    ("hot and sour soup", "starter", 7),
    ("red apple pie", "dessert", 8),
]


@pytest.fixture(scope="module")
def tied(tmp_path_factory):
    """An index of ROWS built by the console script, and its manifest."""
    folder = tmp_path_factory.mktemp("tied")
    index = build_rows(folder, ["title", "course", "n"], ROWS, "--no-cache")
    return index, index_folder.read_manifest(index)


def store_answers(index, manifest, text, k, label_field):
    """The answers as the store gives them, in the command's JSON form."""
    where = index / ("records" if label_field is None else f"labels/{label_field}")
    store = FAISS.load_local(str(where), WordHashEmbedding(), allow_dangerous_deserialization=True)
    answers = []
    hits = store.similarity_search_with_score(text, k=k)
    for rank, (document, distance) in enumerate(hits, 1):
        answer = {"rank": rank, "distance": float(distance), "similarity": 1 - float(distance) / 2}
        if label_field is None:
            stored = document.metadata
            answer["fields"] = {n: stored.get(n) for n in manifest["text_fields"]}
            answer["kept"] = {n: stored.get(n) for n in kept_fields(manifest)}
            answer["labels"] = {n: stored.get(n) for n in manifest["label_fields"]}
            answer["text"] = document.page_content
        else:
            answer["label"] = document.page_content
        answers.append(answer)
    return answers


TEXTS = ["plum jam", "red apple", "something else entirely", "plum"]
# (label field, k): k 1, within, exactly and past the index's entries.
ASKED = [
    (None, 1),
    (None, 3),
    (None, len(ROWS)),
    (None, len(ROWS) + 4),
    ("course", 1),
    ("course", 3),
    ("course", 9),
]


@pytest.mark.parametrize("label_field, k", ASKED)
def test_the_answers_are_the_stores(tied, label_field, k):
    index, manifest = tied
    options = ["--json", "-k", k, "--model", MODEL]
    options += ["--label-field", label_field] if label_field else []
    expected = [store_answers(index, manifest, text, k, label_field) for text in TEXTS]
    assert all(len(e) == min(k, 3 if label_field else len(ROWS)) for e in expected)

    alone = run_script("query", index, TEXTS[0], *options)
    assert alone.returncode == 0, alone.stderr
    assert alone.stdout == json.dumps(expected[0], ensure_ascii=False, indent=2) + "\n"

    # Two as arguments, the rest a line each on standard input.
    many = run_script("query", index, *TEXTS[:2], "-", *options, input="\n".join(TEXTS[2:]))
    assert many.returncode == 0, many.stderr
    lines = [json.loads(line) for line in many.stdout.splitlines()]
    assert lines == [{"query": t, "answers": e} for t, e in zip(TEXTS, expected)]


def test_ties_come_in_the_stores_order_and_the_plain_lines_say_so(tied):
    index, manifest = tied
    expected = store_answers(index, manifest, "plum jam", 4, None)
    # The three equal entries first, at one distance.
    assert {a["kept"]["n"] for a in expected[:3]} == {"1", "3", "6"}
    assert len({a["distance"] for a in expected[:3]}) == 1
    # Plain: rank, similarity and the text field (no field here looks like an id).
    done = run_script("query", index, "plum jam", "-k", 4, "--model", MODEL)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"{a['rank']:>2}  {a['similarity']:.3f}  title: {a['fields']['title']}" for a in expected
    ]


def test_similarity_ranks_as_distance_does_and_min_similarity_cuts(tied):
    index, manifest = tied
    expected = store_answers(index, manifest, "red apple", len(ROWS), None)
    similarities = [a["similarity"] for a in expected]
    assert similarities == sorted(similarities, reverse=True)
    assert all(-1 <= value <= 1 for value in similarities)
    bound = similarities[3]
    kept = [a for a in expected if a["similarity"] >= bound]
    assert 0 < len(kept) < len(expected)
    options = ["-k", len(ROWS), "--model", MODEL, "--min-similarity", repr(bound)]
    done = run_script("query", index, "red apple", "--json", *options)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == kept
    plain = run_script("query", index, "red apple", *options)
    assert [line.split()[:2] for line in plain.stdout.splitlines()] == [
        [str(a["rank"]), f"{a['similarity']:.3f}"] for a in kept
    ]


def test_show_picks_the_fields_of_the_json_answers_too(tied):
    index, manifest = tied
    expected = store_answers(index, manifest, "plum", 2, None)
    done = run_script(
        "query", index, "plum", "-k", 2, "--json", "--show", "n,course", "--model", MODEL
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [
        {
            "rank": a["rank"],
            "distance": a["distance"],
            "similarity": a["similarity"],
            "fields": {},
            "kept": a["kept"],
            "labels": a["labels"],
        }
        for a in expected
    ]


@pytest.mark.parametrize(
    "args, message",
    [
        (["", "-k", 1], "lorvane-index: error: an empty query: give the text to search for"),
        (["plum", " \t"], "lorvane-index: error: an empty query: give the text to search for"),
        (["plum", "--min-similarity", "2"], "argument --min-similarity: must be from -1 to 1"),
    ],
    ids=["empty", "blank", "bound"],
)
def test_an_empty_query_or_a_bound_out_of_range_is_refused_in_one_line(tied, args, message):
    index, _ = tied
    done = run_script("query", index, *args)
    assert done.returncode != 0 and done.stdout == ""
    assert message in done.stderr.splitlines()[-1]
    if "empty" in message:
        assert done.stderr.splitlines() == [message]
