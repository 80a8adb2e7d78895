"""End to end with a real embedding model: save2faiss builds the sample
corpus's indexes with all-MiniLM-L6-v2 and recall_faiss finds, for each
paraphrase of a recipe, that recipe among its three nearest entries, and for
each label query the right label; `lorvane-index` with its default model
builds the same indexes and answers the same way.

The model comes from the model hub (fetched into its cache where it lacks
it). Without the hub these tests skip, unless LORVANE_MUST_RUN names "model"
(see must_run.py), which makes a missing or broken model a failure.
"""

import contextlib
import io
import json
import math
import subprocess
import sys
from pathlib import Path

import pytest
from must_run import skip_or_fail

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "data"
sys.path.insert(0, str(ROOT / "examples"))

# The example's own choice of fields, so that the test builds what it builds.
from build_and_query import INPUT_FIELDS, OUTPUT_FIELDS  # noqa: E402

# A paraphrase of one recipe, and that recipe's title.
PARAPHRASES = [
    (
        "a smooth blended soup of oven-roasted carrots, smoky chipotle chilli and lime",
        "Roasted carrot soup with lime and chipotle",
    ),
    (
        "lamb cooked for hours in a low oven, Greek style with feta cheese and oregano",
        "Slow-cooked lamb stew with oregano and feta",
    ),
    (
        "an iced dessert of ripe mango puree with coconut and palm sugar",
        "Fresh mango sorbet with coconut cream and palm sugar",
    ),
    (
        "leeks baked under cream and breadcrumbs, flavoured with tarragon",
        "Baked leek gratin with tarragon and butter",
    ),
    (
        "deep-fried battered fish cakes made from cod, with chipotle and lime",
        "Crispy cod fritters with lime and chipotle",
    ),
    (
        "quick wok-fried shrimp with noodles, ginger and soy",
        "Stir-fried prawn noodles with ginger and soy sauce",
    ),
    (
        "a thick, slow-simmered stew of chickpeas with Indian spices and coriander leaves",
        "Braised chickpea stew with garam masala and fresh coriander",
    ),
    (
        "fennel batons pickled in vinegar in a jar, with lime and chipotle",
        "Quick-pickled fennel pickles with lime and chipotle",
    ),
    (
        "rhubarb cooked down with sugar under an oaty crumble topping, vanilla and browned butter",
        "Stewed rhubarb crumble with vanilla and brown butter",
    ),
    (
        "a bowl of rice topped with grilled salmon, cucumber and pickles, Mexican flavours",
        "Grilled salmon rice bowl with lime and chipotle",
    ),
    (
        "a Japanese miso soup with blackened tofu and scallions",
        "Charred tofu soup with miso and spring onion",
    ),
    (
        "mashed oven-roasted sweet potatoes with butter, cumin and preserved lemons",
        "Roasted sweet potato mash with cumin and preserved lemon",
    ),
    (
        "pears poached in syrup and baked on pastry, with cardamom and pistachios",
        "Poached pear tart with cardamom and pistachio",
    ),
    (
        "an Indian lamb curry with garam masala, served over rice",
        "Spiced lamb curry with garam masala and fresh coriander",
    ),
]

# A query, and the label of the field that must come first.
LABEL_QUERIES = [
    ("cuisine", "sushi, ramen and miso", "Japanese"),
    ("cuisine", "pasta and risotto", "Italian"),
    ("cuisine", "tacos with chillies and lime", "Mexican"),
    ("cuisine", "croissants and coq au vin", "French"),
    ("cuisine", "green curry from Bangkok", "Thai"),
    ("cuisine", "a tagine from Marrakech", "Moroccan"),
    ("course", "something sweet to finish the meal", "dessert"),
    ("course", "pudding", "dessert"),
    ("course", "a side of vegetables", "side"),
]


@pytest.fixture(scope="module")
def minilm():
    try:
        from lorvane.indexing.models import load_model

        model = load_model(None)  # the command's default model
        model.embed_query("a test sentence")
    except Exception as exc:  # a missing package, or one that does not load
        skip_or_fail("model", f"the default model is not to be had or does not load: {exc!r}")
    return model


