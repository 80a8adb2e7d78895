"""The embedding cache (`CachedEmbeddings`, `lorvane-index build --cache`)
and the kept fields of a build.

The cache runs on real SQLite files under the test's folder ($XDG_CACHE_HOME
points there, see conftest.py); the builds that are killed or run two at a
time are real processes of the console script.
"""

import concurrent.futures as cf
import contextlib
import hashlib
import json
import math
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time
import zlib
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from cli_support import SCRIPT, TESTS, noted_counts, run_script
from support import WordHashEmbedding

from lorvane.indexing import CachedEmbeddings, cli, fanout, index_folder
from lorvane.indexing import faiss_builder as fb
from lorvane.indexing.cache import (
    CACHE_FILE,
    PROBES,
    SCHEMA_VERSION,
    CacheError,
    default_path,
)

COUNTING = "cli_support:counting_word_hash"


class Float32Model(WordHashEmbedding):
    """WordHashEmbedding whose vectors are exactly float32 values, with NaN
    for a text holding "poison"; records every call."""

    def embed_documents(self, texts):
        vectors = np.asarray(super().embed_documents(texts), dtype=np.float32)
        for row, text in zip(vectors, texts):
            if "poison" in text:
                row[0] = np.nan
        return vectors.tolist()


def asked(model):
    """The texts the model was asked for, probe calls left out."""
    return [text for call in model.calls if tuple(call) != PROBES for text in call]


def as_bytes(vectors):
    return np.asarray(vectors, dtype=np.float32).tobytes()


# --- CachedEmbeddings on its own ----------------------------------------------


def test_vectors_come_back_bit_for_bit_and_found_texts_never_reach_the_model(in_tmp_dir):
    texts = ["red apple", "green pear", "red apple", "", "blue plum"]
    model = Float32Model()
    first = CachedEmbeddings(model, in_tmp_dir / "c.sqlite3", model_id="m")
    given = first.embed_documents(texts)
    # A repeated text is embedded once; the answer keeps every position.
    assert asked(model) == ["red apple", "green pear", "", "blue plum"]
    assert (first.embedded, first.from_cache) == (4, 1)
    assert as_bytes(given) == as_bytes(WordHashEmbedding().embed_documents(texts))
    first.close()

    again = Float32Model()
    second = CachedEmbeddings(again, in_tmp_dir / "c.sqlite3", model_id="m")
    assert as_bytes(second.embed_documents(["blue plum", "red apple", "kiwi"])) == as_bytes(
        [given[4], given[0], again.embed_documents(["kiwi"])[0]]
    )
    assert asked(again) == ["kiwi", "kiwi"]  # the second one is the test's own call
    assert (second.embedded, second.from_cache) == (1, 2)


def test_a_folder_holds_the_cache_file_and_the_default_is_the_user_s_cache(in_tmp_dir, cache_home):
    assert default_path() == cache_home / "lorvane-index" / CACHE_FILE
    cached = CachedEmbeddings(WordHashEmbedding(), in_tmp_dir)
    cached.embed_documents(["a"])
    assert cached.path == in_tmp_dir / CACHE_FILE and cached.path.is_file()


def test_another_fingerprint_under_the_same_id_shares_no_vector(in_tmp_dir):
    path = in_tmp_dir / "c.sqlite3"
    CachedEmbeddings(WordHashEmbedding(), path, model_id="m").embed_documents(["a b", "c"])
    other = WordHashEmbedding(dim=32)
    other._word = lambda word: WordHashEmbedding._word(other, "x" + word)  # other vectors
    cached = CachedEmbeddings(other, path, model_id="m")
    got = cached.embed_documents(["a b", "c"])
    assert asked(other) == ["a b", "c"] and cached.embedded == 2
    assert as_bytes(got) == as_bytes([other._text("a b"), other._text("c")])
    # And another id over the same model too.
    same = WordHashEmbedding()
    CachedEmbeddings(same, path, model_id="n").embed_documents(["a b"])
    assert asked(same) == ["a b"]


def test_a_known_stamp_spares_making_the_model(in_tmp_dir):
    path = in_tmp_dir / "c.sqlite3"
    made = []

    def maker():
        made.append(WordHashEmbedding())
        return made[-1]

    first = CachedEmbeddings(maker, path, model_id="m", stamp="weights 1")
    assert made == []  # made at the first texts
    right = first.embed_documents(["pie", "tart"])
    assert len(made) == 1 and made[0].calls[0] == list(PROBES)
    second = CachedEmbeddings(maker, path, model_id="m", stamp="weights 1")
    assert as_bytes(second.embed_documents(["tart", "pie"])) == as_bytes(right[::-1])
    assert len(made) == 1 and second.fingerprint == first.fingerprint
    # A text not in the cache makes it then.
    second.embed_documents(["cake"])
    assert len(made) == 2 and asked(made[1]) == ["cake"]
    # Another stamp probes again: the same vectors, the same identity.
    third = CachedEmbeddings(maker, path, model_id="m", stamp="weights 2")
    assert as_bytes(third.embed_documents(["pie"])) == as_bytes(right[:1]) and len(made) == 3
    assert asked(made[2]) == []


