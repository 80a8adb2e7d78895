"""An index folder as `lorvane-index` builds and queries it.

    DIR/
      manifest.json      what was built, with which model; written last
      records/           the records' index (index.faiss, index.pkl)
      labels/<field>/    one index of labels per label field
      build.log          the module's console report of the build

The build happens in a fresh sibling folder that is renamed to DIR once it is
complete, so that DIR is either the previous index, nothing, or the new
index, never a half-written one; and `query` also requires manifest.json.
"""

from __future__ import annotations

import contextlib
import datetime
import json
import os
import shutil
import tempfile
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from importlib import metadata
from pathlib import Path
from typing import Any

from . import models
from .tables import as_text

MANIFEST = "manifest.json"
RECORDS = "records"
LABELS = "labels"
LOG = "build.log"
FORMAT = 1
# Vectors whose length is this close to 1 count as unit length.
UNIT_TOLERANCE = 1e-3
# How many stored vectors the unit-length check reads.
UNIT_SAMPLE = 1000


class IndexFolderError(Exception):
    """A build or query that cannot go on; the message says why."""


@dataclass
class Written:
    """One index folder written by a build."""

    path: str  # relative to the index folder
    entries: int
    size: int  # bytes on disk


@dataclass
class Built:
    """What a build did."""

    folder: Path
    manifest: dict[str, Any]
    written: list[Written]
    log: Path
    elapsed: float
    warned: list[int] = field(default_factory=list)  # positions of records with missing values


def record_text(record: dict[str, Any], text_fields: Sequence[str]) -> str:
    """A record's text as save2faiss writes it: a "name: value" line per field,
    and "name:  " where the value is missing."""
    return "".join(
        f"{name}: {value}\n" if isinstance(value, str) else f"{name}:  \n"
        for name, value in ((name, record.get(name)) for name in text_fields)
    )


def split_record_text(text: str, text_fields: Sequence[str]) -> dict[str, str | None]:
    """The field values of a record's text (the inverse of record_text); a
    missing value comes back as None. A value that itself holds a newline
    followed by the next field's "name: " would be cut there."""
    values: dict[str, str | None] = {}
    position = 0
    for k, name in enumerate(text_fields):
        head = f"{name}: "
        if not text.startswith(head, position):
            break
        start = position + len(head)
        if k + 1 < len(text_fields):
            end = text.find(f"\n{text_fields[k + 1]}: ", start)
            end = len(text) - 1 if end < 0 else end
        else:
            end = len(text) - 1 if text.endswith("\n") else len(text)
        value = text[start:end]
        values[name] = None if value == " " else value
        position = end + 1
    return values


def distinct_labels(records: Sequence[dict[str, Any]], label_field: str) -> list[str]:
    """The field's values in order of first appearance, missing ones left out."""
    seen: dict[str, None] = {}
    for record in records:
        value = record.get(label_field)
        if isinstance(value, str):
            seen.setdefault(value, None)
    return list(seen)


def check_labels(labels: Any, label_fields: Sequence[str], source: str) -> dict[str, Any]:
    """The labels of each label field from a labels file's content: a dict per
    field (its keys are the labels) or a list of label texts."""
    if not isinstance(labels, dict):
        raise IndexFolderError(
            f"{source}: a JSON object of label fields expected, got a JSON {type(labels).__name__}"
        )
    chosen = {}
    for name in label_fields:
        if name not in labels:
            raise IndexFolderError(f"{source} has no labels for the label field {name!r}")
        field_labels = labels[name]
        texts = list(field_labels) if isinstance(field_labels, (dict, list)) else None
        if not texts or not all(isinstance(text, str) for text in texts):
            raise IndexFolderError(
                f"{source}: the labels of {name!r} must be a non-empty object or list of texts"
            )
        chosen[name] = field_labels
    return chosen


def check_field_name(name: str, role: str) -> None:
    if not name or name in (".", "..") or "/" in name or "\0" in name:
        raise IndexFolderError(f"{role} {name!r} cannot be used as a folder name")


