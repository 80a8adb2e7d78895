"""The kinds of faiss index a records' index can be, and how each is made
and searched.

    flat   every query compared with every vector (IndexFlatL2): exact
    hnsw   a graph over the full vectors (IndexHNSWFlat): exact distances,
           approximate neighbours, several times the speed from ~100k on
    ivfpq  an inverted file of product-quantised codes (IndexIVFPQ) trained
           on a sample: a small fraction of flat's size, approximate
           distances and neighbours, for vectors that do not fit in memory
           comfortably
    auto   flat, hnsw or ivfpq by the count and the machine's memory

The module builds a flat store; a build of another kind then reads that
store's vectors and writes the new index over index.faiss. Every kind
keeps the store's layout (index.faiss beside the same index.pkl) and the
squared L2 metric, so the store's own load_local opens and searches any of
them, positions are the same, and a distance means what it means on flat
(IVF-PQ's are estimates from its codes). The search knobs (HNSW efSearch,
IVF nprobe) are written into the file with their measured defaults, so that
a store loaded by load_local searches as the command does at effort 1.

The figures behind the defaults are in docs/index-kinds.md.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .errors import IndexKindError as IndexKindError

__all__ = [
    "AUTO_HNSW_VARIABLE",
    "AUTO_IVFPQ_VARIABLE",
    "KINDS",
    "IndexKindError",
    "choose_kind",
    "convert_store_index",
    "index_parameters",
    "kind_of_index",
    "search_index",
]

KINDS = ("flat", "hnsw", "ivfpq", "auto")

# auto: flat below this many records, where a flat query is still a few
# milliseconds; hnsw from here on.
AUTO_HNSW_FROM = 50_000
# auto: ivfpq when the vectors would take more than this share of the
# machine's memory: an HNSW build peaks at 2.3 times the vectors (the flat
# store read back, the new index and its graph: 3.4 GB at 1M × 384), which
# leaves half the memory for the documents and everything else.
AUTO_IVFPQ_SHARE = 0.2
# Overrides of auto's points, in records (for tests, and for a machine the
# defaults do not fit).
AUTO_HNSW_VARIABLE = "LORVANE_INDEX_AUTO_HNSW"
AUTO_IVFPQ_VARIABLE = "LORVANE_INDEX_AUTO_IVFPQ"

# HNSW: neighbours per node and the build's search width.
HNSW_M = 32
HNSW_EF_CONSTRUCTION = 80
# The query's search width at effort 1 (at least k is searched anyway).
HNSW_EF_SEARCH = 96

# IVF-PQ: inverted lists ~ 4·sqrt(n), at most one per MIN_POINTS training
# vectors (k-means wants 39 a centroid); codes of one byte per PQ_DIMS
# dimensions (at 1M × 384, 4 dimensions a byte kept 0.79 of flat's top 10,
# 3 kept 0.85, at 1/11 of flat's size); 8-bit codes where the sample has enough vectors to train 256
# centroids a sub-space, fewer bits below.
IVF_LISTS_PER_ROOT = 4
MIN_POINTS = 39
PQ_DIMS = 3
PQ_BITS = 8
PQ_MIN_BITS = 4
# The training sample: this many vectors a list, all of them below.
TRAIN_PER_LIST = 48
# Share of the lists a query scans at effort 1: at 1M, 8 to 62 lists of
# 4,000 kept the same 0.85 of flat's top 10 (the codes bound it).
IVF_NPROBE_SHARE = 1 / 256
IVF_MIN_NPROBE = 8

# Vectors added to a new index at a time: bounds the copy a chunk makes.
ADD_CHUNK = 65_536


@dataclass(frozen=True)
class Choice:
    kind: str  # flat, hnsw or ivfpq
    reason: str


def _count_variable(name: str, default: int) -> int:
    text = os.environ.get(name)
    if not text:
        return default
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise IndexKindError(f"${name}: not a whole number of records: {text!r}")
    return value


def memory_bytes() -> int:
    """The machine's physical memory."""
    try:
        return int(os.sysconf("SC_PAGE_SIZE")) * int(os.sysconf("SC_PHYS_PAGES"))
    except (ValueError, OSError, AttributeError):
        return 8 << 30


