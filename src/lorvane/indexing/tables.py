"""Reading records for `lorvane-index build`: CSV, JSON Lines, a JSON array
of records, or Parquet.

Every record comes back as a dict from field name to its value as read (a
CSV's strings, JSON's values as parsed, Parquet's Python values), with the
line of the file where it starts (for Parquet, its row), so that a later
message about a record can point at it. `as_text` turns a value into the
text of a record's field.

Malformed input is refused with the file and the line, never guessed at:
repeated column names or keys, a row wider or narrower than the header, a
quoted field left open, bytes that are not text in the encoding.
"""

from __future__ import annotations

import codecs
import contextlib
import contextvars
import csv
import datetime
import io
import json
import math
import re
import sys
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

FORMATS = {
    ".csv": "csv",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".json": "json",
    ".parquet": "parquet",
    ".pq": "parquet",
}
PARQUET_HINT = "pip install '.[parquet]' in the lorvane-indexing checkout"
# Bytes read at a time when looking for where a file stops decoding.
DECODE_CHUNK = 1 << 16
# JSON's white space, between the elements of an array.
# JSON's white space, as between the elements of an array.
JSON_SPACE = re.compile(r"[ \t\n\r]*")


class InputError(Exception):
    """An input that cannot be read as records; the message says why."""


@dataclass
class Table:
    """The records of one input, its fields in order of first appearance, and
    for each record the 1-based line where it starts (for Parquet, its row)."""

    records: list[dict[str, Any]]
    fields: list[str]
    format: str
    lines: list[int]
    path: Path

    def where(self, i: int) -> str:
        """Where record `i` (counted from 0) is: "data.csv, line 7"."""
        unit = "row" if self.format == "parquet" else "line"
        return f"{self.path}, {unit} {self.lines[i]}"


class _DuplicateKey(Exception):
    """A JSON object that names a key twice (raised from the parser's hook)."""

    def __init__(self, key: str) -> None:
        super().__init__(key)
        self.key = key


def format_of(path: Path, given: str | None = None) -> str:
    if given is not None:
        return given
    try:
        return FORMATS[path.suffix.lower()]
    except KeyError:
        raise InputError(
            f"{path}: cannot tell the format from the extension {path.suffix or '(none)'!r}; "
            "use .csv, .jsonl, .json or .parquet, or give --format"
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


def as_kept(value: Any) -> Any:
    """A value as a kept field stores it: JSON's types as they are (a number
    stays a number), NaN and infinities (which JSON cannot hold) and pandas'
    missing markers as None, tuples as lists, dates and times as ISO 8601
    text, bytes as UTF-8 text (undecodable bytes as \\x escapes), anything
    else as its text. Only plain values go into the index's metadata: its
    reader admits nothing else."""
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if type(value).__module__ == "numpy" and hasattr(value, "tolist"):
        # numpy's scalars and arrays (a DataFrame's cells) as Python values.
        value = value.tolist()
        if value is None or isinstance(value, (bool, int, str)):
            return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (list, tuple)):
        return [as_kept(item) for item in value]
    if isinstance(value, dict):
        return {str(key): as_kept(item) for key, item in value.items()}
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "backslashreplace")
    pandas = sys.modules.get("pandas")
    if pandas is not None:
        missing = pandas.isna(value)
        if getattr(missing, "ndim", 0) == 0 and bool(missing):
            return None
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    return str(value)


def read_table(path: Path, format: str | None = None, encoding: str = "utf-8") -> Table:
    """Reads the records of `path`, a text format in `encoding` (UTF-8 by
    default, a leading byte-order mark ignored); InputError when it cannot."""
    kind = format_of(path, format)
    if kind not in FORMATS.values():
        raise InputError(f"unknown format {kind!r}; the formats: csv, jsonl, json, parquet")
    codec = _codec(encoding)
    if kind == "parquet" and codec != "utf-8-sig":
        raise InputError(
            f"{path}: Parquet holds its text as UTF-8; an encoding ({encoding}) applies "
            "to CSV and JSON input only"
        )
    read = {"csv": _read_csv, "jsonl": _read_jsonl, "json": _read_json}.get(kind)
    try:
        if read is None:
            records, fields, lines = _read_parquet(path)
        else:
            try:
                records, fields, lines = read(path, codec)
            except UnicodeDecodeError as exc:
                raise InputError(_undecodable(path, codec, exc)) from exc
    except OSError as exc:
        raise InputError(f"cannot read {path}: {exc.strerror or exc}") from exc
    if not records:
        raise InputError(f"{path} holds no records")
    return Table(records, fields, kind, lines, path)


