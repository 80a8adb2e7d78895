"""An index folder as `lorvane-index` builds and queries it.

    DIR/
      manifest.json      what was built, with which model, and the index's
                         files with their sizes and SHA-256; written last
      records/           the records' index (index.faiss, index.pkl)
      labels/<field>/    one index of labels per label field
      build.log          the module's console report of the build

An index is a folder whose manifest this command wrote; a build replaces
only the files the earlier manifest lists, leaves every other entry of DIR
where it is, and puts the new index in place so that DIR holds the old
index or the new one at every moment (`replacement`). Each record's
metadata holds its text and label fields' values, so that `query` gives
them back as they were read, and the kept fields' values with their types
(`tables.as_kept`).
"""

from __future__ import annotations

import contextlib
import datetime
import functools
import os
import shutil
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any

from . import index_kinds, models, replacement
from .basics import as_float32, peak_rss
from .errors import CacheError, IndexFolderError, ModelAnswerError
from .manifest import (
    LABELS,
    MANIFEST,
    MARK,
    RECORDS,
    VERSION,
    check_files,
    describe_files,
    index_files,
    index_parameters,
    is_folder_name,
    is_safe_relative,
    kept_fields,
    parse_manifest,
    read_manifest,
    write_manifest,
)
from .tables import as_kept, as_text

MB = 1_000_000

__all__ = [
    "LABELS",
    "LOG",
    "MANIFEST",
    "RECORDS",
    "Built",
    "IndexFolderError",
    "ModelAnswerError",
    "OpenIndex",
    "Written",
    "build_index",
    "check_query",
    "query_index",
    "read_manifest",
]

LOG = "build.log"
SCRATCH = "scratch"
# Vectors whose length is this close to 1 count as unit length.
UNIT_TOLERANCE = 1e-3
# How many stored vectors the unit-length check reads.
UNIT_SAMPLE = 1000
# The last line of the report of a failed build: marks DIR.failed.log as this
# command's, so that a later failure may replace it.
FAILED_MARK = "lorvane-index: this build failed: "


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
    if not is_folder_name(name):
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


@functools.cache
def _finite_vectors_class() -> type[Any]:
    # Made at first use: the command imports this module before it knows
    # whether it builds, and langchain_core takes a fifth of a second.
    from langchain_core.embeddings import Embeddings

    class FiniteVectors(Embeddings):
        """The model, refusing an answer with a NaN or infinite value (as
        float32, what the index stores) before the module indexes it.
        `where(i)` names the i-th text of the current step."""

        def __init__(self, model: Any) -> None:
            self.model = model
            self.where: Callable[[int], str] = _record_at
            self.done = 0
            self.texts = 0  # every text asked for, for the manifest

        def step(self, where: Callable[[int], str]) -> None:
            self.where, self.done = where, 0

        def embed_documents(self, texts: list[str]) -> Any:
            import numpy as np

            vectors = self.model.embed_documents(texts)
            try:
                array = as_float32(vectors)
            except (ValueError, TypeError):
                array = None  # not a matrix: the module says what does not fit
            if array is not None and array.ndim == 2 and array.size:
                bad = np.flatnonzero(~np.isfinite(array).all(axis=1))
                if bad.size:
                    raise ModelAnswerError(
                        f"the model answered a vector with NaN or infinite values for "
                        f"{self.where(self.done + int(bad[0]))}; such a vector cannot be indexed"
                    )
            self.done += len(texts)
            self.texts += len(texts)
            return vectors

        def embed_query(self, text: str) -> Any:
            return self.model.embed_query(text)

    return FiniteVectors


def _record_at(position: int) -> str:
    return f"record {position + 1}"


def _log_inside(log_path: Path, out: Path) -> str | None:
    """The log's path relative to the index folder when it lies inside it."""
    if out not in log_path.parents:
        return None
    relative = log_path.relative_to(out).as_posix()
    first = relative.split("/")[0]
    if (
        not is_safe_relative(relative)
        or relative == MANIFEST
        or first in (RECORDS, LABELS)
        or replacement.is_own_entry(first)
    ):
        raise IndexFolderError(f"--log {log_path}: a file of the index itself; choose another")
    return relative


