"""The manifest of an index folder: what was built, with which model, and the
files that make the index, each with its size and SHA-256.

A folder is an index of this command's only when its manifest.json carries
the format mark; the files it lists are the only ones a rebuild replaces or
removes, and `query` trusts nothing the manifest does not describe.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Iterable
from pathlib import Path
from typing import Any

from .basics import sha256_of
from .errors import IndexFolderError

MANIFEST = "manifest.json"
RECORDS = "records"
LABELS = "labels"
STORE_FILES = ("index.faiss", "index.pkl")
# The kinds of records' index a manifest may name.
INDEX_KINDS = ("flat", "hnsw", "ivfpq")
# The mark that makes a manifest this command's, and the layout's version.
MARK = "lorvane-index index folder"
VERSION = 2
_SHA256 = re.compile(r"^[0-9a-f]{64}$")


def store_files(folder: str) -> list[str]:
    """The files of one store folder of an index, relative to the index."""
    return [f"{folder}/{name}" for name in STORE_FILES]


def index_files(label_fields: Iterable[str]) -> list[str]:
    """Every store file of an index with these label fields."""
    files = store_files(RECORDS)
    for name in label_fields:
        files += store_files(f"{LABELS}/{name}")
    return files


def is_safe_relative(path: str) -> bool:
    """A path inside the folder: relative, "/"-separated, no "." or ".." part."""
    parts = path.split("/")
    return all(part not in ("", ".", "..") and "\0" not in part for part in parts)


def is_folder_name(name: str) -> bool:
    return is_safe_relative(name) and "/" not in name


def describe_files(folder: Path, files: Iterable[str]) -> dict[str, dict[str, Any]]:
    """The size and SHA-256 of each file, as the manifest lists them."""
    return {
        relative: {
            "size": (folder / relative).stat().st_size,
            "sha256": sha256_of(folder / relative),
        }
        for relative in files
    }


def write_manifest(folder: Path, manifest: dict[str, Any]) -> None:
    """Writes manifest.json into `folder`, synced to disk."""
    data = (json.dumps(manifest, indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    with (folder / MANIFEST).open("wb") as handle:
        handle.write(data)
        handle.flush()
        os.fsync(handle.fileno())


def read_manifest(folder: str | os.PathLike[str]) -> dict[str, Any]:
    """The checked manifest of an index folder; IndexFolderError, naming the
    file and the field, for a folder that is not an index of this command's."""
    folder = Path(folder)
    if not folder.is_dir():
        raise IndexFolderError(f"no index at {folder}: no such folder")
    path = folder / MANIFEST
    if not path.is_file():
        raise IndexFolderError(
            f"no index at {folder}: it has no {MANIFEST} (not built, or not finished)"
        )
    try:
        raw = path.read_bytes()
    except OSError as exc:
        raise IndexFolderError(f"cannot read {path}: {exc.strerror or exc}") from exc
    return parse_manifest(raw, path)


def parse_manifest(raw: bytes, path: Path) -> dict[str, Any]:
    try:
        manifest = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise IndexFolderError(
            f"{path}: not a manifest of lorvane-index (not JSON: {exc})"
        ) from exc
    if not isinstance(manifest, dict) or manifest.get("format") != MARK:
        raise IndexFolderError(
            f"{path} was not written by lorvane-index: {path.parent} is not an index folder"
        )
    _check_fields(manifest, path)
    return manifest


def _fail(path: Path, field: str, what: str) -> IndexFolderError:
    return IndexFolderError(f"{path}: the field {field!r} {what}")


def _get(manifest: dict[str, Any], field: str, path: Path) -> Any:
    value: Any = manifest
    parts = field.split(".")
    for depth, part in enumerate(parts, 1):
        if not isinstance(value, dict) or part not in value:
            raise _fail(path, ".".join(parts[:depth]), "is missing")
        value = value[part]
    return value


