"""Models from the model hub: a repository's files in the standard hub cache.

A hub model is fetched once with `huggingface_hub` into its cache
(``HF_HOME`` and ``HF_HUB_CACHE`` honoured), only the files the ONNX engine
reads: the sentence-transformers configuration, ``tokenizer.json`` and the
weights as safetensors or an ONNX graph; never a pickle, never a repo's code.
A build uses what the cache holds of the revision asked for (``main`` by
default) without asking the hub; only a missing file makes it fetch. A
`Source` names the resolved commit and each file's SHA-256, as the manifest
records them, so that a query finds the same files again with no network
request and refuses them when they changed.

The cache stores each file as a blob named by the hub's checksum of it: the
SHA-256 for weights and graphs (large files), git's SHA-1 for the others.
A file whose content no longer matches that name was changed on disk. Small
files are checked each time they are used; a large one when it is read,
which is when a graph is made from it (a made graph is kept under that
file's SHA-256).
"""

from __future__ import annotations

import hashlib
import os
import re
import sys
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

# What the engine reads of a sentence-transformers repository. The pooling
# folder is the one modules.json names (1_Pooling in every repo seen).
CONFIG = (
    "config.json",
    "tokenizer.json",
    "modules.json",
    "sentence_bert_config.json",
    "1_Pooling/config.json",
)
OPTIONAL = ("config_sentence_transformers.json",)
WEIGHTS = "model.safetensors"
_REPO = re.compile(r"^[A-Za-z0-9][\w.-]*/[\w.-]+$")
_COMMIT = re.compile(r"^[0-9a-f]{40}$")
_CHUNK = 1 << 20
# Files this large are checked when read (their SHA-256 is the blob's name).
LARGE = 10 << 20


class HubError(Exception):
    """A hub model that cannot be had; the message names it and says why, in one line."""


@dataclass(frozen=True)
class Source:
    """Files of one repository at one commit, in the local hub cache."""

    repo: str
    revision: str
    folder: str
    files: tuple[tuple[str, str], ...]  # (path in the repo, SHA-256)

    def path(self, name: str) -> Path:
        return Path(self.folder) / name

    def sha256(self, name: str) -> str:
        return dict(self.files)[name]

    def record(self) -> dict[str, Any]:
        """As the manifest records it."""
        return {"repo": self.repo, "revision": self.revision, "files": dict(self.files)}


def is_hub_id(text: str) -> bool:
    """`org/name` or `org/name@revision`."""
    repo, _, revision = text.partition("@")
    return bool(_REPO.match(repo)) and "@" not in revision and (not _ or bool(revision))


def split_id(text: str) -> tuple[str, str | None]:
    repo, _, revision = text.partition("@")
    return repo, revision or None


def fetch_again(repo: str, files: Iterable[str], revision: str) -> str:
    return f"fetch it again: hf download {repo} {' '.join(files)} --revision {revision} --force-download"


def cache_dir() -> str:
    from huggingface_hub import constants

    return str(constants.HF_HUB_CACHE)


def offline() -> bool:
    from huggingface_hub import constants

    return bool(constants.HF_HUB_OFFLINE)


def get(
    name: str,
    repo: str,
    revision: str | None,
    required: Sequence[str],
    optional: Sequence[str] = (),
    *,
    fetch: bool = True,
) -> Source:
    """The files `required` (and those of `optional` that the repo holds) of
    `repo` at `revision` (default main): from the local cache when it holds
    all of `required`, else fetched when `fetch` allows. `name` is the model
    as the user named it, for the messages."""
    folder = _cached(repo, revision, required)
    if folder is None:
        if not fetch:
            raise HubError(
                f"model {name}: {repo}@{revision or 'main'} is not in the hub cache "
                f"{cache_dir()}; fetch it: hf download {repo} {' '.join(required)} "
                f"--revision {revision or 'main'}"
            )
        if offline():
            raise HubError(
                f"model {name}: {repo}@{revision or 'main'} is not in the hub cache "
                f"{cache_dir()} and HF_HUB_OFFLINE is set: unset it to fetch the model once"
            )
        folder = _download(name, repo, revision, [*required, *optional])
    commit = folder.name
    missing = [f for f in required if not (folder / f).is_file()]
    if missing:
        raise HubError(
            f"model {name}: {repo}@{commit} holds no {', '.join(missing)}: not a "
            "sentence-transformers model with safetensors weights"
        )
    present = [*required, *(f for f in optional if (folder / f).is_file())]
    files = tuple((f, checked_sha256(name, repo, commit, folder / f, f)) for f in present)
    return Source(repo, commit, str(folder), files)


def recorded(name: str, record: dict[str, Any]) -> Source:
    """The source a manifest records, from the local cache only, each file
    as it was (small files hashed now; large ones when read)."""
    repo, commit = str(record["repo"]), str(record["revision"])
    files: dict[str, str] = {str(k): str(v) for k, v in dict(record["files"]).items()}
    folder = _snapshot(repo, commit, list(files))
    if folder is None:
        raise HubError(
            f"model {name}: {repo}@{commit} is not (all) in the hub cache {cache_dir()}; "
            + fetch_again(repo, files, commit)
        )
    for path, sha in files.items():
        found = checked_sha256(name, repo, commit, folder / path, path)
        if found != sha:
            raise HubError(
                f"model {name}: {repo}@{commit[:12]} {path} in the hub cache is not the file "
                f"the index was built with; " + fetch_again(repo, [path], commit)
            )
    return Source(repo, commit, str(folder), tuple(files.items()))


