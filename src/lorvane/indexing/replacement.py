"""Putting a finished index in place, so that at every moment the index
folder holds the old index or the new one, whole, and nothing but the files
an index's manifest lists is ever replaced or removed.

A build works in a workspace inside the index folder, DIR/.lorvane-build-*/,
whose marker file it keeps locked while it runs. Once the workspace holds
the whole new index, synced, the build takes an exclusive lock on DIR and
writes a journal, DIR/.lorvane-replace.json: the workspace and the files to
move into DIR, the manifest last, and the old index's files to remove. Then
it moves them, removes those, removes the workspace and, last, the journal.
Every step can be done again, and the new index was whole before the
journal was written, so whoever finds a journal under the lock (its writer
died: a live one holds the lock until the journal is gone) finishes the
replacement. Readers hold a shared lock on DIR.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import shutil
import tempfile
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import signals
from .basics import NO_LOCKS, flocked
from .errors import Changed as Changed
from .errors import IndexFolderError
from .manifest import MANIFEST, is_folder_name, is_safe_relative

JOURNAL = ".lorvane-replace.json"
JOURNAL_DRAFT = ".lorvane-replace.json.draft"
JOURNAL_MARK = "lorvane-index replacement"
WORKSPACE_PREFIX = ".lorvane-build-"
WORKSPACE_MARKER = ".lorvane-build.json"
WORKSPACE_MARK = "lorvane-index workspace"
# How long to wait for another lorvane-index process's lock on a folder; a
# replacement holds it for the few renames it makes.
LOCK_TIMEOUT = 60.0


@contextlib.contextmanager
def locked(folder: Path, *, exclusive: bool) -> Iterator[None]:
    """A lock on the folder itself (flock on its descriptor), shared or exclusive."""

    def refuse() -> Exception:
        return IndexFolderError(
            f"{folder} is locked by another lorvane-index process: waited "
            f"{LOCK_TIMEOUT:.0f} s; try again when it has finished"
        )

    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with flocked(fd, exclusive=exclusive, timeout=LOCK_TIMEOUT, refuse=refuse):
            yield
    finally:
        os.close(fd)


@contextlib.contextmanager
def reading(folder: Path) -> Iterator[None]:
    """A shared lock on an index folder, after finishing a replacement that
    a dead build left half done."""
    if not folder.is_dir():
        yield
        return
    with locked(folder, exclusive=False):
        if not os.path.lexists(folder / JOURNAL):
            yield
            return
    with locked(folder, exclusive=True):
        finish_interrupted(folder)
    with locked(folder, exclusive=False):
        yield


def _fsync_folder(folder: Path) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _fsync_file(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


# --- the workspace -----------------------------------------------------------


@dataclass
class Workspace:
    """A build's folder inside the index folder, and its locked marker."""

    path: Path
    marker: int  # the descriptor that holds the marker's lock
    # Named by a written journal: its files are the replacement's to move,
    # and the workspace is no longer the build's to remove.
    journaled: bool = False

    def close(self) -> None:
        if self.marker >= 0:
            os.close(self.marker)
            self.marker = -1

    def discard(self) -> None:
        self.close()
        shutil.rmtree(self.path, ignore_errors=True)


