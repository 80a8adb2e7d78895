"""The `lorvane-index` command: build and query end to end on the sample
corpus, with the deterministic model of support.py through
`--model cli_support:word_hash`; its error paths; and the pieces it is made of.

Most runs call `cli.main` in the test's process; the end-to-end runs and a
few error paths go through the installed console script (and `python -m`)
in a subprocess, with this folder on PYTHONPATH for the model factory.
"""

import concurrent.futures as cf
import contextlib
import csv
import hashlib
import json
import os
import pickle
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from cli_support import MADE, run_script
from fanout_support import loopback_cluster
from must_run import skip_or_fail
from support import WordHashEmbedding

from lorvane.indexing import cli, fanout, index_folder, models, pipeline, tables

TESTS = Path(__file__).resolve().parent
DATA = TESTS.parent / "data"
RECIPES = DATA / "recipes.csv"
LABELS = DATA / "labels.json"
TEXT_FIELDS = ["title", "cuisine", "course", "ingredients", "method", "tip"]
LABEL_FIELDS = ["cuisine", "course"]
MODEL = "cli_support:word_hash"


def rows():
    with RECIPES.open(newline="", encoding="utf-8") as handle:
        return list(csv.DictReader(handle))


def composed(row):
    """A record's text as the module composes it, written out independently."""
    return "".join(
        f"{name}: {row[name]}\n" if row[name] else f"{name}:  \n" for name in TEXT_FIELDS
    )


def stored_fields(row, labels=True):
    """A record's metadata: its text and label fields' values, None where
    missing, then the one other field, kept as read."""
    names = TEXT_FIELDS + [n for n in LABEL_FIELDS if labels and n not in TEXT_FIELDS]
    return {**{name: row[name] or None for name in names}, "id": row["id"]}


def build_args(out, *extra, source=RECIPES, labels=True):
    args = ["build", str(source), "--text-fields", ",".join(TEXT_FIELDS), "--out", str(out)]
    if labels:
        args += ["--label-fields", ",".join(LABEL_FIELDS)]
    return args + ["--model", MODEL, *extra]


def run(args, capsys):
    """cli.main in this process: (exit status, stdout, stderr)."""
    status = cli.main([str(a) for a in args])
    printed = capsys.readouterr()
    return status, printed.out, printed.err


def stored(folder):
    """(text, metadata) of every entry of an index folder, in index order."""
    from lorvane.indexing import faiss_builder as fb

    store = fb.load_faiss(str(folder), WordHashEmbedding())
    documents = [store.docstore.search(key) for key in store.index_to_docstore_id.values()]
    return [(d.page_content, d.metadata) for d in documents]


def write_jsonl(path, records):
    path.write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records), "utf-8")


@pytest.fixture(scope="module")
def sample_build(tmp_path_factory):
    """The sample built once through the console script, with its output."""
    out = tmp_path_factory.mktemp("script") / "recipes"
    done = run_script(*build_args(out, "--labels", LABELS))
    assert done.returncode == 0, done.stderr
    return out, done


# --- end to end, through the console script ---------------------------------


def test_the_build_prints_a_summary_and_routes_the_report_to_the_log(sample_build):
    out, done = sample_build
    sample = rows()
    warned = sum(any(not row[name] for name in TEXT_FIELDS) for row in sample)
    assert warned > 0
    lines = done.stdout.splitlines()
    assert lines[0].startswith(f"Built {out} in ") and lines[0].endswith(" s")
    assert f"  input         {RECIPES} (CSV, {len(sample)} records)" in lines
    assert (
        "  model         cli_support:word_hash (factory), dimension 32, unit-length vectors"
        in lines
    )
    assert "  embedded      in this process, batch 400" in lines
    # The console script's own peak: Python, the store and the sample, some tens of MB.
    memory = json.loads((out / "manifest.json").read_text(encoding="utf-8"))["memory"]
    assert 20 < memory["peak_mb"] < 1000 and memory["worker_peaks_mb"] == []
    assert f"  memory        peak {memory['peak_mb']:,} MB (this process)" in lines
    assert f"  text fields   {', '.join(TEXT_FIELDS)}" in lines
    assert "  label fields  cuisine (9 labels), course (4 labels)" in lines
    assert f"  warnings      {warned} records with missing values (listed in the log)" in lines
    written = [line.split()[-4:-2] for line in lines if " entries " in line]
    assert written == [[str(len(sample)), "entries"], ["9", "entries"], ["4", "entries"]]
    assert lines[-1] == f"  log           {out / 'build.log'}"
    # The module's own report and bars are in the log, not on stdout or stderr;
    # stderr has the build's own progress.
    log = (out / "build.log").read_text(encoding="utf-8")
    assert "processing 0 ~ 400" in log and "processing" not in done.stdout
    assert log.count(" 存在nan。忽略") == sum(not row[n] for row in sample for n in TEXT_FIELDS)
    assert "构建embedding中" in log and "构建embedding中" not in done.stderr
    assert done.stderr.startswith("embedding: ")
    assert len(lines) < 15


