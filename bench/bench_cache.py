"""The embedding cache of `lorvane-index build`, measured from outside.

real      with the given model (default: the bundled one) over a corpus
          of real records (bench/stdlib_docs.py): per round, a cold build
          (a new cache file), the same build again, and a build with 1 %
          of the records changed; rounds in turn, so that each ratio is
          taken within its round. Wall seconds and the peak resident
          memory of the largest single process (ru_maxrss of the waited
          child; a fanned-out build's workers are other processes).
killed    with a fast stand-in that sleeps per call: a build killed once
          half the records' vectors are in the cache, then run again; the
          texts the model was asked for in total, against N.
million   CachedEmbeddings over a fast stand-in, 1,000,000 texts filled
          in, then asked again in batches of 400 as a build asks (--batch
          0: all in one call; --order shuffled or length: in another order
          than written; lists as 400,0 run each way in turn every round):
          the seconds spent in the cache
          (CachedEmbeddings.seconds) and wall, and the resident peak of
          each phase with its file-backed (memory-mapped) part at its end.

  python bench/bench_cache.py real CORPUS.jsonl --rounds 2
  python bench/bench_cache.py killed CORPUS.jsonl
  python bench/bench_cache.py million --texts 1000000
"""

import argparse
import json
import os
import random
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
SCRIPT = Path(sys.executable).parent / "lorvane-index"


def run_build(corpus, out, cache, model=None, extra=(), env=None):
    args = [str(SCRIPT), "build", str(corpus), "--text-fields", "name,doc", "--out", str(out)]
    args += ["--cache", str(cache), "--keep-fields", "module", *extra]
    if model:
        args += ["--model", model]
    started = time.monotonic()
    child = subprocess.Popen(
        args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True
    )
    stdout = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - started
    if status != 0:
        raise SystemExit(f"build failed ({status}): {stdout}")
    how = json.loads((Path(out) / "manifest.json").read_text())["embedding"]
    return {
        "wall": wall,
        "peak_mb": usage.ru_maxrss / 1024,
        "embedded": how["embedded"],
        "from_cache": how["from_cache"],
    }


def changed(corpus, target, share, tag):
    lines = Path(corpus).read_text(encoding="utf-8").splitlines()
    step = round(1 / share)
    with open(target, "w", encoding="utf-8") as out:
        for i, line in enumerate(lines):
            record = json.loads(line)
            if i % step == 0:
                record["doc"] += f" (edited, {tag})"
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
    return len(lines)


def spread(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}–{max(values):.2f})"


def real(args):
    work = Path(tempfile.mkdtemp(prefix="bench-cache-"))
    rows = []
    try:
        for round_ in range(args.rounds):
            cache = work / f"cache-{round_}.sqlite3"
            edited = work / f"edited-{round_}.jsonl"
            n = changed(args.corpus, edited, 0.01, f"round {round_}")
            cold = run_build(args.corpus, work / "out", cache, args.model)
            warm = run_build(args.corpus, work / "out", cache, args.model)
            part = run_build(edited, work / "out", cache, args.model)
            row = {"round": round_, "records": n, "cold": cold, "warm": warm, "changed": part}
            print(json.dumps(row), flush=True)
            rows.append(row)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for kind in ("cold", "warm", "changed"):
        walls = [r[kind]["wall"] for r in rows]
        peaks = [r[kind]["peak_mb"] for r in rows]
        print(f"{kind:8} wall s {spread(walls)}  peak MB {spread(peaks)}")
    for kind in ("warm", "changed"):
        ratios = [r["cold"]["wall"] / r[kind]["wall"] for r in rows]
        print(f"cold/{kind} {spread(ratios)}")


def killed(args):
    work = Path(tempfile.mkdtemp(prefix="bench-cache-"))
    try:
        cache = work / "cache.sqlite3"
        counts = work / "counts"
        env = dict(os.environ, PYTHONPATH=str(BENCH), BENCH_COUNTS=str(counts), BENCH_SLOW="0.2")
        n = sum(1 for _ in open(args.corpus, encoding="utf-8"))
        cmd = [str(SCRIPT), "build", str(args.corpus), "--text-fields", "name,doc"]
        cmd += ["--out", str(work / "out"), "--cache", str(cache)]
        cmd += ["--model", args.model or "cache_models:noted"] if args.model != "" else []
        started = time.monotonic()
        child = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        kept = 0
        while child.poll() is None:
            time.sleep(0.2)
            if cache.exists():
                try:
                    with sqlite3.connect(f"file:{cache}?mode=ro", uri=True) as db:
                        kept = db.execute("SELECT count(*) FROM entries").fetchone()[0]
                except sqlite3.Error:
                    continue
            if kept >= n // 2:
                child.send_signal(signal.SIGKILL)
        child.wait()
        killed_after = time.monotonic() - started
        how = None
        if args.model is not None:
            # The real model notes nothing: the cache's rows and the manifest.
            started = time.monotonic()
            done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True)
            assert done.returncode == 0, done.stdout
            how = json.loads((work / "out" / "manifest.json").read_text())["embedding"]
            print(
                f"N {n}; killed after {killed_after:.1f} s with {kept} vectors in the cache; "
                f"run again: {time.monotonic() - started:.1f} s, embedded {how['embedded']}, "
                f"from the cache {how['from_cache']}; committed + embedded again "
                f"{kept + how['embedded']} = {(kept + how['embedded']) / n:.3f} N"
            )
            return
        first = sum(int(x) for x in counts.read_text().split())
        counts.unlink()
        done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True)
        assert done.returncode == 0, done.stdout
        second = sum(int(x) for x in counts.read_text().split())
        how = json.loads((work / "out" / "manifest.json").read_text())["embedding"]
        # Each run asks for the probe texts once (4): not records' texts.
        probes = 4 * 2
        total = first + second - probes
        print(
            f"N {n}; killed with {kept} vectors in the cache; first run asked {first - 4}, "
            f"second {second - 4} (manifest: embedded {how['embedded']}, from the cache "
            f"{how['from_cache']}); total {total} = {total / n:.3f} N"
        )
    finally:
        shutil.rmtree(work, ignore_errors=True)