def _codec(encoding: str) -> str:
    """The codec that reads `encoding`: utf-8-sig for UTF-8, so that a
    spreadsheet's byte-order mark is not part of the first name."""
    try:
        name = codecs.lookup(encoding).name
        # The check open() makes, which refuses a codec of bytes to bytes (base64, say).
        io.TextIOWrapper(io.BytesIO(), encoding=name).close()
    except LookupError:
        raise InputError(f"unknown text encoding {encoding!r}") from None
    return "utf-8-sig" if name == "utf-8" else name


# Told of each input file a reader opens, while `watching` says so.
_watcher: contextvars.ContextVar[Callable[[IO[str]], None] | None] = contextvars.ContextVar(
    "lorvane_table_watcher", default=None
)


@contextlib.contextmanager
def watching(watcher: Callable[[IO[str]], None]) -> Iterator[None]:
    """Hands `watcher` each text file a read opens meanwhile (to show how far
    the read is, from another thread)."""
    token = _watcher.set(watcher)
    try:
        yield
    finally:
        _watcher.reset(token)


def _open_text(path: Path, codec: str, newline: str | None) -> IO[str]:
    handle = path.open(encoding=codec, errors="strict", newline=newline)
    watcher = _watcher.get()
    if watcher is not None:
        watcher(handle)
    return handle


# --- CSV ----------------------------------------------------------------------


@contextlib.contextmanager
def _long_fields() -> Iterator[None]:
    """csv's field size limit, a setting of the whole process, lifted for a
    read: a long text is a record like any other."""
    before = csv.field_size_limit()
    try:
        csv.field_size_limit(sys.maxsize)
    except OverflowError:  # where a C long is 32 bits
        csv.field_size_limit(2**31 - 1)
    try:
        yield
    finally:
        csv.field_size_limit(before)


def _read_csv(path: Path, codec: str) -> tuple[list[dict[str, Any]], list[str], list[int]]:
    records: list[dict[str, Any]] = []
    lines: list[int] = []
    header: list[str] | None = None
    header_line = done = 0  # done: the lines read up to the end of the last row
    with _open_text(path, codec, "") as handle, _long_fields():
        # strict: a quote closed before the end of a field, or never closed,
        # is an error rather than text run together.
        reader = csv.reader(handle, strict=True)
        try:
            for row in reader:
                first, done = done + 1, reader.line_num
                if not row:  # a blank line
                    continue
                if header is None:
                    header, header_line = _header(path, row, first), first
                elif len(row) != len(header):
                    raise InputError(_misfit(path, first, len(row), header_line, len(header)))
                else:
                    records.append(dict(zip(header, row)))
                    lines.append(first)
        except csv.Error as exc:
            raise InputError(_csv_failure(path, codec, exc, done + 1, reader.line_num)) from None
    return records, header or [], lines


def _header(path: Path, row: list[str], line: int) -> list[str]:
    repeated = _repeated_name(row)
    if repeated:
        raise InputError(f"{path}, line {line}: {repeated}")
    return row


def _misfit(path: Path, line: int, values: int, header_line: int, columns: int) -> str:
    return (
        f"{path}, line {line}: {_count(values, 'value')}, but the header (line {header_line}) "
        f"names {_count(columns, 'column')}"
    )


def _count(n: int, what: str) -> str:
    return f"{n} {what}{'s' * (n != 1)}"


def _repeated_name(names: list[str]) -> str | None:
    """What is wrong with column names of which one appears twice, or None."""
    first: dict[str, int] = {}
    for column, name in enumerate(names, 1):
        if name in first:
            return f"the column name {name!r} appears twice (columns {first[name]} and {column})"
        first[name] = column
    return None


def _csv_failure(path: Path, codec: str, exc: csv.Error, start: int, line: int) -> str:
    if str(exc) == "unexpected end of data":
        opened = _open_quote_line(path, codec, start)
        return f"{path}, line {opened}: a quoted field begins here and is never closed"
    return f"{path}, line {line}: {exc}"


def _open_quote_line(path: Path, codec: str, start: int) -> int:
    """The line where the quoted field left open at the end of the file
    began, in the record that begins on line `start`: the csv module says
    only that the data ended."""
    opened = start
    quoted = at_field = False
    with _open_text(path, codec, "") as handle:
        for _ in range(start - 1):
            next(handle)
        for number, line in enumerate(handle, start):
            pos = 0
            if not quoted:  # a line that begins a record begins a field
                at_field = True
            while pos < len(line):
                if quoted:
                    close = line.find('"', pos)
                    if close < 0:
                        break
                    if line.startswith('"', close + 1):  # a doubled quote: one quote
                        pos = close + 2
                        continue
                    quoted, pos = False, close + 1
                    at_field = False
                elif at_field and line[pos] == '"':
                    quoted, opened, pos = True, number, pos + 1
                else:
                    comma = line.find(",", pos)
                    if comma < 0:
                        break
                    at_field, pos = True, comma + 1
    return opened


