#!/usr/bin/env bash
# The whole test suite, on Python 3.10 and 3.11, each in its own virtual
# environment under .venv/; the style checks run once, on 3.11.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
for version in 3.10 3.11; do
    extras=test
    # The real-model tests and the style checks run on 3.11, where the CPU
    # build of torch lies on the machine's disk.
    [ "$version" = 3.11 ] && extras=test,model,lint
    echo "== Python $version: setting up .venv/py$version"
    scripts/make-venv.sh "$version" ".venv/py$version" "$extras"
    if [ "$version" = 3.11 ]; then
        echo "== style checks"
        .venv/py3.11/bin/ruff check .
        .venv/py3.11/bin/ruff format --check .
        find src -name '*.cpp' -o -name '*.hpp' | xargs .venv/py3.11/bin/clang-format --dry-run --Werror
    fi
    echo "== Python $version: tests"
    # On 3.11 the real-model tests must run, not skip.
    require_model=0
    [ "$version" = 3.11 ] && require_model=1
    LORVANE_REQUIRE_MODEL=$require_model .venv/py$version/bin/python -m pytest
done
echo "== sanitizer run (AddressSanitizer and UndefinedBehaviorSanitizer)"
bash scripts/sanitize.sh .venv/asan3.11