def test_a_nan_vector_is_returned_but_never_kept(in_tmp_dir):
    path = in_tmp_dir / "c.sqlite3"
    model = Float32Model()
    got = CachedEmbeddings(model, path).embed_documents(["a poison apple", "pie"])
    assert math.isnan(got[0][0])
    again = Float32Model()
    CachedEmbeddings(again, path).embed_documents(["a poison apple", "pie"])
    assert asked(again) == ["a poison apple"]


# The cache below holds two blocks: "pie" and "tart" (slots 0 and 1), then
# "cake". Asked for all three, it reads the first block through pie's entry
# and takes the keys it holds; cake is found through its own entry.
FIRST = "id = (SELECT min(id) FROM blocks)"


def flip(column, at):
    def spoil(db):
        (value,) = db.execute(f"SELECT {column} FROM blocks WHERE {FIRST}").fetchone()
        spoilt = value[:at] + bytes([value[at] ^ 0x10]) + value[at + 1 :]
        db.execute(f"UPDATE blocks SET {column} = ? WHERE {FIRST}", (spoilt,))

    return spoil


def entry(change, text):
    def spoil(db):
        key = hashlib.sha256(text.encode()).digest()
        db.execute(f"UPDATE entries SET {change} WHERE key = ?", (key,))

    return spoil


def short_vectors(db):
    db.execute("UPDATE blocks SET vectors = substr(vectors, 1, length(vectors) - 4)")


@pytest.mark.parametrize(
    "spoil, damaged",
    [
        (flip("vectors", 0), ["pie"]),
        (flip("keys", 40), ["tart"]),
        (flip("checks", 0), ["pie"]),
        (short_vectors, ["pie", "tart", "cake"]),
        (entry("slot = 1", "cake"), ["cake"]),  # past the end of its block
        (entry("block = block + 7", "cake"), ["cake"]),
        (entry("block = block - 1, slot = 0", "cake"), ["cake"]),  # pie's vector
        # Wrong places in a block read anyway: its own keys say where.
        (entry("slot = 1 - slot", "pie"), []),
        (entry("slot = 5", "tart"), []),
    ],
)
def test_a_damaged_entry_is_embedded_again(in_tmp_dir, capsys, spoil, damaged):
    path = in_tmp_dir / "c.sqlite3"
    filling = CachedEmbeddings(WordHashEmbedding(), path)
    right = filling.embed_documents(["pie", "tart"]) + filling.embed_documents(["cake"])
    filling.close()
    with contextlib.closing(sqlite3.connect(path)) as db, db:
        spoil(db)
    capsys.readouterr()
    model = WordHashEmbedding()
    cached = CachedEmbeddings(model, path)
    assert as_bytes(cached.embed_documents(["pie", "tart", "cake"])) == as_bytes(right)
    assert asked(model) == damaged
    err = capsys.readouterr().err
    if damaged:
        entries = "entries" if len(damaged) > 1 else "entry"
        assert f"held {len(damaged)} damaged {entries}; embedded again" in err
    else:
        assert err == ""
    # What was embedded again replaced its entry: the next open finds all three.
    third = WordHashEmbedding()
    again = CachedEmbeddings(third, path).embed_documents(["pie", "tart", "cake"])
    assert as_bytes(again) == as_bytes(right) and asked(third) == []


MANY = [f"dish {i} of the house" for i in range(1000)]


@pytest.mark.parametrize(
    "wanted",
    [
        MANY,
        MANY[::-1],
        random.Random(5).sample(MANY, len(MANY)),
        # A few of a large block: read vector by vector.
        [MANY[5], MANY[250], MANY[299], MANY[999]],
        MANY[::37] + ["not cached", MANY[1]],
    ],
    ids=["written", "reversed", "shuffled", "a-few", "sparse-and-new"],
)
@pytest.mark.parametrize("call", [7, 400, 2000])
def test_found_vectors_come_back_bit_for_bit_in_any_order(in_tmp_dir, wanted, call):
    path = in_tmp_dir / "c.sqlite3"
    filling = CachedEmbeddings(WordHashEmbedding(), path)
    for start in range(0, len(MANY), 300):
        filling.embed_documents(MANY[start : start + 300])
    filling.close()
    model = WordHashEmbedding()
    cached = CachedEmbeddings(model, path)
    got = [
        v
        for at in range(0, len(wanted), call)
        for v in cached.embed_documents(wanted[at : at + call])
    ]
    assert as_bytes(got) == as_bytes(WordHashEmbedding().embed_documents(wanted))
    assert asked(model) == ["not cached"] * ("not cached" in wanted)


