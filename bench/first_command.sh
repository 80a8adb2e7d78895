#!/bin/bash
# The README's first command (scripts/main.sh) on a fresh copy of each tree:
# B (before: the commit given as $1, default 8640ba2) and A (after: HEAD),
# each round both, the order alternating (B A, A B, ...), each in an empty
# hub and graph cache with pip's own download cache warm. One line a run in
# $OUT (default /tmp/first-command.txt): side, wall seconds, exit status, the
# size of .venv/main; then each side's median (lowest-highest) and the A/B
# ratio taken round by round.
#
#   ROUNDS=3 CPUS=2-12 bash bench/first_command.sh [BEFORE]
cd "$(dirname "$0")/.."
out=${OUT:-/tmp/first-command.txt}
rounds=${ROUNDS:-2}
cpus=${CPUS:-0-3}
: > "$out"
run() {  # run SIDE ROUND
    local d=/tmp/first-command-$1-$2
    rm -rf "$d"; mkdir -p "$d"
    if [ "$1" = before ]; then git archive "${BEFORE:-8640ba2}" | tar -x -C "$d"; else git archive HEAD | tar -x -C "$d"; fi
    ( cd "$d"; export HF_HOME=$d/hf XDG_CACHE_HOME=$d/xdg
      s=$(date +%s.%N); taskset -c "$cpus" scripts/main.sh --out "$d/out" > "$d/main.out" 2> "$d/main.err"; rc=$?
      e=$(date +%s.%N)
      echo "$1 $2 $(echo "$e - $s" | bc) rc=$rc $(du -sh .venv/main | cut -f1)" >> "$out" )
    rm -rf "$d"
}
BEFORE=${1:-8640ba2}
for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) = 1 ]; then run before "$round"; run after "$round"
    else run after "$round"; run before "$round"; fi
done
python3 - "$out" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
side = {s: {int(r): float(t) for name, r, t, *_ in rows if name == s} for s in ("before", "after")}
for name, runs in side.items():
    v = list(runs.values())
    print(f"{name}: median {statistics.median(v):.1f} s ({min(v):.1f}-{max(v):.1f}), {len(v)} runs")
ratios = [side["after"][r] / side["before"][r] for r in side["after"] if r in side["before"]]
print(f"after/before: median {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
PY
