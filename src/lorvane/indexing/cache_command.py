"""`lorvane-index cache info` and `lorvane-index cache prune`: what the
embedding cache holds, and making it smaller.

A vector embedded again (after damage, or by two builds at once) leaves
its old copy in its block; a block none of whose vectors an entry points
at is dead weight. `prune` removes those, rewrites the blocks that are
mostly such copies, then (with --older-than) the blocks no build has read
or written for so many days and (with --max-size) the least recently used
blocks until the file fits, and gives the space back to the file system.
"""

from __future__ import annotations

import argparse
import datetime
import json
import re
import sqlite3
import time
from pathlib import Path
from typing import Any

from .basics import non_negative
from .errors import CacheError, InputError

__all__ = ["add_parser", "cache_info", "parse_size", "prune_cache"]

# A block is rewritten when at most this share of its vectors is in use.
REWRITE_SHARE = 0.5
# What SQLite keeps beside a block's vectors, roughly: its keys, checks and
# entries (a key, a block and a slot), for sizing a prune.
_PER_VECTOR = 32 + 4 + 48
_SIZE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([kmgt]?)(i?b?)\s*$", re.IGNORECASE)
_UNITS = {"": 1, "k": 10**3, "m": 10**6, "g": 10**9, "t": 10**12}


def parse_size(text: str) -> int:
    """Bytes from "500M", "2G", "1.5 GB", "800k" or a plain number of bytes
    (k, M, G, T as powers of 1000; KiB, MiB, GiB, TiB as powers of 1024)."""
    match = _SIZE.match(text)
    if match is None:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (say 500M, 2G or a byte count)")
    number, unit, suffix = match.groups()
    scale = _UNITS[unit.lower()]
    if suffix.lower().startswith("i"):
        if not unit:
            raise argparse.ArgumentTypeError(f"not a size: {text!r}")
        scale = 1024 ** "kmgt".index(unit.lower()) * 1024
    return int(float(number) * scale)


def _days(text: str) -> float:
    value = non_negative(text)
    if value is None:
        raise argparse.ArgumentTypeError(f"not a number of days: {text!r}")
    return value


def _file_size(path: Path) -> int:
    """The cache's bytes on disk: the file and its write-ahead log."""
    total = 0
    for part in (path, path.with_name(path.name + "-wal"), path.with_name(path.name + "-shm")):
        try:
            total += part.stat().st_size
        except OSError:
            pass
    return total


def cache_info(path: Path) -> dict[str, Any]:
    """What the cache file `path` holds: its size, its vectors (those in
    use and the copies no entry points at), and each model's."""
    from .cache import open_existing

    db = open_existing(path)
    try:
        db.execute("BEGIN")
        models = []
        for model, name, dimension in db.execute(
            "SELECT id, name, dimension FROM models ORDER BY id"
        ).fetchall():
            (vectors,) = db.execute(
                "SELECT count(*) FROM entries WHERE model = ?", (model,)
            ).fetchone()
            held, used = db.execute(
                "SELECT coalesce(sum(length(keys)) / 32, 0), max(used) FROM blocks WHERE model = ?",
                (model,),
            ).fetchone()
            models.append(
                {
                    "name": name,
                    "dimension": dimension,
                    "vectors": vectors,
                    "unused_vectors": held - vectors,
                    "last_used": _when(used),
                }
            )
        (blocks,) = db.execute("SELECT count(*) FROM blocks").fetchone()
        db.execute("COMMIT")
    finally:
        db.close()
    return {
        "path": str(path),
        "size": _file_size(path),
        "vectors": sum(entry["vectors"] for entry in models),
        "unused_vectors": sum(entry["unused_vectors"] for entry in models),
        "blocks": blocks,
        "models": models,
    }


def _when(seconds: float | None) -> str | None:
    if seconds is None:
        return None
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.isoformat(timespec="seconds")


def prune_cache(
    path: Path, *, max_size: int | None = None, older_than: float | None = None
) -> dict[str, Any]:
    """Makes the cache file `path` smaller (module docstring), in one
    transaction, then vacuums it; the counts of what it removed and the
    sizes before and after."""
    from .cache import BLOCK_BYTES, open_existing, write_transaction

    before = _file_size(path)
    db = open_existing(path)
    try:
        with write_transaction(db):
            copies = _unused_copies(db, BLOCK_BYTES)
            removed = 0
            if older_than is not None:
                cutoff = time.time() - older_than * 86_400
                removed += _drop(db, "used < ?", (cutoff,))
            if max_size is not None:
                removed += _fit(db, max_size)
        db.execute("VACUUM")
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    except sqlite3.Error as exc:
        raise CacheError(
            f"cannot prune the embedding cache {path} ({exc}): try again when no build uses it"
        ) from exc
    finally:
        db.close()
    return {
        "path": str(path),
        "removed_copies": copies,
        "removed_vectors": removed,
        "before": before,
        "after": _file_size(path),
    }


def _unused_copies(db: sqlite3.Connection, block_bytes: int) -> int:
    """Removes the blocks no entry points at and rewrites those mostly made
    of copies no entry points at; the count of copies removed."""
    from .cache import _write_block

    removed = 0
    rows = db.execute(
        "SELECT blocks.id, blocks.model, length(blocks.keys) / 32, count(entries.key) "
        "FROM blocks LEFT JOIN entries ON entries.block = blocks.id "
        "AND entries.model = blocks.model GROUP BY blocks.id"
    ).fetchall()
    for block, model, held, used in rows:
        if used == held:
            continue
        if used == 0 or used <= held * REWRITE_SHARE:
            if used:
                _rewrite(db, block, model, block_bytes, _write_block)
            db.execute("DELETE FROM blocks WHERE id = ?", (block,))
            removed += held - used
    return removed


