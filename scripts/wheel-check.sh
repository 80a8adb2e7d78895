#!/usr/bin/env bash
# wheel-check.sh [VERSION] [DIR]
# Installs the project as a user's pip does, into nothing of the development
# venvs: pip builds the wheel in an isolated build environment that holds only
# the declared build requirements, with the CMake defaults (warnings are not
# errors) and CXXFLAGS=-Wold-style-cast, a warning that the C API's macros
# raise in the module's code with Python 3.10's headers. The wheel then goes
# into a fresh venv (DIR, default .venv/wheelVERSION, made anew each run),
# which imports it outside the source tree, builds an index and answers a
# query. VERSION defaults to 3.10.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version="${1:-3.10}"
venv="${2:-$root/.venv/wheel$version}"
# pip's notes about the machine's empty local index folders are noise here.
quiet() { "$@" 2>&1 | { grep -v '^WARNING: Location' || true; }; }

rm -rf "$venv"
mkdir -p "$venv"
venv=$(cd "$venv" && pwd)  # the smoke test runs elsewhere
python=$("$root/scripts/find-python.sh" "$version")
"$python" -m venv "$venv"
quiet "$venv/bin/python" -m pip install --quiet --upgrade pip
log="$venv/wheel-build.log"
echo "building the wheel in an isolated environment (log: $log)"
if ! CXXFLAGS="-Wold-style-cast" "$venv/bin/python" -m pip wheel --verbose --no-deps \
    -w "$venv/dist" "$root" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "the isolated wheel build failed" >&2
    exit 1
fi
# The flag reached the compiler, and its warnings did not fail the build.
if ! grep -q "warning: use of old-style cast" "$log"; then
    echo "no -Wold-style-cast warning in $log: the flag did not reach the compiler" >&2
    exit 1
fi
wheels=("$venv"/dist/lorvane_indexing-*.whl)
echo "installing ${wheels[0]##*/} and its dependencies"
quiet "$venv/bin/python" -m pip install --quiet "${wheels[0]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/wheel-check.XXXXXX")
cd "$work"
# Progress output of the build goes to a file; the last line is the verdict.
"$venv/bin/python" -W error::RuntimeWarning - >"$work/smoke.log" 2>&1 <<'PY' || { cat "$work/smoke.log" >&2; exit 1; }
import importlib.resources
import json
import sys

from langchain_core.embeddings import DeterministicFakeEmbedding

from lorvane.indexing import faiss_builder as fb

assert fb.__file__.startswith(sys.prefix), fb.__file__
package = importlib.resources.files("lorvane.indexing")
shipped = sorted(entry.name for entry in package.iterdir() if entry.name != "__pycache__")
assert "faiss_builder.pyi" in shipped and "py.typed" in shipped, shipped
assert not [name for name in shipped if name.endswith((".cpp", ".hpp"))], shipped
model = DeterministicFakeEmbedding(size=16)
texts = ["reset a password", "opening hours", "shipping abroad"]
fb.build_faiss(texts, [{"n": n} for n in range(3)], 2, model, "scratch", "index")
(document, distance), = fb.recall_faiss("opening hours", "index", model, topk=1)
assert (document.page_content, document.metadata, float(distance)) == (texts[1], {"n": 1}, 0.0)
print(json.dumps({"module": fb.__file__, "hit": document.page_content}))
PY
echo "imported and queried: $(tail -n 1 "$work/smoke.log")"
rm -rf "$work"
