"""The helpers every part uses once (basics.py): the usable cores follow the
affinity, the cache folder follows $XDG_CACHE_HOME only when absolute (for
the embedding cache and the model's graphs alike), the lock waits in bounded
time and admits shared holders together, float32 answers overflow quietly."""

import hashlib
import os
import time
import warnings

import numpy as np
import pytest

from lorvane.indexing import basics, cache


def test_the_usable_cores_are_the_affinity_s(monkeypatch):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {3, 7})
    assert basics.usable_cores() == 2


def graph_cache():
    onnx_model = pytest.importorskip("lorvane.indexing.onnx_model")
    return onnx_model.graph_cache()


@pytest.mark.parametrize("relative", [False, True], ids=["absolute", "relative"])
def test_the_cache_folder_takes_xdg_cache_home_only_when_absolute(monkeypatch, tmp_path, relative):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("XDG_CACHE_HOME", "xdg" if relative else str(tmp_path / "xdg"))
    root = tmp_path / "home" / ".cache" if relative else tmp_path / "xdg"
    assert basics.cache_folder() == root / "lorvane-index"
    assert cache.default_path() == root / "lorvane-index" / "embeddings.sqlite3"
    monkeypatch.delenv("LORVANE_INDEX_CACHE", raising=False)
    assert graph_cache() == root / "lorvane-index"


def test_the_lock_waits_in_bounded_time_and_shares(tmp_path):
    path = tmp_path / "lock"
    path.touch()
    first, second = os.open(path, os.O_RDONLY), os.open(path, os.O_RDONLY)
    try:
        with basics.flocked(first, timeout=5, refuse=lambda: AssertionError("waited")):
            started = time.monotonic()
            with pytest.raises(TimeoutError, match="busy"):
                with basics.flocked(second, timeout=0.2, refuse=lambda: TimeoutError("busy")):
                    pass
            assert 0.2 <= time.monotonic() - started < 2
        with basics.flocked(first, exclusive=False, timeout=1, refuse=lambda: AssertionError()):
            with basics.flocked(
                second, exclusive=False, timeout=0, refuse=lambda: AssertionError()
            ):
                pass
    finally:
        os.close(first)
        os.close(second)


def test_sha256_and_float32(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"x" * (3 << 20))  # several reads
    assert basics.sha256_of(path) == hashlib.sha256(b"x" * (3 << 20)).hexdigest()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        rows = basics.as_float32([[1e300, 1.0], [2.0, 3.0]])
    assert rows.dtype == np.float32 and rows.flags.c_contiguous
    assert np.isinf(rows[0, 0]) and rows[1].tolist() == [2.0, 3.0]


def test_a_child_of_a_large_process_reports_its_own_peak():
    # A parent that grew to 400 MB starts a small child: the child's peak is
    # its own (ru_maxrss alone would report the parent's 400 MB).
    script = (
        "import subprocess, sys\n"
        "grown = bytearray(400 * 1024 * 1024)\n"
        "child = 'from lorvane.indexing import basics; print(basics.peak_rss())'\n"
        "print(subprocess.run([sys.executable, '-c', child], capture_output=True, text=True,\n"
        "                     check=True).stdout.strip())\n"
    )
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True, timeout=120
    )
    child_peak = int(done.stdout.strip())
    assert 1_000_000 < child_peak < 200 * 1024 * 1024
