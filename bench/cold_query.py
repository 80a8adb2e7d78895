"""Cold `lorvane-index` processes, start to exit: a query against the
sample recipes' index, and a build of 20 records, each a whole new process,
for two installs of the command in turn (A, then B, A, B ...), so that a
drift in the machine's speed touches both alike.

A and B are the console scripts of two venvs (this tree's and the one it is
compared with: scripts/make-venv.sh of another commit into another venv).
Each run is pinned with taskset to --cpus; its wall time is a monotonic
clock around the process, its cpu time and peak memory the kernel's own
accounting of the reaped child (wait4). One warm-up run of each is not
counted. The figures are min, median and max over the runs, and the ratio
A/B is taken pair by pair. Every query run's standard output is compared
with B's first, byte for byte: a difference stops the benchmark.

    python bench/cold_query.py --a .venv/py3.11/bin/lorvane-index \\
        --b .venv/base3.11/bin/lorvane-index --index /tmp/qq/recipes \\
        --cpus 13,14 --runs 10 --case record --case several --case label --case build20

`recipes` is the default build of the whole sample (312 records, no
embedding cache). The index is the sample built with the default model (README: the build
command of data/recipes.csv); the bundled model's graph must be in the
graph cache ($LORVANE_INDEX_CACHE, else the user's cache folder), which
both installs share. Each install gets an embedding cache of its own in a
scratch folder, kept for the benchmark's length: a build's runs after its
warm-up find the 20 texts there, as a user's second build would.
"""

from __future__ import annotations

import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RECIPES = ROOT / "data" / "recipes.csv"
TEXT_FIELDS = "title,cuisine,course,ingredients,method,tip"
QUERY = "quick wok-fried shrimp with noodles"
SEVERAL = ["green curry from Bangkok", "something sweet to finish the meal"]
STDIN_LINES = "a side of vegetables\n\nslow-cooked lamb with feta\n"


@dataclass
class Run:
    wall: float
    cpu: float
    peak_mib: float
    out: bytes


def run_once(argv: list[str], cpus: str, env: dict[str, str], stdin: Path | None) -> Run:
    """One process, pinned to `cpus`; its stdout kept, its stderr dropped."""
    with tempfile.TemporaryFile() as out, open(stdin or os.devnull, "rb") as given:
        start = time.monotonic()
        child = subprocess.Popen(
            ["taskset", "-c", cpus, *argv],
            stdin=given,
            stdout=out,
            stderr=subprocess.DEVNULL,
            env=env,
        )
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            raise SystemExit(f"{' '.join(argv)}: exit status {child.returncode}")
        out.seek(0)
        printed = out.read()
    return Run(wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024, printed)


def case_argv(case: str, script: str, index: Path, scratch: Path) -> tuple[list[str], Path | None]:
    """The command line of a case, and the file on its standard input."""
    if case == "record":
        return [script, "query", str(index), QUERY, "-k", "3"], None
    if case == "several":
        stdin = scratch / "queries.txt"
        stdin.write_text(STDIN_LINES, encoding="utf-8")
        return [script, "query", str(index), *SEVERAL, "-", "--json", "-k", "5"], stdin
    if case == "label":
        return [script, "query", str(index), SEVERAL[0], "--label-field", "cuisine"], None
    if case == "build20":
        source = scratch / "twenty.csv"
        if not source.exists():
            with RECIPES.open(newline="", encoding="utf-8") as f:
                rows = list(csv.reader(f))[:21]
            with source.open("w", newline="", encoding="utf-8") as f:
                csv.writer(f).writerows(rows)
        out = scratch / f"built-{Path(script).parent.parent.name}"
        # A rebuild replaces the index it made before, as a user's would.
        return [script, "build", str(source), "--text-fields", TEXT_FIELDS, "--out", str(out)], None
    if case == "recipes":
        # The default build of the whole sample, every text embedded.
        out = scratch / f"recipes-{Path(script).parent.parent.name}"
        return [script, "build", str(RECIPES), "--text-fields", TEXT_FIELDS, "--out", str(out), "--no-cache"], None  # fmt: skip
    raise SystemExit(f"no case {case!r}")


def spread(values: list[float]) -> str:
    return f"{min(values):.3f} | {statistics.median(values):.3f} | {max(values):.3f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--a", required=True, help="the console script of A")
    parser.add_argument("--b", required=True, help="the console script of B")
    parser.add_argument("--index", type=Path, required=True, help="the sample's index folder")
    parser.add_argument("--cpus", required=True, help="taskset's processor list")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument(
        "--case",
        action="append",
        choices=["record", "several", "label", "build20", "recipes"],
        help="what to run (several allowed; default: record)",
    )
    args = parser.parse_args()
    # The graph cache stays the user's (or $LORVANE_INDEX_CACHE): only the
    # embedding cache moves to the scratch folder.
    base = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    graphs = os.environ.get("LORVANE_INDEX_CACHE") or os.path.join(base, "lorvane-index")
    scratch = Path(tempfile.mkdtemp(prefix="cold-query-"))
    try:
        sides = {}
        for name, script in (("A", args.a), ("B", args.b)):
            home = scratch / f"cache-{name}"
            home.mkdir()
            env = {**os.environ, "XDG_CACHE_HOME": str(home), "LORVANE_INDEX_CACHE": graphs}
            sides[name] = (script, env)
        for case in args.case or ["record"]:
            runs: dict[str, list[Run]] = {"A": [], "B": []}
            expected = None
            for number in range(args.runs + 1):
                for name, (script, env) in sides.items():
                    argv, stdin = case_argv(case, script, args.index, scratch)
                    done = run_once(argv, args.cpus, env, stdin)
                    if case not in ("build20", "recipes"):
                        expected = done.out if expected is None else expected
                        if done.out != expected:
                            raise SystemExit(f"{case}: {name}'s output differs from B's")
                    if number:  # the first of each is the warm-up
                        runs[name].append(done)
            print(f"\n{case} on processors {args.cpus}, {args.runs} runs each (min | median | max)")
            print("| | min | median | max |\n|---|---|---|---|")
            for name in ("A", "B"):
                for label, values in (
                    ("wall s", [r.wall for r in runs[name]]),
                    ("cpu s", [r.cpu for r in runs[name]]),
                    ("peak MiB", [r.peak_mib for r in runs[name]]),
                ):
                    print(f"| {name} {label} | {spread(values)} |")
            ratios = [a.wall / b.wall for a, b in zip(runs["A"], runs["B"])]
            print(f"| A/B wall | {spread(ratios)} |")
            if case not in ("build20", "recipes"):
                print(f"(output identical in all {2 * (args.runs + 1)} runs)")
            sys.stdout.flush()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