def build_index(
    datas: Any,
    text_fields: Sequence[str],
    out: str | os.PathLike[str],
    model_id: str | models.Model | None = None,
    *,
    model: Any = None,
    model_notes: dict[str, Any] | None = None,
    label_fields: Sequence[str] = (),
    labels: dict[str, Any] | None = None,
    batch: int = 400,
    log: str | os.PathLike[str] | None = None,
    source: str | None = None,
    embedding: dict[str, Any] | None = None,
    memory: dict[str, Any] | None = None,
    where: Callable[[int], str] | None = None,
    keep_fields: Sequence[str] | None = None,
    index: str = "flat",
) -> Built:
    """Builds the index folder `out` from records.

    `datas` is a list of dicts or a pandas DataFrame; its values are turned
    into texts first (`tables.as_text`). save_list2faiss builds one label
    index per label field, save2faiss the records' index, each record's
    metadata its text and label fields; `model_notes` join the manifest's
    "model" at the end. `model` is the model of `model_id`,
    or a callable that makes it, called once the request and the folder
    have been checked (default: `models.load_model(model_id)`); the callable
    may instead return a context manager that gives the model (a fan-out and
    its pool), held open until the build is over. `where(i)` names record i
    in messages (its file and line).

    `keep_fields` are stored in each record's metadata too, with their
    values' types (`tables.as_kept`); default: every field that is neither
    a text nor a label field. A model that is a `CachedEmbeddings` (or a
    callable that makes one) has its counts of texts embedded and found in
    its cache in the manifest's "embedding".

    A fanned-out model (one with `fit_batch`) embeds the records in batches
    of `batch` rounded up to whole rounds of its shards. The manifest's
    "embedding" says how the records were embedded: the workers, the shard
    size and the batch, with what `embedding` adds (a cluster's address).

    `index` is the kind of the records' index (`index_kinds`): flat, hnsw,
    ivfpq, or auto to choose by the count; the label indexes are flat. The
    manifest's "index" records the kind and its parameters. Its "memory"
    gives this process's peak resident set and each worker process's, in MB
    (10^6 bytes), with what `memory` adds (a plan for a limit).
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
    frame, records, kept = _records_of(datas, needed, keep_fields, source or "the input")
    if labels is not None:
        labels = check_labels(labels, label_fields, "the labels")
    else:
        labels = {}
        for name in label_fields:
            labels[name] = distinct_labels(records, name)
            if not labels[name]:
                raise IndexFolderError(f"the label field {name!r} has no values")
    warned = [i for i, record in enumerate(records) if any(record[n] is None for n in text_fields)]
    # Before any work: a kind these records cannot make, a bad override of auto's points.
    index_kinds.choose_kind(index, len(records), 1)
    index_kinds.check_count(index, len(records))

    out = Path(os.path.normpath(Path(out).absolute()))
    log_path = Path(os.path.normpath(Path(log).absolute())) if log is not None else out / LOG
    log_inside = _log_inside(log_path, out)
    new_files = index_files(label_fields) + ([log_inside] if log_inside else [])
    target = replacement.prepare(out, new_files, parse_manifest)
    workspace = None
    try:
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
            workspace = replacement.make_workspace(out)
            if log_inside is not None:
                log_path = workspace.path / log_inside
            log_path.parent.mkdir(parents=True, exist_ok=True)
            # Outside the cache: the positions it names are the build's,
            # and the cache keeps no vector that is not finite.
            checked = _finite_vectors_class()(model)
            with log_path.open("w", encoding="utf-8") as report, contextlib.redirect_stdout(report):
                ahead = getattr(model, "embed_ahead", None)
                if ahead is not None:
                    from .pipeline import predicted_texts

                    # Every text the module will ask for, embedded before it does.
                    ahead(predicted_texts(records, text_fields, labels), batch)
                    how = {**model.layout(), **(embedding or {}), "batch": batch}
                # The module's bars too (tqdm's default is stderr): its
                # report, not the command's.
                with contextlib.redirect_stderr(report):
                    _run_build(
                        frame,
                        records,
                        needed + kept,
                        text_fields,
                        labels,
                        checked,
                        batch,
                        workspace.path,
                        where or _record_at,
                    )
            how.update(_embedded(model, checked.texts))
            peaks = getattr(model, "worker_peaks", None)
            worker_peaks = list(peaks()) if callable(peaks) else []
        # Read from the module's flat store, before it may become another kind.
        counted = {RECORDS: _vectors(workspace.path / RECORDS)}
        entries, dimension, _ = counted[RECORDS]
        choice = index_kinds.choose_kind(index, entries, dimension)
        parameters = index_kinds.index_parameters(choice.kind, entries, dimension)
        index_kinds.convert_store_index(workspace.path / RECORDS, parameters)
        written = []
        for relative in [RECORDS] + [f"{LABELS}/{name}" for name in label_fields]:
            entries, dimension, unit = counted.get(relative) or _vectors(workspace.path / relative)
            written.append(Written(relative, entries, _folder_size(workspace.path / relative)))
            if relative == RECORDS:
                records_dimension, records_unit = dimension, unit
        # Imported here, not at the top: a query imports this module, and
        # importlib.metadata is about 50 ms of its start.
        from importlib import metadata

        manifest = {
            "format": MARK,
            "version": VERSION,
            "package": {
                "name": "lorvane-indexing",
                "version": metadata.version("lorvane-indexing"),
            },
            "built": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "input": source,
            "model": {
                **(model_id.record() if isinstance(model_id, models.Model) else {}),
                "id": models.canonical(model_id),
                "name": models.describe(model_id),
                # Filled in by the caller while the build ran (the texts cut short).
                **(model_notes or {}),
            },
            "normalisation": models.normalisation(model_id),
            "unit_length": records_unit,
            "dimension": records_dimension,
            "text_fields": text_fields,
            "label_fields": label_fields,
            "kept_fields": kept,
            "records": len(records),
            "labels": {name: len(labels[name]) for name in label_fields},
            "warnings": len(warned),
            "embedding": how,
            # This process's peak so far (all but the manifest's writing),
            # and each worker's as of its last shard; in MB of 10^6 bytes.
            "memory": {
                "peak_mb": round(peak_rss() / MB),
                "worker_peaks_mb": [round(peak / MB) for peak in worker_peaks],
                **(memory or {}),
            },
            "index": {**parameters, "asked": index},
            "files": describe_files(workspace.path, new_files),
        }
        # Last: a folder without it is not an index.
        write_manifest(workspace.path, manifest)
        replacement.put_in_place(target, workspace)
    except BaseException as exc:
        kept_log = None
        if workspace is not None:
            if not workspace.journaled:  # else the log is a file of the new index
                kept_log = _keep_log(exc, log_path, workspace.path, out)
            if isinstance(exc, replacement.Changed) or workspace.journaled:
                # Kept: the user's to look at, or the journal's to finish.
                workspace.close()
            else:
                workspace.discard()
        if target.created:
            with contextlib.suppress(OSError):
                out.rmdir()  # only when empty: what appeared in it meanwhile stays
        if isinstance(exc, Exception) and not isinstance(exc, (IndexFolderError, CacheError)):
            where_log = f"; the build's report is in {kept_log}" if kept_log else ""
            raise IndexFolderError(
                f"the build failed: {type(exc).__name__}: {exc}{where_log}"
            ) from exc
        raise
    finally:
        if workspace is not None:
            workspace.close()
    if log_inside is not None:
        log_path = out / log_inside
    return Built(out, manifest, written, log_path, time.monotonic() - started, warned)


def _keep_log(exc: BaseException, log_path: Path, workspace: Path, out: Path) -> Path | None:
    """The report of a failed build, its last line saying so, moved out of
    its workspace when it was there: to DIR.failed.log, unless a file there
    is not such a report of this command's."""
    if not log_path.is_file():
        return None
    with contextlib.suppress(OSError), log_path.open("a", encoding="utf-8") as report:
        report.write(f"{FAILED_MARK}{type(exc).__name__}: {exc}\n")
    if workspace not in log_path.parents:
        return log_path
    kept = out.with_name(out.name + ".failed.log")
    if os.path.lexists(kept) and not _is_failed_log(kept):
        kept = Path(
            shutil.move(str(log_path), _unique(out.with_name(out.name + ".failed"), ".log"))
        )
        return kept
    os.replace(log_path, kept)
    return kept


