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
LORVANE_CMAKE_DEFINES="LORVANE_SANITIZE=ON" scripts/make-venv.sh 3.11 "$venv" test

compiler="${CXX:-c++}"
libasan=$("$compiler" -print-file-name=libasan.so)
libubsan=$("$compiler" -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
    if [ ! -e "$lib" ]; then
        echo "sanitizer runtime not found: $lib" >&2
        exit 1
    fi
done
extension=$(find "$venv" -name 'faiss_builder*.so' | head -n 1)
if ! ldd "$extension" | grep -q libasan; then
    echo "$extension is not built with AddressSanitizer" >&2
    exit 1
fi

log=$(mktemp "${TMPDIR:-/tmp}/sanitize.XXXXXX.log")
echo "== test suite under ASan and UBSan (log: $log)"
status=0
LD_PRELOAD="$libasan $libubsan" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:detect_stack_use_after_return=0:alloc_dealloc_mismatch=0:strict_init_order=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87" \
    "$venv/bin/python" -m pytest -p no:cacheprovider -q "$@" 2>&1 | tee "$log" || status=$?
# The sanitizers' own prefixes; a test that runs a child interpreter may hide
# the child's exit status, but not its report.
if grep -qE 'AddressSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer' "$log"; then
    echo "== sanitizer findings (see $log)" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "== test run failed with status $status" >&2
    exit "$status"
fi
echo "== no sanitizer findings"