# --- JSON Lines and JSON arrays -----------------------------------------------


def _object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    record = dict(pairs)
    if len(record) != len(pairs):
        seen: set[str] = set()
        for key, _ in pairs:
            if key in seen:
                raise _DuplicateKey(key)
            seen.add(key)
    return record


_DECODER = json.JSONDecoder(object_pairs_hook=_object)


def _read_jsonl(path: Path, codec: str) -> tuple[list[dict[str, Any]], list[str], list[int]]:
    records: list[dict[str, Any]] = []
    lines: list[int] = []
    with _open_text(path, codec, None) as handle:
        for number, line in enumerate(handle, 1):
            if not line.strip():
                continue
            try:
                record = _DECODER.decode(line)
            except json.JSONDecodeError as exc:
                raise InputError(f"{path}, line {number}: not JSON: {exc.msg}") from None
            except _DuplicateKey as exc:
                raise InputError(_duplicate_key(path, number, exc.key)) from None
            if not isinstance(record, dict):
                raise InputError(
                    f"{path}, line {number}: a JSON {type(record).__name__}, not an object"
                )
            records.append(record)
            lines.append(number)
    return records, _fields_of(records), lines


def _read_json(path: Path, codec: str) -> tuple[list[dict[str, Any]], list[str], list[int]]:
    """A JSON array of objects, each object a record; each element parsed on
    its own, so that its line is known."""
    with _open_text(path, codec, None) as handle:
        text = handle.read()
    records: list[dict[str, Any]] = []
    lines: list[int] = []
    pos = _space(text, 0)
    if pos == len(text):
        raise InputError(_json_failure(path, text, pos, "Expecting value"))
    if text[pos] != "[":
        raise InputError(
            f"{path}, line {_line_of(text, pos)}: not an array of records: a .json input "
            f"holds [{{...}}, {{...}}], this begins with {text[pos]!r}; for one object a "
            "line, give --format jsonl"
        )
    line, counted = 1, 0
    pos = _space(text, pos + 1)
    closed = text.startswith("]", pos)
    while not closed:
        line += text.count("\n", counted, pos)
        counted = pos
        try:
            record, pos = _DECODER.raw_decode(text, pos)
        except json.JSONDecodeError as exc:
            raise InputError(f"{path}, line {exc.lineno}: not JSON: {exc.msg}") from None
        except _DuplicateKey as exc:
            raise InputError(_duplicate_key(path, line, exc.key)) from None
        if not isinstance(record, dict):
            raise InputError(
                f"{path}, line {line}: element {len(records) + 1} of the array is a JSON "
                f"{type(record).__name__}, not an object"
            )
        records.append(record)
        lines.append(line)
        pos = _space(text, pos)
        if text.startswith(",", pos):
            pos = _space(text, pos + 1)
        elif text.startswith("]", pos):
            closed = True
        else:
            raise InputError(_json_failure(path, text, pos, "Expecting ',' delimiter"))
    end = _space(text, pos + 1)
    if end != len(text):
        raise InputError(_json_failure(path, text, end, "Extra data"))
    return records, _fields_of(records), lines


def _space(text: str, pos: int) -> int:
    """Where the JSON white space from `pos` on ends."""
    match = JSON_SPACE.match(text, pos)
    return match.end() if match else pos


def _line_of(text: str, pos: int) -> int:
    return text.count("\n", 0, pos) + 1


def _json_failure(path: Path, text: str, pos: int, reason: str) -> str:
    # The words json itself uses for the same faults.
    return f"{path}, line {_line_of(text, pos)}: not JSON: {reason}"


def _duplicate_key(path: Path, line: int, key: str) -> str:
    # json keeps the last of a repeated key without a word; which one the
    # writer meant is not for the reader to decide.
    return f"{path}, line {line}: the record there has the key {key!r} twice in one object"


def _fields_of(records: Iterable[dict[str, Any]]) -> list[str]:
    seen: dict[str, None] = {}
    for record in records:
        for name in record:
            seen.setdefault(name, None)
    return list(seen)


# --- Parquet ------------------------------------------------------------------


