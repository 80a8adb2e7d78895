#!/usr/bin/env bash
# sanitize.sh [VENV] [PYTEST ARGS...]
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# into VENV (default .venv/asan3.11) and runs the test suite against it.
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded, leak detection is off (the interpreter keeps memory to the end
# on purpose), and PYTHONMALLOC=malloc routes every object allocation through
# malloc, where ASan sees it: a reference released once too often then shows
# as a use after free instead of a quiet reuse of a pymalloc block.
# UBSan is built with -fno-sanitize-recover, so its first finding aborts.
# The run fails when pytest fails, when the process dies, or when any
# sanitizer report shows up in the output (a subprocess included).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
venv="${1:-.venv/asan3.11}"
shift || true

echo "== sanitizer build in $venv"
# -g: the reports name the source lines of the module's own frames.
LORVANE_CMAKE_DEFINES="LORVANE_SANITIZE=ON CMAKE_CXX_FLAGS=-g" scripts/make-venv.sh 3.11 "$venv" test

compiler="${CXX:-c++}"
libasan=$("$compiler" -print-file-name=libasan.so)
libubsan=$("$compiler" -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
    if [ ! -e "$lib" ]; then
        echo "sanitizer runtime not found: $lib" >&2
        exit 1
    fi
done
# The installed module, the one the suite imports.
extensions=("$venv"/lib/python*/site-packages/lorvane/indexing/faiss_builder*.so)
extension="${extensions[0]}"
# ldd's output is read whole first: `grep -q` would stop at the first match
# and, under pipefail, turn ldd's broken pipe into a failed check.
linked=$(ldd "$extension")
if [[ "$linked" != *libasan* ]]; then
    echo "$extension is not built with AddressSanitizer" >&2
    exit 1
fi

# pytest holds file descriptor 2 while a test runs, so a report written there
# dies with the process; the sanitizers write their reports to files instead.
reports=$(mktemp -d "${TMPDIR:-/tmp}/sanitize.XXXXXX")
log="$reports/pytest.log"
echo "== test suite under ASan and UBSan (reports in $reports)"
status=0
LD_PRELOAD="$libasan $libubsan" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:alloc_dealloc_mismatch=0:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87:log_path=$reports/ubsan" \
    "$venv/bin/python" -m pytest -p no:cacheprovider -q "$@" 2>&1 | tee "$log" || status=$?
# A report from any process, a child interpreter's included, fails the run.
if compgen -G "$reports/asan*" >/dev/null || compgen -G "$reports/ubsan*" >/dev/null; then
    echo "== sanitizer findings:" >&2
    cat "$reports"/asan* "$reports"/ubsan* >&2 2>/dev/null || true
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "== test run failed with status $status" >&2
    exit "$status"
fi
rm -rf "$reports"
echo "== no sanitizer findings"
