"""`lorvane-index info DIR`: what an index folder holds, from its manifest
and the sizes of its files; no model is made and no index file is read."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from . import replacement
from .manifest import MANIFEST, kept_fields, read_manifest

__all__ = ["describe", "text_lines"]

# The only kind of index a manifest without an "index" entry can hold.
DEFAULT_KIND = "flat"


def _index_kind(manifest: dict[str, Any]) -> str:
    kind = manifest.get("index")
    if isinstance(kind, dict):
        kind = kind.get("kind")
    return kind if isinstance(kind, str) else DEFAULT_KIND


def _size_on_disk(folder: Path, manifest: dict[str, Any]) -> int:
    """The bytes of the manifest and of every file it lists, as they are now
    (a file gone counts for nothing: verify says which)."""
    total = 0
    for relative in [MANIFEST, *manifest["files"]]:
        try:
            total += (folder / relative).stat().st_size
        except OSError:
            pass
    return total


def describe(folder: Path) -> dict[str, Any]:
    """What `info --json` prints: the index folder's model, counts, fields,
    vectors, kind, size, build time and what the last build embedded."""
    with replacement.reading(folder):
        manifest = read_manifest(folder)
        size = _size_on_disk(folder, manifest)
    model = manifest["model"]
    how = manifest["embedding"]
    return {
        "folder": str(folder),
        "model": {
            "id": model.get("id"),
            "name": model.get("name"),
            "revision": model.get("revision"),
        },
        "records": manifest["records"],
        "labels": dict(manifest["labels"]),
        "text_fields": list(manifest["text_fields"]),
        "label_fields": list(manifest["label_fields"]),
        "kept_fields": kept_fields(manifest),
        "dimension": manifest["dimension"],
        "unit_length": manifest["unit_length"],
        "index": _index_kind(manifest),
        "size": size,
        "built": manifest.get("built"),
        "input": manifest.get("input"),
        "package": (manifest.get("package") or {}).get("version"),
        "warnings": manifest["warnings"],
        "embedding": {
            "embedded": how.get("embedded"),
            "from_cache": how.get("from_cache"),
            "cache": how.get("cache"),
            "workers": how.get("workers"),
            "batch": how.get("batch"),
        },
    }


def _count(value: Any) -> str:
    return f"{value:,}" if isinstance(value, int) else "not recorded"


def text_lines(info: dict[str, Any], size: str) -> list[str]:
    """`info`'s plain lines; `size` is the size on disk for people."""
    model = info["model"]
    revision = f", revision {model['revision']}" if model["revision"] else ""
    model_id = f" ({model['id']})" if model["id"] and model["id"] not in model["name"] else ""
    labels = ", ".join(f"{name} ({n:,})" for name, n in info["labels"].items()) or "none"
    how = info["embedding"]
    cache = f" ({how['cache']})" if how["cache"] else ", no cache"
    vectors = "unit length" if info["unit_length"] else "not of unit length"
    return [
        f"{info['folder']}",
        f"  model         {model['name']}{model_id}{revision}",
        f"  records       {info['records']:,}",
        f"  label entries {labels}",
        f"  text fields   {', '.join(info['text_fields'])}",
        f"  label fields  {', '.join(info['label_fields']) or 'none'}",
        f"  kept fields   {', '.join(info['kept_fields']) or 'none'}",
        f"  vectors       dimension {info['dimension']}, {vectors}",
        f"  index         {info['index']}",
        f"  size on disk  {size}",
        f"  built         {info['built'] or 'not recorded'} from {info['input'] or 'not recorded'}",
        f"  last build    {_count(how['embedded'])} texts embedded, "
        f"{_count(how['from_cache'])} from the cache{cache}",
    ]
