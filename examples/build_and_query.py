"""The main job in Python: what `scripts/main.sh` does with the command,
done with the module's functions.

    python examples/build_and_query.py [--out FOLDER] [--model ID]

Reads data/recipes.csv and data/labels.json, has save2faiss build the label
indexes of the cuisine and course fields and the recipes' index (its console
report routed into FOLDER/build.log), then asks recall_faiss for the nearest
recipes and labels of a few queries. The model is the bundled
all-MiniLM-L6-v2 unless --model names another (as `lorvane-index --model`).
"""

import argparse
import contextlib
import json
import os
import warnings
from pathlib import Path

import pandas as pd

# The store's package announces its own retirement at import; not news here.
warnings.filterwarnings("ignore", message="`langchain-community` is being sunset")
from lorvane.indexing import faiss_builder as fb  # noqa: E402
from lorvane.indexing.models import load_model  # noqa: E402

DATA = Path(__file__).resolve().parent.parent / "data"

# Each recipe's text is one "name: value" line per input field; the output
# fields become its metadata and each gets an index of its labels.
INPUT_FIELDS = ["title", "cuisine", "course", "ingredients", "method", "tip"]
OUTPUT_FIELDS = ["cuisine", "course"]

RECIPE_QUERIES = [
    "a smooth blended soup of oven-roasted carrots, smoky chipotle chilli and lime",
    "leeks baked under cream and breadcrumbs, flavoured with tarragon",
    "something warm with lentils for a cold evening",
]
LABEL_QUERIES = [
    ("cuisine", "pasta and risotto"),
    ("course", "a side of vegetables"),
]


def title_of(document) -> str:
    return document.page_content.split("\n", 1)[0].removeprefix("title: ")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="build/example-api", help="default: %(default)s")
    parser.add_argument("--model", help="a model as for lorvane-index --model (default: bundled)")
    args = parser.parse_args()
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)

    # dtype=str: every value is text, a missing one is NaN (a blank line and
    # a warning in the record's text).
    table = pd.read_csv(DATA / "recipes.csv", dtype=str)
    labels = json.loads((DATA / "labels.json").read_text(encoding="utf-8"))
    model = load_model(args.model)

    # The label builds keep their scratch folder in the current folder.
    os.chdir(out)
    with open("build.log", "w", encoding="utf-8") as log, contextlib.redirect_stdout(log):
        fb.save2faiss(table, INPUT_FIELDS, labels, OUTPUT_FIELDS, model, "recipes", "labels")
    print(f"{len(table)} recipes indexed in {out}; the module's report is in build.log")

    for query in RECIPE_QUERIES:
        print(f"\nQ: {query}")
        for document, distance in fb.recall_faiss(query, "recipes", model, topk=3):
            meta = document.metadata
            print(f"   {distance:.3f}  {title_of(document)}  [{meta['cuisine']}, {meta['course']}]")

    print()
    for field, query in LABEL_QUERIES:
        hits = fb.recall_faiss(query, f"labels/{field}", model, topk=2)
        shown = ",  ".join(f"{doc.page_content} {distance:.3f}" for doc, distance in hits)
        print(f"{field:>8}: {query!r:26} -> {shown}")


if __name__ == "__main__":
    main()