def test_a_fan_out_inside_keeps_its_batch_sizing(in_tmp_dir):
    with cf.ThreadPoolExecutor(2) as pool:
        fanned = fanout.FanOutEmbeddings(WordHashEmbedding, pool, 3, parallelism=2)
        cached = CachedEmbeddings(fanned, in_tmp_dir / "c.sqlite3")
        assert (cached.fit_batch(7), cached.parallelism, cached.shard_size) == (12, 2, 3)
        records = [{"t": f"dish {i}"} for i in range(20)]
        built = index_folder.build_index(records, ["t"], "out", "f:m", model=cached, batch=5)
    assert built.manifest["embedding"]["batch"] == 6
    assert built.manifest["embedding"]["shard_size"] == 3
    assert (cached.embedded, cached.from_cache) == (20, 0)
    with pytest.raises(AttributeError):
        cached.no_such_attribute  # noqa: B018


def index_of(folder):
    """(texts, metadata, float32 vectors) of a store folder."""
    import faiss

    store = fb.load_faiss(str(folder), WordHashEmbedding())
    documents = [store.docstore.search(key) for key in store.index_to_docstore_id.values()]
    vectors = faiss.read_index(str(Path(folder) / "index.faiss")).reconstruct_n(0, len(documents))
    return [d.page_content for d in documents], [d.metadata for d in documents], vectors.tobytes()


def test_it_serves_the_module_s_builds_as_the_model_does(in_tmp_dir):
    texts = [f"dish {i % 7} with {i}" for i in range(30)]
    records = [{"t": text, "kind": ["soup", "cake"][i % 2]} for i, text in enumerate(texts)]
    labels = {"kind": ["soup", "cake"]}
    path = in_tmp_dir / "c.sqlite3"
    models = {
        "plain": lambda: WordHashEmbedding(),
        "cold": lambda: CachedEmbeddings(WordHashEmbedding(), path),
        "warm": lambda: CachedEmbeddings(WordHashEmbedding(), path),
    }
    for name, make in models.items():
        model = make()
        out = in_tmp_dir / name
        fb.build_faiss(texts, None, 8, model, str(out / "tmp"), str(out / "texts"))
        fb.save_list2faiss(model, ["kind"], str(out / "labels"), labels)
        fb.save2faiss(
            records, ["t"], labels, ["kind"], model, str(out / "records"), str(out / "l2"), 8
        )
        for folder in ("texts", "labels/kind", "records", "l2/kind"):
            assert index_of(out / folder) == index_of(in_tmp_dir / "plain" / folder)
        if name == "cold":
            # The labels' second index, inside save2faiss, found its two texts.
            assert (model.embedded, model.from_cache) == (30 + 2 + 30, 2)
    assert (model.embedded, model.from_cache) == (0, 64)


# --- a file of the first layout (a row per vector) ------------------------------

LAYOUT_1 = (
    """CREATE TABLE models (
        id INTEGER PRIMARY KEY,
        name TEXT NOT NULL,
        fingerprint TEXT NOT NULL,
        dimension INTEGER NOT NULL,
        UNIQUE (name, fingerprint)
    )""",
    """CREATE TABLE vectors (
        model INTEGER NOT NULL REFERENCES models (id),
        key BLOB NOT NULL,
        vector BLOB NOT NULL,
        check_sum INTEGER NOT NULL,
        UNIQUE (model, key)
    )""",
    """CREATE TABLE stamps (
        name TEXT NOT NULL,
        stamp TEXT NOT NULL,
        model INTEGER NOT NULL REFERENCES models (id),
        PRIMARY KEY (name, stamp)
    )""",
    "PRAGMA application_id = 1280722243",
    "PRAGMA user_version = 1",
    "PRAGMA journal_mode = WAL",
)


