"""The memory of a command's whole process tree, sampled while it runs.

Runs COMMAND, and every --every seconds reads /proc for it and every process
descended from it: each one's resident set (RSS) and its proportional set
(PSS, from smaps_rollup: shared pages divided among the processes that map
them, so that the tree's sum counts a shared page once). Prints, as one JSON
object on stdout: the wall seconds, the command's exit status, the peak of
the tree's summed RSS and summed PSS (each the largest sum seen at one
sample), the largest single process's RSS peak, and how many processes the
tree held at its PSS peak. Samples miss what lives shorter than --every, so
read the figures as a floor.

    python bench/tree_memory.py [--every 0.05] [--append FILE] -- COMMAND ARG...

With --append the JSON line is appended to FILE instead, so that the
command's own stdout can go elsewhere.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path


def children_of() -> dict[int, list[int]]:
    """Every live process's children, from each one's parent in /proc/PID/stat."""
    tree: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The command name sits in parentheses and may hold spaces.
        parent = int(stat[stat.rindex(")") + 2 :].split()[1])
        tree.setdefault(parent, []).append(int(entry.name))
    return tree


def descendants(root: int) -> list[int]:
    tree = children_of()
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(tree.get(pid, []))
    return found


def memory_kb(pid: int) -> tuple[int, int] | None:
    """(RSS, PSS) in kB, or None for a process gone meanwhile."""
    try:
        text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return None
    fields = {}
    for line in text.splitlines()[1:]:
        name, _, rest = line.partition(":")
        parts = rest.split()
        if parts and parts[0].isdigit():
            fields[name] = int(parts[0])
    return fields.get("Rss", 0), fields.get("Pss", 0)


def watch(command: list[str], every: float) -> dict[str, float | int]:
    start = time.perf_counter()
    process = subprocess.Popen(command)
    rss_peak = pss_peak = single_peak = processes_at_peak = 0
    while process.poll() is None:
        rss = pss = 0
        count = 0
        for pid in descendants(process.pid):
            sizes = memory_kb(pid)
            if sizes is None:
                continue
            rss += sizes[0]
            pss += sizes[1]
            single_peak = max(single_peak, sizes[0])
            count += 1
        rss_peak = max(rss_peak, rss)
        if pss > pss_peak:
            pss_peak, processes_at_peak = pss, count
        time.sleep(every)
    return {
        "seconds": round(time.perf_counter() - start, 2),
        "status": process.returncode,
        "tree_rss_mb": round(rss_peak / 1024, 1),
        "tree_pss_mb": round(pss_peak / 1024, 1),
        "largest_process_rss_mb": round(single_peak / 1024, 1),
        "processes_at_peak": processes_at_peak,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--every", type=float, default=0.05, help="seconds between samples")
    parser.add_argument("--append", metavar="FILE", help="append the JSON line to FILE")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("give the command to run after --")
    result = watch(command, args.every)
    if args.append:
        with open(args.append, "a", encoding="utf-8") as out:
            print(json.dumps(result), file=out)
    else:
        print(json.dumps(result), flush=True)
    sys.exit(0 if result["status"] == 0 else 1)


if __name__ == "__main__":
    if not os.path.isdir("/proc"):
        sys.exit("tree_memory.py reads /proc: Linux only")
    main()