def make_workspace(folder: Path) -> Workspace:
    """A new workspace in `folder`, its marker locked, made under the
    folder's exclusive lock: another build's `remove_leftovers` never sees
    it half made. Refused while another build of this command runs there."""
    with locked(folder, exclusive=True):
        refuse_if_building(folder)
        path = Path(tempfile.mkdtemp(prefix=WORKSPACE_PREFIX, dir=folder))
        # mkdtemp makes it private; what the build writes gets the usual modes.
        umask = os.umask(0)
        os.umask(umask)
        path.chmod(0o777 & ~umask)
        fd = os.open(path / WORKSPACE_MARKER, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            if exc.errno not in NO_LOCKS:
                os.close(fd)
                raise
        os.write(fd, json.dumps({"mark": WORKSPACE_MARK, "pid": os.getpid()}).encode("utf-8"))
    return Workspace(path, fd)


def refuse_if_building(folder: Path) -> None:
    """IndexFolderError when a live build of this command works in `folder`
    (a workspace whose marker's lock is held): two builds into one folder
    would end with one's work thrown away."""
    for entry in os.scandir(folder):
        if entry.name.startswith(WORKSPACE_PREFIX) and entry.is_dir(follow_symlinks=False):
            state, pid = _workspace_state(Path(entry.path))
            if state == "live":
                by = f" (pid {pid})" if pid else ""
                raise IndexFolderError(
                    f"another lorvane-index build{by} is writing into {folder}: wait for it "
                    "to finish, or build into another --out"
                )


def _workspace_state(path: Path) -> tuple[str, int]:
    """Whose workspace `path` is, and the process id its marker names (0:
    none): "live" (this command's, its marker locked by a running build),
    "abandoned" (this command's, unlocked: its build ended; an empty marker
    counts, the build died making it), "unknown" (no locks here: a live build
    cannot be told from a dead one), or "foreign"."""
    marker = path / WORKSPACE_MARKER
    if marker.is_symlink() or not marker.is_file():
        return "foreign", 0
    try:
        fd = os.open(marker, os.O_RDONLY)
    except OSError:
        return "foreign", 0
    try:
        content = os.read(fd, 4096)
        pid: object = 0
        if content:
            try:
                marked = json.loads(content.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                return "foreign", 0
            if not isinstance(marked, dict) or marked.get("mark") != WORKSPACE_MARK:
                return "foreign", 0
            pid = marked.get("pid")
        if not isinstance(pid, int) or isinstance(pid, bool) or pid < 0:
            pid = 0
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return "live", pid
        except OSError:
            return "unknown", pid
        return "abandoned", pid
    finally:
        os.close(fd)


def remove_leftovers(folder: Path) -> None:
    """Removes what dead builds of this command left in `folder`: workspaces
    it can prove are its own and abandoned, and a journal draft."""
    for entry in os.scandir(folder):
        path = Path(entry.path)
        if entry.name.startswith(WORKSPACE_PREFIX) and entry.is_dir(follow_symlinks=False):
            if _workspace_state(path)[0] == "abandoned":
                shutil.rmtree(path, ignore_errors=True)
            elif not os.path.lexists(path / WORKSPACE_MARKER):
                # Died between making the folder and its marker: empty.
                with contextlib.suppress(OSError):
                    path.rmdir()
        elif entry.name == JOURNAL_DRAFT and entry.is_file(follow_symlinks=False):
            with contextlib.suppress(OSError):
                head = path.read_bytes()[:64]
                prefix = json.dumps({"mark": JOURNAL_MARK}).encode("utf-8")[:-1]
                if prefix.startswith(head[: len(prefix)]):
                    path.unlink()


def is_own_entry(name: str) -> bool:
    """Entries of an index folder that are this command's bookkeeping."""
    return name.startswith(WORKSPACE_PREFIX) or name in (JOURNAL, JOURNAL_DRAFT)


def _ignorable(folder: Path, name: str) -> bool:
    # A file system's own lost+found makes an empty mount point no less empty.
    return is_own_entry(name) or (name == "lost+found" and os.path.ismount(folder))


# --- the target --------------------------------------------------------------


@dataclass
class Target:
    """An index folder as a build found it."""

    folder: Path
    created: bool  # made by this build
    old_manifest: bytes | None  # the earlier index's manifest, as it was
    old_files: set[str] = field(default_factory=set)  # what that manifest lists
    new_files: list[str] = field(default_factory=list)


def conflicts(folder: Path, new_files: Iterable[str], old_files: set[str]) -> list[Path]:
    """The entries that writing `new_files` into `folder` would replace or
    write through without their being the old index's: anything at a new
    file's path that the old manifest does not list, a link or a non-folder
    where a folder must be."""
    found = []
    for relative in new_files:
        parts = relative.split("/")
        for depth in range(1, len(parts)):
            step = folder.joinpath(*parts[:depth])
            if step.is_symlink() or (os.path.lexists(step) and not step.is_dir()):
                found.append(step)
                break
        else:
            path = folder / relative
            if os.path.lexists(path) and (
                relative not in old_files or path.is_symlink() or not path.is_file()
            ):
                found.append(path)
    return list(dict.fromkeys(found))


def prepare(folder: Path, new_files: list[str], read_old: Any) -> Target:
    """Checks `folder` as the target of a build that writes `new_files`
    (relative paths) before any work: a new folder, an empty one (a mount
    point included), or an index of this command's. Finishes a replacement
    a dead build left, removes dead builds' workspaces, and refuses any
    entry the build would replace without its being the old index's.
    `read_old(raw, path)` checks the old manifest and returns it."""
    if folder.is_symlink() or (os.path.lexists(folder) and not folder.is_dir()):
        raise IndexFolderError(f"{folder} exists and is not a folder")
    created = False
    if not folder.exists():
        folder.parent.mkdir(parents=True, exist_ok=True)
        try:
            folder.mkdir()
            created = True
        except FileExistsError:
            pass
    try:
        with locked(folder, exclusive=True):
            finish_interrupted(folder)
            remove_leftovers(folder)
            refuse_if_building(folder)
            target = _survey(folder, new_files, read_old)
    except BaseException:
        if created:
            with contextlib.suppress(OSError):
                folder.rmdir()
        raise
    target.created = created
    return target


def _survey(folder: Path, new_files: list[str], read_old: Any) -> Target:
    path = folder / MANIFEST
    old_files: set[str] = set()
    old_manifest = None
    if path.is_symlink() or (os.path.lexists(path) and not path.is_file()):
        raise IndexFolderError(f"{path} is not a file: {folder} is not an index folder")
    if path.is_file():
        old_manifest = path.read_bytes()
        old = read_old(old_manifest, path)
        old_files = set(old["files"]) | {MANIFEST}
    elif any(not _ignorable(folder, entry) for entry in os.listdir(folder)):
        raise IndexFolderError(
            f"{folder} exists and is not an index folder (no {MANIFEST}); "
            "choose another --out or empty it"
        )
    found = conflicts(folder, [*new_files, MANIFEST], old_files)
    if found:
        raise IndexFolderError(
            f"{found[0]} is in the way: it is not a file of the index at {folder}, and the "
            "build would write there; move it, or choose another --out"
        )
    return Target(folder, False, old_manifest, old_files, list(new_files))


def put_in_place(target: Target, workspace: Workspace) -> None:
    """Moves the workspace's index into the target folder (module docstring)."""
    folder = target.folder
    moves = [*target.new_files, MANIFEST]
    for relative in moves:
        _fsync_file(workspace.path / relative)
    for sub in {(workspace.path / relative).parent for relative in moves}:
        _fsync_folder(sub)
    with locked(folder, exclusive=True), signals.deferred():
        path = folder / MANIFEST
        now = path.read_bytes() if path.is_file() and not path.is_symlink() else None
        kept = f"; the new index is kept in {workspace.path} until the next build into {folder}"
        if now != target.old_manifest:
            what = "appeared while the build ran and is not the index's"
            if target.old_manifest is not None:
                what = "changed while the build ran"
            raise Changed(f"{path} {what}: nothing was replaced{kept}")
        found = conflicts(folder, moves, target.old_files)
        if found:
            raise Changed(
                f"{found[0]} appeared while the build ran and is not the index's: nothing was "
                f"replaced{kept}"
            )
        plan = {
            "mark": JOURNAL_MARK,
            "workspace": workspace.path.name,
            "moves": moves,
            "removes": sorted(target.old_files - set(moves)),
        }
        _write_journal(folder, plan)
        workspace.journaled = True
        _carry_out(folder, plan)


def _write_journal(folder: Path, plan: dict[str, Any]) -> None:
    draft = folder / JOURNAL_DRAFT
    with draft.open("wb") as handle:
        handle.write(json.dumps(plan).encode("utf-8"))
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(draft, folder / JOURNAL)
    _fsync_folder(folder)


def _read_journal(path: Path) -> dict[str, Any]:
    try:
        plan = json.loads(path.read_bytes().decode("utf-8"))
    except (OSError, UnicodeDecodeError, ValueError) as exc:
        raise IndexFolderError(f"{path}: cannot read this replacement's journal: {exc}") from exc

    def paths(key: str) -> bool:
        value = plan.get(key)
        return isinstance(value, list) and all(
            isinstance(p, str) and is_safe_relative(p) for p in value
        )

    workspace = plan.get("workspace") if isinstance(plan, dict) else None
    if (
        not isinstance(plan, dict)
        or plan.get("mark") != JOURNAL_MARK
        or not isinstance(workspace, str)
        or not is_folder_name(workspace)
        or not workspace.startswith(WORKSPACE_PREFIX)
        or not paths("moves")
        or not paths("removes")
    ):
        raise IndexFolderError(f"{path} is not a journal of lorvane-index; remove it yourself")
    return plan


def finish_interrupted(folder: Path) -> bool:
    """Finishes the replacement whose journal is in `folder`, if any; to be
    called under the folder's exclusive lock. True when there was one."""
    path = folder / JOURNAL
    if not os.path.lexists(path):
        return False
    if path.is_symlink() or not path.is_file():
        raise IndexFolderError(f"{path} is not a journal of lorvane-index; remove it yourself")
    with signals.deferred():
        _carry_out(folder, _read_journal(path))
    return True


def _carry_out(folder: Path, plan: dict[str, Any]) -> None:
    workspace = folder / plan["workspace"]
    for relative in plan["moves"]:
        source = workspace / relative
        if os.path.lexists(source):
            _make_parents(folder, relative)
            os.replace(source, folder / relative)
    for relative in plan["removes"]:
        path = folder / relative
        if path.is_file() and not path.is_symlink():
            path.unlink()
        _prune_empty_parents(folder, relative)
    _fsync_folder(folder)
    if workspace.is_dir() and not workspace.is_symlink():
        shutil.rmtree(workspace, ignore_errors=True)
    (folder / JOURNAL).unlink()
    _fsync_folder(folder)


def _make_parents(folder: Path, relative: str) -> None:
    parts = relative.split("/")[:-1]
    for depth in range(1, len(parts) + 1):
        step = folder.joinpath(*parts[:depth])
        if step.is_symlink() or (os.path.lexists(step) and not step.is_dir()):
            raise IndexFolderError(f"{step} is in the way of the index's {relative}")
        if not step.exists():
            step.mkdir()


def _prune_empty_parents(folder: Path, relative: str) -> None:
    parts = relative.split("/")[:-1]
    for depth in range(len(parts), 0, -1):
        try:
            folder.joinpath(*parts[:depth]).rmdir()
        except OSError:
            return
