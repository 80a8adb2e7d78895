"""`lorvane-index cache info` and `cache prune` on real cache files: what
info counts, the copies of re-embedded vectors that prune reclaims (whole
blocks dropped, mostly-unused ones rewritten, the rest left), pruning by
age and by size, and that every vector left reads back bit for bit."""

import contextlib
import json
import sqlite3
import time

import numpy as np
import pytest
from support import WordHashEmbedding

from lorvane.indexing import cli
from lorvane.indexing.cache import CachedEmbeddings
from lorvane.indexing.cache_command import cache_info, parse_size, prune_cache

TEXTS = [f"dish {i} of the house" for i in range(10)]


def rows(texts, dim=32):
    return np.asarray(WordHashEmbedding(dim=dim).embed_documents(list(texts)), dtype=np.float32)


def cache_of(path, *batches, model_id="m", dim=32):
    """A cache file whose model `model_id` kept each batch of texts in turn,
    a block each (a text kept again: its old copy left behind)."""
    cached = CachedEmbeddings(WordHashEmbedding(dim=dim), path, model_id=model_id)
    cached.lookup([])  # identifies the model
    for batch in batches:
        cached.keep(batch, rows(batch, dim))
    cached.close()


def read_back(path, texts, model_id="m", dim=32):
    """The vectors the cache gives for `texts`, and the texts it had to embed."""
    model = WordHashEmbedding(dim=dim)
    cached = CachedEmbeddings(model, path, model_id=model_id)
    try:
        found = cached.lookup(texts)
    finally:
        cached.close()
    return found


def blocks(path):
    with contextlib.closing(sqlite3.connect(path)) as db:
        return db.execute("SELECT id, length(keys) / 32 FROM blocks ORDER BY id").fetchall()


def set_used(path, block, seconds):
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as db:
        db.execute("UPDATE blocks SET used = ? WHERE id = ?", (seconds, block))


def test_info_counts_each_model_s_vectors_and_the_unused_copies(in_tmp_dir):
    path = in_tmp_dir / "c.sqlite3"
    cache_of(path, TEXTS, TEXTS[:3])
    cache_of(path, ["soup", "cake"], model_id="small", dim=8)
    info = cache_info(path)
    assert info["vectors"] == 12 and info["unused_vectors"] == 3 and info["blocks"] == 3
    assert [
        (m["name"], m["dimension"], m["vectors"], m["unused_vectors"]) for m in info["models"]
    ] == [
        ("m", 32, 10, 3),
        ("small", 8, 2, 0),
    ]
    assert info["size"] >= path.stat().st_size > 0
    assert all(m["last_used"].endswith("+00:00") for m in info["models"])


# (texts kept again, copies prune removes, blocks left)
REKEPT = [
    (TEXTS, 10, 1),  # the first block wholly unused: dropped
    (TEXTS[:6], 6, 2),  # 4 of 10 in use: rewritten into a block of its own
    (TEXTS[:2], 0, 2),  # 8 of 10 in use: left as it is
]


@pytest.mark.parametrize("again, copies, left", REKEPT)
def test_prune_reclaims_the_copies_of_vectors_kept_again(in_tmp_dir, again, copies, left):
    path = in_tmp_dir / "c.sqlite3"
    cache_of(path, TEXTS, again)
    done = prune_cache(path)
    assert (done["removed_copies"], done["removed_vectors"]) == (copies, 0)
    assert len(blocks(path)) == left
    assert cache_info(path)["unused_vectors"] == len(again) - copies
    found = read_back(path, TEXTS)
    assert {t: found[t].tobytes() for t in TEXTS} == {
        t: r.tobytes() for t, r in zip(TEXTS, rows(TEXTS))
    }


def test_prune_by_age_and_by_size_removes_the_least_recently_used(in_tmp_dir):
    path = in_tmp_dir / "c.sqlite3"
    old, mid, new = TEXTS[:3], TEXTS[3:6], TEXTS[6:]
    cache_of(path, old, mid, new)
    (first, _), (second, _), (third, _) = blocks(path)
    now = time.time()
    set_used(path, first, now - 40 * 86_400)
    set_used(path, second, now - 10 * 86_400)
    set_used(path, third, now)
    assert prune_cache(path, older_than=30)["removed_vectors"] == 3
    assert [block for block, _ in blocks(path)] == [second, third]
    # Room for the newest block's four vectors (and their keys).
    one = 4 * (32 * 4 + 32 + 4 + 48)
    done = prune_cache(path, max_size=one)
    assert done["removed_vectors"] == 3 and done["after"] <= done["before"]
    assert sorted(read_back(path, TEXTS)) == sorted(new)


def test_a_build_reading_a_block_marks_it_used(in_tmp_dir):
    path = in_tmp_dir / "c.sqlite3"
    cache_of(path, TEXTS[:5], TEXTS[5:])
    (first, _), (second, _) = blocks(path)
    set_used(path, first, 0.0)
    set_used(path, second, 0.0)
    read_back(path, TEXTS[:2])
    with contextlib.closing(sqlite3.connect(path)) as db:
        used = dict(db.execute("SELECT id, used FROM blocks").fetchall())
    assert used[second] == 0.0 and time.time() - used[first] < 60


def run(args, capsys):
    status = cli.main([str(a) for a in args])
    printed = capsys.readouterr()
    return status, printed.out, printed.err


def test_the_cache_commands(in_tmp_dir, capsys):
    path = in_tmp_dir / "embeddings.sqlite3"
    cache_of(path, TEXTS, TEXTS)
    status, out, _ = run(["cache", "info", "--json", "--cache", path], capsys)
    assert status == 0 and json.loads(out) == cache_info(path)
    status, out, _ = run(["cache", "info", "--cache", in_tmp_dir], capsys)
    assert status == 0 and out.splitlines()[2] == (
        "  vectors   10 in use, 10 copies no longer used (2 blocks)"
    )
    status, out, _ = run(["cache", "prune", "--cache", path, "--max-size", "1G"], capsys)
    assert status == 0 and out.startswith(f"{path}: 0 vectors and 10 unused copies removed, ")
    status, _, err = run(["cache", "info", "--cache", in_tmp_dir / "none.sqlite3"], capsys)
    assert status == 1 and err == (
        f"lorvane-index: error: no embedding cache at {in_tmp_dir / 'none.sqlite3'}: no such file\n"
    )
    (in_tmp_dir / "notes.sqlite3").write_text("mine")
    status, _, err = run(["cache", "prune", "--cache", in_tmp_dir / "notes.sqlite3"], capsys)
    assert status == 1 and err.count("\n") == 1 and "notes.sqlite3" in err
    assert (in_tmp_dir / "notes.sqlite3").read_text() == "mine"
    status, _, err = run(["cache", "prune", "--max-size", "5Q"], capsys)
    assert status == 2 and "not a size: '5Q'" in err


@pytest.mark.parametrize(
    "text, size",
    [
        ("800", 800),
        ("800k", 800_000),
        ("1.5 GB", 1_500_000_000),
        ("2M", 2_000_000),
        ("1MiB", 1 << 20),
    ],
)
def test_sizes(text, size):
    assert parse_size(text) == size