def checked_sha256(name: str, repo: str, commit: str, path: Path, relative: str) -> str:
    """The file's SHA-256, HubError when its content is not what the hub
    served: a large file's blob name is taken as its SHA-256 unread (see
    `verify_large`), a small one is read and checked against its blob's name."""
    target = Path(os.path.realpath(path))
    blob = target.name
    if _is_sha256(blob) and target.stat().st_size >= LARGE:
        return blob
    data_sha256, git_sha1 = _hashes(target)
    if (_is_sha256(blob) and blob != data_sha256) or (_COMMIT.match(blob) and blob != git_sha1):
        raise HubError(
            f"model {name}: {repo}@{commit[:12]} {relative} in the hub cache was changed "
            f"after it was fetched; " + fetch_again(repo, [relative], commit)
        )
    return data_sha256


def verify_large(name: str, source: Source, relative: str) -> None:
    """Reads a file `checked_sha256` took unread and checks it."""
    path = source.path(relative)
    expected = source.sha256(relative)
    if _hashes(Path(os.path.realpath(path)))[0] != expected:
        raise HubError(
            f"model {name}: {source.repo}@{source.revision[:12]} {relative} in the hub cache "
            f"was changed after it was fetched; "
            + fetch_again(source.repo, [relative], source.revision)
        )


def _is_sha256(text: str) -> bool:
    return len(text) == 64 and all(c in "0123456789abcdef" for c in text)


def _hashes(path: Path) -> tuple[str, str]:
    sha256 = hashlib.sha256()
    git = hashlib.sha1(f"blob {path.stat().st_size}\0".encode(), usedforsecurity=False)
    with path.open("rb") as handle:
        while chunk := handle.read(_CHUNK):
            sha256.update(chunk)
            git.update(chunk)
    return sha256.hexdigest(), git.hexdigest()


def _snapshot(repo: str, commit: str, files: Sequence[str]) -> Path | None:
    """The snapshot folder of `commit` when it holds every file of `files`.
    Found where the hub client keeps it without importing the client (a
    tenth of a second of a query's start), else through it."""
    if not _COMMIT.match(commit):
        return None
    root = os.environ.get("HF_HUB_CACHE")
    if not root:
        home = os.environ.get("HF_HOME") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
            "huggingface",
        )
        root = os.path.join(home, "hub")
    folder = Path(root) / f"models--{repo.replace('/', '--')}" / "snapshots" / commit
    if all((folder / name).is_file() for name in files):
        return folder
    return _cached(repo, commit, files)


def _cached(repo: str, revision: str | None, required: Sequence[str]) -> Path | None:
    """The snapshot folder of `revision` in the local cache when it holds
    every file of `required`; no network request."""
    from huggingface_hub import try_to_load_from_cache

    folder = None
    for name in required:
        found = try_to_load_from_cache(repo, name, revision=revision)
        if not isinstance(found, str):
            return None
        here = Path(found)
        for _ in Path(name).parts:
            here = here.parent
        if folder is not None and here != folder:
            return None
        folder = here
    return folder


def quiet_downloads() -> None:
    """No progress bars from the hub's client for the rest of this process."""
    # The client's documented switch; its package does not list it in __all__.
    from huggingface_hub.utils import disable_progress_bars  # type: ignore[attr-defined]

    disable_progress_bars()


def _download(name: str, repo: str, revision: str | None, files: list[str]) -> Path:
    from huggingface_hub import constants, errors, snapshot_download
    from huggingface_hub.utils import (  # type: ignore[attr-defined]
        are_progress_bars_disabled,
        disable_progress_bars,
        enable_progress_bars,
    )

    where = f"{constants.ENDPOINT}/{repo}"
    # The client's own bars redraw with carriage returns: on a terminal only.
    hide_bars = not sys.stderr.isatty() and not are_progress_bars_disabled()
    if hide_bars:
        disable_progress_bars()
    try:
        return Path(snapshot_download(repo, revision=revision, allow_patterns=files))
    except errors.GatedRepoError:
        reason = f"{repo} is gated: the hub wants an account that accepted its terms"
    except errors.RepositoryNotFoundError as exc:
        reason = f"the hub serves no repository {repo} here (HTTP {_status(exc)})"
    except errors.RevisionNotFoundError:
        reason = f"{repo} has no revision {revision}"
    except errors.HfHubHTTPError as exc:
        reason = _refused(exc, where)
    except errors.LocalEntryNotFoundError as exc:
        # The client falls back on the cache when the hub fails it, and says
        # so: the hub's own answer, if any, is the cause.
        cause = exc.__cause__ or exc.__context__
        if isinstance(cause, errors.HfHubHTTPError) and _status(cause) != "error":
            reason = _refused(cause, where)
        else:
            detail = f": {type(cause).__name__}" if cause is not None else ""
            reason = f"cannot reach the hub at {constants.ENDPOINT}{detail}"
    except OSError as exc:
        reason = f"cannot reach the hub at {constants.ENDPOINT} or write its cache: {exc}"
    except Exception as exc:  # the HTTP client's own connection errors
        reason = f"cannot reach the hub at {constants.ENDPOINT}: {type(exc).__name__}: {exc}"
    finally:
        if hide_bars:
            enable_progress_bars()
    raise HubError(f"model {name}: {reason}; nothing was written")


def _refused(exc: Exception, where: str) -> str:
    status = _status(exc)
    meaning = {
        "401": "unknown, private or gated: this command uses no token",
        "403": "not served here: private, gated or not on this hub",
        "404": "no such repository or revision",
    }.get(status, "refused")
    return f"the hub answered HTTP {status} for {where} ({meaning})"


def _status(exc: Exception) -> str:
    response = getattr(exc, "response", None)
    return str(getattr(response, "status_code", "error"))
