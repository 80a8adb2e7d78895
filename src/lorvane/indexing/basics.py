"""Small helpers the command's parts share, each written once: the cores
this process may use, its peak memory, the user's cache folder, a lock that waits in bounded
time, a file's SHA-256, and a model's answer as float32.

Nothing heavy is imported at the top: a query imports this module too.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import os
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

__all__ = [
    "as_float32",
    "cache_folder",
    "flocked",
    "non_negative",
    "peak_rss",
    "sha256_of",
    "usable_cores",
]

CACHE_NAME = "lorvane-index"
_CHUNK = 1 << 20
# File systems that keep no locks: what is locked is then used without one.
NO_LOCKS = frozenset({errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EINVAL})


def usable_cores() -> int:
    """The cores this process may run on: its affinity where the system
    has one (taskset, a container's CPU set), else every core."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def peak_rss() -> int:
    """This process's peak resident set in bytes."""
    import resource
    import sys

    # Linux keeps ru_maxrss across exec, so a process started by a large
    # one would report its parent's peak; VmHWM is this program's own.
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # Linux counts kibibytes, macOS bytes.
    return int(peak if sys.platform == "darwin" else peak * 1024)


def cache_folder() -> Path:
    """The user's cache folder of this command: lorvane-index/ in
    $XDG_CACHE_HOME when that is an absolute path (as the XDG rules ask; a
    relative one is ignored), else in ~/.cache."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    root = Path(base) if os.path.isabs(base) else Path.home() / ".cache"
    return root / CACHE_NAME


@contextlib.contextmanager
def flocked(
    fd: int,
    *,
    exclusive: bool = True,
    timeout: float,
    poll: float = 0.05,
    refuse: Callable[[], Exception],
) -> Iterator[None]:
    """Holds flock on the open descriptor `fd`, shared or exclusive, taken
    within `timeout` seconds (tried every `poll`), else raises `refuse()`.
    The kernel drops the lock when its holder dies. On a file system that
    keeps no locks, the block runs without one."""
    mode = (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB
    deadline = time.monotonic() + timeout
    held = True
    while True:
        try:
            fcntl.flock(fd, mode)
            break
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise refuse() from None
            time.sleep(poll)
        except OSError as exc:
            if exc.errno not in NO_LOCKS:
                raise
            held = False
            break
    try:
        yield
    finally:
        if held:
            with contextlib.suppress(OSError):
                fcntl.flock(fd, fcntl.LOCK_UN)


def sha256_of(path: Path) -> str:
    """The SHA-256 of a file's bytes, in hex."""
    digest = hashlib.sha256()
    with path.open("rb") as handle:
        while chunk := handle.read(_CHUNK):
            digest.update(chunk)
    return digest.hexdigest()


def non_negative(text: str) -> float | None:
    """The number `text` says when it is one of at least 0 (not NaN), else None."""
    try:
        value = float(text)
    except ValueError:
        return None
    return value if value >= 0 else None


def as_float32(values: Any) -> Any:
    """`values` (a model's answer: lists of floats, float64 rows, a matrix)
    as a C-contiguous float32 numpy array, as the index stores them; a value
    too large for float32 becomes an infinity without a warning, for the
    caller to refuse. ValueError or TypeError when it is no array."""
    import numpy as np

    with np.errstate(over="ignore", invalid="ignore"):
        return np.ascontiguousarray(np.asarray(values, dtype=np.float32))
