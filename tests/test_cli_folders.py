"""The index folder as the user's: `lorvane-index build` refuses what it did
not make, replaces only the files its manifest lists, and leaves DIR the old
index or the new one, whole, whatever kills it and wherever; `query` and
`verify` trust only what the manifest describes. Real files, real child
processes, real signals."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from cli_support import TESTS, as_typed_at_a_terminal, run_script

from lorvane.indexing import cli, index_folder, replacement

MODEL = "cli_support:word_hash"
MENU = [
    {"title": "Green curry", "kind": "curry", "course": "main"},
    {"title": "Mango sticky rice", "kind": "dessert", "course": "dessert"},
    {"title": "Lamb tagine", "kind": "stew", "course": "main"},
    {"title": "Leek gratin", "kind": "bake", "course": "side"},
]


@pytest.fixture
def menu(in_tmp_dir):
    path = in_tmp_dir / "menu.csv"
    lines = ["title,kind,course"] + [",".join(r.values()) for r in MENU]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def build(source, out, *extra, label="kind", model=MODEL):
    return ["build", source, "--text-fields", "title", "--label-fields", label, "--out", out,
            "--model", model, *extra]  # fmt: skip


def run(args, capsys):
    status = cli.main([str(a) for a in args])
    printed = capsys.readouterr()
    return status, printed.out, printed.err


def entries(folder):
    return sorted(p.relative_to(folder).as_posix() for p in Path(folder).rglob("*"))


def assert_whole(folder, leftovers=False):
    """The folder is an index whose files agree with its manifest, with no
    bookkeeping of a build left in it unless `leftovers` (what a killed
    build leaves for the next one to remove)."""
    manifest, problems = index_folder.verify(folder)
    assert problems == []
    assert not os.path.lexists(Path(folder) / replacement.JOURNAL)
    if not leftovers:
        assert not [name for name in os.listdir(folder) if replacement.is_own_entry(name)]
    return manifest


# --- what is refused before any work ----------------------------------------


def not_an_index(folder):
    folder.mkdir()
    (folder / "notes.txt").write_text("mine")


def web_app(folder):
    folder.mkdir()
    (folder / "manifest.json").write_text('{"name": "app", "start_url": "/"}')
    (folder / "index.html").write_text("<html></html>")
    (folder / "app.js").write_text("run()")


def earlier_layout(folder):
    folder.mkdir()
    (folder / "manifest.json").write_text('{"format": 1, "package": {"name": "lorvane-indexing"}}')
    (folder / "records").mkdir()


def a_file(folder):
    folder.write_text("a file")


def a_link(folder):
    folder.with_name("elsewhere").mkdir()
    folder.symlink_to(folder.with_name("elsewhere"))


REFUSED = [
    ("a folder of files", not_an_index, "out exists and is not an index folder (no manifest.json)"),
    ("a web app's manifest", web_app, "out/manifest.json was not written by lorvane-index"),
    ("an earlier layout", earlier_layout, "written by an earlier lorvane-index"),
    ("a file", a_file, "out exists and is not a folder"),
    ("a link", a_link, "out exists and is not a folder"),
]


@pytest.mark.parametrize("make, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_folder_it_did_not_make_is_refused_untouched(menu, in_tmp_dir, capsys, make, message):
    out = in_tmp_dir / "out"
    make(out)
    before = {p: p.read_bytes() for p in in_tmp_dir.rglob("*") if p.is_file()}
    # The model would note being made: the refusal comes first.
    made = in_tmp_dir / "made.log"
    os.environ["CLI_SUPPORT_MADE"] = str(made)
    try:
        status, _, err = run(build(menu, out, model="cli_support:noted_word_hash"), capsys)
    finally:
        del os.environ["CLI_SUPPORT_MADE"]
    assert status == 1 and err.count("\n") == 1 and message in err, err
    assert {p: p.read_bytes() for p in in_tmp_dir.rglob("*") if p.is_file()} == before
    assert not made.exists()


def test_an_entry_in_the_way_of_a_new_file_is_refused(menu, in_tmp_dir, capsys):
    assert run(build(menu, "out"), capsys)[0] == 0
    # Not the index's: the earlier build had no label field "course".
    mine = in_tmp_dir / "out" / "labels" / "course" / "index.faiss"
    mine.parent.mkdir()
    mine.write_text("mine")
    status, _, err = run(build(menu, "out", label="course"), capsys)
    assert status == 1 and f"{mine} is in the way" in err
    assert mine.read_text() == "mine"
    assert_whole(in_tmp_dir / "out")


# --- a rebuild replaces only what the manifest lists -------------------------


def test_a_rebuild_leaves_every_other_entry_where_it_is(menu, in_tmp_dir, capsys):
    out = in_tmp_dir / "out"
    assert run(build(menu, out), capsys)[0] == 0
    first = assert_whole(out)
    (out / "notes.txt").write_text("mine")
    (out / "records" / "notes.txt").write_text("mine too")
    (out / "labels" / "kind" / "notes.txt").write_text("and mine")
    # The input inside the folder is read before anything moves, and stays.
    (out / "source.csv").write_bytes(menu.read_bytes())
    status, _, err = run(build(out / "source.csv", out, label="course"), capsys)
    assert status == 0, err
    second = assert_whole(out)
    assert second["label_fields"] == ["course"] and first["label_fields"] == ["kind"]
    assert entries(out) == [
        "build.log",
        "labels",
        "labels/course",
        "labels/course/index.faiss",
        "labels/course/index.pkl",
        # The old label index's files are gone; its folder stays for what is not its.
        "labels/kind",
        "labels/kind/notes.txt",
        "manifest.json",
        "notes.txt",
        "records",
        "records/index.faiss",
        "records/index.pkl",
        "records/notes.txt",
        "source.csv",
    ]
    assert (out / "source.csv").read_bytes() == menu.read_bytes()


def test_the_earlier_layout_s_leftovers_beside_the_folder_are_removed(menu, in_tmp_dir, capsys):
    workspace = in_tmp_dir / ".out.building-k7ahydiv"
    (workspace / "records").mkdir(parents=True)
    (workspace / "build.log").write_text("processing 0 ~ 400\n")
    aside = in_tmp_dir / ".out.building-2b9x0qzz.old"
    (aside / "labels").mkdir(parents=True)
    (aside / "manifest.json").write_text('{"format": 1}')
    # Not such a leftover: another folder's, something else inside, another name.
    keep = [in_tmp_dir / ".other.building-k7ahydiv", in_tmp_dir / ".out.building-notes123"]
    keep.append(in_tmp_dir / ".out.building-abcdefgh")
    for path in keep:
        (path / "records").mkdir(parents=True)
    (keep[1] / "mine.txt").write_text("mine")
    (keep[2] / "manifest.json").write_text('{"name": "app"}')
    assert run(build(menu, in_tmp_dir / "out"), capsys)[0] == 0
    assert not workspace.exists() and not aside.exists()
    assert all(path.exists() for path in keep)


def test_an_empty_mount_point_is_written_in_place(menu, in_tmp_dir, capsys):
    out = in_tmp_dir / "mounted"
    out.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "none", str(out)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
    try:
        for label in ("kind", "course"):
            status, _, err = run(build(menu, out, label=label), capsys)
            assert status == 0, err
            assert os.path.ismount(out)
            assert assert_whole(out)["label_fields"] == [label]
    finally:
        subprocess.run(["umount", str(out)], check=True)


def test_what_appears_during_the_build_is_left_alone(menu, in_tmp_dir):
    out = in_tmp_dir / "out"
    theirs = out / "manifest.json"
    done = run_script(
        *build(menu, out, model="cli_support:meddling_word_hash"),
        env={"CLI_SUPPORT_MEDDLE": str(theirs)},
    )
    assert done.returncode == 1
    line = done.stderr.splitlines()[-1]  # after the module's progress bars
    assert f"{theirs} appeared while the build ran and is not the index's" in line
    assert "the new index is kept in " in line
    assert theirs.read_text() == "not the index's"
    kept = Path(line.split("the new index is kept in ")[1].split(" until")[0])
    assert (kept / "manifest.json").is_file()
    # Once that is moved away, the next build takes the folder, and removes
    # the kept work, which it can prove is its own.
    theirs.unlink()
    done = run_script(*build(menu, out))
    assert done.returncode == 0, done.stderr
    assert not kept.exists()
    assert_whole(out)


# --- killed at any moment ---------------------------------------------------


def test_a_kill_at_any_step_of_the_replacement_leaves_the_old_index_or_the_new(
    menu, in_tmp_dir, capsys
):
    base = in_tmp_dir / "base"
    assert run(build(menu, base), capsys)[0] == 0
    (base / "notes.txt").write_text("mine")
    old = (base / "manifest.json").read_bytes()
    cutter = [sys.executable, str(TESTS / "cut_replacement.py")]
    env = dict(os.environ, PYTHONPATH=str(TESTS))
    outcomes = {}
    batch = max(2, os.cpu_count() or 2)
    for first in range(0, 200, batch):
        # One copy of the old index per step, each rebuilt by a child killed at that step.
        runs = {}
        for step in range(first, first + batch):
            out = in_tmp_dir / f"step{step}"
            shutil.copytree(base, out, symlinks=True)
            args = [str(a) for a in build(menu, out, label="course")]
            runs[step] = subprocess.Popen([*cutter, str(step), *args], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)  # fmt: skip
        for step, child in runs.items():
            _, err = child.communicate(timeout=120)
            outcomes[step] = child.returncode
            assert child.returncode in (0, -signal.SIGKILL), err.decode()
        if 0 in outcomes.values():
            break
    killed = sorted(step for step, status in outcomes.items() if status != 0)
    assert killed == list(range(len(killed))) and len(killed) > 3
    seen = set()
    for step in killed:
        out = in_tmp_dir / f"step{step}"
        journal = os.path.lexists(out / replacement.JOURNAL)
        # What a reader sees, after it finishes what the kill interrupted.
        manifest = assert_whole(out, leftovers=True)
        new = manifest["label_fields"] == ["course"]
        assert new or (out / "manifest.json").read_bytes() == old
        # Once the journal is written, the replacement goes through.
        assert new or not journal
        seen.add(new)
        assert (out / "notes.txt").read_text() == "mine"
        # The next build removes what the killed one left.
        assert run(build(menu, out), capsys)[0] == 0
        assert_whole(out)
    assert seen == {False, True}


@pytest.mark.parametrize("sent", [signal.SIGKILL, signal.SIGTERM, signal.SIGINT])
def test_a_build_killed_while_embedding_keeps_the_old_index(menu, in_tmp_dir, sent):
    out = in_tmp_dir / "out"
    assert run_script(*build(menu, out)).returncode == 0
    old = (out / "manifest.json").read_bytes()
    started = in_tmp_dir / "started"
    env = dict(
        os.environ,
        PYTHONPATH=str(TESTS),
        CLI_SUPPORT_STARTED=str(started),
        CLI_SUPPORT_DELAY="30",
    )
    args = build(menu, out, label="course", model="cli_support:slow_word_hash")
    child = subprocess.Popen(
        [str(Path(sys.executable).parent / "lorvane-index"), *map(str, args)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=as_typed_at_a_terminal,
    )
    deadline = time.monotonic() + 60
    while not started.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert started.exists()
    child.send_signal(sent)
    _, err = child.communicate(timeout=30)
    if sent == signal.SIGKILL:
        assert child.returncode == -signal.SIGKILL
        # Its workspace is left, and removed by the next build.
        assert [name for name in os.listdir(out) if replacement.is_own_entry(name)]
    else:
        assert child.returncode == 128 + sent
        # After the module's progress bars, one line.
        last = err.splitlines()[-1]
        assert last == f"lorvane-index: interrupted{' (SIGTERM)' * (sent == signal.SIGTERM)}"
    assert (out / "manifest.json").read_bytes() == old
    assert index_folder.verify(out)[1] == []
    assert run_script(*build(menu, out)).returncode == 0
    assert_whole(out)


def test_a_new_folder_whose_build_fails_is_not_left_behind(menu, in_tmp_dir, capsys):
    status, _, err = run(build(menu, "nested/out", model="cli_support:fails_on_records"), capsys)
    assert status == 1 and "the build failed" in err
    assert sorted(p.name for p in (in_tmp_dir / "nested").iterdir()) == ["out.failed.log"]
    log = (in_tmp_dir / "nested" / "out.failed.log").read_text(encoding="utf-8")
    assert log.splitlines()[-1].startswith("lorvane-index: this build failed: RuntimeError")
    # A second failure replaces its own report, never a file of the user's.
    (in_tmp_dir / "nested" / "out.failed.log").write_text("mine")
    status, _, err = run(build(menu, "nested/out", model="cli_support:fails_on_records"), capsys)
    assert status == 1 and "out.failed-1.log" in err
    assert (in_tmp_dir / "nested" / "out.failed.log").read_text() == "mine"


# --- query and verify trust only the manifest --------------------------------


@pytest.fixture
def built(menu, in_tmp_dir, capsys):
    assert run(build(menu, "out"), capsys)[0] == 0
    return in_tmp_dir / "out"


def edit_manifest(folder, change):
    path = folder / "manifest.json"
    manifest = json.loads(path.read_text(encoding="utf-8"))
    change(manifest)
    path.write_text(json.dumps(manifest), encoding="utf-8")


MANIFEST_FAULTS = [
    ("no model", lambda m: m.pop("model"), "the field 'model' is missing"),
    ("model id a number", lambda m: m["model"].update(id=3), "the field 'model.id' must be"),
    ("dimension a text", lambda m: m.update(dimension="32"), "the field 'dimension' must be"),
    ("newer layout", lambda m: m.update(version=9), "written by a newer lorvane-index"),
    ("no files", lambda m: m.pop("files"), "the field 'files' is missing"),
    (
        "a file outside",
        lambda m: m["files"].update({"../elsewhere": {"size": 0, "sha256": "0" * 64}}),
        "the field 'files.../elsewhere' is not a path inside the folder",
    ),
    (
        "a store file unlisted",
        lambda m: m["files"].pop("records/index.pkl"),
        "does not list records/index.pkl",
    ),
    (
        "a label field as a path",
        lambda m: m.update(label_fields=["../x"], labels={"../x": 1}),
        "the field 'label_fields' must be a list of folder names",
    ),
]


@pytest.mark.parametrize(
    "change, message", [f[1:] for f in MANIFEST_FAULTS], ids=[f[0] for f in MANIFEST_FAULTS]
)
@pytest.mark.parametrize("command", ["query", "verify", "build"])
def test_a_manifest_problem_is_one_line_naming_the_file_and_field(
    built, menu, capsys, command, change, message
):
    edit_manifest(built, change)
    args = {
        "query": ["query", built, "curry", "--model", MODEL],
        "verify": ["verify", built],
        "build": build(menu, built),
    }[command]
    before = entries(built)
    status, out, err = run(args, capsys)
    assert status == 1 and out == "" and err.count("\n") == 1
    assert f"{built / 'manifest.json'}" in err and message in err, err
    assert entries(built) == before


def test_query_runs_no_factory_a_manifest_names(built, capsys):
    edit_manifest(built, lambda m: m["model"].update(id="os:abort"))
    status, _, err = run(["query", built, "curry"], capsys)
    assert status == 1
    assert "a factory named by a folder's manifest is not run: pass --model os:abort" in err
    # Named again by the user, a factory runs.
    status, out, err = run(["query", built, "curry", "-k", 1, "--model", MODEL], capsys)
    assert status == 0 and "Green curry" in out, err


def test_query_checks_sizes_and_verify_checks_hashes(built, capsys):
    status, out, _ = run(["verify", built], capsys)
    assert status == 0 and out == f"{built}: all 5 files its manifest lists are as it says\n"
    faiss_file = built / "records" / "index.faiss"
    data = bytearray(faiss_file.read_bytes())
    data[-1] ^= 0xFF  # same size, another hash: only verify can tell
    faiss_file.write_bytes(bytes(data))
    status, out, err = run(["verify", built], capsys)
    assert status == 1 and out == f"{faiss_file}: its SHA-256 differs from the manifest's\n"
    assert err == f"lorvane-index: error: {built}: 1 of the 5 files its manifest lists differ\n"
    faiss_file.write_bytes(bytes(data[:-1]))
    status, _, err = run(["query", built, "curry", "--model", MODEL], capsys)
    assert status == 1 and f"{faiss_file}: {len(data) - 1} bytes, the manifest says" in err


@pytest.mark.parametrize(
    "options, message",
    [
        (["--label-field", "diet"], "has no label index for 'diet'"),
        (["--show", "titel"], "--show titel: "),
    ],
)
def test_query_option_errors_come_before_the_model(built, in_tmp_dir, capsys, options, message):
    made = in_tmp_dir / "made.log"
    os.environ["CLI_SUPPORT_MADE"] = str(made)
    try:
        args = ["query", built, "curry", "--model", "cli_support:noted_word_hash", *options]
        status, _, err = run(args, capsys)
    finally:
        del os.environ["CLI_SUPPORT_MADE"]
    assert status == 1 and message in err
    assert not made.exists()


def test_a_closed_pipe_ends_quietly(built):
    command = [str(Path(sys.executable).parent / "lorvane-index"), "query", str(built), "curry"]
    command += ["--model", MODEL, "--json"]
    env = dict(os.environ, PYTHONPATH=str(TESTS))
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child.stdout.close()  # the reader is gone before the answer is written
    err = child.stderr.read()
    assert child.wait(timeout=60) == 128 + signal.SIGPIPE
    assert err == b""


def test_a_model_answering_nan_or_infinity_is_refused(in_tmp_dir, capsys):
    rows = ["title", "soup", "a poison apple", "cake", "a huge pie"]
    (in_tmp_dir / "t.csv").write_text("\n".join(rows) + "\n")
    args = ["build", "t.csv", "--text-fields", "title", "--out", "out"]
    status, _, err = run([*args, "--model", "cli_support:not_finite"], capsys)
    assert status == 1
    err = err.splitlines()[-1]
    assert "NaN or infinite values for t.csv, line 3;" in err, err
    assert not (in_tmp_dir / "out").exists()
    (in_tmp_dir / "t.csv").write_text("title\nsoup\na huge pie\n")
    status, _, err = run([*args, "--model", "cli_support:not_finite"], capsys)
    assert status == 1 and "infinite values for t.csv, line 3;" in err.splitlines()[-1], err


class Payload:
    """Pickles as a call of os.system that would write a marker file."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def test_query_runs_no_code_from_index_pkl(built, in_tmp_dir):
    import pickle

    marker = in_tmp_dir / "ran"
    pkl = built / "records" / "index.pkl"
    pkl.write_bytes(pickle.dumps((Payload(marker), {})))
    edit_manifest(built, lambda m: m["files"]["records/index.pkl"].update(size=pkl.stat().st_size))
    done = run_script("query", built, "curry", "--model", MODEL)
    assert done.returncode == 1 and not marker.exists()
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"lorvane-index: error: {pkl}: refused the global 'posix system'")


