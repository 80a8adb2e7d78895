#!/usr/bin/env bash
# Prints the path of a CPython interpreter of version MAJOR.MINOR ($1): the
# newest of that series installed under pyenv (its real binary, not a shim),
# else one on PATH.
set -euo pipefail
version="$1"
pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
installed=$(ls -d "$pyenv_root"/versions/"$version".* 2>/dev/null | sort -V | tac || true)
for candidate in $(for dir in $installed; do echo "$dir/bin/python$version"; done) "python$version"; do
    path=$(command -v "$candidate" 2>/dev/null) || continue
    if "$path" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" 2>/dev/null; then
        echo "$path"
        exit 0
    fi
done
echo "no Python $version found (looked under pyenv and on PATH)" >&2
exit 1
