#!/usr/bin/env bash
# Prints the path of a CPython interpreter of version MAJOR.MINOR ($1):
# one on PATH first, then the newest of that series under pyenv.
set -euo pipefail
version="$1"
for candidate in "python$version" "$(command -v pyenv >/dev/null 2>&1 && pyenv root || echo "${PYENV_ROOT:-$HOME/.pyenv}")"/versions/"$version".*/bin/"python$version"; do
    if [ -x "$candidate" ] || command -v "$candidate" >/dev/null 2>&1; then
        path=$(command -v "$candidate" 2>/dev/null || echo "$candidate")
        if "$path" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" 2>/dev/null; then
            echo "$path"
            exit 0
        fi
    fi
done
echo "no Python $version found (looked on PATH and under pyenv)" >&2
exit 1