def test_several_queries_share_one_model_and_one_index(built, in_tmp_dir):
    made = in_tmp_dir / "made.log"
    env = {"CLI_SUPPORT_MADE": str(made)}
    model = ["--model", "cli_support:noted_word_hash", "-k", 1, "--show", "title"]
    done = run_script("query", built, "curry", "tagine", *model, env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [lines[0], lines[2]] == ["Q: curry", "Q: tagine"] and len(lines) == 4
    assert lines[1].startswith(" 1  ") and lines[3].startswith(" 1  ")
    assert lines[1].endswith("  title: Green curry")
    assert lines[3].endswith("  title: Lamb tagine")
    assert len(made.read_text().splitlines()) == 1
    # From standard input, a JSON line each, the empty lines left out.
    done = subprocess.run(
        [str(Path(sys.executable).parent / "lorvane-index"), "query", str(built), "-",
         "--json", "--model", MODEL, "-k", "1"],
        input="green curry\n\nlamb tagine\n", capture_output=True, text=True, timeout=120,
        env=dict(os.environ, PYTHONPATH=str(TESTS)),
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert [line["query"] for line in lines] == ["green curry", "lamb tagine"]
    titles = [line["answers"][0]["fields"]["title"] for line in lines]
    assert titles == ["Green curry", "Lamb tagine"]