def _folder_size(folder: Path) -> int:
    return sum(path.stat().st_size for path in folder.rglob("*") if path.is_file())


def _vectors(index_folder: Path) -> tuple[int, int, bool]:
    """The entry count, dimension and whether the first vectors are unit length,
    read from index.faiss alone (nothing is unpickled)."""
    import faiss
    import numpy as np

    index = faiss.read_index(str(index_folder / "index.faiss"))
    sample = index.reconstruct_n(0, min(index.ntotal, UNIT_SAMPLE))
    lengths = np.linalg.norm(sample, axis=1)
    return index.ntotal, index.d, bool(np.all(np.abs(lengths - 1) <= UNIT_TOLERANCE))


@contextlib.contextmanager
def _in_folder(folder: Path) -> Iterator[None]:
    # The label builds of save2faiss keep their scratch folder in the current
    # folder; building inside the new folder keeps it there.
    previous = os.getcwd()
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(previous)


def _check_target(out: Path) -> None:
    if out.is_symlink() or (out.exists() and not out.is_dir()):
        raise IndexFolderError(f"{out} exists and is not a folder")
    if out.is_dir() and any(out.iterdir()) and not (out / MANIFEST).is_file():
        raise IndexFolderError(
            f"{out} exists and is not an index folder (no {MANIFEST}); "
            "choose another --out or empty it"
        )


def _replace(new: Path, out: Path) -> None:
    """Puts the finished folder `new` at `out`, removing an earlier index there."""
    old = None
    if out.exists():
        old = new.with_name(new.name + ".old")
        os.rename(out, old)
    os.rename(new, out)
    if old is not None:
        # The new index is in place; a leftover of the old one is no failure.
        shutil.rmtree(old, ignore_errors=True)