def layout_1(path, models, stamp=None, damaged=()):
    """A cache file of the first layout, written with its own SQL: `models`
    maps a (name, model) to its texts; the rows of the texts in `damaged`
    carry a wrong check; `stamp` is noted for the first model."""
    with contextlib.closing(sqlite3.connect(path, isolation_level=None)) as db:
        for statement in LAYOUT_1:
            db.execute(statement)
        db.execute("BEGIN")
        for row, ((name, model), texts) in enumerate(models.items(), start=1):
            probes = np.asarray(model.embed_documents(list(PROBES)), dtype=np.float32)
            fingerprint = hashlib.sha256(probes.tobytes()).hexdigest()
            db.execute(
                "INSERT INTO models VALUES (?, ?, ?, ?)", (row, name, fingerprint, probes.shape[1])
            )
            if stamp is not None and row == 1:
                db.execute("INSERT INTO stamps VALUES (?, ?, ?)", (name, stamp, row))
            vectors = np.asarray(model.embed_documents(texts), dtype=np.float32)
            for text, vector in zip(texts, vectors):
                key = hashlib.sha256(text.encode()).digest()
                check = zlib.crc32(vector.tobytes(), zlib.crc32(key)) ^ (text in damaged)
                db.execute(
                    "INSERT INTO vectors VALUES (?, ?, ?, ?)", (row, key, vector.tobytes(), check)
                )
        db.execute("COMMIT")


def shape_of(path):
    with contextlib.closing(sqlite3.connect(path)) as db:
        version = db.execute("PRAGMA user_version").fetchone()[0]
        tables = db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"
        ).fetchall()
    return version, [name for (name,) in tables]


def test_a_cache_of_the_first_layout_is_converted_and_read_bit_for_bit(in_tmp_dir):
    path = in_tmp_dir / "c.sqlite3"
    texts = [f"dish {i} of the house" for i in range(1500)]
    other = WordHashEmbedding(dim=8)
    layout_1(
        path,
        {("m", Float32Model()): texts, ("small", other): ["soup", "cake"]},
        stamp="weights 1",
        damaged={"dish 7 of the house"},
    )
    made = []

    def maker():
        made.append(Float32Model())
        return made[-1]

    warned = []
    cached = CachedEmbeddings(maker, path, model_id="m", stamp="weights 1", warn=warned.append)
    assert shape_of(path) == (SCHEMA_VERSION, ["blocks", "entries", "models", "stamps"])
    assert warned == [
        f"note: the embedding cache {path} was of an earlier layout: its 1501 vectors were "
        "moved to the current one, 1 damaged one left out (versions of lorvane-indexing "
        "before this one no longer read it)"
    ]
    got = cached.embed_documents(texts[::-1])
    assert as_bytes(got) == as_bytes(WordHashEmbedding().embed_documents(texts[::-1]))
    # The stamp was kept; only the damaged row's text reached the model.
    assert len(made) == 1 and asked(made[0]) == ["dish 7 of the house"]
    cached.close()
    # The other model's vectors too, under their own identity; nothing is
    # converted again.
    small = WordHashEmbedding(dim=8)
    again = CachedEmbeddings(small, path, model_id="small", warn=warned.append)
    assert as_bytes(again.embed_documents(["cake", "soup"])) == as_bytes(
        other.embed_documents(["cake", "soup"])
    )
    assert asked(small) == [] and len(warned) == 1


KILLED_CONVERSION = """
import os, signal, sys
sys.path.insert(0, {tests!r})
from support import WordHashEmbedding
from lorvane.indexing import cache

write_block = cache._write_block
def killed(*args):
    write_block(*args)
    os.kill(os.getpid(), signal.SIGKILL)
cache._write_block = killed
cache.CachedEmbeddings(WordHashEmbedding(), {path!r}, model_id="m")
"""