def _read_parquet(path: Path) -> tuple[list[dict[str, Any]], list[str], list[int]]:
    try:
        import pyarrow as pa  # type: ignore[import-untyped]
        import pyarrow.parquet as pq  # type: ignore[import-untyped]
    except ImportError:
        raise InputError(f"reading Parquet needs pyarrow: {PARQUET_HINT}") from None
    try:
        parquet = pq.ParquetFile(path)
        # Repeated names are checked before the data is read: the reader
        # refuses them only when asked for a column by name, in its own words.
        repeated = _repeated_name(parquet.schema_arrow.names)
        if repeated:
            raise InputError(f"{path}: {repeated}")
        table = parquet.read()
    except (OSError, InputError):
        raise
    except Exception as exc:  # pyarrow's own errors for a file that is not Parquet
        raise InputError(f"cannot read {path} as Parquet: {exc}") from exc
    for column, field in enumerate(table.schema):
        kind = field.type
        if pa.types.is_binary(kind) or pa.types.is_large_binary(kind):
            # Text stored without Parquet's mark of UTF-8, as some writers do.
            text = pa.large_string() if pa.types.is_large_binary(kind) else pa.string()
            try:
                decoded = table.column(column).cast(text)
            except pa.ArrowInvalid:
                raise InputError(_not_utf8(path, field.name, table.column(column))) from None
            table = table.set_column(column, field.with_type(text), decoded)
        elif pa.types.is_string(kind) or pa.types.is_large_string(kind):
            # Marked UTF-8 but not checked when read: a bad value would fail
            # later, with no row to show.
            try:
                for chunk in table.column(column).chunks:
                    chunk.validate(full=True)
            except pa.ArrowInvalid:
                binary = pa.large_binary() if pa.types.is_large_string(kind) else pa.binary()
                column_bytes = table.column(column).cast(binary)
                raise InputError(_not_utf8(path, field.name, column_bytes)) from None
    return table.to_pylist(), list(table.column_names), list(range(1, table.num_rows + 1))


def _not_utf8(path: Path, name: str, column: Any) -> str:
    """The message for a column of bytes that are not all UTF-8: its first
    such value's row."""
    for row, value in enumerate(column.to_pylist(), 1):
        if value is None:
            continue
        try:
            value.decode("utf-8")
        except UnicodeDecodeError as exc:
            return (
                f"{path}, row {row}, column {name!r}: not UTF-8 text "
                f"({exc.reason} at byte {exc.start} of the value)"
            )
    return f"{path}, column {name!r}: not UTF-8 text"


# --- Decoding errors ----------------------------------------------------------


def _undecodable(path: Path, codec: str, reported: UnicodeDecodeError) -> str:
    """The message for a file that is not text in `codec`: the line and the
    byte offset in the file of the first byte that does not decode (the
    error the reader saw counts from the start of a chunk)."""
    shown = "utf-8" if codec == "utf-8-sig" else codec
    hint = "; give the file's encoding with --encoding"
    found = _first_undecodable(path, codec)
    if found is None:  # the file changed since
        return f"cannot read {path}: {reported}{hint}"
    offset, line, exc = found
    bad = exc.object[exc.start : exc.end]
    what = (
        f"byte 0x{bad.hex()}" if len(bad) == 1 else "bytes " + " ".join(f"0x{b:02x}" for b in bad)
    )
    return (
        f"cannot read {path}: '{shown}' codec can't decode {what} on line {line} "
        f"(byte offset {offset} in the file): {exc.reason}{hint}"
    )


def _first_undecodable(path: Path, codec: str) -> tuple[int, int, UnicodeDecodeError] | None:
    """(byte offset, line, error) of the first bytes of `path` that do not
    decode, or None. An incremental decoder's error counts from the bytes it
    was holding back, which end where the bytes just given end."""
    decoder = codecs.getincrementaldecoder(codec)("strict")
    fed = breaks = 0
    after_cr = False
    with path.open("rb") as raw:
        while True:
            chunk = raw.read(DECODE_CHUNK)
            state = decoder.getstate()
            try:
                text = decoder.decode(chunk, final=not chunk)
            except UnicodeDecodeError as exc:
                offset = fed + len(chunk) - len(exc.object) + exc.start
                decoder.setstate(state)
                text = decoder.decode(chunk[: max(0, offset - fed)])
                breaks += _line_breaks(text, after_cr)
                return offset, breaks + 1, exc
            if not chunk:
                return None
            fed += len(chunk)
            breaks += _line_breaks(text, after_cr)
            after_cr = text.endswith("\r") if text else after_cr


def _line_breaks(text: str, after_cr: bool) -> int:
    """The ends of lines in `text` (\\n, \\r\\n or \\r, as the readers split
    lines), a \\n that completes a \\r at the end of the previous text not
    counted again."""
    count = text.count("\n") + text.count("\r") - text.count("\r\n")
    return count - 1 if after_cr and text.startswith("\n") else count
