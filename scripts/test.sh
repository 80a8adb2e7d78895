#!/usr/bin/env bash
# The whole test suite on Python 3.10, 3.11, 3.12 and 3.13, each in its own
# virtual environment under .venv/; then a user's install from an isolated
# wheel build (scripts/wheel-check.sh) and the suite against a sanitizer build
# (scripts/sanitize.sh). What needs running only once runs on 3.11, where the
# CPU build of torch lies on the machine's disk: the comparisons with torch, the
# style and type checks and the sanitizer run.
#
# The style and type checks run first and stop the run when they fail. Then
# the other three venvs are made side by side (mostly waiting on the disk).
# With at least LORVANE_PARALLEL_CORES usable cores (default 8) the four
# suites run side by side, each writing its output to .venv/logs/; on fewer
# cores, one after the other. Each suite spreads its test files over
# pytest-xdist workers: more workers than cores, as many tests wait on the
# processes they start. Each stage says what it does and how long it took; a
# table of all stages closes the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

timings=()
current=""
stage() {  # stage NAME COMMAND...
    current="$1"
    shift
    echo "== $current"
    local start=$SECONDS
    "$@"
    local took=$((SECONDS - start))
    timings+=("$(printf '%6d s  %s' "$took" "$current")")
    echo "-- $current: $took s"
    current=""
}
report() {
    local status=$?
    echo "== time per stage"
    printf '%s\n' "${timings[@]+"${timings[@]}"}"
    [ -n "$current" ] && printf '%6s    %s (failed, status %d)\n' "-" "$current" "$status"
    printf '%6d s  total\n' "$SECONDS"
}
trap report EXIT

versions=(3.10 3.11 3.12 3.13)
extras_of() { [ "$1" = 3.11 ] && echo test,lint,torch || echo test; }
# Groups of tests that must run, not skip (tests/must_run.py): the build
# options, the stub checks and the second interpreter everywhere, the real
# model where its extra is installed.
must_run_of() { [ "$1" = 3.11 ] && echo all || echo build,typing,subinterpreter; }

checks() {
    local bin=.venv/py3.11/bin
    "$bin/ruff" check .
    "$bin/ruff" format --check .
    find src -name '*.cpp' -o -name '*.hpp' | xargs "$bin/clang-format" --dry-run --Werror
    "$bin/mypy" --strict src/lorvane/indexing/
}

cores=$(nproc)
side_by_side_suites=false
[ "$cores" -ge "${LORVANE_PARALLEL_CORES:-8}" ] && side_by_side_suites=true
# pytest-xdist workers of one suite: twice the cores it has to itself, a
# quarter of them when the four suites share the machine; at most 8.
if $side_by_side_suites; then
    suite_workers=$((cores / 2))
else
    suite_workers=$((cores * 2))
fi
[ "$suite_workers" -gt 8 ] && suite_workers=8
[ "$suite_workers" -lt 2 ] && suite_workers=2
# A test file's tests stay in one worker: its module fixtures are made once.
spread=(-n "$suite_workers" --dist loadfile)

suite() {  # suite VERSION: the suite on that version, its temporary files its own
    env LORVANE_MUST_RUN="$(must_run_of "$1")" ".venv/py$1/bin/python" -m pytest \
        -p no:cacheprovider --basetemp=".venv/py$1/pytest-tmp" --durations=15 "${spread[@]}"
}

side_by_side() {  # side_by_side FUNCTION VERSION...: FUNCTION VERSION for each, at once, a log each
    local name=$1
    shift
    mkdir -p .venv/logs
    local pids=() version failed=0
    for version in "$@"; do
        "$name" "$version" >".venv/logs/$name-$version.log" 2>&1 &
        pids+=($!)
    done
    local i=0
    for version in "$@"; do
        if wait "${pids[$i]}"; then
            echo "   $name $version: passed (.venv/logs/$name-$version.log)"
        else
            echo "   $name $version: FAILED; the end of .venv/logs/$name-$version.log:"
            tail -n 40 ".venv/logs/$name-$version.log"
            failed=1
        fi
        i=$((i + 1))
    done
    return $failed
}

venv() { scripts/make-venv.sh "$1" ".venv/py$1" "$(extras_of "$1")"; }

stage "Python 3.11: set up .venv/py3.11 ($(extras_of 3.11))" venv 3.11
stage "style and type checks (ruff, clang-format, mypy --strict)" checks

stage "Python 3.10, 3.12, 3.13: set up their venvs, side by side" side_by_side venv 3.10 3.12 3.13
if $side_by_side_suites; then
    stage "test suites on ${versions[*]}, side by side ($cores cores, $suite_workers workers each)" \
        side_by_side suite "${versions[@]}"
else
    for version in "${versions[@]}"; do
        stage "Python $version: test suite ($suite_workers workers; must run: $(must_run_of "$version"))" \
            suite "$version"
    done
fi
stage "isolated wheel build, installed into a fresh venv (Python 3.10)" \
    bash scripts/wheel-check.sh 3.10 .venv/wheel3.10
# The build-option and stub tests check other builds and the type checker,
# none of it code that runs in this build; the tests of the command's own
# Python (its folders, input tables, cache, fan-out, workers, store loader,
# ONNX model, query answers) call the module no other way than test_cli.py
# does, which stays: they stay out of the sanitizer run, which is for the
# module's C++.
stage "sanitizer run (AddressSanitizer and UndefinedBehaviorSanitizer, Python 3.11)" \
    bash scripts/sanitize.sh .venv/asan3.11 "${spread[@]}" --ignore=tests/test_build_options.py \
    --ignore=tests/test_stub.py --ignore=tests/test_cli_folders.py \
    --ignore=tests/test_cli_workers.py --ignore=tests/test_cache.py \
    --ignore=tests/test_tables.py --ignore=tests/test_fanout.py \
    --ignore=tests/test_onnx_model.py --ignore=tests/test_store_folder.py \
    --ignore=tests/test_cli_query.py