def auto_points(dimension: int) -> tuple[int, int]:
    """The counts from which auto chooses hnsw and ivfpq."""
    hnsw_from = _count_variable(AUTO_HNSW_VARIABLE, AUTO_HNSW_FROM)
    comfortable = int(memory_bytes() * AUTO_IVFPQ_SHARE) // (4 * max(dimension, 1))
    ivfpq_from = _count_variable(AUTO_IVFPQ_VARIABLE, max(comfortable, hnsw_from))
    return hnsw_from, ivfpq_from


def choose_kind(kind: str, count: int, dimension: int) -> Choice:
    """The kind a build of `count` vectors of `dimension` makes for `kind`."""
    if kind not in KINDS:
        raise IndexKindError(f"no index kind {kind!r} (the kinds: {', '.join(KINDS)})")
    if kind != "auto":
        return Choice(kind, "asked for")
    hnsw_from, ivfpq_from = auto_points(dimension)
    if count >= ivfpq_from and count >= ivfpq_minimum():
        return Choice("ivfpq", f"auto: {count:,} records, from {ivfpq_from:,} on")
    if count >= hnsw_from:
        return Choice("hnsw", f"auto: {count:,} records, from {hnsw_from:,} on")
    return Choice("flat", f"auto: {count:,} records, below {hnsw_from:,}")


def ivfpq_minimum() -> int:
    """The fewest vectors whose codes an IVF-PQ index can train."""
    return MIN_POINTS * (1 << PQ_MIN_BITS)


def check_count(kind: str, count: int) -> None:
    """IndexKindError for a kind these many records cannot make."""
    if kind == "ivfpq" and count < ivfpq_minimum():
        raise IndexKindError(
            f"--index ivfpq: {count:,} records are too few to train its codes (it needs "
            f"{ivfpq_minimum():,}); use --index flat or hnsw"
        )