def test_a_conversion_killed_half_way_leaves_the_first_layout_to_convert_again(in_tmp_dir):
    path = in_tmp_dir / "c.sqlite3"
    texts = [f"dish {i} of the house" for i in range(2000)]
    layout_1(path, {("m", WordHashEmbedding()): texts})
    script = KILLED_CONVERSION.format(tests=str(TESTS), path=str(path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert shape_of(path) == (1, ["models", "stamps", "vectors"])
    model = WordHashEmbedding()
    cached = CachedEmbeddings(model, path, model_id="m", warn=lambda _: None)
    assert as_bytes(cached.embed_documents(texts)) == as_bytes(
        WordHashEmbedding().embed_documents(texts)
    )
    assert asked(model) == [] and shape_of(path)[0] == SCHEMA_VERSION


# --- faults ---------------------------------------------------------------------


def not_a_cache(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE notes (text TEXT)")


def newer(path):
    CachedEmbeddings(WordHashEmbedding(), path).close()
    with sqlite3.connect(path) as db:
        db.execute(f"PRAGMA user_version = {SCHEMA_VERSION + 1}")


def half_converted(path):
    # The first layout's mark over tables that are not its own.
    CachedEmbeddings(WordHashEmbedding(), path).close()
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA user_version = 1")


def garbage(path):
    path.write_bytes(b"these are somebody's notes, not a database\n" * 200)


def truncated(path):
    cached = CachedEmbeddings(WordHashEmbedding(), path)
    cached.embed_documents([f"text {i} " * 40 for i in range(300)])
    cached.close()
    data = path.read_bytes()
    path.write_bytes(data[:100] + b"\xff" * 4000 + data[4100:])


@pytest.mark.parametrize(
    "spoil, message",
    [
        (not_a_cache, "is not an embedding cache of lorvane-index: give --cache another file"),
        (
            newer,
            f"was written by a newer lorvane-indexing (cache version {SCHEMA_VERSION + 1}, "
            f"this one reads {SCHEMA_VERSION})",
        ),
        (garbage, "is damaged (file is not a database): remove the file"),
        (truncated, "is damaged ("),
        (half_converted, "is damaged (version 1, tables blocks, entries, models, stamps)"),
    ],
)
def test_a_file_that_is_no_usable_cache_is_refused_naming_it(in_tmp_dir, spoil, message):
    path = in_tmp_dir / "c.sqlite3"
    spoil(path)
    before = path.read_bytes()
    with pytest.raises(CacheError) as caught:
        cached = CachedEmbeddings(WordHashEmbedding(), path)
        cached.embed_documents([f"text {i} " * 40 for i in range(300)])
    assert str(path) in str(caught.value) and message in str(caught.value)
    assert "\n" not in str(caught.value)
    assert path.read_bytes() == before


def test_a_cache_locked_past_the_timeout_is_refused(in_tmp_dir):
    path = in_tmp_dir / "c.sqlite3"
    CachedEmbeddings(WordHashEmbedding(), path).close()
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        started = time.monotonic()
        with pytest.raises(CacheError, match="stayed locked by another process for 0.3 s"):
            CachedEmbeddings(WordHashEmbedding(dim=8), path, timeout=0.3)
        assert time.monotonic() - started < 5
    finally:
        holder.execute("ROLLBACK")
        holder.close()


def test_a_read_only_cache_is_left_aside_with_a_warning(in_tmp_dir, monkeypatch):
    path = in_tmp_dir / "c.sqlite3"
    CachedEmbeddings(WordHashEmbedding(), path).embed_documents(["pie"])
    # Opened as a read-only medium opens it (the tests run as root, who may
    # write anywhere): SQLite's own refusal to write.
    connect = sqlite3.connect
    monkeypatch.setattr(
        sqlite3,
        "connect",
        lambda name, **kw: connect(f"file:{name}?mode=ro", uri=True, **kw),
    )
    warned = []
    model = WordHashEmbedding()
    cached = CachedEmbeddings(model, path, warn=warned.append)
    got = cached.embed_documents(["pie", "tart"])
    assert as_bytes(got) == as_bytes(WordHashEmbedding().embed_documents(["pie", "tart"]))
    assert asked(model) == ["pie", "tart"] and not cached.active
    assert len(warned) == 1 and str(path) in warned[0] and "readonly" in warned[0]


FULL_DISK = """
import resource, signal, sys
import numpy as np
sys.path.insert(0, {tests!r})
from support import WordHashEmbedding
from lorvane.indexing import CachedEmbeddings

cached = CachedEmbeddings(WordHashEmbedding(dim=256), {path!r})
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
# No file may grow past 64 kB, as if the disk were full.
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))
texts = [f"text number {{i}}" for i in range(400)]
got = [v for s in range(0, 400, 8) for v in cached.embed_documents(texts[s : s + 8])]
want = np.asarray(WordHashEmbedding(dim=256).embed_documents(texts), dtype=np.float32)
assert np.asarray(got, dtype=np.float32).tobytes() == want.tobytes()
print(cached.active, cached.embedded)
"""


def test_a_full_disk_mid_build_leaves_the_cache_aside_and_the_vectors_right(in_tmp_dir):
    path = in_tmp_dir / "c.sqlite3"
    script = FULL_DISK.format(tests=str(TESTS), path=str(path))
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "400"]
    (warning,) = [line for line in done.stderr.splitlines() if "warning" in line]
    assert str(path) in warning and "writing to it failed" in warning
    # What was committed before is still there, and right.
    model = WordHashEmbedding(dim=256)
    cached = CachedEmbeddings(model, path)
    got = cached.embed_documents(["text number 0", "text number 1"])
    assert cached.from_cache == 2 and asked(model) == []
    assert as_bytes(got) == as_bytes(model.embed_documents(["text number 0", "text number 1"]))


# --- the command ----------------------------------------------------------------


def write_jsonl(path, records):
    path.write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records), "utf-8")


