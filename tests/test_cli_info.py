"""`lorvane-index info DIR`: what an index holds, from its manifest and the
sizes of its files, in text and JSON; it reads no index file (a damaged
index.pkl of the right size changes nothing) and refuses a folder that is
not an index in one line."""

import json

import pytest
from cli_support import build_rows, run_script

MODEL = "cli_support:word_hash"
# A repeated title: one text embedded once, the other from the cache.
ROWS = [("plum jam", "dessert", 1), ("lamb stew", "main", 2), ("plum jam", "dessert", 3)]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    folder = tmp_path_factory.mktemp("info")
    index = build_rows(folder, ["title", "course", "id"], ROWS, "--cache", folder / "cache.sqlite3")
    return index, json.loads((index / "manifest.json").read_text(encoding="utf-8"))


def on_disk(index, manifest):
    return sum((index / name).stat().st_size for name in ["manifest.json", *manifest["files"]])


def test_info_as_json_is_the_manifest_s_account(built):
    index, manifest = built
    done = run_script("info", index, "--json")
    assert done.returncode == 0, done.stderr
    info = json.loads(done.stdout)
    how = manifest["embedding"]
    assert how["embedded"] == 4 and how["from_cache"] == 1  # 2 labels, 2 distinct titles
    assert info == {
        "folder": str(index),
        "model": {"id": MODEL, "name": manifest["model"]["name"], "revision": None},
        "records": 3,
        "labels": {"course": 2},
        "text_fields": ["title"],
        "label_fields": ["course"],
        "kept_fields": ["id"],
        "dimension": 32,
        "unit_length": True,
        "index": "flat",
        "size": on_disk(index, manifest),
        "built": manifest["built"],
        "input": manifest["input"],
        "package": manifest["package"]["version"],
        "warnings": 0,
        "embedding": {
            "embedded": 4,
            "from_cache": 1,
            "cache": how["cache"],
            "workers": 1,
            "batch": 400,
        },
    }


def test_info_as_text_reads_no_index_file(built):
    index, manifest = built
    pickle = index / "records" / "index.pkl"
    saved = pickle.read_bytes()
    try:
        # The same size, not a pickle: a reader of it would fail.
        pickle.write_bytes(b"\0" * len(saved))
        done = run_script("info", index)
    finally:
        pickle.write_bytes(saved)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == str(index)
    for expected in [
        f"  model         {manifest['model']['name']}",
        "  records       3",
        "  label entries course (2)",
        "  text fields   title",
        "  label fields  course",
        "  kept fields   id",
        "  vectors       dimension 32, unit length",
        "  index         flat",
        f"  built         {manifest['built']} from {manifest['input']}",
        f"  last build    4 texts embedded, 1 from the cache ({manifest['embedding']['cache']})",
    ]:
        assert expected in lines, done.stdout
    (size,) = [line for line in lines if line.startswith("  size on disk  ")]
    assert size.endswith(" kB") and float(size.split()[-2]) == pytest.approx(
        on_disk(index, manifest) / 1000,
        abs=0.05 + 1e-9,  # shown to one decimal
    )


def test_info_refuses_a_folder_that_is_no_index(tmp_path):
    (tmp_path / "notes.txt").write_text("mine")
    done = run_script("info", tmp_path)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [
        f"lorvane-index: error: no index at {tmp_path}: it has no manifest.json "
        "(not built, or not finished)"
    ]