def test_the_folder_holds_the_indexes_and_the_manifest(sample_build):
    out, _ = sample_build
    assert sorted(p.name for p in out.iterdir()) == [
        "build.log",
        "labels",
        "manifest.json",
        "records",
    ]
    # The manifest lists every file of the index with its size and SHA-256.
    listed = json.loads((out / "manifest.json").read_text(encoding="utf-8"))["files"]
    made = sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file())
    assert sorted(listed) == [name for name in made if name != "manifest.json"]
    for name, entry in listed.items():
        data = (out / name).read_bytes()
        assert entry == {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    assert sorted(p.name for p in (out / "labels").iterdir()) == ["course", "cuisine"]
    manifest = json.loads((out / "manifest.json").read_text(encoding="utf-8"))
    assert manifest["model"] == {"id": MODEL, "name": "cli_support:word_hash (factory)"}
    assert manifest["dimension"] == 32 and manifest["unit_length"] is True
    assert manifest["text_fields"] == TEXT_FIELDS and manifest["label_fields"] == LABEL_FIELDS
    assert manifest["records"] == len(rows()) and manifest["labels"] == {"cuisine": 9, "course": 4}
    assert manifest["package"]["name"] == "lorvane-indexing"
    how = manifest["embedding"]
    assert how.items() >= {"workers": 1, "cluster": None, "batch": 400}.items()
    # Every text went through the cache of the run's own cache folder.
    assert how["texts"] == 325 == how["embedded"] + how["from_cache"]
    assert how["cache"].endswith("/lorvane-index/embeddings.sqlite3")
    assert not how["cache"].startswith(str(Path.home()))
    # The records' index holds every record's text, and its fields' values as metadata.
    sample = rows()
    assert stored(out / "records") == [(composed(row), stored_fields(row)) for row in sample]
    # The label indexes hold the labels of the labels file, in its order.
    labels = json.loads(LABELS.read_text(encoding="utf-8"))
    for name in LABEL_FIELDS:
        assert [text for text, _ in stored(out / "labels" / name)] == list(labels[name])
    # Nothing of the build is left beside the folder.
    assert sorted(p.name for p in out.parent.iterdir()) == ["recipes"]


def test_a_record_query_finds_the_record_by_its_own_text(sample_build):
    out, _ = sample_build
    row = rows()[41]
    done = run_script("query", out, composed(row), "-k", 3, "--json", "--model", MODEL)
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout)
    assert [a["rank"] for a in answers] == [1, 2, 3]
    distances = [a["distance"] for a in answers]
    assert distances == sorted(distances) and distances[0] == pytest.approx(0, abs=1e-5)
    first = answers[0]
    assert first["fields"] == {name: row[name] or None for name in TEXT_FIELDS}
    assert first["labels"] == {name: row[name] for name in LABEL_FIELDS}
    assert first["text"] == composed(row)


