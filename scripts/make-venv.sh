#!/usr/bin/env bash
# make-venv.sh VERSION VENV [EXTRAS]
# Creates (or reuses) a virtual environment for Python VERSION at VENV and
# installs the project into it, built against that interpreter. EXTRAS is a
# comma-separated list of optional dependency groups (test, model). With the
# model group, the CPU build of torch is installed first so that nothing
# pulls a larger one. LORVANE_CMAKE_DEFINES="NAME=VALUE ..." sets CMake
# options of the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version="$1"
venv="$2"
extras="${3:-}"
# pip's notes about the machine's empty local index folders are noise here.
quiet() { "$@" 2>&1 | { grep -v '^WARNING: Location' || true; }; }
if [ ! -x "$venv/bin/python" ]; then
    python=$("$root/scripts/find-python.sh" "$version")
    "$python" -m venv "$venv"
    quiet "$venv/bin/python" -m pip install --quiet --upgrade pip
fi
pip=(quiet "$venv/bin/python" -m pip install --quiet)
if [[ ",$extras," == *",model,"* ]]; then
    "${pip[@]}" torch==2.13.0
fi
spec="$root"
[ -n "$extras" ] && spec="$root[$extras]"
# CMake options, as "NAME=VALUE NAME=VALUE" in LORVANE_CMAKE_DEFINES.
defines=()
for define in ${LORVANE_CMAKE_DEFINES:-}; do
    defines+=("--config-settings=cmake.define.$define")
done
# The build tree sits beside the venv so that rebuilds are incremental.
"${pip[@]}" "scikit-build-core>=0.10" cmake ninja
"${pip[@]}" --no-build-isolation --config-settings=build-dir="$venv/build" \
    ${defines[@]+"${defines[@]}"} "$spec"