@pytest.fixture(scope="module")
def corpus():
    import pandas as pd

    table = pd.read_csv(DATA / "recipes.csv")
    labels = json.loads((DATA / "labels.json").read_text(encoding="utf-8"))
    return table, labels


@pytest.fixture(scope="module")
def built(minilm, corpus, tmp_path_factory):
    """The corpus built once for the module, with what the build printed."""
    table, labels = corpus
    folder = tmp_path_factory.mktemp("real_model")
    from lorvane.indexing import faiss_builder as fb

    printed = io.StringIO()
    # The per-field builds write their scratch folder in the current folder.
    with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(printed):
        mp.chdir(folder)
        fb.save2faiss(table, INPUT_FIELDS, labels, OUTPUT_FIELDS, minilm, "recipes", "labels")
    return folder, printed.getvalue()


def titles(answer):
    return [
        document.page_content.split("\n", 1)[0].removeprefix("title: ") for document, _ in answer
    ]


@pytest.mark.parametrize("query, title", PARAPHRASES, ids=[t for _, t in PARAPHRASES])
def test_a_paraphrase_finds_its_recipe_in_the_top_3(fb, minilm, built, query, title):
    folder, _ = built
    answer = fb.recall_faiss(query, str(folder / "recipes"), minilm, topk=3)
    assert title in titles(answer), f"{query!r} gave {titles(answer)}"
    # Scores are squared L2 distances between unit vectors, lower first.
    distances = [float(d) for _, d in answer]
    assert distances == sorted(distances) and all(0 <= d <= 4 for d in distances)


@pytest.mark.parametrize("field, query, label", LABEL_QUERIES)
def test_a_label_query_finds_its_label_first(fb, minilm, built, corpus, field, query, label):
    folder, _ = built
    _, labels = corpus
    answer = fb.recall_faiss(query, str(folder / "labels" / field), minilm, topk=3)
    assert [doc.page_content for doc, _ in answer][0] == label
    # A label's metadata holds the label itself.
    assert answer[0][0].metadata == {label: ""}
    assert len(fb.load_faiss(str(folder / "labels" / field), minilm).index_to_docstore_id) == len(
        labels[field]
    )


def test_the_records_index_holds_every_record_as_composed(fb, minilm, built, corpus):
    folder, _ = built
    table, _ = corpus
    store = fb.load_faiss(str(folder / "recipes"), minilm)
    stored = [store.docstore.search(key) for key in store.index_to_docstore_id.values()]

    def composed(row):
        # "name: value" per input field; a missing value leaves "name:  ".
        return "".join(
            f"{field}:  \n"
            if isinstance(row[field], float) and math.isnan(row[field])
            else f"{field}: {row[field]}\n"
            for field in INPUT_FIELDS
        )

    rows = table.to_dict("records")
    assert [doc.page_content for doc in stored] == [composed(row) for row in rows]
    assert [doc.metadata for doc in stored] == [
        {field: row[field] for field in OUTPUT_FIELDS} for row in rows
    ]


@pytest.mark.parametrize("title", ["麻婆豆腐", "酸辣汤", "红豆沙"])
def test_a_chinese_record_comes_back_intact(fb, minilm, built, corpus, title):
    """Querying with a Chinese record's own text finds that record first, at
    distance zero, its text and metadata unchanged."""
    folder, _ = built
    table, _ = corpus
    row = table[table["title"] == title].iloc[0]
    store = fb.load_faiss(str(folder / "recipes"), minilm)
    own_text = next(
        doc.page_content
        for doc in (store.docstore.search(k) for k in store.index_to_docstore_id.values())
        if doc.page_content.startswith(f"title: {title}\n")
    )
    assert f"ingredients: {row['ingredients']}\n" in own_text
    document, distance = fb.recall_faiss(own_text, str(folder / "recipes"), minilm, topk=1)[0]
    assert document.page_content == own_text
    assert document.metadata == {"cuisine": "Chinese", "course": row["course"]}
    assert distance == pytest.approx(0, abs=1e-4)