def _pq_subspaces(dimension: int) -> int:
    """Sub-quantisers: one a PQ_DIMS dimensions, a divisor of the width."""
    wanted = max(1, dimension // PQ_DIMS)
    for m in range(wanted, 0, -1):
        if dimension % m == 0:
            return m
    return 1


def index_parameters(kind: str, count: int, dimension: int) -> dict[str, Any]:
    """The parameters of an index of `kind` over `count` vectors, as the
    manifest records them."""
    if kind == "flat":
        return {"kind": "flat", "metric": "l2"}
    if kind == "hnsw":
        return {
            "kind": "hnsw",
            "metric": "l2",
            "M": HNSW_M,
            "efConstruction": HNSW_EF_CONSTRUCTION,
            "efSearch": HNSW_EF_SEARCH,
        }
    if kind == "ivfpq":
        check_count(kind, count)
        nlist = max(1, min(round(IVF_LISTS_PER_ROOT * math.sqrt(count)), count // MIN_POINTS))
        train = min(count, TRAIN_PER_LIST * nlist)
        bits = max(PQ_MIN_BITS, min(PQ_BITS, int(math.log2(train // MIN_POINTS))))
        return {
            "kind": "ivfpq",
            "metric": "l2",
            "nlist": nlist,
            "m": _pq_subspaces(dimension),
            "nbits": bits,
            "nprobe": max(1, min(nlist, max(IVF_MIN_NPROBE, round(nlist * IVF_NPROBE_SHARE)))),
            "train": train,
        }
    raise IndexKindError(f"no index kind {kind!r}")


def _faiss() -> Any:
    from .store_folder import _faiss

    return _faiss()


def flat_vectors(index: Any) -> Any:
    """The vectors of a flat index as a numpy view of its own storage (no copy)."""
    import numpy as np

    faiss = _faiss()
    flat = faiss.downcast_index(index)
    if not isinstance(flat, faiss.IndexFlat):
        raise IndexKindError(f"not a flat index: {type(flat).__name__}")
    count, dimension = flat.ntotal, flat.d
    if count == 0:
        return np.zeros((0, dimension), dtype=np.float32)
    return faiss.rev_swig_ptr(flat.get_xb(), count * dimension).reshape(count, dimension)


def make_index(vectors: Any, parameters: dict[str, Any], seed: int = 1234) -> Any:
    """A new index of `parameters`' kind holding `vectors` (n × d float32),
    in their order, so that position i is still vector i."""
    import numpy as np

    faiss = _faiss()
    count, dimension = vectors.shape
    kind = parameters["kind"]
    if kind == "flat":
        index = faiss.IndexFlatL2(dimension)
    elif kind == "hnsw":
        index = faiss.IndexHNSWFlat(dimension, parameters["M"], faiss.METRIC_L2)
        index.hnsw.efConstruction = parameters["efConstruction"]
        index.hnsw.efSearch = parameters["efSearch"]
    elif kind == "ivfpq":
        quantizer = faiss.IndexFlatL2(dimension)
        index = faiss.IndexIVFPQ(
            quantizer, dimension, parameters["nlist"], parameters["m"], parameters["nbits"]
        )
        # A fixed sample, so that the same vectors give the same index.
        rows = np.random.default_rng(seed).choice(count, parameters["train"], replace=False)
        rows.sort()
        index.train(np.ascontiguousarray(vectors[rows]))
        index.nprobe = parameters["nprobe"]
    else:
        raise IndexKindError(f"no index kind {kind!r}")
    for start in range(0, count, ADD_CHUNK):
        index.add(np.ascontiguousarray(vectors[start : start + ADD_CHUNK], dtype=np.float32))
    return index


def convert_store_index(folder: Path, parameters: dict[str, Any]) -> None:
    """Rewrites the flat index.faiss of the store folder `folder` as an index
    of `parameters`' kind over the same vectors; index.pkl stays as it is."""
    if parameters["kind"] == "flat":
        return
    faiss = _faiss()
    path = folder / "index.faiss"
    flat = faiss.read_index(str(path))
    index = make_index(flat_vectors(flat), parameters)
    del flat
    written = path.with_name(path.name + ".new")
    faiss.write_index(index, str(written))
    os.replace(written, path)


def kind_of_index(index: Any) -> str:
    """flat, hnsw or ivfpq for an index read from a file; IndexKindError for
    any other, or one whose metric is not L2."""
    faiss = _faiss()
    index = faiss.downcast_index(index)
    if index.metric_type != faiss.METRIC_L2:
        raise IndexKindError("an index whose metric is not L2")
    if isinstance(index, faiss.IndexHNSWFlat):
        return "hnsw"
    if isinstance(index, faiss.IndexIVFPQ):
        return "ivfpq"
    if isinstance(index, faiss.IndexFlat):
        return "flat"
    raise IndexKindError(f"an index of the faiss kind {type(index).__name__}")


def search_parameters(index: Any, kind: str, k: int, effort: float, selector: Any) -> Any:
    """faiss SearchParameters for `kind` at `effort` (1: the index's own
    defaults), restricted to `selector` (None: every vector)."""
    faiss = _faiss()
    if kind == "hnsw":
        params = faiss.SearchParametersHNSW()
        params.efSearch = max(k, round(index.hnsw.efSearch * effort))
    elif kind == "ivfpq":
        params = faiss.SearchParametersIVF()
        params.nprobe = max(1, min(index.nlist, round(index.nprobe * effort)))
    else:
        params = faiss.SearchParameters()
    if selector is not None:
        params.sel = selector
    return params


def search_index(
    index: Any,
    kind: str,
    queries: Any,
    k: int,
    effort: float = 1.0,
    selector: Any = None,
    exhaustive: bool = False,
) -> tuple[Any, Any]:
    """(distances, positions) of the k nearest vectors of each query among
    those `selector` admits, -1 past the last found. `exhaustive`: every
    admitted vector looked at (HNSW through its flat storage, IVF over all
    its lists), for when the approximate search found fewer than there are."""
    faiss = _faiss()
    index = faiss.downcast_index(index)
    if exhaustive and kind == "hnsw":
        storage = faiss.downcast_index(index.storage)
        found: tuple[Any, Any] = storage.search(
            queries, k, params=search_parameters(storage, "flat", k, 1, selector)
        )
        return found
    if exhaustive and kind == "ivfpq":
        effort = index.nlist / max(index.nprobe, 1)
    searched: tuple[Any, Any] = index.search(
        queries, k, params=search_parameters(index, kind, k, effort, selector)
    )
    return searched