def build_index(
    datas: Any,
    text_fields: Sequence[str],
    out: str | os.PathLike[str],
    model_id: str | None = None,
    *,
    model: Any = None,
    label_fields: Sequence[str] = (),
    labels: dict[str, Any] | None = None,
    batch: int = 400,
    log: str | os.PathLike[str] | None = None,
    source: str | None = None,
    embedding: dict[str, Any] | None = None,
) -> Built:
    """Builds the index folder `out` from records.

    `datas` is a list of dicts or a pandas DataFrame; its values are turned
    into texts first (`tables.as_text`). With label fields, save2faiss builds
    one label index per field and the records' index; without, build_faiss
    builds the records' index over the same texts. `model` is the model of
    `model_id`, or a callable that makes it, called once the request has
    been checked (default: `models.load_model(model_id)`); the callable may
    instead return a context manager that gives the model (a fan-out and its
    pool), held open until the build is over.

    A fanned-out model (one with `fit_batch`) embeds the records in batches
    of `batch` rounded up to whole rounds of its shards. The manifest's
    "embedding" says how the records were embedded: the workers, the shard
    size and the batch, with what `embedding` adds (a cluster's address).
    """
    started = time.monotonic()
    text_fields = list(text_fields)
    label_fields = list(label_fields)
    if not text_fields:
        raise IndexFolderError("no text fields given")
    for name in label_fields:
        check_field_name(name, "label field")
    for names, role in ((text_fields, "text field"), (label_fields, "label field")):
        repeated = sorted({name for name in names if names.count(name) > 1})
        if repeated:
            raise IndexFolderError(f"the {role} {repeated[0]!r} is given twice")
    needed = list(dict.fromkeys(text_fields + label_fields))
    frame, records = _records_of(datas, needed, source or "the input")
    if labels is not None:
        labels = check_labels(labels, label_fields, "the labels")
    else:
        labels = {}
        for name in label_fields:
            labels[name] = distinct_labels(records, name)
            if not labels[name]:
                raise IndexFolderError(f"the label field {name!r} has no values")
    warned = [i for i, record in enumerate(records) if any(record[n] is None for n in text_fields)]

    out = Path(out).absolute()
    out.parent.mkdir(parents=True, exist_ok=True)
    _check_target(out)
    with contextlib.ExitStack() as held:
        if model is None:
            model = models.load_model(model_id)
        elif callable(model) and not hasattr(model, "embed_documents"):
            model = model()
            if not hasattr(model, "embed_documents") and hasattr(model, "__enter__"):
                model = held.enter_context(model)
        fit_batch = getattr(model, "fit_batch", None)
        if fit_batch is not None:
            batch = fit_batch(batch)
        how = {
            "workers": getattr(model, "parallelism", None) or 1,
            "cluster": None,
            **({"shard_size": model.shard_size} if fit_batch is not None else {}),
            **(embedding or {}),
            "batch": batch,
        }
        workspace = Path(tempfile.mkdtemp(prefix=f".{out.name}.building-", dir=out.parent))
        # mkdtemp makes it private; the index folder gets the usual mode.
        umask = os.umask(0)
        os.umask(umask)
        workspace.chmod(0o777 & ~umask)
        log_path = Path(log).absolute() if log is not None else out / LOG
        if out in log_path.parents:
            # Inside the index folder: written in the new folder, which becomes it.
            log_path = workspace / log_path.relative_to(out)
        try:
            log_path.parent.mkdir(parents=True, exist_ok=True)
            with (
                log_path.open("w", encoding="utf-8") as report,
                contextlib.redirect_stdout(report),
                _in_folder(workspace),
            ):
                _run_build(frame, records, text_fields, label_fields, labels, model, batch)
            written = []
            for relative in [RECORDS] + [f"{LABELS}/{name}" for name in label_fields]:
                entries, dimension, unit = _vectors(workspace / relative)
                written.append(Written(relative, entries, _folder_size(workspace / relative)))
                if relative == RECORDS:
                    records_dimension, records_unit = dimension, unit
            manifest = {
                "format": FORMAT,
                "package": {
                    "name": "lorvane-indexing",
                    "version": metadata.version("lorvane-indexing"),
                },
                "built": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                "input": source,
                "model": {"id": models.canonical(model_id), "name": models.describe(model_id)},
                "normalisation": models.normalisation(model_id),
                "unit_length": records_unit,
                "dimension": records_dimension,
                "text_fields": text_fields,
                "label_fields": label_fields,
                "records": len(records),
                "labels": {name: len(labels[name]) for name in label_fields},
                "warnings": len(warned),
                "embedding": how,
            }
            # Last: a folder without it is not an index.
            (workspace / MANIFEST).write_text(
                json.dumps(manifest, indent=2, ensure_ascii=False) + "\n", encoding="utf-8"
            )
            _replace(workspace, out)
        except BaseException as exc:
            kept = _keep_log(workspace, log_path, out)
            shutil.rmtree(workspace, ignore_errors=True)
            if isinstance(exc, Exception) and not isinstance(exc, IndexFolderError):
                where = f"; the build's report is in {kept}" if kept else ""
                raise IndexFolderError(
                    f"the build failed: {type(exc).__name__}: {exc}{where}"
                ) from exc
            raise
        if workspace in log_path.parents:
            log_path = out / log_path.relative_to(workspace)
        return Built(out, manifest, written, log_path, time.monotonic() - started, warned)


def _keep_log(workspace: Path, log_path: Path, out: Path) -> Path | None:
    """The report of a failed build, moved out of its workspace when it was there."""
    if not log_path.is_file():
        return None
    if workspace not in log_path.parents:
        return log_path
    kept = out.with_name(out.name + ".failed.log")
    os.replace(log_path, kept)
    return kept