def test_the_build_warns_once_per_missing_value(built, corpus):
    _, printed = built
    table, _ = corpus
    warnings = [line for line in printed.splitlines() if line.endswith(" 存在nan。忽略")]
    missing = int(table[INPUT_FIELDS].isna().sum().sum())
    assert missing > 0
    # A table row's text form spans several lines; the warning ends the last.
    assert len(warnings) == missing


def test_the_indexes_sit_on_disk_as_documented(built):
    folder, _ = built
    for index in ["recipes", "labels/cuisine", "labels/course"]:
        assert sorted(p.name for p in (folder / index).iterdir()) == ["index.faiss", "index.pkl"]
    # The scratch folder of every build is gone after it.
    assert sorted(p.name for p in folder.iterdir()) == ["labels", "recipes"]


@pytest.fixture(scope="module")
def command_built(minilm, tmp_path_factory):
    """The corpus built once by the console script with its default model,
    the fields of main.sh (the example's)."""
    out = tmp_path_factory.mktemp("command") / "recipes"
    fields = ["--text-fields", ",".join(INPUT_FIELDS), "--label-fields", ",".join(OUTPUT_FIELDS)]
    done = command(
        "build", DATA / "recipes.csv", *fields, "--labels", DATA / "labels.json", "--out", out
    )
    assert done.returncode == 0, done.stderr
    return out, done.stdout


def command(*args):
    script = Path(sys.executable).parent / "lorvane-index"
    return subprocess.run([script, *map(str, args)], capture_output=True, text=True, timeout=600)


def test_main_sh_builds_with_the_example_s_fields():
    script = (ROOT / "scripts" / "main.sh").read_text(encoding="utf-8")
    assert f"--text-fields {','.join(INPUT_FIELDS)}" in script
    assert f"--label-fields {','.join(OUTPUT_FIELDS)}" in script


def test_the_command_builds_what_the_module_builds(fb, minilm, built, command_built):
    import numpy as np

    module_folder, _ = built
    command_folder, summary = command_built
    lines = summary.splitlines()
    model = next(line for line in lines if line.startswith("  model  "))
    assert model.startswith(
        "  model         all-MiniLM-L6-v2 (minilm: sentence-transformers/all-MiniLM-L6-v2@"
    )
    assert model.endswith(", ONNX Runtime), dimension 384, unit-length vectors")
    chosen = lines[lines.index(model) + 1]
    assert chosen.strip().startswith("chosen from the texts: 0% of the letters of 312 sampled")
    assert "  cut short     0 texts longer than the model's 256 tokens" in summary
    for index in ["recipes", "labels/cuisine", "labels/course"]:
        theirs = fb.load_faiss(str(module_folder / index), minilm)
        ours = fb.load_faiss(str(command_folder / index.replace("recipes", "records")), minilm)

        def entries(store):
            docs = [store.docstore.search(k) for k in store.index_to_docstore_id.values()]
            return [(d.page_content, d.metadata) for d in docs]

        mine, module = entries(ours), entries(theirs)
        if index == "recipes":
            # The command's records keep their text fields' values beside the
            # labels, and the one other column (id), kept by default.
            assert all(set(meta) == {*INPUT_FIELDS, *OUTPUT_FIELDS, "id"} for _, meta in mine)
            mine = [(t, {k: v for k, v in m.items() if k in OUTPUT_FIELDS}) for t, m in mine]
        assert mine == module
        vectors = [s.index.reconstruct_n(0, s.index.ntotal) for s in (ours, theirs)]
        assert vectors[0].shape == vectors[1].shape
        assert np.allclose(vectors[0], vectors[1], atol=1e-5)


@pytest.mark.parametrize("query, title", PARAPHRASES[:3], ids=[t for _, t in PARAPHRASES[:3]])
def test_the_command_finds_a_paraphrase_s_recipe(command_built, query, title):
    folder, _ = command_built
    done = command("query", folder, query, "-k", 3, "--json")
    assert done.returncode == 0, done.stderr
    assert title in [answer["fields"]["title"] for answer in json.loads(done.stdout)]


def test_the_command_finds_a_label(command_built):
    folder, _ = command_built
    done = command("query", folder, "green curry from Bangkok", "--label-field", "cuisine", "-k", 1)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[:3][2] == "Thai"