def test_a_label_query_and_the_plain_output(sample_build):
    out, _ = sample_build
    done = run_script("query", out, "Thai", "--label-field", "cuisine", "-k", 2, "--model", MODEL)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith(" 1  1.000  Thai")
    rank, similarity, label = lines[1].split()
    assert (
        rank == "2" and float(similarity) < 1 and label in json.loads(LABELS.read_text())["cuisine"]
    )

    row = rows()[7]
    done = run_script(
        "query",
        out,
        composed(row),
        "-k",
        1,
        "--show",
        "title,course",
        "--model",
        MODEL,
        command=(sys.executable, "-m", "lorvane.indexing"),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == f" 1  1.000  title: {row['title']}\n{' ' * 11}course: {row['course']}\n"


# --- the inputs and the two builds, in this process -------------------------


def to_input(kind, folder):
    """The sample as a CSV, JSON Lines or Parquet file."""
    if kind == "csv":
        return RECIPES
    records = [{name: (value or None) for name, value in row.items()} for row in rows()]
    if kind == "jsonl":
        # Missing values left out of the object, the id as a number.
        path = folder / "recipes.jsonl"
        write_jsonl(
            path, [{k: (int(v) if k == "id" else v) for k, v in r.items() if v} for r in records]
        )
    else:
        pytest.importorskip("pyarrow")
        path = folder / "recipes.parquet"
        pd.DataFrame(records).to_parquet(path)
    return path


@pytest.mark.parametrize("kind", ["csv", "jsonl", "parquet"])
@pytest.mark.parametrize("labels", [True, False], ids=["label-fields", "no-label-fields"])
def test_every_input_and_both_builds_index_the_same_texts(kind, labels, in_tmp_dir, capsys):
    source = to_input(kind, in_tmp_dir)
    status, out, err = run(build_args("index", source=source, labels=labels), capsys)
    assert status == 0, err
    sample = rows()
    metadata = [stored_fields(row, labels) for row in sample]
    if kind == "jsonl":
        # A kept field keeps its type: the id a number.
        metadata = [dict(fields, id=int(fields["id"])) for fields in metadata]
    assert stored(in_tmp_dir / "index" / "records") == list(zip(map(composed, sample), metadata))
    assert (in_tmp_dir / "index" / "labels").is_dir() == labels
    manifest = index_folder.read_manifest("index")
    assert manifest["label_fields"] == (LABEL_FIELDS if labels else [])
    assert f"({kind.upper()}, {len(sample)} records)" in out
    if labels:
        # Without a labels file: each field's values in order of first appearance.
        for name in LABEL_FIELDS:
            expected = list(dict.fromkeys(row[name] for row in sample))
            assert [text for text, _ in stored(in_tmp_dir / "index" / "labels" / name)] == expected
    else:
        assert "label fields  none" in out
        # The log names the records without a value.
        log = (in_tmp_dir / "index" / "build.log").read_text(encoding="utf-8")
        missing = sum(not row[name] for row in sample for name in TEXT_FIELDS)
        assert log.count(" 存在nan。忽略") == missing > 0


def test_a_dataframe_and_a_list_build_the_same_index(in_tmp_dir, capsys):
    frame = pd.read_csv(RECIPES)  # NaN for a missing tip, numbers for the id
    args = dict(label_fields=LABEL_FIELDS, model=WordHashEmbedding())
    from_frame = index_folder.build_index(frame, TEXT_FIELDS + ["id"], "frame", MODEL, **args)
    records = frame.to_dict("records")
    from_list = index_folder.build_index(records, TEXT_FIELDS + ["id"], "list", MODEL, **args)
    assert stored(in_tmp_dir / "frame" / "records") == stored(in_tmp_dir / "list" / "records")
    # The id, a number, is written as text; a NaN is a missing value.
    first_text, _ = stored(in_tmp_dir / "frame" / "records")[0]
    assert first_text.endswith("id: 1\n")
    assert from_frame.manifest["warnings"] == from_list.manifest["warnings"] > 0
    # The DataFrame went to save2faiss as one: its warnings print whole rows.
    assert "Name: " in (in_tmp_dir / "frame" / "build.log").read_text(encoding="utf-8")
    for name in ["frame", "list"]:
        query = ["query", name, "Thai", "--label-field", "cuisine", "-k", 1, "--model", MODEL]
        status, out, err = run(query, capsys)
        assert (status, out) == (0, " 1  1.000  Thai\n"), err


def test_the_log_goes_where_log_says(in_tmp_dir, capsys):
    status, out, err = run(build_args("index", "--log", "logs/first.log", "--batch", 100), capsys)
    assert status == 0, err
    log = (in_tmp_dir / "logs" / "first.log").read_text(encoding="utf-8")
    # --batch reaches the records' build; the label builds keep 400.
    assert "processing 300 ~ 400" in log and "processing 0 ~ 400" in log
    assert not (in_tmp_dir / "index" / "build.log").exists()
    assert out.splitlines()[-1] == "  log           logs/first.log"


def test_a_log_inside_the_index_folder_lands_with_it(in_tmp_dir, capsys):
    assert run(build_args("index", labels=False), capsys)[0] == 0
    status, out, err = run(build_args("index", "--log", "index/logs/again.log"), capsys)
    assert status == 0, err
    assert "processing 0 ~ 400" in (in_tmp_dir / "index" / "logs" / "again.log").read_text("utf-8")
    assert sorted(p.name for p in (in_tmp_dir / "index").iterdir()) == [
        "labels",
        "logs",
        "manifest.json",
        "records",
    ]


# --- a failed build ---------------------------------------------------------


def test_a_failed_build_leaves_no_index_behind(in_tmp_dir, capsys):
    status, out, err = run(
        build_args("index") + ["--model", "cli_support:fails_on_records"], capsys
    )
    assert status == 1 and out == ""
    message = err.strip().splitlines()[-1]
    assert message == (
        "lorvane-index: error: the build failed: RuntimeError: the embedding service went away; "
        "the build's report is in " + str(in_tmp_dir / "index.failed.log")
    )
    # The records' texts are embedded before the module writes any index (the
    # label indexes included), and the report says why the build stopped.
    report = (in_tmp_dir / "index.failed.log").read_text(encoding="utf-8")
    assert report.splitlines()[-1] == (
        "lorvane-index: this build failed: RuntimeError: the embedding service went away"
    )
    assert sorted(p.name for p in in_tmp_dir.iterdir()) == ["index.failed.log"]
    status, _, err = run(["query", "index", "Thai"], capsys)
    assert status == 1 and "no index at index: no such folder" in err


def test_a_failed_rebuild_keeps_the_earlier_index(in_tmp_dir, capsys):
    assert run(build_args("index", labels=False), capsys)[0] == 0
    before = (in_tmp_dir / "index" / "manifest.json").read_text(encoding="utf-8")
    entries = stored(in_tmp_dir / "index" / "records")
    status, _, _ = run(build_args("index") + ["--model", "cli_support:fails_on_records"], capsys)
    assert status == 1
    assert (in_tmp_dir / "index" / "manifest.json").read_text(encoding="utf-8") == before
    assert stored(in_tmp_dir / "index" / "records") == entries
    assert not (in_tmp_dir / "index" / "labels").exists()
    # A good rebuild replaces it whole.
    assert run(build_args("index"), capsys)[0] == 0
    assert (in_tmp_dir / "index" / "labels" / "cuisine").is_dir()
    assert sorted(p.name for p in in_tmp_dir.iterdir()) == ["index", "index.failed.log"]


def test_a_folder_that_is_not_an_index_is_not_replaced(in_tmp_dir, capsys):
    (in_tmp_dir / "mine").mkdir()
    (in_tmp_dir / "mine" / "notes.txt").write_text("keep me")
    status, _, err = run(build_args("mine"), capsys)
    assert status == 1
    assert "mine exists and is not an index folder (no manifest.json)" in err
    assert [p.name for p in (in_tmp_dir / "mine").iterdir()] == ["notes.txt"]


# --- errors -----------------------------------------------------------------


@pytest.fixture
def built_index(in_tmp_dir, capsys):
    assert run(build_args("index"), capsys)[0] == 0
    (in_tmp_dir / "half").mkdir()
    (in_tmp_dir / "half" / "records").mkdir()
    (in_tmp_dir / "bad.jsonl").write_text('{"title": "a"}\n[1, 2]\n')
    (in_tmp_dir / "broken.jsonl").write_text('{"title": "a"}\n{"title": \n')
    (in_tmp_dir / "latin1.csv").write_bytes("title\ncr\xe8me\n".encode("latin-1"))
    (in_tmp_dir / "empty.csv").write_text("title,tip\n")
    (in_tmp_dir / "no_model").mkdir()
    (in_tmp_dir / "labels_without_course.json").write_text('{"cuisine": ["Thai"]}')
    return in_tmp_dir


def build_with(source, *extra, fields="title"):
    return ["build", source, "--text-fields", fields, "--out", "out", "--model", MODEL, *extra]


ERRORS = [
    # The input.
    (
        "missing field",
        build_with(RECIPES, fields="title,colour"),
        "has no field 'colour' (its fields: id, title,",
    ),
    ("missing label field", build_with(RECIPES, "--label-fields", "diet"), "has no field 'diet'"),
    (
        "no such file",
        build_with("nothing.csv"),
        "cannot read nothing.csv: No such file or directory",
    ),
    ("a folder", build_with("no_model", "--format", "csv"), "cannot read no_model: Is a directory"),
    ("not UTF-8", build_with("latin1.csv"), "cannot read latin1.csv: 'utf-8' codec can't decode"),
    ("not an object", build_with("bad.jsonl"), "bad.jsonl, line 2: a JSON list, not an object"),
    ("not JSON", build_with("broken.jsonl"), "broken.jsonl, line 2: not JSON: Expecting value"),
    ("no records", build_with("empty.csv"), "empty.csv holds no records"),
    ("unknown format", build_with("notes.txt"), "cannot tell the format from the extension '.txt'"),
    (
        "labels without fields",
        build_with(RECIPES, "--labels", LABELS),
        "--labels needs --label-fields",
    ),
    (
        "labels file lacks a field",
        build_with(
            RECIPES, "--label-fields", "cuisine,course", "--labels", "labels_without_course.json"
        ),
        "the labels has no labels for the label field 'course'",
    ),
    # The index.
    ("no such index", ["query", "nowhere", "q"], "no index at nowhere: no such folder"),
    ("unfinished index", ["query", "half", "q"], "no index at half: it has no manifest.json"),
    (
        "no label index",
        ["query", "index", "q", "--label-field", "diet"],
        "index has no label index for 'diet' (its label fields: cuisine, course)",
    ),
    (
        "unknown --show",
        ["query", "index", "q", "--show", "colour"],
        "--show colour: index has no field 'colour'",
    ),
    (
        "dimension mismatch",
        ["query", "index", "q", "--model", "cli_support:word_hash_16"],
        "the model gives vectors of dimension 16, but index holds vectors of dimension 32 "
        "(built with cli_support:word_hash (factory)); query with the model it was built with",
    ),
    # The model.
    (
        "module missing",
        build_with(RECIPES, "--model", "no_such_module:make"),
        "--model no_such_module:make: cannot import no_such_module: No module named 'no_such_module'",
    ),
    (
        "factory missing",
        build_with(RECIPES, "--model", "cli_support:nothing"),
        "--model cli_support:nothing: cli_support has no nothing",
    ),
    (
        "not callable",
        build_with(RECIPES, "--model", "cli_support:not_callable"),
        "not_callable is not callable",
    ),
    (
        "not a model",
        build_with(RECIPES, "--model", "cli_support:not_a_model"),
        "the factory returned list, not a langchain_core.embeddings.Embeddings",
    ),
    (
        "no such folder",
        build_with(RECIPES, "--model", "./models/mini"),
        "--model ./models/mini: no such short name (minilm, minilm-int8, multilingual), hub id "
        "(org/name or org/name@revision), folder or package.module:factory",
    ),
    (
        "not a model folder",
        build_with(RECIPES, "--model", "no_model"),
        "--model no_model: not a sentence-transformers model folder",
    ),
]


@pytest.mark.parametrize("args, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_an_error_is_one_line_and_status_1(built_index, capsys, args, message):
    status, out, err = run(args, capsys)
    assert status == 1 and out == ""
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert err.startswith("lorvane-index: error: ") and message in err
    # Nothing was built.
    assert not (built_index / "out").exists()


def test_debug_adds_the_traceback(built_index, capsys):
    status, _, err = run(
        ["query", "index", "q", "--model", "cli_support:word_hash_16", "--debug"], capsys
    )
    assert status == 1
    assert err.startswith("Traceback (most recent call last):")
    assert "in ask" in err and err.splitlines()[-1].startswith(
        "lorvane-index: error: the model gives"
    )


@pytest.mark.parametrize(
    "missing, args, message",
    [
        (
            ["pyarrow", "pyarrow.parquet"],
            build_with("t.parquet"),
            "reading Parquet needs pyarrow: pip install '.[parquet]' in the lorvane-indexing checkout",
        ),
        (
            ["distributed"],
            build_with(RECIPES, "--cluster", "tcp://127.0.0.1:1"),
            "--cluster needs Dask distributed: install the cluster extra: "
            "pip install '.[cluster]' in the lorvane-indexing checkout",
        ),
    ],
    ids=["parquet", "cluster"],
)
def test_a_missing_extra_is_named(in_tmp_dir, monkeypatch, capsys, missing, args, message):
    (in_tmp_dir / "t.parquet").write_bytes(b"PAR1")
    for name in missing:
        monkeypatch.setitem(sys.modules, name, None)
    status, _, err = run(args, capsys)
    assert status == 1
    assert err == f"lorvane-index: error: {message}\n"
    assert not (in_tmp_dir / "out").exists()


USAGE = [
    ("no command", []),
    ("no --out", ["build", RECIPES, "--text-fields", "title"]),
    ("no --text-fields", ["build", RECIPES, "--out", "o"]),
    ("empty field name", ["build", RECIPES, "--text-fields", "title,", "--out", "o"]),
    ("batch 0", ["build", RECIPES, "--text-fields", "title", "--out", "o", "--batch", "0"]),
    ("batch 2.5", ["build", RECIPES, "--text-fields", "title", "--out", "o", "--batch", "2.5"]),
    ("k 0", ["query", "index", "q", "-k", "0"]),
    ("no text", ["query", "index"]),
    ("unknown format", ["build", RECIPES, "--text-fields", "t", "--out", "o", "--format", "xls"]),
    ("workers and cluster", build_with(RECIPES, "--workers", "2", "--cluster", "tcp://h:8786")),
    ("workers 0", build_with(RECIPES, "--workers", "0")),
    ("workers 1.5", build_with(RECIPES, "--workers", "1.5")),
    ("empty cluster address", build_with(RECIPES, "--cluster", "")),
]


@pytest.mark.parametrize("args", [u[1] for u in USAGE], ids=[u[0] for u in USAGE])
def test_a_usage_error_is_status_2(args, capsys):
    status, out, err = run(args, capsys)
    assert status == 2 and out == ""
    assert err.startswith("usage: lorvane-index")


def test_the_console_script_exits_with_the_status(in_tmp_dir):
    done = run_script("query", "nowhere", "q")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "lorvane-index: error: no index at nowhere: no such folder\n"
    assert run_script("build").returncode == 2


@pytest.mark.parametrize(
    "command, options",
    [
        ([], ["build", "query", "verify", "--debug", "--version"]),
        (
            ["build"],
            [
                "INPUT",
                "--text-fields",
                "--label-fields",
                "--labels",
                "--out",
                "--model",
                "--batch",
                "--log",
                "--format",
                "--workers",
                "--cluster",
                "--debug",
                "manifest.json",
            ],
        ),
        (
            ["query"],
            ["DIR", "TEXT", "-k", "--label-field", "--json", "--show", "--model", "--debug"],
        ),
    ],
)
def test_the_help_lists_every_option(command, options, capsys):
    status, out, _ = run([*command, "--help"], capsys)
    assert status == 0
    for option in options:
        assert option in out


# --- where the model runs ---------------------------------------------------

NOTED = "cli_support:noted_word_hash"  # word_hash, noting the processes that make it


def made_in(log):
    """(process, its parent) of each model made, as cli_support notes them."""
    return [tuple(map(int, line.split())) for line in log.read_text().splitlines()]


def assert_same_index(folder, other):
    for part in ["records", "labels/cuisine", "labels/course"]:
        assert stored(folder / part) == stored(other / part), part
        assert (folder / part / "index.faiss").read_bytes() == (
            other / part / "index.faiss"
        ).read_bytes(), part


def test_workers_embed_in_worker_processes_and_build_the_same_index(sample_build, tmp_path):
    plain, _ = sample_build
    log, out = tmp_path / "made.log", tmp_path / "fanned"
    args = build_args(out, "--labels", LABELS, "--workers", 2, "--model", NOTED)
    done = run_script(*args, env={MADE: str(log)})
    assert done.returncode == 0, done.stderr
    assert_same_index(out, plain)
    # The texts are embedded ahead in shards; the module's batch stays as asked.
    threads = max(1, len(os.sched_getaffinity(0)) // 2)
    embedding = {"workers": 2, "threads": threads, "cluster": None, "shard_size": 64, "batch": 400}
    assert index_folder.read_manifest(out)["embedding"].items() >= embedding.items()
    assert "  embedded      on 2 local worker processes, shards of 64, batch 400" in (
        done.stdout.splitlines()
    )
    report = (out / "build.log").read_text(encoding="utf-8")
    assert "processing 0 ~ 400" in report and "processing 0 ~ 512" not in report
    # Every model was made in a worker of the command's process, none in it.
    made = made_in(log)
    workers = {pid for pid, _ in made}
    parents = {parent for _, parent in made}
    assert made and len(made) == len(workers) <= 2
    assert len(parents) == 1 and not parents & workers and os.getpid() not in parents


@pytest.fixture
def local_cluster(tmp_path, monkeypatch):
    """A Dask cluster of 2 single-thread worker processes on the loopback
    address, whose workers note the models they make in tmp_path/made.log."""
    distributed = pytest.importorskip("distributed")
    monkeypatch.setenv(MADE, str(tmp_path / "made.log"))
    cluster = loopback_cluster()
    try:
        with distributed.Client(cluster, timeout=60) as client:
            pids = set(client.run(os.getpid).values())
        yield cluster.scheduler_address, pids
    finally:
        cluster.close(timeout=30)


def test_cluster_embeds_on_its_workers_and_builds_the_same_index(
    sample_build, local_cluster, in_tmp_dir, capsys
):
    plain, _ = sample_build
    address, pids = local_cluster
    args = build_args("fanned", "--labels", LABELS, "--cluster", address, "--model", NOTED)
    status, out, err = run(args, capsys)
    assert status == 0, err
    assert_same_index(in_tmp_dir / "fanned", plain)
    embedding = {"workers": 2, "cluster": address, "shard_size": 64, "batch": 400}
    assert index_folder.read_manifest("fanned")["embedding"].items() >= embedding.items()
    line = (
        f"  embedded      on the cluster at {address} (2 worker threads), shards of 64, batch 400"
    )
    assert line in out.splitlines()
    made = {pid for pid, _ in made_in(in_tmp_dir / "made.log")}
    assert made and made <= pids


@pytest.fixture
def fake_fan_out(monkeypatch):
    """fanout.fan_out replaced by a thread pool's fan-out that notes how it was asked."""
    calls = []

    @contextlib.contextmanager
    def fake(factory, *, workers=None, cluster=None, shard_size=fanout.DEFAULT_SHARD_SIZE):
        calls.append({"workers": workers, "cluster": cluster, "shard_size": shard_size})
        with cf.ThreadPoolExecutor(max_workers=2) as pool:
            yield fanout.FanOutEmbeddings(factory, pool, shard_size, parallelism=workers)

    monkeypatch.setattr(fanout, "fan_out", fake)
    return calls


WHERE = [
    # (case, --model, options, texts to embed from which the default fans out,
    #  cores, built before with the same cache, workers asked)
    ("small corpus", None, [], None, 15, False, None),
    ("large corpus", None, [], 312, 15, False, 7),
    ("large corpus, 8 cores", None, [], 312, 8, False, 4),
    ("large corpus, 4 cores", None, [], 312, 4, False, 2),
    ("large corpus, 2 cores", None, [], 312, 2, False, None),
    ("large corpus, 1 core", None, [], 312, 1, False, None),
    ("large corpus, all in the cache", None, [], 312, 15, True, None),
    ("large corpus, without a cache", None, ["--no-cache"], 312, 15, False, 7),
    ("large corpus, --workers 1", None, ["--workers", "1"], 312, 15, False, None),
    ("--workers 3", None, ["--workers", "3"], None, 15, False, 3),
    ("--workers 3, all in the cache", None, ["--workers", "3"], None, 15, True, 3),
    ("factory, large corpus", MODEL, [], 1, 15, False, None),
    ("factory, --workers 3", MODEL, ["--workers", "3"], None, 15, False, 3),
    ("folder, large corpus", "folder", [], 1, 15, False, None),
]


@pytest.mark.parametrize(
    "model_id, options, threshold, cores, again, asked",
    [w[1:] for w in WHERE],
    ids=[w[0] for w in WHERE],
)
def test_the_default_fans_out_a_hub_model_over_many_texts_to_embed(
    fake_fan_out, monkeypatch, in_tmp_dir, capsys, model_id, options, threshold, cores, again, asked
):
    # Every model id makes the deterministic model; the default's files come
    # from the hub cache all the same (its stamp, its tokenizer).
    if model_id is None:
        try:
            models.resolve("minilm")
        except models.ModelError as exc:
            skip_or_fail("model", f"all-MiniLM-L6-v2 is not to be had from the hub: {exc}")
    real_factory = models.model_factory

    def factory(model_id):
        real_factory(model_id)  # which still checks the model id
        return real_factory(MODEL)

    monkeypatch.setattr(models, "model_factory", factory)
    monkeypatch.setattr(pipeline, "cores", lambda: cores)
    if threshold is not None:
        monkeypatch.setattr(cli, "FAN_OUT_TEXTS", threshold)
    if model_id == "folder":
        (in_tmp_dir / "folder").mkdir()
        (in_tmp_dir / "folder" / "config.json").write_text("{}")
    args = ["build", RECIPES, "--text-fields", ",".join(TEXT_FIELDS), "--out", "index"]
    args += ["--label-fields", ",".join(LABEL_FIELDS)] + options
    args += ["--model", model_id] if model_id is not None else []
    if "--no-cache" not in options:
        args += ["--cache", "cache.sqlite3"]
    if again:
        assert run(args, capsys)[0] == 0
        fake_fan_out.clear()
    status, out, err = run(args, capsys)
    assert status == 0, err
    embedding = index_folder.read_manifest("index")["embedding"]
    if asked is None:
        assert fake_fan_out == []
        expected = {"workers": 1, "threads": cores, "cluster": None, "batch": 400}
        assert embedding.items() >= expected.items() and "shard_size" not in embedding
    else:
        assert fake_fan_out == [{"workers": asked, "cluster": None, "shard_size": 64}]
        expected = {
            "workers": asked,
            "threads": cores // asked,
            "cluster": None,
            "shard_size": 64,
            "batch": 400,
        }
        assert embedding.items() >= expected.items()
    assert embedding["embedded"] == (0 if again else embedding["texts"] - repeated_texts())
    sample = rows()
    metadata = [stored_fields(row) for row in sample]
    assert stored(in_tmp_dir / "index" / "records") == list(zip(map(composed, sample), metadata))


def minilm_estimate(processes, threads, tokens):
    """The plan's estimate of a build of the sample with minilm (memory.estimate)."""
    from lorvane.indexing import memory

    known = memory.model_of(models.model_folder(models.resolve("minilm")))
    return memory.estimate(processes, threads, tokens, known, RECIPES.stat().st_size).total


# (case, the limit from minilm's estimates, workers asked of the fan-out)
LIMITS = [
    ("room for the default's layout", lambda: minilm_estimate(7, 2, 1024), 7),
    ("room for fewer workers", lambda: minilm_estimate(3, 2, 1024), 3),
    ("room for the model in this process", lambda: minilm_estimate(2, 2, 1024) - 1, None),
]


@pytest.mark.parametrize("limit, asked", [c[1:] for c in LIMITS], ids=[c[0] for c in LIMITS])
def test_max_memory_plans_the_layout(fake_fan_out, monkeypatch, in_tmp_dir, capsys, limit, asked):
    # The default model's files from the hub cache, the deterministic model
    # for its vectors, 15 cores and a sample large enough to fan out.
    try:
        models.resolve("minilm")
    except models.ModelError as exc:
        skip_or_fail("model", f"all-MiniLM-L6-v2 is not to be had from the hub: {exc}")
    real_factory = models.model_factory
    made = []

    def factory(model_id, **options):
        made.append(options)
        real_factory(model_id, **options)
        return real_factory(MODEL)

    monkeypatch.setattr(models, "model_factory", factory)
    monkeypatch.setattr(pipeline, "cores", lambda: 15)
    monkeypatch.setattr(cli, "FAN_OUT_TEXTS", 312)
    bytes_ = limit()
    args = ["build", RECIPES, "--text-fields", ",".join(TEXT_FIELDS), "--out", "index"]
    args += ["--no-cache", "--max-memory", bytes_]
    status, out, err = run(args, capsys)
    assert status == 0, err
    manifest = index_folder.read_manifest("index")
    planned = manifest["memory"]
    assert (
        planned["limit_mb"] == round(bytes_ / 1e6) and planned["planned_mb"] <= planned["limit_mb"]
    )
    assert planned["planned_workers"] == (asked or 1)
    assert {"tokens": planned["tokens_per_run"]} in made
    if asked is None:
        assert fake_fan_out == [] and manifest["embedding"]["workers"] == 1
        where = "the model in this process"
    else:
        assert fake_fan_out == [{"workers": asked, "cluster": None, "shard_size": 64}]
        assert manifest["embedding"]["workers"] == asked
        where = f"{asked} workers of {15 // asked} threads"
    assert f"                planned for --max-memory {bytes_ / 1e6:,.0f} MB: {where}, " in out


@pytest.mark.parametrize(
    "options, message",
    [
        (["--max-memory", "1M"], "--max-memory 1 MB: the build needs about "),
        (["--max-memory", "1M", "--workers", "3"], "even with 3 workers and runs of "),
        (["--max-memory", "1G", "--cluster", "tcp://127.0.0.1:1"], "does not go with --cluster"),
    ],
)
def test_a_memory_limit_no_layout_fits_is_refused_before_any_work(
    in_tmp_dir, capsys, options, message
):
    status, out, err = run(build_args("index", *options, labels=False), capsys)
    assert (status, out) == (1, "")
    assert message in err and len(err.splitlines()) == 1
    assert not (in_tmp_dir / "index").exists()


def test_a_build_stays_under_its_memory_limit(tmp_path):
    # Measured: the console script's own peak with the deterministic model.
    out = tmp_path / "index"
    done = run_script(*build_args(out, "--max-memory", "300M", labels=False))
    assert done.returncode == 0, done.stderr
    memory = json.loads((out / "manifest.json").read_text(encoding="utf-8"))["memory"]
    assert memory["planned_mb"] <= memory["limit_mb"] == 300
    assert memory["peak_mb"] > 20
    # Under AddressSanitizer (the sanitizer run) its shadow memory is in the peak.
    if "ASAN_OPTIONS" not in os.environ:
        assert memory["peak_mb"] <= 300


def repeated_texts():
    """How many of the texts a build of the sample asks for repeat an earlier
    one: each label field's distinct values, then each record's text."""
    texts = [
        value
        for name in LABEL_FIELDS
        for value in dict.fromkeys(row[name] for row in rows() if row[name])
    ]
    texts += [composed(row) for row in rows()]
    return len(texts) - len(set(texts))


# --- the pieces -------------------------------------------------------------


@pytest.mark.parametrize(
    "value, text",
    [
        ("soup", "soup"),
        ("", None),
        (None, None),
        (float("nan"), None),
        (pd.NA, None),
        (3, "3"),
        (2.5, "2.5"),
        (True, "true"),
        (np.int64(7), "7"),
        (np.float64("nan"), None),
        (np.bool_(False), "false"),
        (np.str_(""), None),
        (["a", "é"], '["a", "é"]'),
        ({"k": 1}, '{"k": 1}'),
    ],
)
def test_a_value_as_text(value, text):
    assert tables.as_text(value) == text


def test_query_gives_each_value_back_as_it_was_read(in_tmp_dir, capsys):
    # Values that a split of the record's text would cut or lose.
    records = [
        {"a": "head\nb: not the next field", "b": " ", "tag": "x"},
        {"a": "two\nlines", "b": "b: c\n", "tag": "y"},
        {"a": "only a", "b": "", "tag": "x"},
    ]
    write_jsonl(in_tmp_dir / "r.jsonl", records)
    args = ["build", "r.jsonl", "--text-fields", "a,b", "--label-fields", "tag"]
    assert run([*args, "--out", "index", "--model", MODEL], capsys)[0] == 0
    for record in records:
        text = "".join(f"{n}: {record[n]}\n" if record[n] else f"{n}:  \n" for n in "ab")
        query = ["query", "index", text, "-k", 1000000000, "--json", "--model", MODEL]
        status, out, err = run(query, capsys)
        assert status == 0, err
        answers = json.loads(out)
        # -k past the index's size gives the whole index, nearest first.
        assert len(answers) == len(records)
        assert answers[0]["fields"] == {"a": record["a"], "b": record["b"] or None}
        assert answers[0]["labels"] == {"tag": record["tag"]}
        assert answers[0]["text"] == text


def test_the_model_factory_pickles_and_makes_the_model():
    # What runs the model elsewhere gets the factory, not the model.
    factory = pickle.loads(pickle.dumps(models.model_factory(MODEL)))
    model = factory()
    assert isinstance(model, WordHashEmbedding) and len(model.embed_query("x")) == 32
    with pytest.raises(models.ModelError, match="no such short name"):
        models.model_factory("nowhere")


def test_the_python_example_runs_with_a_model_id(in_tmp_dir):
    example = TESTS.parent / "examples" / "build_and_query.py"
    done = run_script(example, "--out", "api", "--model", MODEL, command=(sys.executable,))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert (
        lines[0]
        == f"{len(rows())} recipes indexed in {in_tmp_dir / 'api'}; the module's report is in build.log"
    )
    assert sum(line.startswith("Q: ") for line in lines) == 3
    assert "processing 0 ~ 400" in (in_tmp_dir / "api" / "build.log").read_text(encoding="utf-8")
    assert sorted(p.name for p in (in_tmp_dir / "api").iterdir()) == [
        "build.log",
        "labels",
        "recipes",
    ]
