"""Index kinds at scale: build time, peak memory, size on disk, warm query
latency and recall@10 against flat for flat, hnsw and ivfpq; a filtered
query (a quarter of the records match) inside the search against asking
for more and dropping; the pickled docstore's size and load time by count.

The vectors: real texts' vectors (`vectors.npy`, from `embed`: the bundled
model over the first 20,000 records of bench/stdlib_docs.py's corpus,
"name: docstring"), each record one of them plus up to half of another at
a random weight plus Gaussian noise (norm 0.25), renormalised: a continuum
of texts around real ones rather than copies. Queries are fresh draws from the
same recipe, never in the index.

    python bench/bench_kinds.py embed DIR
    python bench/bench_kinds.py vectors DIR N           # DIR/N/flat.faiss, queries.npy
    python bench/bench_kinds.py build DIR/N KIND [M EFC]  # one kind, in its own process
    python bench/bench_kinds.py query DIR/N [ROUNDS]    # every built kind, interleaved
    python bench/bench_kinds.py docstore DIR N [N ...]  # index.pkl size and load time

`build` converts DIR/N/flat.faiss as a build converts the module's flat
store (index_kinds.convert_store_index: read, make, write) and prints its
seconds and the process's peak resident memory. `query` answers 200
queries one at a time (the command's way) for each kind in turn, in a
shuffled order each round, and prints the medians and spreads of the
rounds, each ratio taken round by round.
"""

from __future__ import annotations

import json
import pickle
import random
import resource
import statistics
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

SEED = 27
QUERIES = 200
K = 10
CHUNK = 100_000


def real_texts(count: int) -> list[str]:
    """The first `count` docstrings of bench/stdlib_docs.py's corpus (the
    standard library's, then the installed packages'), as its records are."""
    import sysconfig

    from stdlib_docs import records

    roots = [Path(sysconfig.get_paths()[name]) for name in ("stdlib", "purelib")]
    seen: set[str] = set()
    texts = []
    for root in roots:
        for record in records(root, root.name == "site-packages"):
            if record["name"] in seen:
                continue
            seen.add(record["name"])
            texts.append(f"{record['name']}: {record['doc']}")
            if len(texts) == count:
                return texts
    return texts


def embed(folder: Path, count: int = 20_000) -> None:
    from lorvane.indexing import models

    texts = real_texts(count)
    model = models.load_model(None, plain=True)
    began = time.perf_counter()
    vectors = np.asarray(model.embed_documents(texts), dtype=np.float32)
    folder.mkdir(parents=True, exist_ok=True)
    np.save(folder / "vectors.npy", vectors)
    print(f"{len(texts)} texts embedded in {time.perf_counter() - began:.0f} s: {vectors.shape}")


def draw(base: np.ndarray, count: int, rng: np.random.Generator) -> np.ndarray:
    """`count` vectors: a real one, plus up to half of another, plus noise."""
    n, d = base.shape
    first = rng.integers(0, n, count)
    second = rng.integers(0, n, count)
    weight = rng.uniform(0, 0.5, (count, 1)).astype(np.float32)
    out = base[first] + weight * base[second]
    out += rng.standard_normal((count, d), dtype=np.float32) * np.float32(0.25 / np.sqrt(d))
    out /= np.linalg.norm(out, axis=1, keepdims=True)
    return out


def make_vectors(folder: Path, count: int) -> None:
    import faiss

    base = np.load(folder / "vectors.npy")
    rng = np.random.default_rng(SEED)
    out = folder / str(count)
    out.mkdir(parents=True, exist_ok=True)
    flat = faiss.IndexFlatL2(base.shape[1])
    for start in range(0, count, CHUNK):
        flat.add(draw(base, min(CHUNK, count - start), rng))
    faiss.write_index(flat, str(out / "flat.faiss"))
    np.save(out / "queries.npy", draw(base, QUERIES, rng))
    print(f"{count} vectors in {out}")