def _whole(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _names(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(name, str) for name in value)


def _check_fields(manifest: dict[str, Any], path: Path) -> None:
    version: Any = _get(manifest, "version", path)
    if not isinstance(version, int) or isinstance(version, bool):
        raise _fail(path, "version", "must be a whole number")
    if version > VERSION:
        raise IndexFolderError(
            f"{path}: written by a newer lorvane-index (layout version {version}, this one reads "
            f"{VERSION}); upgrade lorvane-indexing"
        )
    if version != VERSION:
        raise _fail(path, "version", f"is {version}, not {VERSION}")
    model_id = _get(manifest, "model.id", path)
    if model_id is not None and not isinstance(model_id, str):
        raise _fail(path, "model.id", "must be a text or null")
    if not isinstance(_get(manifest, "model.name", path), str):
        raise _fail(path, "model.name", "must be a text")
    for field in ("dimension", "records", "warnings"):
        value = _get(manifest, field, path)
        if not _whole(value) or value < (1 if field == "dimension" else 0):
            raise _fail(
                path, field, "must be a whole number" + " of at least 1" * (field == "dimension")
            )
    if not isinstance(_get(manifest, "unit_length", path), bool):
        raise _fail(path, "unit_length", "must be true or false")
    text_fields = _get(manifest, "text_fields", path)
    if not _names(text_fields) or not text_fields:
        raise _fail(path, "text_fields", "must be a non-empty list of texts")
    label_fields = _get(manifest, "label_fields", path)
    if not _names(label_fields) or not all(is_folder_name(name) for name in label_fields):
        raise _fail(path, "label_fields", "must be a list of folder names")
    kept = manifest.get("kept_fields", [])
    if not _names(kept):
        raise _fail(path, "kept_fields", "must be a list of texts")
    labels = _get(manifest, "labels", path)
    if not isinstance(labels, dict) or sorted(labels) != sorted(label_fields):
        raise _fail(path, "labels", "must hold a count for each label field")
    if not all(_whole(count) for count in labels.values()):
        raise _fail(path, "labels", "must hold whole numbers")
    if not isinstance(_get(manifest, "embedding", path), dict):
        raise _fail(path, "embedding", "must be an object")
    files = _get(manifest, "files", path)
    if not isinstance(files, dict):
        raise _fail(path, "files", "must be an object")
    for relative, entry in files.items():
        field = f"files.{relative}"
        if not is_safe_relative(relative) or relative == MANIFEST:
            raise _fail(path, field, "is not a path inside the folder")
        if not isinstance(entry, dict):
            raise _fail(path, field, "must be an object")
        size: Any = entry.get("size")
        digest: Any = entry.get("sha256")
        if not _whole(size) or size < 0:
            raise _fail(path, f"{field}.size", "must be a whole number")
        if not isinstance(digest, str) or not _SHA256.match(digest):
            raise _fail(path, f"{field}.sha256", "must be a SHA-256 in hex")
    for relative in index_files(label_fields):
        if relative not in files:
            raise _fail(path, "files", f"does not list {relative}")
    index = manifest.get("index", {"kind": "flat"})
    if not isinstance(index, dict) or index.get("kind") not in INDEX_KINDS:
        raise _fail(
            path, "index", f"must be an object whose kind is one of {', '.join(INDEX_KINDS)}"
        )


def index_parameters(manifest: dict[str, Any]) -> dict[str, Any]:
    """The kind of the records' index and its parameters (flat in a manifest
    written before there were other kinds)."""
    index: dict[str, Any] = manifest.get("index", {"kind": "flat"})
    return index


def kept_fields(manifest: dict[str, Any]) -> list[str]:
    """The fields kept beside the text and label fields (none in a manifest
    written before they were)."""
    kept: list[str] = manifest.get("kept_fields", [])
    return kept


def check_files(folder: Path, manifest: dict[str, Any], *, hashes: bool) -> list[str]:
    """What differs between the folder and the files its manifest lists: one
    line per file, empty when all agree. Sizes always; SHA-256 with `hashes`."""
    problems = []
    for relative, entry in manifest["files"].items():
        path = folder / relative
        try:
            if path.is_symlink() or not path.is_file():
                problems.append(f"{path}: missing, or not a file")
                continue
            size = path.stat().st_size
            if size != entry["size"]:
                problems.append(f"{path}: {size} bytes, the manifest says {entry['size']}")
            elif hashes and sha256_of(path) != entry["sha256"]:
                problems.append(f"{path}: its SHA-256 differs from the manifest's")
        except OSError as exc:
            problems.append(f"{path}: cannot read: {exc.strerror or exc}")
    return problems
