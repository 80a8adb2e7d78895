"""Filters at query time: only the records whose metadata fields hold given
values answer.

A filter is a mapping from field to the values it may hold: the fields are
ANDed, a field's values ORed (``{"topic": ["b", "c"], "year": [2020]}``).
It is applied inside faiss's search, as a selector of the positions that
match (a bitmap, one bit a vector), so that k answers come back whenever k
records match: an approximate search that found fewer than match within
its search width is done again over every admitted vector. Asking for more
answers and dropping those that do not match, the other way, cannot
promise k and costs more as fewer records match (docs/index-kinds.md).

`similarity_search` does the same for a store opened with `open_index`.
"""

from __future__ import annotations

import json
from collections.abc import Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from .index_kinds import kind_of_index, search_index

if TYPE_CHECKING:
    from langchain_community.vectorstores import FAISS
    from langchain_core.documents import Document

__all__ = [
    "Selection",
    "Where",
    "nearest",
    "normal_where",
    "parse_where",
    "similarity_search",
]

# A field and the values it may hold.
Where = Mapping[str, Sequence[Any]]

# Below this share of matching records, the whole admitted set is scanned at
# once: an approximate search then visits mostly records it must skip.
EXHAUSTIVE_BELOW = 0.005
# An approximate search restricted to a share s of the records keeps fewer
# candidates that count: its width is multiplied by 1/sqrt(s), at most this
# (a quarter matching: twice as wide), which measured keeps its recall at
# the unfiltered one's.
WIDEN_AT_MOST = 8.0


def parse_where(items: Iterable[str]) -> dict[str, list[str]]:
    """--where FIELD=VALUE items as a filter; ValueError for one without "="
    or with an empty field name."""
    where: dict[str, list[str]] = {}
    for item in items:
        name, equals, value = item.partition("=")
        name = name.strip()
        if not equals or not name:
            raise ValueError(f"--where {item}: FIELD=VALUE expected")
        values = where.setdefault(name, [])
        if value not in values:
            values.append(value)
    return where


def normal_where(where: Mapping[str, Any]) -> dict[str, list[Any]]:
    """A filter with each field's value or values as a list; TypeError for
    one that is no mapping of field names."""
    if not isinstance(where, Mapping):
        raise TypeError(f"where must be a mapping of field to values, not {type(where).__name__}")
    normal = {}
    for name, values in where.items():
        if not isinstance(name, str):
            raise TypeError(f"where: a field name must be a str, not {name!r}")
        if isinstance(values, (list, tuple, set, frozenset)):
            normal[name] = list(values)
        else:
            normal[name] = [values]
    return normal


def as_text(value: Any) -> str:
    """A metadata value as a --where VALUE spells it: a text as it is, a
    missing value as nothing, anything else as JSON writes it."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    try:
        return json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError):
        return str(value)


def _matches(value: Any, wanted: list[Any]) -> bool:
    """A text matches the value as --where spells it; any other wanted value
    matches an equal value of its kind (True is not 1)."""
    for item in wanted:
        if isinstance(item, str):
            if as_text(value) == item:
                return True
        elif (
            not isinstance(value, str)
            and isinstance(value, bool) == isinstance(item, bool)
            and value == item
        ):
            return True
    return False


class Selection:
    """The positions of an index that a filter admits, and the faiss selector
    of them."""

    def __init__(self, mask: Any) -> None:
        import numpy as np

        from .store_folder import _faiss

        faiss = _faiss()
        self.mask = mask
        self.count = int(mask.sum())
        self.total = int(mask.size)
        # The selector reads this buffer: it lives as long as the selection.
        self._bits = np.packbits(mask, bitorder="little")
        self.selector = faiss.IDSelectorBitmap(self.total, faiss.swig_ptr(self._bits))

    @classmethod
    def of(cls, metadatas: Sequence[Mapping[str, Any]], where: Where) -> Selection:
        """The positions whose metadata (`metadatas[i]`: position i's) match."""
        import numpy as np

        normal = normal_where(where)
        mask = np.fromiter(
            (
                all(_matches(metadata.get(name), values) for name, values in normal.items())
                for metadata in metadatas
            ),
            dtype=bool,
            count=len(metadatas),
        )
        return cls(mask)


def nearest(
    index: Any,
    kind: str,
    vector: Sequence[float],
    k: int,
    effort: float = 1.0,
    selection: Selection | None = None,
) -> list[tuple[int, float]]:
    """The positions and distances of the k nearest vectors of `vector`,
    nearest first, among those `selection` admits (None: all)."""
    import numpy as np

    query = np.asarray([vector], dtype=np.float32)
    total = index.ntotal
    if selection is None:
        want = min(k, total)
        selector = None
        exhaustive = False
    else:
        want = min(k, selection.count)
        selector = selection.selector
        share = selection.count / max(total, 1)
        exhaustive = kind != "flat" and share < EXHAUSTIVE_BELOW
        if share > 0:
            effort *= min(WIDEN_AT_MOST, share**-0.5)
    if want == 0:
        return []
    distances, positions = search_index(index, kind, query, want, effort, selector, exhaustive)
    found = [(int(p), float(d)) for p, d in zip(positions[0], distances[0]) if p != -1]
    if len(found) < want and kind != "flat" and not exhaustive:
        # The search's width held fewer than there are: every one looked at.
        distances, positions = search_index(index, kind, query, want, effort, selector, True)
        found = [(int(p), float(d)) for p, d in zip(positions[0], distances[0]) if p != -1]
    return found


def similarity_search(
    store: FAISS,
    query: str | Sequence[float],
    k: int = 4,
    *,
    where: Where | None = None,
    effort: float = 1.0,
) -> list[tuple[Document, float]]:
    """The k nearest documents of `query` (a text, embedded with the store's
    model, or a vector) in a store opened with `open_index`, nearest first,
    with their squared L2 distances, as the store's
    ``similarity_search_with_score`` gives them; `where` keeps only the
    documents whose metadata match (``{"topic": ["b", "c"]}``: topic b or
    c; several fields: all of them), k of them whenever k match. `effort`
    widens (above 1) or narrows the search of an HNSW or IVF-PQ index."""
    if not effort > 0:
        raise ValueError(f"effort must be above 0, not {effort!r}")
    if isinstance(query, str):
        model: Any = store.embedding_function
        vector = model.embed_query(query) if hasattr(model, "embed_query") else model(query)
    else:
        vector = query
    kind = kind_of_index(store.index)
    selection = None
    if where is not None:
        ids = store.index_to_docstore_id
        documents = store.docstore._dict  # type: ignore[attr-defined]
        selection = Selection.of([documents[ids[i]].metadata for i in range(len(ids))], where)
    hits = nearest(store.index, kind, vector, k, effort, selection)
    found = []
    for position, distance in hits:
        document = store.docstore.search(store.index_to_docstore_id[position])
        found.append((document, distance))
    return found  # type: ignore[return-value]