def build(folder: Path, kind: str, m: int | None = None, efc: int | None = None) -> None:
    import faiss

    from lorvane.indexing import index_kinds

    started = time.perf_counter()
    flat = faiss.read_index(str(folder / "flat.faiss"))
    read = time.perf_counter() - started
    parameters = index_kinds.index_parameters(kind, flat.ntotal, flat.d)
    if m is not None:
        parameters["M"] = m
    if efc is not None:
        parameters["efConstruction"] = efc
    name = kind if m is None else f"{kind}-M{m}-efc{efc}"
    begun = time.perf_counter()
    index = index_kinds.make_index(index_kinds.flat_vectors(flat), parameters)
    made = time.perf_counter() - begun
    del flat
    faiss.write_index(index, str(folder / f"{name}.faiss"))
    total = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    size = (folder / f"{name}.faiss").stat().st_size
    result = {
        "name": name,
        "parameters": parameters,
        "read_s": round(read, 1),
        "make_s": round(made, 1),
        "total_s": round(total, 1),
        "peak_rss_mb": round(peak / 1e6),
        "size_mb": round(size / 1e6, 1),
        "threads": faiss.omp_get_max_threads(),
    }
    print(json.dumps(result))
    with (folder / "builds.jsonl").open("a") as log:
        log.write(json.dumps(result) + "\n")


def _spread(values: list[float]) -> str:
    return f"{statistics.median(values):.3g} [{min(values):.3g}, {max(values):.3g}]"


def query(folder: Path, rounds: int = 7) -> None:
    import faiss

    from lorvane.indexing import filters, index_kinds

    queries = np.load(folder / "queries.npy")
    names = sorted(p.stem for p in folder.glob("*.faiss"))
    indexes = {name: faiss.read_index(str(folder / f"{name}.faiss")) for name in names}
    kinds = {name: index_kinds.kind_of_index(index) for name, index in indexes.items()}
    flat = indexes["flat"]
    total = flat.ntotal
    rng = np.random.default_rng(SEED)
    # A quarter of the records match: a topic field of four values.
    topic = rng.integers(0, 64, total)
    # A quarter of the records match (16 of 64 topics), or 1 in 64.
    masks = {"quarter": topic < 16, "rare": topic == 16}
    selections = {share: filters.Selection(mask) for share, mask in masks.items()}
    truth = {"plain": flat.search(queries, K)[1]}
    for share, selection in selections.items():
        params = index_kinds.search_parameters(flat, "flat", K, 1, selection.selector)
        truth[share] = flat.search(queries, K, params=params)[1]
    efforts = [0.25, 0.5, 1.0, 2.0]

    def run(name: str, effort: float, how: str) -> tuple[float, float]:
        """Seconds a query (median of the batch), and recall@10."""
        index, kind = indexes[name], kinds[name]
        times = []
        found = 0
        share = how.split()[-1]
        for i, vector in enumerate(queries):
            began = time.perf_counter()
            if how == "plain":
                hits = filters.nearest(index, kind, vector, K, effort)
            elif how.startswith("inside"):
                hits = filters.nearest(index, kind, vector, K, effort, selections[share])
            else:  # ask for 4 times k, then twice as many until k match
                mask = masks[share]
                hits = []
                fetch = 4 * K
                while True:
                    asked = filters.nearest(index, kind, vector, fetch, effort)
                    hits = [(p, d) for p, d in asked if mask[p]][:K]
                    if len(hits) == K or fetch >= total:
                        break
                    fetch *= 2
            times.append(time.perf_counter() - began)
            found += len({p for p, _ in hits} & set(truth[share][i].tolist()))
        return statistics.median(times), found / (K * len(queries))

    cases = [(name, effort, "plain") for name in names for effort in efforts]
    cases += [(name, 1.0, how) for name in names for how in ("inside quarter", "drop quarter")]
    cases += [(name, 1.0, "inside rare") for name in names]
    cases += [(name, 1.0, "drop rare") for name in names if kinds[name] != "flat"]
    cases = [c for c in cases if not (kinds[c[0]] == "flat" and c[1] != 1.0)]
    seconds: dict[tuple[str, float, str], list[float]] = {c: [] for c in cases}
    recall: dict[tuple[str, float, str], float] = {}
    order = random.Random(SEED)
    run(names[0], 1.0, "plain")  # warm-up
    for _ in range(rounds):
        shuffled = list(cases)
        order.shuffle(shuffled)
        for case in shuffled:
            took, got = run(*case)
            seconds[case].append(took)
            recall[case] = got
    print(
        f"{total:,} vectors, {len(queries)} queries one at a time, {rounds} rounds, "
        f"faiss threads {faiss.omp_get_max_threads()}"
    )
    print(
        "| index | effort | search | ms a query, median [min, max] | QPS | flat's time / this (median [min, max]) | recall@10 |"
    )
    print("|---|---:|---|---:|---:|---:|---:|")
    base = seconds[("flat", 1.0, "plain")]
    for case in cases:
        times = seconds[case]
        ratios = [b / t for b, t in zip(base, times)]
        print(
            f"| {case[0]} | {case[1]:g} | {case[2]} | {_spread([t * 1e3 for t in times])} | "
            f"{1 / statistics.median(times):,.0f} | {_spread(ratios)} | {recall[case]:.3f} |"
        )
    print()
    print("| index | matching | inside / unfiltered, median [min, max] | drop / unfiltered |")
    print("|---|---|---:|---:|")
    for name in names:
        plain = seconds[(name, 1.0, "plain")]
        for share in masks:
            inside = [a / b for a, b in zip(seconds[(name, 1.0, f"inside {share}")], plain)]
            drop_case = (name, 1.0, f"drop {share}")
            drop = (
                _spread([a / b for a, b in zip(seconds[drop_case], plain)])
                if drop_case in seconds
                else "not run"
            )
            print(f"| {name} | {share} | {_spread(inside)} | {drop} |")
    began = time.perf_counter()
    made = filters.Selection.of(
        [{"topic": str(t)} for t in topic], {"topic": [str(t) for t in range(16)]}
    )
    print(
        f"\nSelection.of over {total:,} metadata dicts: {time.perf_counter() - began:.2f} s "
        f"({made.count:,} match)"
    )