def dishes(count, start=0):
    return [
        {"title": f"dish {i} of the house", "kind": ["soup", "cake"][i % 2], "n": i}
        for i in range(start, start + count)
    ]


def build(source, out, *extra, model=COUNTING):
    args = ["build", str(source), "--text-fields", "title", "--label-fields", "kind"]
    return [*args, "--out", str(out), "--model", model, *extra]


def manifest_of(out):
    return json.loads((Path(out) / "manifest.json").read_text("utf-8"))


def counts(out):
    how = manifest_of(out)["embedding"]
    return how["embedded"], how["from_cache"]


def same_index(left, right):
    for folder in ("records", "labels/kind"):
        assert index_of(Path(left) / folder) == index_of(Path(right) / folder)


def edit(records, change):
    if change == "unchanged":
        return records
    if change == "changed":
        return [dict(r, title=r["title"] + " again") if r["n"] % 10 == 0 else r for r in records]
    if change == "added":
        return records + dishes(5, start=len(records))
    return records[5:]  # removed


@pytest.mark.parametrize(
    "change, embedded",
    [("unchanged", 0), ("changed", 4), ("added", 5), ("removed", 0)],
)
def test_a_rebuild_embeds_only_new_texts_and_equals_a_build_without_cache(
    in_tmp_dir, capsys, change, embedded
):
    write_jsonl(in_tmp_dir / "a.jsonl", dishes(40))
    assert cli.main(build("a.jsonl", "out")) == 0
    assert counts("out") == (42, 0)  # 40 records, 2 labels
    write_jsonl(in_tmp_dir / "b.jsonl", edit(dishes(40), change))
    capsys.readouterr()
    assert cli.main(build("b.jsonl", "out")) == 0
    total = len(edit(dishes(40), change)) + 2
    assert counts("out") == (embedded, total - embedded)
    line = f"  cache         {embedded} texts embedded, {total - embedded} from the cache ("
    assert line in capsys.readouterr().out
    assert cli.main(build("b.jsonl", "plain", "--no-cache")) == 0
    assert manifest_of("plain")["embedding"]["cache"] is None
    same_index("out", "plain")


def test_repeated_texts_are_embedded_once(in_tmp_dir, capsys):
    records = [{"title": ["soup", "cake", "pie"][i % 3], "kind": "x"} for i in range(30)]
    write_jsonl(in_tmp_dir / "a.jsonl", records)
    calls = in_tmp_dir / "calls"
    status = run_script(*build("a.jsonl", "out", "--batch", "4"), env={"CLI_SUPPORT_COUNTS": calls})
    assert status.returncode == 0, status.stderr
    # One label text, three record texts: each reached the model once.
    assert sum(noted_counts(calls)) == 4 and counts("out") == (4, 27)
    assert cli.main(build("a.jsonl", "plain", "--no-cache")) == 0
    same_index("out", "plain")


def test_another_model_under_the_same_id_embeds_everything_again(in_tmp_dir):
    write_jsonl(in_tmp_dir / "a.jsonl", dishes(10))
    assert run_script(*build("a.jsonl", "out")).returncode == 0
    salted = {"CLI_SUPPORT_SALT": "other "}
    assert run_script(*build("a.jsonl", "out"), env=salted).returncode == 0
    assert counts("out") == (12, 0)
    assert run_script(*build("a.jsonl", "plain", "--no-cache"), env=salted).returncode == 0
    same_index("out", "plain")


