"""Reading records for `lorvane-index build`: CSV, JSON Lines or Parquet.

Every record comes back as a dict from field name to text or ``None``: the
index is built from texts, so numbers and other values are written as text
here (a record's text would otherwise leave them out), and an empty or
missing value becomes ``None``, which the build shows as a blank line and
counts as a warning.
"""

from __future__ import annotations

import csv
import json
import math
import sys
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

FORMATS = {
    ".csv": "csv",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".parquet": "parquet",
    ".pq": "parquet",
}
PARQUET_HINT = "pip install 'lorvane-indexing[parquet]'"


class InputError(Exception):
    """An input that cannot be read as records; the message says why."""


@dataclass
class Table:
    """The records of one input, and its fields in order of first appearance."""

    records: list[dict[str, Any]]
    fields: list[str]
    format: str


def format_of(path: Path, given: str | None = None) -> str:
    if given is not None:
        return given
    try:
        return FORMATS[path.suffix.lower()]
    except KeyError:
        raise InputError(
            f"{path}: cannot tell the format from the extension {path.suffix or '(none)'!r}; "
            "use .csv, .jsonl or .parquet, or give --format"
        ) from None


def as_text(value: Any) -> str | None:
    """A value as the text of a record's field; None when there is none."""
    if value is None:
        return None
    if type(value).__module__ == "numpy" and hasattr(value, "item"):
        # A DataFrame's cells: numpy's scalars as their Python values.
        value = value.item()
    if isinstance(value, str):
        return value or None
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, (list, dict)):
        return json.dumps(value, ensure_ascii=False)
    pandas = sys.modules.get("pandas")
    if pandas is not None:
        # pandas' own missing markers (NA, NaT) in a DataFrame's cells.
        missing = pandas.isna(value)
        if getattr(missing, "ndim", 0) == 0 and bool(missing):
            return None
    return str(value)


def read_table(path: Path, format: str | None = None) -> Table:
    """Reads the records of `path`; InputError when it cannot."""
    kind = format_of(path, format)
    try:
        if kind == "csv":
            records, fields = _read_csv(path)
        elif kind == "jsonl":
            records, fields = _read_jsonl(path)
        else:
            records, fields = _read_parquet(path)
    except (OSError, UnicodeDecodeError, csv.Error) as exc:
        raise InputError(f"cannot read {path}: {_reason(exc)}") from exc
    if not records:
        raise InputError(f"{path} holds no records")
    return Table(records, fields, kind)


def _reason(exc: Exception) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    return str(exc)


def _read_csv(path: Path) -> tuple[list[dict[str, Any]], list[str]]:
    # utf-8-sig: a spreadsheet's byte-order mark is not part of the first name.
    with path.open(newline="", encoding="utf-8-sig") as handle:
        reader = csv.DictReader(handle)
        records = [{k: v for k, v in row.items() if k is not None} for row in reader]
        return records, list(reader.fieldnames or [])


def _read_jsonl(path: Path) -> tuple[list[dict[str, Any]], list[str]]:
    records = []
    with path.open(encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except json.JSONDecodeError as exc:
                raise InputError(f"{path}, line {number}: not JSON: {exc.msg}") from None
            if not isinstance(record, dict):
                raise InputError(
                    f"{path}, line {number}: a JSON {type(record).__name__}, not an object"
                )
            records.append(record)
    return records, _fields_of(records)


def _read_parquet(path: Path) -> tuple[list[dict[str, Any]], list[str]]:
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise InputError(f"reading Parquet needs pyarrow: {PARQUET_HINT}") from None
    try:
        table = pq.read_table(path)
    except OSError:
        raise
    except Exception as exc:  # pyarrow's own errors for a file that is not Parquet
        raise InputError(f"cannot read {path} as Parquet: {exc}") from exc
    return table.to_pylist(), list(table.column_names)


def _fields_of(records: Iterable[dict[str, Any]]) -> list[str]:
    seen: dict[str, None] = {}
    for record in records:
        for name in record:
            seen.setdefault(name, None)
    return list(seen)
