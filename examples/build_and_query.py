"""The main job: builds the sample corpus's indexes with a real embedding
model, then answers queries against them.

    python examples/build_and_query.py [--out FOLDER]

Reads data/recipes.csv (one recipe a row) and data/labels.json (the labels of
the cuisine and course fields), has save2faiss build one index per label field
and one over the recipes, then asks recall_faiss for the nearest entries of a
few queries and prints them with their distances.
"""

import os

# Before anything imports a Hugging Face library: the model comes from a
# package's folder, never from the hub.
os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import pandas as pd  # noqa: E402
from minilm import load_minilm  # noqa: E402

# The store's package announces its own retirement at import; not news here.
warnings.filterwarnings("ignore", message="`langchain-community` is being sunset")
from lorvane.indexing import faiss_builder as fb  # noqa: E402

DATA = Path(__file__).resolve().parent.parent / "data"

# Each recipe's text is one "name: value" line per input field; the output
# fields become its metadata and each gets an index of its labels.
INPUT_FIELDS = ["title", "cuisine", "course", "ingredients", "method", "tip"]
OUTPUT_FIELDS = ["cuisine", "course"]

RECIPE_QUERIES = [
    "a smooth blended soup of oven-roasted carrots, smoky chipotle chilli and lime",
    "lamb cooked for hours in a low oven, Greek style with feta cheese and oregano",
    "quick wok-fried shrimp with noodles, ginger and soy",
    "an iced dessert of ripe mango puree with coconut and palm sugar",
    "leeks baked under cream and breadcrumbs, flavoured with tarragon",
    "something warm with lentils for a cold evening",
]
LABEL_QUERIES = [
    ("cuisine", "green curry from Bangkok"),
    ("cuisine", "a tagine from Marrakech"),
    ("cuisine", "pasta and risotto"),
    ("course", "something sweet to finish the meal"),
    ("course", "a side of vegetables"),
]
PLAIN_QUERY = "crumble for dessert"


def title_of(document) -> str:
    first_line = document.page_content.split("\n", 1)[0]
    return first_line.removeprefix("title: ")


def heading(text: str) -> None:
    print(f"\n===== {text} =====", flush=True)


def has_chinese(text: str) -> bool:
    return any("\u4e00" <= ch <= "\u9fff" for ch in text)


def show_tree(folder: Path) -> None:
    for path in sorted(folder.rglob("*")):
        depth = len(path.relative_to(folder).parts) - 1
        suffix = "/" if path.is_dir() else f"  ({path.stat().st_size:,} bytes)"
        print(f"   {'    ' * depth}{path.name}{suffix}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--out", default="build/example", help="folder for the indexes (default: %(default)s)"
    )
    args = parser.parse_args()
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)

    table = pd.read_csv(DATA / "recipes.csv")
    labels = json.loads((DATA / "labels.json").read_text(encoding="utf-8"))
    print(f"{len(table)} recipes, {int(table['tip'].isna().sum())} without a tip")
    print("label fields:", {field: list(names) for field, names in labels.items()})
    model = load_minilm()

    # save2faiss hands its temp_dir to the records' build only; the per-field
    # builds use their default scratch folder in the current folder.
    os.chdir(out)
    heading(f"Building the indexes in {out}")
    fb.save2faiss(
        table,
        INPUT_FIELDS,
        labels,
        OUTPUT_FIELDS,
        model,
        src_data_save_path="recipes",
        save_dir="labels",
        temp_dir="scratch",
    )

    heading("Recipes: the 3 nearest to each query (squared L2 distance, lower is closer)")
    for query in RECIPE_QUERIES:
        print(f"\nQ: {query}")
        for document, distance in fb.recall_faiss(query, "recipes", model, topk=3):
            meta = document.metadata
            print(f"   {distance:.3f}  {title_of(document)}  [{meta['cuisine']}, {meta['course']}]")

    heading("Labels: the 2 nearest labels of a field")
    for field, query in LABEL_QUERIES:
        hits = fb.recall_faiss(query, f"labels/{field}", model, topk=2)
        shown = ",  ".join(f"{doc.page_content} {distance:.3f}" for doc, distance in hits)
        print(f"{field:>8}: {query!r:40} -> {shown}")

    heading("Without scores")
    documents = fb.recall_faiss(PLAIN_QUERY, "recipes", model, topk=3, with_score=False)
    print(f"Q: {PLAIN_QUERY}")
    for document in documents:
        print(f"   {title_of(document)}")

    heading("Chinese records, read back from the saved index")
    store = fb.load_faiss("recipes", model)
    stored = [store.docstore.search(key) for key in store.index_to_docstore_id.values()]
    chinese = [doc for doc in stored if has_chinese(title_of(doc))]
    print(f"{len(stored)} documents, {len(chinese)} of them in Chinese:")
    print("   " + "  ".join(title_of(doc) for doc in chinese))
    print("One of them as stored:")
    for line in chinese[0].page_content.splitlines():
        print(f"   | {line}")

    heading("On disk")
    show_tree(out)


if __name__ == "__main__":
    main()
