"""An embedding cache on disk: vectors kept by the model's identity and the
exact text, so that a build run again, resumed after a kill, or over texts
that repeat asks the model only for the texts it has never embedded.

The cache is one SQLite file (the standard library's sqlite3, in WAL mode,
so that several builds can read it while one writes). Each vector is the
model's answer as float32 bytes (what the index stores anyway), read back
bit for bit; the model's vectors are written batch by batch, each batch its
own transaction (one block row of its vectors and an entry a text), so that
a build killed at any point leaves every batch it finished. A model's
identity is its id plus the SHA-256 of the float32
vectors it gives for a few fixed probe texts: a model whose vectors differ
gets an identity of its own, and two identities never share a vector.

Faults: a file that is not such a cache, damaged, written by a newer
version, or locked past the timeout when it is opened is refused with
`CacheError` (one line naming the file and what to do). A cache that cannot
be written (read-only, disk full) or that fails during a build is left
aside with a warning and the build goes on with the model alone; every
vector read carries a checksum over its text's key and its bytes, and one
that fails it (or whose entry points elsewhere) is embedded again. No
vector with a NaN or infinite value is stored.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import sqlite3
import sys
import time
import zlib
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any

import numpy as np
from langchain_core.embeddings import Embeddings

from .basics import as_float32, cache_folder
from .errors import CacheError

__all__ = [
    "CACHE_FILE",
    "SCHEMA_VERSION",
    "CacheError",
    "CachedEmbeddings",
    "default_path",
]

CACHE_FILE = "embeddings.sqlite3"
# The layout of the file, kept in SQLite's user_version; a file of a later
# layout is refused rather than read wrongly.
SCHEMA_VERSION = 3
# SQLite's application_id of a file of ours ("LVEC").
APPLICATION_ID = 0x4C564543
# Seconds to wait for another process's lock before giving up.
DEFAULT_TIMEOUT = 30.0
# Bytes of the file read through memory mapping (address space, not memory).
MMAP_SIZE = 1 << 34
# Keys per SELECT: well under SQLite's bound on parameters.
LOOKUP_CHUNK = 500
# Bytes of vectors a block holds at most: a batch's vectors in one row, a
# large batch in several (a row of SQLite holds at most 1 GB).
BLOCK_BYTES = 1 << 20
KEY_BYTES = 32
# One key in so many whose block is read first (see _lookup).
SAMPLE_EVERY = 16
# A block is read whole when at least one of so many of its vectors is
# asked for, else vector by vector.
PART_READ = 8
# A block read is noted as used when its last use is older than this.
TOUCH_SECONDS = 3600.0
# Texts whose vectors identify a model. Fixed for good: changing them would
# give every model a new identity and leave every cache unused.
PROBES = (
    "The quick brown fox jumps over the lazy dog.",
    "lorvane-index embedding cache probe, 0123456789",
    "Ein Würfel, ein Kreis; 東京の天気は晴れ。",
    "",
)
_SCHEMA = (
    """CREATE TABLE models (
        id INTEGER PRIMARY KEY,
        name TEXT NOT NULL,
        fingerprint TEXT NOT NULL,
        dimension INTEGER NOT NULL,
        UNIQUE (name, fingerprint)
    )""",
    # A block: the vectors one batch wrote, in one row. keys: the texts'
    # SHA-256 (of their UTF-8), 32 bytes each; checks: a CRC-32 of each key
    # and vector, as little-endian 32-bit numbers; vectors: their float32
    # values, one after the other, last, so that the keys and checks are read
    # without them. Reading a batch's vectors is one row, not hundreds (a row
    # per vector cost about 8 us a vector to read). used: when a build last
    # wrote or read it (Unix seconds), for pruning.
    """CREATE TABLE blocks (
        id INTEGER PRIMARY KEY,
        model INTEGER NOT NULL REFERENCES models (id),
        used REAL NOT NULL,
        keys BLOB NOT NULL,
        checks BLOB NOT NULL,
        vectors BLOB NOT NULL
    )""",
    # Where each (model, text) is: its block and its place in it. Small rows,
    # so that looking a key up stays cheap in hash order.
    """CREATE TABLE entries (
        model INTEGER NOT NULL,
        key BLOB NOT NULL,
        block INTEGER NOT NULL,
        slot INTEGER NOT NULL,
        PRIMARY KEY (model, key)
    ) WITHOUT ROWID""",
    # A stamp names what makes a model's vectors (its files' hashes, its
    # libraries' versions): while it holds, the fingerprint is known unprobed.
    """CREATE TABLE stamps (
        name TEXT NOT NULL,
        stamp TEXT NOT NULL,
        model INTEGER NOT NULL REFERENCES models (id),
        PRIMARY KEY (name, stamp)
    )""",
)
_TABLES = ["blocks", "entries", "models", "stamps"]


def default_path() -> Path:
    """The cache file of a user: $XDG_CACHE_HOME (when absolute, as the XDG
    rules ask), else ~/.cache, then lorvane-index/embeddings.sqlite3."""
    return cache_folder() / CACHE_FILE


# Copied for each text: with OpenSSL 3, making a hash object anew looks its
# algorithm up each time (a third of a short text's key).
_SHA256 = hashlib.sha256()


def text_key(text: str) -> bytes:
    digest = _SHA256.copy()
    # surrogatepass: a lone surrogate is still one text, apart from every other.
    digest.update(text.encode("utf-8", "surrogatepass"))
    return digest.digest()


def _check_sum(key: bytes, vector: bytes | memoryview) -> int:
    return zlib.crc32(vector, zlib.crc32(key))


def _kind(exc: sqlite3.Error) -> str:
    """What an sqlite3 error means here, from SQLite's own words (the error
    codes are attributes only from Python 3.11)."""
    text = str(exc).lower()
    for words, kind in (
        ("locked", "locked"),
        ("busy", "locked"),
        ("malformed", "damaged"),
        ("not a database", "damaged"),
        ("readonly", "read-only"),
        ("read-only", "read-only"),
        ("disk is full", "full"),
        ("unable to open", "unopenable"),
    ):
        if words in text:
            return kind
    return "other"


def float32_rows(vectors: Any, count: int, what: str) -> np.ndarray[Any, np.dtype[np.float32]]:
    """A model's answer for `count` texts as a float32 matrix; ValueError when
    it is not one vector a text, all of one length."""
    try:
        array = as_float32(vectors)
    except (ValueError, TypeError) as exc:
        raise ValueError(f"{what} answered something that is not a list of vectors") from exc
    if array.ndim != 2 or array.shape[0] != count or array.shape[1] < 1:
        raise ValueError(
            f"{what} answered an array of shape {array.shape} for {count} texts, "
            "not one vector a text"
        )
    rows: np.ndarray[Any, np.dtype[np.float32]] = array
    return rows


class CachedEmbeddings(Embeddings):
    """`model`, with its document vectors kept in the SQLite file `path` (a
    folder: its embeddings.sqlite3).

    `model_id` names the model (default: its class); with the fingerprint of
    its vectors for the probe texts, taken from `probe` (default: `model`
    itself; the same model made in this process, for a model that runs
    elsewhere) it makes the model's identity. Texts found in the cache never
    reach the model; each batch's other texts reach it once each, however
    often they appear, and their vectors are committed before the batch's
    answer is returned. Vectors come back as the rows of a float32 matrix
    (numpy arrays, sequences of floats as the module and the store take).

    `embedded` counts the texts the model embedded, `from_cache` the others
    (found in the cache or repeated), `seconds` the time spent in the cache
    itself. `warn` receives the warning when the cache is left aside
    (default: a line on stderr). `fit_batch`, `parallelism` and
    `shard_size` are the model's, when it has them (a fan-out).
    """

    def __init__(
        self,
        model: Any,
        path: str | os.PathLike[str],
        *,
        model_id: str | None = None,
        stamp: str | None = None,
        timeout: float = DEFAULT_TIMEOUT,
        warn: Callable[[str], None] | None = None,
    ) -> None:
        self._given = model
        self._made: Any = None if _is_maker(model) else model
        path = Path(path)
        self.path = path / CACHE_FILE if path.is_dir() else path
        self.model_id = model_id or _class_name(model)
        self.stamp = stamp
        self.timeout = timeout
        self.embedded = 0
        self.from_cache = 0
        self.seconds = 0.0
        self.warned: list[str] = []
        self._warn = warn or _to_stderr
        self.dimension = 0
        self.fingerprint = ""
        self._db: sqlite3.Connection | None = None
        self._model_row = 0
        self._identified = False
        # Blocks read whose last use is older than TOUCH_SECONDS, noted at close.
        self._touched: set[int] = set()
        self._opened = time.time()
        started = time.perf_counter()
        self._open()
        self.seconds += time.perf_counter() - started

    @property
    def model(self) -> Any:
        """The model, made at its first use when `model` was a maker."""
        if self._made is None:
            self._made = self._given()
        return self._made

    def _probe(self) -> None:
        probed = self.model.embed_documents(list(PROBES))
        rows = float32_rows(probed, len(PROBES), "the model, asked for its probe texts,")
        if not np.isfinite(rows).all():
            raise ValueError("the model answered a NaN or infinite value for a probe text")
        self.dimension = int(rows.shape[1])
        self.fingerprint = hashlib.sha256(rows.tobytes()).hexdigest()

    # --- the model's attributes a build reads -----------------------------

    def __getattr__(self, name: str) -> Any:
        # Only the fan-out's sizing attributes: a build rounds its batch with
        # them, and must see them through the cache.
        if name in ("fit_batch", "parallelism", "shard_size"):
            made = self.__dict__.get("_made")
            return getattr(made if made is not None else self.__dict__.get("_given"), name)
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    @property
    def active(self) -> bool:
        """Whether the cache is in use (not left aside after a fault)."""
        return self._db is not None

    # --- opening ----------------------------------------------------------

    def _open(self) -> None:
        path = self.path
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
        except OSError as exc:
            self._leave_aside(f"cannot make its folder ({exc.strerror or exc})")
            return
        if (path.exists() and not os.access(path, os.W_OK)) or not os.access(path.parent, os.W_OK):
            self._leave_aside("it cannot be written here (read-only)")
            return
        db = None
        try:
            db = sqlite3.connect(
                path, timeout=self.timeout, isolation_level=None, check_same_thread=False
            )
            self._prepare(db)
            # The write lock, taken and given back: a cache another process
            # holds past the timeout is refused before any work.
            db.execute("BEGIN IMMEDIATE")
            db.execute("COMMIT")
        except sqlite3.Error as exc:
            _close(db)
            self._fault(exc)
            return
        except BaseException:
            _close(db)
            raise
        self._db = db

    def _identify(self) -> None:
        """The model's row, at the first texts: from the stamp when the file
        knows it, else by probing the model (and noting the stamp)."""
        db = self._db
        self._identified = True
        if db is None:
            return
        try:
            if self.stamp is not None:
                row = db.execute(
                    "SELECT models.id, fingerprint, dimension FROM stamps JOIN models "
                    "ON models.id = stamps.model WHERE stamps.name = ? AND stamp = ?",
                    (self.model_id, self.stamp),
                ).fetchone()
                if row is not None:
                    self._model_row, self.fingerprint, self.dimension = int(row[0]), row[1], row[2]
                    return
            self._probe()
            with write_transaction(db):
                db.execute(
                    "INSERT OR IGNORE INTO models (name, fingerprint, dimension) VALUES (?, ?, ?)",
                    (self.model_id, self.fingerprint, self.dimension),
                )
                row = db.execute(
                    "SELECT id, dimension FROM models WHERE name = ? AND fingerprint = ?",
                    (self.model_id, self.fingerprint),
                ).fetchone()
                if row is None or row[1] != self.dimension:
                    raise CacheError(
                        f"the embedding cache {self.path} is damaged (its model table disagrees "
                        "with itself): remove the file, or build with --no-cache"
                    )
                if self.stamp is not None:
                    db.execute(
                        "INSERT OR REPLACE INTO stamps (name, stamp, model) VALUES (?, ?, ?)",
                        (self.model_id, self.stamp, row[0]),
                    )
            self._model_row = int(row[0])
        except CacheError:
            self.close()
            raise
        except sqlite3.Error as exc:
            self.close()
            self._fault(exc)

    def _fault(self, exc: sqlite3.Error) -> None:
        kind = _kind(exc)
        if kind in ("read-only", "full", "unopenable"):
            self._leave_aside(str(exc))
            return
        raise CacheError(self._refusal(kind, exc)) from exc

    def _prepare(self, db: sqlite3.Connection) -> None:
        """Checks the file is a cache of this layout, making it when new."""
        application, version = _marks(db)
        if application == 0 and version == 0 and not _tables(db):
            # New (or empty): made under the write lock, so that two builds
            # starting at once make it once.
            with write_transaction(db):
                if not _tables(db):
                    for statement in _SCHEMA:
                        db.execute(statement)
                    db.execute(f"PRAGMA application_id = {APPLICATION_ID}")
                    db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
            application, version = _marks(db)
        _check_layout(db, self.path, application, version)
        mode = db.execute("PRAGMA journal_mode = WAL").fetchone()[0]
        if str(mode).lower() != "wal":
            raise sqlite3.OperationalError(f"cannot use write-ahead logging (mode {mode})")
        # A committed batch survives the process being killed at any level;
        # NORMAL spares an fsync per batch, losing at most the last batches
        # to a power cut, never the file.
        db.execute("PRAGMA synchronous = NORMAL")
        # Reads straight from the file's pages, without a copy through the
        # page cache: most of a re-run's time in the cache is reading.
        db.execute(f"PRAGMA mmap_size = {MMAP_SIZE}")

    def _refusal(self, kind: str, exc: sqlite3.Error) -> str:
        if kind == "locked":
            return (
                f"the embedding cache {self.path} stayed locked by another process for "
                f"{self.timeout:g} s: try again when it is done, or build with --no-cache"
            )
        if kind == "damaged":
            return (
                f"the embedding cache {self.path} is damaged ({exc}): remove the file (it "
                "holds only vectors that can be made again), or build with --no-cache"
            )
        return (
            f"cannot use the embedding cache {self.path} ({exc}): give --cache another file, "
            "or build with --no-cache"
        )

    def _leave_aside(self, why: str) -> None:
        _close(self._db)
        self._db = None
        message = (
            f"warning: the embedding cache {self.path} is not used ({why}); "
            "the rest of the build embeds every text"
        )
        self.warned.append(message)
        self._warn(message)

    # --- embedding --------------------------------------------------------

    def lookup(self, texts: Sequence[str]) -> dict[str, np.ndarray[Any, np.dtype[np.float32]]]:
        """The vectors the cache holds of `texts` (distinct texts), by text;
        the model is not asked for the others."""
        if not self._identified:
            self._identify()
        started = time.perf_counter()
        by_key = {text_key(text): text for text in texts}
        found = self._lookup(list(by_key))
        self.seconds += time.perf_counter() - started
        return {by_key[key]: row for key, row in found.items()}

    def keep(self, texts: Sequence[str], rows: np.ndarray[Any, Any]) -> None:
        """Writes the model's float32 `rows` of `texts` (distinct texts the
        cache lacked) in one transaction, and counts them as embedded."""
        if self._db is not None and rows.shape[1] != self.dimension:
            raise ValueError(
                f"the model answered vectors of dimension {rows.shape[1]}, and "
                f"{self.dimension} for its probe texts"
            )
        started = time.perf_counter()
        self._store([text_key(text) for text in texts], rows)
        self.embedded += len(texts)
        self.seconds += time.perf_counter() - started

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        texts = list(texts)
        if not self._identified:
            self._identify()
        started = time.perf_counter()
        keys = [text_key(text) for text in texts]
        firsts: dict[bytes, int] = {}
        for position, key in enumerate(keys):
            firsts.setdefault(key, position)
        found = self._lookup(list(firsts))
        missing = [key for key in firsts if key not in found]
        self.seconds += time.perf_counter() - started
        if missing:
            asked = [texts[firsts[key]] for key in missing]
            answer = float32_rows(self.model.embed_documents(asked), len(asked), "the model")
            self.keep(asked, answer)
            started = time.perf_counter()
            for key, row in zip(missing, answer):
                found[key] = row
        elif not texts:
            return []
        else:
            started = time.perf_counter()
        self.from_cache += len(texts) - len(missing)
        # The rows of one float32 matrix, each a sequence of floats: a
        # million cached texts are not worth a million lists of Python floats.
        vectors: list[list[float]] = list(np.stack([found[key] for key in keys]))
        self.seconds += time.perf_counter() - started
        return vectors

    def embed_query(self, text: str) -> list[float]:
        # A query's vector may differ from a document's (some models prefix
        # queries): not cached.
        return self.model.embed_query(text)  # type: ignore[no-any-return]

    def _lookup(self, keys: Sequence[bytes]) -> dict[bytes, np.ndarray[Any, Any]]:
        """The vectors the cache holds for `keys` (the model's, texts'
        SHA-256), by key. A vector whose block, key or check does not agree
        is left out, to be embedded again, with a warning."""
        db = self._db
        if db is None or not keys:
            return {}
        found: dict[bytes, np.ndarray[Any, Any]] = {}
        wanted = set(keys)
        damaged = 0
        try:
            # One read transaction: every step sees the same file.
            db.execute("BEGIN")
            try:
                # The blocks of a sample of the keys first, taking every wanted
                # key they hold: texts come back in about the order they were
                # written, a block holds a batch of them, and an entry's lookup
                # is what costs (some 4 us a key). The keys still not found are
                # then looked up one by one.
                sampled = self._places(db, keys[::SAMPLE_EVERY])
                for block in sorted(sampled):
                    self._read_block(db, block, None, wanted, found)
                rest = [key for key in keys if key in wanted]
                places = self._places(db, rest)
                for block in sorted(places):
                    damaged += self._read_block(db, block, places[block], wanted, found)
            finally:
                db.execute("COMMIT")
        except sqlite3.Error as exc:
            self._leave_aside(f"reading it failed: {exc}")
            return {}
        if damaged:
            message = (
                f"warning: the embedding cache {self.path} held {damaged} damaged "
                f"entr{'ies' if damaged != 1 else 'y'}; embedded again"
            )
            self.warned.append(message)
            self._warn(message)
        return found

    def _places(
        self, db: sqlite3.Connection, keys: Sequence[bytes]
    ) -> dict[int, list[tuple[bytes, int]]]:
        """The entries of `keys`: (key, slot) by block."""
        places: dict[int, list[tuple[bytes, int]]] = {}
        for start in range(0, len(keys), LOOKUP_CHUNK):
            chunk = keys[start : start + LOOKUP_CHUNK]
            marks = ",".join("?" * len(chunk))
            for key, block, slot in db.execute(
                f"SELECT key, block, slot FROM entries WHERE model = ? AND key IN ({marks})",
                (self._model_row, *chunk),
            ):
                if isinstance(block, int) and isinstance(slot, int):  # else not found
                    places.setdefault(block, []).append((key, slot))
        return places

    def _read_block(
        self,
        db: sqlite3.Connection,
        block: int,
        entries: list[tuple[bytes, int]] | None,
        wanted: set[bytes],
        found: dict[bytes, np.ndarray[Any, Any]],
    ) -> int:
        """Moves keys of `wanted` whose vector one block holds into `found`:
        those its `entries` (key, slot) point at, or (None) every one it
        holds. The count of entries whose vector is damaged; without entries,
        a damaged vector is only not taken."""
        row = db.execute(
            "SELECT keys, checks, length(vectors), used FROM blocks WHERE id = ? AND model = ?",
            (block, self._model_row),
        ).fetchone()
        given = 0 if entries is None else len(entries)
        if row is None:
            return given
        block_keys, checks, size, used = row
        if isinstance(used, float) and used < self._opened - TOUCH_SECONDS:
            self._touched.add(block)
        width = self.dimension * 4
        count = len(block_keys) // KEY_BYTES if isinstance(block_keys, bytes) else -1
        if (
            count < 0
            or not isinstance(checks, bytes)
            or len(block_keys) != count * KEY_BYTES
            or size != count * width
            or len(checks) != count * 4
        ):
            return given
        if entries is None:
            held = [
                block_keys[at : at + KEY_BYTES] for at in range(0, count * KEY_BYTES, KEY_BYTES)
            ]
            entries = [(key, slot) for slot, key in enumerate(held) if key in wanted]
            if not entries:
                return 0
        sums = np.frombuffer(checks, dtype="<u4").tolist()
        data, places = self._vectors(db, block, [slot for _, slot in entries if 0 <= slot < count])
        view = memoryview(data)
        rows = np.frombuffer(data, dtype=np.float32).reshape(-1, self.dimension)
        damaged = 0
        for key, slot in entries:
            if key not in wanted:
                continue  # taken already
            place = places.get(slot) if places is not None else slot if 0 <= slot < count else None
            if (
                place is None
                or block_keys[slot * KEY_BYTES : (slot + 1) * KEY_BYTES] != key
                or _check_sum(key, view[place * width : (place + 1) * width]) != sums[slot]
            ):
                damaged += 1  # embedded again, and its entry replaced
                continue
            # A row of the block's buffer, kept while the caller keeps it.
            found[key] = rows[place]
            wanted.discard(key)
        return damaged if given else 0

    def _vectors(
        self, db: sqlite3.Connection, block: int, slots: list[int]
    ) -> tuple[bytes, dict[int, int] | None]:
        """Float32 bytes of a block holding the vectors of `slots`: the whole
        block's (None), or only theirs, with each slot's place among them."""
        if not hasattr(db, "blobopen"):  # before Python 3.11
            (whole,) = db.execute("SELECT vectors FROM blocks WHERE id = ?", (block,)).fetchone()
            return whole, None
        # Through SQLite's blob reads: straight into one buffer (a selected
        # large value is copied twice, into two new allocations).
        width = self.dimension * 4
        with db.blobopen("blocks", "vectors", block, readonly=True) as blob:
            if len(slots) * PART_READ >= len(blob) // width:
                return blob.read(), None
            # A few vectors of a large block: only their bytes.
            parts = []
            for slot in slots:
                blob.seek(slot * width)
                parts.append(blob.read(width))
        return b"".join(parts), {slot: at for at, slot in enumerate(slots)}

    def _store(self, keys: Sequence[bytes], rows: np.ndarray[Any, Any]) -> None:
        """Commits the vectors `rows` of `keys`, in one transaction: blocks of
        at most BLOCK_BYTES, and each key's entry."""
        db = self._db
        if db is None:
            return
        # A NaN or infinite vector is never kept.
        finite = np.isfinite(rows).all(axis=1)
        kept = [(key, row.tobytes()) for key, row, ok in zip(keys, rows, finite) if ok]
        if not kept:
            return
        per_block = max(1, BLOCK_BYTES // (int(rows.shape[1]) * 4))
        try:
            with write_transaction(db):
                for start in range(0, len(kept), per_block):
                    _write_block(db, self._model_row, kept[start : start + per_block])
        except sqlite3.Error as exc:
            self._leave_aside(f"writing to it failed: {exc}")

    def close(self) -> None:
        """Notes when the blocks read were used, and closes the file; the
        cache is not used afterwards."""
        db, touched = self._db, sorted(self._touched)
        self._touched.clear()
        if db is not None and touched:
            # Advisory, for pruning: one short transaction, and a busy file
            # does not hold the build up.
            with contextlib.suppress(sqlite3.Error):
                db.execute("PRAGMA busy_timeout = 1000")
                _touch(db, touched)
        _close(db)
        self._db = None


def _write_block(db: sqlite3.Connection, model: int, kept: Sequence[tuple[bytes, bytes]]) -> None:
    """One block of (key, float32 bytes) and its keys' entries, inside the
    caller's transaction. A key already there (embedded again after damage,
    or by another build at the same time) now points here."""
    checks = np.array([_check_sum(key, vector) for key, vector in kept], dtype="<u4")
    block = db.execute(
        "INSERT INTO blocks (model, used, keys, checks, vectors) VALUES (?, ?, ?, ?, ?)",
        (
            model,
            time.time(),
            b"".join(key for key, _ in kept),
            checks.tobytes(),
            b"".join(vector for _, vector in kept),
        ),
    ).lastrowid
    db.executemany(
        "INSERT OR REPLACE INTO entries (model, key, block, slot) VALUES (?, ?, ?, ?)",
        [(model, key, block, slot) for slot, (key, _) in enumerate(kept)],
    )


def _check_layout(db: sqlite3.Connection, path: Path, application: int, version: int) -> None:
    """CacheError unless the file is a cache of this layout."""
    if application != APPLICATION_ID:
        raise CacheError(
            f"{path} is not an embedding cache of lorvane-index: give --cache another "
            "file, or build with --no-cache"
        )
    if version > SCHEMA_VERSION:
        raise CacheError(
            f"the embedding cache {path} was written by a newer lorvane-indexing "
            f"(cache version {version}, this one reads {SCHEMA_VERSION}): upgrade "
            "lorvane-indexing, give --cache another file, or build with --no-cache"
        )
    if 0 < version < SCHEMA_VERSION:
        raise CacheError(
            f"the embedding cache {path} is of an earlier layout (cache version "
            f"{version}, this one reads {SCHEMA_VERSION}): remove the file (it holds only "
            "vectors that can be made again), or build with --no-cache"
        )
    if version != SCHEMA_VERSION or sorted(_tables(db)) != _TABLES:
        raise CacheError(
            f"the embedding cache {path} is damaged (version {version}, tables "
            f"{', '.join(sorted(_tables(db))) or 'none'}): remove the file, or build "
            "with --no-cache"
        )


def open_existing(path: Path, timeout: float = DEFAULT_TIMEOUT) -> sqlite3.Connection:
    """A connection to the existing cache file `path`, checked to be a cache
    of this layout; CacheError (one line) for anything else."""
    if not path.is_file():
        raise CacheError(f"no embedding cache at {path}: no such file")
    db = None
    try:
        db = sqlite3.connect(path, timeout=timeout, isolation_level=None)
        _check_layout(db, path, *_marks(db))
    except sqlite3.Error as exc:
        _close(db)
        raise CacheError(
            f"the embedding cache {path} cannot be read ({exc}): remove the file, or give "
            "another --cache"
        ) from exc
    except BaseException:
        _close(db)
        raise
    return db


@contextlib.contextmanager
def write_transaction(db: sqlite3.Connection) -> Iterator[None]:
    """BEGIN IMMEDIATE (the write lock, waited for up to the connection's
    timeout) then COMMIT; rolled back on any exception."""
    db.execute("BEGIN IMMEDIATE")
    try:
        yield
        db.execute("COMMIT")
    except BaseException:
        if db.in_transaction:
            db.execute("ROLLBACK")
        raise


def _touch(db: sqlite3.Connection, blocks: Sequence[int]) -> None:
    """Notes the blocks a build read as used now, in one transaction."""
    now = time.time()
    with write_transaction(db):
        for start in range(0, len(blocks), LOOKUP_CHUNK):
            chunk = blocks[start : start + LOOKUP_CHUNK]
            db.execute(
                f"UPDATE blocks SET used = ? WHERE id IN ({','.join('?' * len(chunk))})",
                (now, *chunk),
            )


def _is_maker(model: Any) -> bool:
    """A callable that makes the model, rather than the model itself."""
    return callable(model) and not hasattr(model, "embed_documents")


def _class_name(model: Any) -> str:
    kind = type(model)
    return f"{kind.__module__}.{kind.__qualname__}"


def _marks(db: sqlite3.Connection) -> tuple[int, int]:
    application = db.execute("PRAGMA application_id").fetchone()[0]
    version = db.execute("PRAGMA user_version").fetchone()[0]
    return int(application), int(version)


def _tables(db: sqlite3.Connection) -> list[str]:
    return [
        row[0]
        for row in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
        )
    ]


def _close(db: sqlite3.Connection | None) -> None:
    if db is not None:
        try:
            db.close()
        except sqlite3.Error:
            pass


def _to_stderr(message: str) -> None:
    print(f"lorvane-index: {message}", file=sys.stderr)