def _rewrite(db: sqlite3.Connection, block: int, model: int, block_bytes: int, write: Any) -> None:
    """Copies the vectors of `block` that entries point at into a new block
    (write: cache._write_block, which points their entries there)."""
    keys, vectors = db.execute("SELECT keys, vectors FROM blocks WHERE id = ?", (block,)).fetchone()
    width = len(vectors) // max(1, len(keys) // 32)
    kept = []
    for key, slot in db.execute(
        "SELECT key, slot FROM entries WHERE block = ? AND model = ? ORDER BY slot", (block, model)
    ).fetchall():
        kept.append((key, vectors[slot * width : (slot + 1) * width]))
    per_block = max(1, block_bytes // max(1, width))
    for start in range(0, len(kept), per_block):
        write(db, model, kept[start : start + per_block])


def _drop(db: sqlite3.Connection, where: str, values: tuple[Any, ...]) -> int:
    """Removes the blocks matching `where` and their entries; the vectors removed."""
    (count,) = db.execute(
        f"SELECT count(*) FROM entries WHERE block IN (SELECT id FROM blocks WHERE {where})",
        values,
    ).fetchone()
    db.execute(f"DELETE FROM entries WHERE block IN (SELECT id FROM blocks WHERE {where})", values)
    db.execute(f"DELETE FROM blocks WHERE {where}", values)
    return int(count)


def _fit(db: sqlite3.Connection, max_size: int) -> int:
    """Removes the least recently used blocks until what is left would take
    at most `max_size` bytes; the vectors removed."""
    rows = db.execute(
        "SELECT id, length(vectors) + length(keys) / 32 * ? FROM blocks ORDER BY used DESC, id DESC",
        (_PER_VECTOR,),
    ).fetchall()
    total, keep = 0, []
    for block, size in rows:
        if total + size > max_size:
            break
        total += size
        keep.append(block)
    dropped = [block for block, _ in rows[len(keep) :]]
    removed = 0
    for start in range(0, len(dropped), 500):
        chunk = dropped[start : start + 500]
        removed += _drop(db, f"id IN ({','.join('?' * len(chunk))})", tuple(chunk))
    return removed


# --- the command ---------------------------------------------------------------


def add_parser(commands: Any, common: argparse.ArgumentParser) -> None:
    """The `cache` subcommand and its own two, `info` and `prune`."""
    cache = commands.add_parser(
        "cache",
        parents=[common],
        help="show or shrink the embedding cache",
        description="Shows what the embedding cache holds, or makes it smaller.",
    )
    actions = cache.add_subparsers(dest="action", metavar="ACTION", required=True)
    where = argparse.ArgumentParser(add_help=False)
    where.add_argument(
        "--cache",
        metavar="PATH",
        type=Path,
        help="the cache: an SQLite file, or a folder that holds embeddings.sqlite3 (default: "
        "the one build uses, in $XDG_CACHE_HOME, else ~/.cache, then lorvane-index/)",
    )
    info = actions.add_parser(
        "info",
        parents=[common, where],
        help="the cache's size, vectors and models",
        description="Prints the cache's size, its vectors (and the copies no longer used), "
        "and each model's.",
    )
    info.add_argument("--json", action="store_true", help="print a JSON object")
    info.set_defaults(run=run_info)
    prune = actions.add_parser(
        "prune",
        parents=[common, where],
        help="make the cache smaller",
        description="Removes the copies of vectors no longer used, then the blocks of vectors "
        "no build has used for DAYS (--older-than) and the least recently used until the "
        "file fits in SIZE (--max-size), and gives the space back. The vectors it removes "
        "are embedded again when a build asks for them.",
    )
    prune.add_argument(
        "--max-size", metavar="SIZE", type=parse_size, help="at most this size: 500M, 2G, ..."
    )
    prune.add_argument(
        "--older-than",
        metavar="DAYS",
        type=_days,
        help="remove the vectors no build has read or written for DAYS days",
    )
    prune.set_defaults(run=run_prune)


def _path(args: argparse.Namespace) -> Path:
    from .cache import CACHE_FILE, default_path

    path: Path = args.cache if args.cache is not None else default_path()
    if path.is_dir():
        path = path / CACHE_FILE
    if path.exists() and not path.is_file():
        raise InputError(f"--cache {path}: not a file")
    return path


def run_info(args: argparse.Namespace) -> int:
    info = cache_info(_path(args))
    if args.json:
        print(json.dumps(info, ensure_ascii=False, indent=2))
        return 0
    from .cli import size

    print(info["path"])
    print(f"  size      {size(info['size'])}")
    print(
        f"  vectors   {info['vectors']:,} in use, {info['unused_vectors']:,} copies no longer "
        f"used ({info['blocks']:,} blocks)"
    )
    print(f"  models    {len(info['models'])}")
    for model in info["models"]:
        print(
            f"    {model['name']}: dimension {model['dimension']}, {model['vectors']:,} vectors, "
            f"last used {model['last_used'] or 'never'}"
        )
    return 0


def run_prune(args: argparse.Namespace) -> int:
    from .cli import size

    done = prune_cache(_path(args), max_size=args.max_size, older_than=args.older_than)
    print(
        f"{done['path']}: {done['removed_vectors']:,} vectors and {done['removed_copies']:,} "
        f"unused copies removed, {size(done['before'])} before, {size(done['after'])} after"
    )
    return 0
