#!/usr/bin/env bash
# The main job: builds the sample corpus's indexes with `lorvane-index build`
# and answers a few queries with `lorvane-index query`.
#
#   scripts/main.sh [--out FOLDER]     (default: build/example)
#
# Makes .venv/main (Python 3.11, the base install: no torch) first. The
# build's progress goes to stderr (the module's own bars to its log);
# stdout is the build's summary and the answers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=build/example
while [ $# -gt 0 ]; do
    case "$1" in
    --out) out="$2"; shift 2 ;;
    --out=*) out="${1#--out=}"; shift ;;
    *) echo "usage: scripts/main.sh [--out FOLDER]" >&2; exit 2 ;;
    esac
done
scripts/make-venv.sh 3.11 .venv/main >&2
index=.venv/main/bin/lorvane-index

# Each recipe's text is a "name: value" line per text field; cuisine and
# course are also label fields, each with an index of its labels.
"$index" build data/recipes.csv \
    --text-fields title,cuisine,course,ingredients,method,tip \
    --label-fields cuisine,course --labels data/labels.json \
    --out "$out"

recipes() {
    printf '\nQ: %s\n' "$1"
    "$index" query "$out" "$1" -k 3 --show title,cuisine,course
}
labels() {
    printf '\nQ (%s): %s\n' "$1" "$2"
    "$index" query "$out" "$2" --label-field "$1" -k 2
}

echo
echo "Recipes: the 3 nearest (cosine similarity, higher is closer)"
recipes "a smooth blended soup of oven-roasted carrots, smoky chipotle chilli and lime"
recipes "lamb cooked for hours in a low oven, Greek style with feta cheese and oregano"
recipes "quick wok-fried shrimp with noodles, ginger and soy"
recipes "an iced dessert of ripe mango puree with coconut and palm sugar"
echo
echo "Labels: the 2 nearest labels of a field"
labels cuisine "green curry from Bangkok"
labels cuisine "a tagine from Marrakech"
labels course "something sweet to finish the meal"