def _is_failed_log(path: Path) -> bool:
    if path.is_symlink() or not path.is_file():
        return False
    with path.open("rb") as handle:
        handle.seek(max(0, path.stat().st_size - 4096))
        lines = handle.read().decode("utf-8", "replace").splitlines()
    return bool(lines) and lines[-1].startswith(FAILED_MARK)


def _unique(stem: Path, suffix: str) -> str:
    for number in range(1, 1000):
        candidate = stem.with_name(f"{stem.name}-{number}{suffix}")
        try:
            os.close(os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
            return str(candidate)
        except FileExistsError:
            continue
    raise IndexFolderError(f"no free name for the failed build's report beside {stem}")


def _records_of(
    datas: Any, needed: list[str], keep_fields: Sequence[str] | None, source: str
) -> tuple[Any, list[dict[str, Any]], list[str]]:
    """The records as dicts over the needed fields (as texts) and the kept
    fields (as_kept), the kept fields, and, for a DataFrame, a DataFrame of
    the same values (what save2faiss is given)."""
    columns = getattr(datas, "columns", None)
    if columns is not None and hasattr(datas, "iloc"):
        present = [str(name) for name in columns]
        _check_fields(needed, present, source)
        kept = _kept_fields(keep_fields, needed, present, source)
        width = len(needed)
        records = [
            {
                **{name: as_text(value) for name, value in zip(needed, row)},
                **{name: as_kept(value) for name, value in zip(kept, row[width:])},
            }
            for row in datas[needed + kept].itertuples(index=False, name=None)
        ]
        # object columns: a missing value stays None, as it is in the records' metadata.
        frame = type(datas)(records, columns=needed + kept, dtype=object)
        return frame, records, kept
    if not isinstance(datas, list):
        raise IndexFolderError(
            f"records must be a list of dicts or a DataFrame, not {type(datas).__name__}"
        )
    present = list(dict.fromkeys(name for record in datas for name in record))
    _check_fields(needed, present, source)
    kept = _kept_fields(keep_fields, needed, present, source)
    records = [
        {
            **{name: as_text(record.get(name)) for name in needed},
            **{name: as_kept(record.get(name)) for name in kept},
        }
        for record in datas
    ]
    return None, records, kept


def _kept_fields(
    keep_fields: Sequence[str] | None, needed: list[str], present: list[str], source: str
) -> list[str]:
    """The fields kept beside the text and label fields: those asked for, or
    by default every other field of the input."""
    if keep_fields is None:
        return [name for name in present if name not in needed]
    kept = list(keep_fields)
    repeated = sorted({name for name in kept if kept.count(name) > 1})
    if repeated:
        raise IndexFolderError(f"the kept field {repeated[0]!r} is given twice")
    for name in kept:
        if name in needed:
            raise IndexFolderError(
                f"--keep-fields {name}: a text or label field, whose value is kept anyway"
            )
    _check_fields(kept, present, source)
    return kept


def _embedded(model: Any, texts: int) -> dict[str, Any]:
    """The manifest's counts of texts: all of them, those the model embedded
    and those the cache gave, and the cache's file (None without one)."""
    from .cache import CachedEmbeddings
    from .pipeline import AheadEmbeddings

    if isinstance(model, AheadEmbeddings):
        return {
            "texts": texts,
            "embedded": model.embedded,
            "from_cache": model.from_cache,
            "cache": None if model.path is None else str(model.path),
        }
    if isinstance(model, CachedEmbeddings):
        return {
            "texts": texts,
            "embedded": model.embedded,
            "from_cache": model.from_cache,
            "cache": str(model.path),
        }
    return {"texts": texts, "embedded": texts, "from_cache": 0, "cache": None}


def _check_fields(needed: list[str], present: list[str], source: str) -> None:
    for name in needed:
        if name not in present:
            raise IndexFolderError(
                f"{source} has no field {name!r} (its fields: {', '.join(present) or 'none'})"
            )


def _run_build(
    frame: Any,
    records: list[dict[str, Any]],
    needed: list[str],
    text_fields: list[str],
    labels: dict[str, Any],
    model: Any,  # a FiniteVectors
    batch: int,
    workspace: Path,
    where: Callable[[int], str],
) -> None:
    from . import faiss_builder as fb

    scratch = str(workspace / SCRATCH)
    for name, field_labels in labels.items():
        texts = list(field_labels)
        model.step(partial(_label_at, name, texts))
        fb.save_list2faiss(
            model, [name], str(workspace / LABELS), {name: field_labels}, None, None, 400, scratch
        )
    model.step(where)
    fb.save2faiss(
        frame if frame is not None else records,
        text_fields,
        None,
        needed,
        model,
        str(workspace / RECORDS),
        str(workspace / LABELS),
        batch,
        scratch,
        False,
    )


def _label_at(name: str, texts: list[str], position: int) -> str:
    return f"the label {texts[position]!r} of {name}"


def check_query(
    folder: Path,
    manifest: dict[str, Any],
    label_field: str | None,
    show: Sequence[str] | None,
    where: Mapping[str, Any] | None = None,
) -> None:
    """What a query can check before its model is made: the label field,
    the fields to show and to filter on, the files' sizes against the
    manifest."""
    if label_field is not None and label_field not in manifest["label_fields"]:
        known = ", ".join(manifest["label_fields"]) or "none"
        raise IndexFolderError(
            f"{folder} has no label index for {label_field!r} (its label fields: {known})"
        )
    fields = record_fields(manifest)
    for name in show or ():
        if name not in fields:
            raise IndexFolderError(
                f"--show {name}: {folder} has no field {name!r} (its fields: {', '.join(fields)})"
            )
    if where:
        check_where(folder, manifest, label_field, where)
    problems = check_files(folder, manifest, hashes=False)
    if problems:
        more = f" (and {len(problems) - 1} more)" if len(problems) > 1 else ""
        raise IndexFolderError(
            f"{problems[0]}{more}; the index is damaged: build it again, or see "
            f"lorvane-index verify {folder}"
        )


def check_where(
    folder: Path, manifest: dict[str, Any], label_field: str | None, where: Mapping[str, Any]
) -> None:
    """A filter's fields must be label or kept fields of the records."""
    if label_field is not None:
        raise IndexFolderError(
            f"--where filters the records; the labels of {label_field!r} have no fields"
        )
    fields = list(dict.fromkeys(manifest["label_fields"] + kept_fields(manifest)))
    for name in where:
        if name not in fields:
            known = ", ".join(fields) or "none"
            raise IndexFolderError(
                f"--where {name}: {folder} has no label or kept field {name!r} "
                f"(its label and kept fields: {known})"
            )


def record_fields(manifest: dict[str, Any]) -> list[str]:
    """The fields a record's answer shows: text fields, label fields, then
    kept fields."""
    return list(
        dict.fromkeys(manifest["text_fields"] + manifest["label_fields"] + kept_fields(manifest))
    )


class OpenIndex:
    """One index (the records', or the labels of `label_field`) of an index
    folder, opened once to answer many queries with the one model: any
    object with the `embed_query` of an `Embeddings`. The index is read
    without the store's classes (`store_folder.open_stored`), and answers as
    the store's `similarity_search_with_score` does."""

    def __init__(
        self,
        folder: str | os.PathLike[str],
        model: Any,
        manifest: dict[str, Any],
        label_field: str | None = None,
    ) -> None:
        from .store_folder import open_stored

        self.folder = Path(folder)
        self.model = model
        self.manifest = manifest
        self.label_field = label_field
        check_query(self.folder, manifest, label_field, None)
        name = RECORDS if label_field is None else f"{LABELS}/{label_field}"
        with replacement.reading(self.folder):
            if read_manifest(self.folder) != manifest:
                raise IndexFolderError(f"{self.folder} was replaced during the query; ask again")
            self.store = open_stored(self.folder / name)
        held = int(self.store.index.d)
        if held != manifest["dimension"]:
            raise IndexFolderError(
                f"{self.folder / name / 'index.faiss'} holds vectors of dimension {held}, but "
                f"{self.folder / MANIFEST} says {manifest['dimension']}; the index is damaged: "
                "build it again"
            )
        recorded = "flat" if label_field is not None else index_parameters(manifest)["kind"]
        try:
            self.kind = index_kinds.kind_of_index(self.store.index)
        except index_kinds.IndexKindError as exc:
            raise IndexFolderError(f"{self.folder / name / 'index.faiss'}: {exc}") from None
        if self.kind != recorded:
            raise IndexFolderError(
                f"{self.folder / name / 'index.faiss'} is a {self.kind} index, but the manifest "
                f"says {recorded}; the index is damaged: build it again"
            )
        self._selections: dict[str, Any] = {}

    def selection(self, where: Mapping[str, Any]) -> Any:
        """The records that the filter `where` admits (a `filters.Selection`),
        made once for each filter."""
        from .filters import Selection, normal_where

        normal = normal_where(where)
        key = repr(sorted(normal.items()))
        found = self._selections.get(key)
        if found is None:
            check_where(self.folder, self.manifest, self.label_field, normal)
            store = self.store
            metadatas = [store.documents[store.ids[i]].metadata for i in range(store.index.ntotal)]
            found = self._selections[key] = Selection.of(metadatas, normal)
        return found

    def ask(
        self,
        text: str,
        k: int = 5,
        *,
        where: Mapping[str, Any] | None = None,
        effort: float = 1.0,
    ) -> list[dict[str, Any]]:
        """The k nearest entries of `text`, nearest first, as dicts ready for
        JSON; k larger than the index gives all of it. `where` keeps only the
        records whose label or kept fields hold one of the values given for
        each field (``{"topic": ["b", "c"], "year": ["2020"]}``; a text
        matches a value as --where spells it); `effort` widens (above 1) or
        narrows the search of an hnsw or ivfpq index."""
        from .filters import nearest

        manifest = self.manifest
        vector = self.model.embed_query(text)
        if len(vector) != manifest["dimension"]:
            raise IndexFolderError(
                f"the model gives vectors of dimension {len(vector)}, but {self.folder} holds "
                f"vectors of dimension {manifest['dimension']} (built with "
                f"{manifest['model']['name']}); query with the model it was built with"
            )
        store = self.store
        selection = self.selection(where) if where else None
        if selection is None and self.kind == "flat" and effort == 1.0:
            hits = store.search(vector, min(k, store.index.ntotal))
        else:
            found = nearest(store.index, self.kind, vector, k, effort, selection)
            hits = [(store.documents[store.ids[p]], distance) for p, distance in found]
        answers = []
        for rank, (document, distance) in enumerate(hits, 1):
            answer: dict[str, Any] = {"rank": rank, "distance": float(distance)}
            if self.label_field is None:
                stored = document.metadata
                answer["fields"] = {name: stored.get(name) for name in manifest["text_fields"]}
                answer["kept"] = {name: stored.get(name) for name in kept_fields(manifest)}
                answer["labels"] = {name: stored.get(name) for name in manifest["label_fields"]}
                answer["text"] = document.page_content
            else:
                answer["label"] = document.page_content
            answers.append(answer)
        return answers


def query_index(
    folder: str | os.PathLike[str],
    text: str,
    model: Any,
    manifest: dict[str, Any],
    k: int = 5,
    label_field: str | None = None,
    *,
    where: Mapping[str, Any] | None = None,
    effort: float = 1.0,
) -> list[dict[str, Any]]:
    """The k nearest records (or labels of `label_field`) of `text`, nearest
    first, as dicts ready for JSON; k larger than the index gives all of it.
    `where` and `effort` as for `OpenIndex.ask`."""
    return OpenIndex(folder, model, manifest, label_field).ask(text, k, where=where, effort=effort)


def verify(folder: str | os.PathLike[str]) -> tuple[dict[str, Any], list[str]]:
    """The manifest of an index folder and what differs from it, every file's
    size and SHA-256 checked."""
    folder = Path(folder)
    with replacement.reading(folder):
        manifest = read_manifest(folder)
        return manifest, check_files(folder, manifest, hashes=True)
