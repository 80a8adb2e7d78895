#!/usr/bin/env bash
# The main job: builds indexes from the sample corpus and answers queries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/make-venv.sh 3.11 .venv/main model
.venv/main/bin/python examples/build_and_query.py "$@"