def memory():
    """This process's resident peak and its file-backed part now, in MB
    (/proc/self/status: VmHWM, RssFile)."""
    fields = {}
    for line in Path("/proc/self/status").read_text().splitlines():
        name, _, value = line.partition(":")
        if name in ("VmHWM", "RssAnon", "RssFile"):
            fields[name] = int(value.split()[0]) / 1024
    return fields


def reset_peak():
    # Linux: 5 in clear_refs starts the resident peak (VmHWM) afresh.
    Path("/proc/self/clear_refs").write_text("5")


def million(args):
    sys.path.insert(0, str(BENCH))

    from cache_models import HashModel

    from lorvane.indexing import CachedEmbeddings

    work = Path(tempfile.mkdtemp(prefix="bench-cache-", dir=args.dir))
    try:
        path = args.cache or work / "cache.sqlite3"
        texts = [
            f"record {i}: a text of a table row, number {i * 7919 % 1000003}"
            for i in range(args.texts)
        ]
        if not path.exists():
            reset_peak()
            started = time.monotonic()
            filling = CachedEmbeddings(HashModel(), path, model_id="bench")
            for start in range(0, len(texts), 400):
                filling.embed_documents(texts[start : start + 400])
            filling.close()
            fill = time.monotonic() - started
            size = path.stat().st_size / 1e9
            print(f"filled in {fill:.1f} s, file {size:.2f} GB; {memory()}", flush=True)
        orders = {
            "written": texts,
            "shuffled": random.Random(19).sample(texts, len(texts)),
            "length": sorted(texts, key=len),
        }
        ways = [(batch, order) for batch in args.batch for order in args.order]
        seconds: dict[tuple[int, str], list[float]] = {way: [] for way in ways}
        # The ways in turn within each round, so that each sees the machine
        # as the others do.
        for round_ in range(args.rounds):
            for batch, order in ways:
                asked = orders[order]
                call = batch or len(asked)
                reset_peak()
                started = time.monotonic()
                cached = CachedEmbeddings(HashModel(), path, model_id="bench")
                for start in range(0, len(asked), call):
                    cached.embed_documents(asked[start : start + call])
                wall = time.monotonic() - started
                assert cached.embedded == 0 and cached.from_cache == len(texts)
                seconds[batch, order].append(cached.seconds)
                print(
                    f"round {round_}: {len(texts)} texts from the cache in calls of {call}, "
                    f"{order} order; in the cache {cached.seconds:.2f} s, wall {wall:.2f} s; "
                    f"{memory()}",
                    flush=True,
                )
                cached.close()
        for (batch, order), values in seconds.items() if args.rounds else ():
            print(f"calls of {batch or 'all'}, {order}: in the cache {spread(values)} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("real")
    r.add_argument("corpus", type=Path)
    r.add_argument("--rounds", type=int, default=2)
    r.add_argument("--model")
    k = sub.add_parser("killed")
    k.add_argument("corpus", type=Path)
    k.add_argument("--model", help="a real model ('' for the bundled one): no counts, rows")
    m = sub.add_parser("million")
    m.add_argument("--texts", type=int, default=1_000_000)
    m.add_argument("--rounds", type=int, default=3)
    m.add_argument("--dir")
    m.add_argument("--cache", type=Path, help="a cache file to fill when missing, and keep")
    m.add_argument(
        "--batch",
        type=lambda text: [int(n) for n in text.split(",")],
        default=[400],
        help="texts a call, several as 400,0 (0: all in one call)",
    )
    m.add_argument(
        "--order",
        type=lambda text: text.split(","),
        default=["written"],
        help="the orders the texts are asked for again: written, shuffled, length",
    )
    args = parser.parse_args()
    {"real": real, "killed": killed, "million": million}[args.mode](args)


if __name__ == "__main__":
    main()
