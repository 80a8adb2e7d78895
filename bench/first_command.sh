#!/bin/bash
# The README's first command (scripts/main.sh) on a fresh copy of each tree,
# B (before: the commit given as $1) then A (after: HEAD), twice; one line each
# in /tmp/hub-first.txt: wall seconds, exit status, the size of .venv/main.
cd "$(dirname "$0")/.."
for round in 1 2; do
  for side in before after; do
    d=/tmp/hub-first-$side-$round; rm -rf $d; mkdir -p $d
    if [ $side = before ]; then git archive "${1:-8640ba2}" | tar -x -C $d; else git archive HEAD | tar -x -C $d; fi
    ( cd $d; export HF_HOME=$d/hf XDG_CACHE_HOME=$d/xdg
      s=$(date +%s.%N); taskset -c 0-3 scripts/main.sh --out $d/out > $d/main.out 2> $d/main.err; rc=$?
      e=$(date +%s.%N); echo "$side round $round: $(echo "$e - $s" | bc) s rc=$rc $(du -sh .venv/main | cut -f1)" >> /tmp/hub-first.txt
      rm -rf $d/.venv/main/build )
  done
done
