#!/usr/bin/env bash
# make-venv.sh VERSION VENV [EXTRAS]
# Creates (or reuses) a virtual environment for Python VERSION at VENV and
# installs the project into it, built against that interpreter. EXTRAS is a
# comma-separated list of optional dependency groups (test, lint, torch). With
# the torch group, the CPU build of torch is installed first so that nothing
# pulls a larger one. LORVANE_CMAKE_DEFINES="NAME=VALUE ..." sets CMake
# options of the build; LORVANE_WERROR is ON unless it names it.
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
if [[ ",$extras," == *",torch,"* ]]; then
    "${pip[@]}" torch==2.13.0
fi
spec="$root"
[ -n "$extras" ] && spec="$root[$extras]"
# CMake options, as "NAME=VALUE NAME=VALUE" in LORVANE_CMAKE_DEFINES. The
# project's own builds treat warnings as errors unless that says otherwise.
cmake_defines="${LORVANE_CMAKE_DEFINES:-}"
[[ " $cmake_defines" == *" LORVANE_WERROR="* ]] || cmake_defines="LORVANE_WERROR=ON $cmake_defines"
defines=()
for define in $cmake_defines; do
    defines+=("--config-settings=cmake.define.$define")
done
# The build tree sits beside the venv so that rebuilds are incremental.
"${pip[@]}" "scikit-build-core>=0.10" cmake ninja
"${pip[@]}" --no-build-isolation --config-settings=build-dir="$venv/build" \
    ${defines[@]+"${defines[@]}"} "$spec"
