"""A query's answers as the command prints them.

Each answer gets a `similarity` beside its `distance`: the cosine
similarity of two unit vectors, whose squared L2 distance d is 2 - 2·cos,
so 1 - d/2 (1 the same direction, 0 unrelated, -1 opposite). An index of
vectors not of unit length has no such similarity (null).

Plain output is one block per answer, fitted to the terminal's width: the
rank and the similarity, then one line per shown field, each value cut to
what is left of its line.
"""

from __future__ import annotations

import json
import shutil
import unicodedata
from collections.abc import Sequence
from typing import Any

__all__ = ["id_field", "plain_lines", "shown_fields", "similarity", "with_similarity"]

# Names of a record's id, in order of preference (compared without case).
ID_NAMES = ("id", "_id", "uuid", "key", "doc_id", "record_id")
# Columns when the width cannot be told (not a terminal, no $COLUMNS).
FALLBACK_COLUMNS = 100
ELLIPSIS = "…"


def similarity(distance: float, unit_length: bool) -> float | None:
    if not unit_length:
        return None
    return 1.0 - distance / 2.0


def with_similarity(answer: dict[str, Any], unit_length: bool) -> dict[str, Any]:
    """The answer with its similarity right after its distance."""
    result: dict[str, Any] = {}
    for name, value in answer.items():
        result[name] = value
        if name == "distance":
            result["similarity"] = similarity(value, unit_length)
    return result


def id_field(fields: Sequence[str]) -> str | None:
    """The field that looks like the record's id, if one does."""
    lowered = {name.lower(): name for name in reversed(fields)}
    for candidate in ID_NAMES:
        if candidate in lowered:
            return lowered[candidate]
    for name in fields:
        if name.lower().endswith("_id"):
            return name
    return None


def shown_fields(
    manifest: dict[str, Any], known: Sequence[str], show: Sequence[str] | None
) -> list[str]:
    """The fields a record's answer shows: those of --show, else its id-like
    field and its text fields."""
    if show:
        return list(show)
    id_name = id_field(known)
    return list(dict.fromkeys(([id_name] if id_name else []) + manifest["text_fields"]))


def picked(answer: dict[str, Any], show: Sequence[str] | None) -> dict[str, Any]:
    """A record's answer for --json: with --show, only those fields (and
    not the indexed text)."""
    if not show or "label" in answer:
        return answer
    result = {}
    for name, value in answer.items():
        if name in ("fields", "kept", "labels"):
            result[name] = {n: v for n, v in value.items() if n in show}
        elif name != "text":
            result[name] = value
    return result


def columns() -> int:
    return shutil.get_terminal_size((FALLBACK_COLUMNS, 24)).columns


def display(value: Any) -> str:
    if value is None:
        return "(none)"
    # A kept field's number, list or object as JSON writes it.
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def one_line(text: str) -> str:
    """The text with its line ends and runs of white space made single spaces."""
    return " ".join(text.split())


def _width(char: str) -> int:
    if unicodedata.combining(char):
        return 0
    return 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1


def cut(text: str, room: int) -> str:
    """`text` cut to `room` terminal columns, an ellipsis marking the cut."""
    if sum(map(_width, text)) <= room:
        return text
    used = 0
    kept = []
    for char in text:
        width = _width(char)
        if used + width > room - 1:
            break
        kept.append(char)
        used += width
    return "".join(kept) + ELLIPSIS


def plain_lines(answer: dict[str, Any], fields: Sequence[str], width: int) -> list[str]:
    """An answer's lines: rank and similarity (the distance for vectors not
    of unit length), then the label, or each field a line, cut to `width`."""
    score = answer["similarity"]
    head = f"{answer['rank']:>2}  {score if score is not None else answer['distance']:.3f}  "
    indent = " " * len(head)
    room = max(width - len(head), 10)
    if "label" in answer:
        return [head + cut(one_line(answer["label"]), room)]
    values = {**answer["kept"], **answer["labels"], **answer["fields"]}
    lines = []
    for name in fields:
        if name in values:
            lines.append(cut(f"{name}: {one_line(display(values[name]))}", room))
    if not lines:
        lines = [""]
    return [head + lines[0]] + [indent + line for line in lines[1:]]