def test_a_killed_build_leaves_what_it_embedded_for_the_next(in_tmp_dir):
    records = dishes(200)
    write_jsonl(in_tmp_dir / "a.jsonl", records)
    calls = in_tmp_dir / "calls"
    env = dict(os.environ, PYTHONPATH=str(TESTS), CLI_SUPPORT_COUNTS=str(calls))
    child = subprocess.Popen(
        [str(SCRIPT), *build("a.jsonl", "out", "--batch", "10")],
        env=dict(env, CLI_SUPPORT_SLOW="0.1"),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 60
    while len(noted_counts(calls)) < 8 and time.monotonic() < deadline:
        time.sleep(0.02)
    child.send_signal(signal.SIGKILL)
    assert child.wait(timeout=30) == -signal.SIGKILL
    first = sum(noted_counts(calls))
    assert 10 * 7 <= first < 200  # the labels, and some batches of records
    calls.unlink()
    again = subprocess.run([str(SCRIPT), *build("a.jsonl", "out", "--batch", "10")], env=env)
    assert again.returncode == 0
    second = sum(noted_counts(calls))
    # At most the batch that was in flight is embedded twice.
    assert first + second <= 202 + 10
    assert counts("out") == (second, 202 - second)
    assert run_script(*build("a.jsonl", "plain", "--no-cache")).returncode == 0
    same_index("out", "plain")


def test_two_builds_at_once_on_one_cache_both_finish_right(in_tmp_dir):
    write_jsonl(in_tmp_dir / "a.jsonl", dishes(150))
    write_jsonl(in_tmp_dir / "b.jsonl", dishes(150, start=75))
    env = dict(os.environ, PYTHONPATH=str(TESTS), CLI_SUPPORT_SLOW="0.02")
    shared = ["--cache", str(in_tmp_dir / "shared.sqlite3"), "--batch", "5"]
    children = [
        subprocess.Popen(
            [str(SCRIPT), *build(f"{name}.jsonl", f"out-{name}", *shared)],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        for name in "ab"
    ]
    for child in children:
        _, err = child.communicate(timeout=240)
        assert child.returncode == 0, err
        assert "warning" not in err
    for name in "ab":
        assert run_script(*build(f"{name}.jsonl", f"plain-{name}", "--no-cache")).returncode == 0
        same_index(f"out-{name}", f"plain-{name}")
    embedded = [counts(f"out-{name}")[0] for name in "ab"]
    # 75 records and 2 labels in common: at most both embedded them.
    assert sum(embedded) <= 152 + 150 + 2 and min(embedded) >= 75


@pytest.mark.parametrize(
    "prepare, message",
    [
        (garbage, "is damaged (file is not a database): remove the file"),
        (newer, "was written by a newer lorvane-indexing"),
    ],
)
def test_the_command_refuses_an_unusable_cache_in_one_line(in_tmp_dir, capsys, prepare, message):
    write_jsonl(in_tmp_dir / "a.jsonl", dishes(5))
    prepare(in_tmp_dir / "c.sqlite3")
    status = cli.main(build("a.jsonl", "out", "--cache", "c.sqlite3"))
    err = capsys.readouterr().err.strip().splitlines()
    assert status == 1 and len(err) == 1 and err[0].startswith("lorvane-index: error: ")
    assert "c.sqlite3" in err[0] and message in err[0] and "--no-cache" in err[0]
    assert not (in_tmp_dir / "out").exists()


def test_the_command_waits_for_a_lock_only_as_long_as_told(in_tmp_dir, capsys, monkeypatch):
    write_jsonl(in_tmp_dir / "a.jsonl", dishes(5))
    path = in_tmp_dir / "c.sqlite3"
    CachedEmbeddings(WordHashEmbedding(), path).close()
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    monkeypatch.setenv("LORVANE_INDEX_CACHE_TIMEOUT", "0.2")
    try:
        assert cli.main(build("a.jsonl", "out", "--cache", str(path))) == 1
    finally:
        holder.close()
    assert "stayed locked by another process for 0.2 s" in capsys.readouterr().err


def test_no_cache_writes_no_cache(in_tmp_dir, cache_home):
    write_jsonl(in_tmp_dir / "a.jsonl", dishes(5))
    assert cli.main(build("a.jsonl", "out", "--no-cache")) == 0
    assert not any(cache_home.iterdir())
    assert cli.main(build("a.jsonl", "out")) == 0
    assert (cache_home / "lorvane-index" / CACHE_FILE).is_file()


# --- kept fields ----------------------------------------------------------------

KINDS = {
    "whole": 3,
    "big": 2**70,
    "real": 2.5,
    "yes": True,
    "nothing": None,
    "word": "café",
    "empty": "",
    "list": [1, "a", None, [2.5]],
    "object": {"k": {"deep": [False]}},
}


def query_json(out, text="dish", k=1):
    args = ["query", str(out), text, "-k", str(k), "--json", "--model", COUNTING]
    done = run_script(*args)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_kept_fields_of_each_json_type_come_back_through_query(in_tmp_dir):
    source = in_tmp_dir / "a.jsonl"
    source.write_text(
        json.dumps({"title": "dish", **KINDS}) + "\n"
        '{"title": "other", "real": NaN, "whole": Infinity}\n',
        "utf-8",
    )
    args = ["build", source, "--text-fields", "title", "--out", "out", "--model", COUNTING]
    done = run_script(*args, "--no-cache")
    assert done.returncode == 0, done.stderr
    (answer,) = query_json("out")
    assert answer["kept"] == KINDS and answer["fields"] == {"title": "dish"}
    assert manifest_of("out")["kept_fields"] == list(KINDS)
    # NaN and infinity, which JSON cannot hold, and a missing field: null.
    (other,) = query_json("out", "other")
    assert other["kept"] == dict.fromkeys(KINDS) | {"whole": None, "real": None}
    # Plain, a line a field: by default the text fields, with --show those named.
    plain = run_script("query", "out", "dish", "-k", "1", "--model", COUNTING).stdout
    assert plain.split("  ", 2)[2] == "title: dish\n"
    every = ["--show", ",".join(KINDS), "--model", COUNTING]
    lines = run_script("query", "out", "dish", "-k", "1", *every).stdout.splitlines()
    assert [lines[0].split("  ", 2)[2]] + [line.strip() for line in lines[1:]] == [
        "whole: 3",
        "big: 1180591620717411303424",
        "real: 2.5",
        "yes: true",
        "nothing: (none)",
        "word: café",
        "empty:",
        'list: [1, "a", null, [2.5]]',
        'object: {"k": {"deep": [false]}}',
    ]
    shown = run_script(
        "query", "out", "dish", "-k", "1", "--show", "yes,title", "--model", COUNTING
    )
    assert shown.stdout.split("  ", 2)[2] == f"yes: true\n{' ' * 11}title: dish\n"


@pytest.mark.parametrize(
    "keep, kept",
    [(None, ["n", "note"]), ("note", ["note"]), ("", [])],
)
def test_keep_fields_picks_the_fields_kept(in_tmp_dir, capsys, keep, kept):
    write_jsonl(in_tmp_dir / "a.jsonl", [dict(r, note=f"n{r['n']}") for r in dishes(4)])
    extra = [] if keep is None else ["--keep-fields", keep]
    assert cli.main(build("a.jsonl", "out", *extra)) == 0
    assert f"  kept fields   {', '.join(kept) or 'none'}\n" in capsys.readouterr().out
    assert manifest_of("out")["kept_fields"] == kept
    _, metadata, _ = index_of(Path("out") / "records")
    assert list(metadata[1]) == ["title", "kind", *kept]
    values = {"n": 1, "note": "n1"}
    assert {name: metadata[1][name] for name in kept} == {name: values[name] for name in kept}


@pytest.mark.parametrize(
    "keep, message",
    [
        ("title", "--keep-fields title: a text or label field, whose value is kept anyway"),
        ("kind", "--keep-fields kind: a text or label field"),
        ("nope", "has no field 'nope'"),
        ("n,n", "the kept field 'n' is given twice"),
    ],
)
def test_keep_fields_refuses_what_it_cannot_keep(in_tmp_dir, capsys, keep, message):
    write_jsonl(in_tmp_dir / "a.jsonl", dishes(3))
    assert cli.main(build("a.jsonl", "out", "--keep-fields", keep)) == 1
    assert message in capsys.readouterr().err
    assert not (in_tmp_dir / "out").exists()


def test_a_dataframe_s_kept_values_are_plain(in_tmp_dir):
    import datetime

    frame = pd.DataFrame(
        {
            "title": ["soup", "cake"],
            "count": np.array([1, 2], dtype=np.int64),
            "score": [0.5, np.nan],
            "when": pd.to_datetime(["2026-01-02 03:04:05", None]),
            "day": [datetime.date(2026, 5, 6), None],
            "raw": [b"caf\xc3\xa9", b"\xff"],
        }
    )
    built = index_folder.build_index(frame, ["title"], "out", "f:m", model=WordHashEmbedding())
    assert built.manifest["kept_fields"] == ["count", "score", "when", "day", "raw"]
    _, metadata, _ = index_of(Path("out") / "records")
    assert metadata[0] == {
        "title": "soup",
        "count": 1,
        "score": 0.5,
        "when": "2026-01-02T03:04:05",
        "day": "2026-05-06",
        "raw": "café",
    }
    assert metadata[1] == {
        "title": "cake",
        "count": 2,
        "score": None,
        "when": None,
        "day": None,
        "raw": "\\xff",
    }
    assert type(metadata[0]["count"]) is int


def test_an_earlier_manifest_without_kept_fields_is_still_read(in_tmp_dir):
    write_jsonl(in_tmp_dir / "a.jsonl", dishes(3))
    assert cli.main(build("a.jsonl", "out", "--keep-fields", "")) == 0
    manifest = manifest_of("out")
    del manifest["kept_fields"]
    (in_tmp_dir / "out" / "manifest.json").write_text(json.dumps(manifest), "utf-8")
    (answer,) = query_json("out")
    assert answer["kept"] == {}


def test_the_cache_file_is_not_where_the_index_is(in_tmp_dir):
    # The default cache is the user's, never inside DIR: a rebuild's folder
    # rules see nothing new.
    write_jsonl(in_tmp_dir / "a.jsonl", dishes(3))
    assert cli.main(build("a.jsonl", "out")) == 0
    assert sorted(os.listdir("out")) == ["build.log", "labels", "manifest.json", "records"]