def docstore(folder: Path, counts: list[int]) -> None:
    from langchain_community.docstore.in_memory import InMemoryDocstore
    from langchain_core.documents import Document

    from lorvane.indexing import store_folder

    folder.mkdir(parents=True, exist_ok=True)
    print(
        "| documents | index.pkl MB | pickle.dump s | open_stored's unpickler s | load_local's pickle.load s |"
    )
    print("|---:|---:|---:|---:|---:|")
    for count in counts:
        # A record as the command stores it: a text of about 300 characters,
        # its text field, one label and two kept fields.
        docs = {}
        for i in range(count):
            text = f"title: record {i} " + "lorem ipsum dolor sit amet " * 10
            docs[f"{i:032x}"] = Document(
                page_content=text,
                metadata={"title": text, "topic": "abcd"[i % 4], "year": 2000 + i % 25, "n": i},
                id=f"{i:032x}",
            )
        ids = {i: f"{i:032x}" for i in range(count)}
        path = folder / f"docstore-{count}.pkl"
        began = time.perf_counter()
        with path.open("wb") as out:
            pickle.dump((InMemoryDocstore(docs), ids), out)
        dumped = time.perf_counter() - began
        del docs
        began = time.perf_counter()
        store_folder._unpickle(path, store_folder._STAND_INS)
        standins = time.perf_counter() - began
        began = time.perf_counter()
        with path.open("rb") as handle:
            pickle.load(handle)
        plain = time.perf_counter() - began
        size = path.stat().st_size
        path.unlink()
        print(f"| {count:,} | {size / 1e6:,.0f} | {dumped:.1f} | {standins:.1f} | {plain:.1f} |")


if __name__ == "__main__":
    command, target, *rest = sys.argv[1:]
    if command == "embed":
        embed(Path(target))
    elif command == "vectors":
        make_vectors(Path(target), int(rest[0]))
    elif command == "build":
        build(
            Path(target),
            rest[0],
            *(int(value) for value in rest[1:3]),
        )
    elif command == "query":
        query(Path(target), *(int(value) for value in rest[:1]))
    elif command == "docstore":
        docstore(Path(target), [int(value) for value in rest])
    else:
        raise SystemExit(f"no command {command!r}")