def _records_of(datas: Any, needed: list[str], source: str) -> tuple[Any, list[dict[str, Any]]]:
    """The records as dicts of texts over the needed fields, and, for a
    DataFrame, a DataFrame of the same texts (what save2faiss is given)."""
    columns = getattr(datas, "columns", None)
    if columns is not None and hasattr(datas, "iloc"):
        present = [str(name) for name in columns]
        _check_fields(needed, present, source)
        records = [
            {name: as_text(value) for name, value in zip(needed, row)}
            for row in datas[needed].itertuples(index=False, name=None)
        ]
        frame = type(datas)(records, columns=needed)
        return frame, records
    if not isinstance(datas, list):
        raise IndexFolderError(
            f"records must be a list of dicts or a DataFrame, not {type(datas).__name__}"
        )
    present = list(dict.fromkeys(name for record in datas for name in record))
    _check_fields(needed, present, source)
    records = [{name: as_text(record.get(name)) for name in needed} for record in datas]
    return None, records


def _check_fields(needed: list[str], present: list[str], source: str) -> None:
    for name in needed:
        if name not in present:
            raise IndexFolderError(
                f"{source} has no field {name!r} (its fields: {', '.join(present) or 'none'})"
            )


def _run_build(frame, records, text_fields, label_fields, labels, model, batch) -> None:
    from . import faiss_builder as fb

    if label_fields:
        fb.save2faiss(
            frame if frame is not None else records,
            text_fields,
            labels,
            label_fields,
            model,
            RECORDS,
            LABELS,
            batch,
            "scratch",
        )
        return
    texts = [record_text(record, text_fields) for record in records]
    for position, record in enumerate(records):
        missing = [name for name in text_fields if record[name] is None]
        if missing:
            print(f"record {position + 1}: no value for {', '.join(missing)}")
    fb.build_faiss(texts, [{} for _ in texts], batch, model, "scratch", RECORDS)


def read_manifest(folder: str | os.PathLike[str]) -> dict[str, Any]:
    """The manifest of an index folder; IndexFolderError when there is no index."""
    folder = Path(folder)
    if not folder.is_dir():
        raise IndexFolderError(f"no index at {folder}: no such folder")
    path = folder / MANIFEST
    if not path.is_file():
        raise IndexFolderError(
            f"no index at {folder}: it has no {MANIFEST} (not built, or not finished)"
        )
    try:
        manifest = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise IndexFolderError(f"cannot read {path}: {exc}") from exc
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise IndexFolderError(f"{path} is not a manifest of this version of lorvane-index")
    return manifest


def query_index(
    folder: str | os.PathLike[str],
    text: str,
    model: Any,
    manifest: dict[str, Any],
    k: int = 5,
    label_field: str | None = None,
) -> list[dict[str, Any]]:
    """The k nearest records (or labels of `label_field`) of `text`, nearest
    first, as dicts ready for JSON."""
    from . import faiss_builder as fb

    folder = Path(folder)
    if label_field is None:
        index = folder / RECORDS
    else:
        if label_field not in manifest["label_fields"]:
            known = ", ".join(manifest["label_fields"]) or "none"
            raise IndexFolderError(
                f"{folder} has no label index for {label_field!r} (its label fields: {known})"
            )
        index = folder / LABELS / label_field
    vector = model.embed_query(text)
    if len(vector) != manifest["dimension"]:
        raise IndexFolderError(
            f"the model gives vectors of dimension {len(vector)}, but {folder} holds vectors of "
            f"dimension {manifest['dimension']} (built with {manifest['model']['name']}); "
            "query with the model it was built with"
        )
    # One embedding of the query: the dimension check above has it already.
    store = fb.load_faiss(str(index), model)
    hits = store.similarity_search_with_score_by_vector(vector, k=k)
    answers = []
    for rank, (document, distance) in enumerate(hits, 1):
        answer: dict[str, Any] = {"rank": rank, "distance": float(distance)}
        if label_field is None:
            answer["fields"] = split_record_text(document.page_content, manifest["text_fields"])
            answer["labels"] = dict(document.metadata)
            answer["text"] = document.page_content
        else:
            answer["label"] = document.page_content
        answers.append(answer)
    return answers
