"""Every python snippet and every `lorvane-index` command block of README.md
and docs/module.md runs, and prints what the page says; the README stays a
page of at most README_BYTES.

Each page's snippets run in order in one namespace, in an empty folder: the
test of snippet k runs that page's snippets 0 to k-1 first, so that a snippet may use what an
earlier one built. `model` is the deterministic WordHashEmbedding of
support.py. A snippet whose first line is "# Fetches the model from the hub."
builds the real model instead; it runs only where the model loads (required when
LORVANE_MUST_RUN names "model") and the others never depend on it.

A command block is an sh block whose every line is a `lorvane-index` command;
the blocks run in order, in one empty folder that holds the repository's
data/. With the real model they run as written and must print what the
README says; with the stand-in model (through `--model
cli_support:word_hash` added to each build) they must succeed.

A text block right after the marker line "<!-- prints -->" gives what the
nearest snippet or command block above it prints: each of its lines must appear in the
snippet's output, in order; "…" in a line stands for any text, and a line
that is only "…" for any number of lines.
"""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
from must_run import skip_or_fail
from support import WordHashEmbedding

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
MODULE_PAGE = ROOT / "docs" / "module.md"
PAGES = [README, MODULE_PAGE]
README_BYTES = 15_000
MODEL_MARK = "# Fetches the model from the hub."
PRINTS_MARK = "<!-- prints -->"
ELLIPSIS = "…"


def commands_of(body):
    """The commands of an sh block, a line ending in a backslash joined to the next."""
    return [c for c in re.sub(r"\\\n\s*", " ", "\n".join(body)).splitlines() if c.strip()]


def is_command_block(kind, body):
    commands = commands_of(body)
    return kind == "sh" and bool(commands) and all(c.startswith("lorvane-index ") for c in commands)


def parse(text, page="README.md"):
    """The python snippets and command blocks, in order, as dicts of kind
    ("python" or "command"), code, page, first line number and the expected
    output lines (or None)."""
    snippets = []
    lines = text.splitlines()
    i = 0
    pending_mark = False
    while i < len(lines):
        line = lines[i]
        if line.strip() == PRINTS_MARK:
            pending_mark = True
            i += 1
            continue
        fence = re.match(r"^```(\w*)\s*$", line)
        if not fence:
            if line.strip():
                pending_mark = False
            i += 1
            continue
        kind = fence.group(1)
        end = lines.index("```", i + 1)
        body = lines[i + 1 : end]
        if kind == "python" or is_command_block(kind, body):
            snippets.append(
                {
                    "kind": "python" if kind == "python" else "command",
                    "code": "\n".join(body) + "\n",
                    "page": page,
                    "line": i + 2,
                    "prints": None,
                }
            )
        elif pending_mark:
            assert snippets, f"{page} line {i + 1}: an output block before any snippet"
            assert snippets[-1]["prints"] is None, f"{page} line {i + 1}: a second output block"
            snippets[-1]["prints"] = body
        pending_mark = False
        i = end + 1
    return snippets


BLOCKS = [
    block
    for page in PAGES
    for block in parse(page.read_text(encoding="utf-8"), page.relative_to(ROOT).as_posix())
]
SNIPPETS = [block for block in BLOCKS if block["kind"] == "python"]
COMMANDS = [block for block in BLOCKS if block["kind"] == "command"]
TESTS = Path(__file__).resolve().parent


def needs_model(snippet):
    return snippet["code"].startswith(MODEL_MARK)


def output_lines(text):
    # Progress bars redraw with carriage returns.
    return [piece for line in text.split("\n") for piece in line.split("\r")]


def line_matches(expected, actual):
    pieces = expected.split(ELLIPSIS)
    if len(pieces) == 1:
        return expected == actual
    if not actual.startswith(pieces[0]) or not actual.endswith(pieces[-1]):
        return False
    position = len(pieces[0])
    for piece in pieces[1:-1]:
        found = actual.find(piece, position)
        if found < 0:
            return False
        position = found + len(piece)
    return position <= len(actual) - len(pieces[-1])


def check_prints(expected_lines, printed):
    """Each expected line matches a printed line, in order. Between two
    expected lines no other line may come unless a lone "…" stands there."""
    actual = output_lines(printed)
    position = 0
    skipping = False
    for expected in expected_lines:
        if expected == ELLIPSIS:
            skipping = True
            continue
        while position < len(actual) and not line_matches(expected, actual[position]):
            if not skipping and actual[position].strip():
                pytest.fail(
                    f"expected {expected!r}, printed {actual[position]!r}\n--- printed:\n{printed}"
                )
            position += 1
        if position == len(actual):
            pytest.fail(f"expected {expected!r}, not printed\n--- printed:\n{printed}")
        position += 1
        skipping = False


def test_the_pages_have_snippets_with_outputs():
    tour = [s for s in SNIPPETS if s["page"] == "docs/module.md"]
    assert len(tour) >= 6
    assert sum(snippet["prints"] is not None for snippet in tour) >= 5
    assert len([c for c in COMMANDS if c["page"] == "README.md"]) >= 3
    assert all(command["prints"] is not None for command in COMMANDS)


def test_the_readme_is_a_page_not_a_manual():
    assert len(README.read_bytes()) <= README_BYTES


@pytest.fixture
def real_model():
    saved = dict(os.environ)
    from lorvane.indexing import models

    try:
        models.resolve("minilm")
    except models.ModelError as exc:
        skip_or_fail("model", f"all-MiniLM-L6-v2 is not to be had from the hub: {exc}")
    yield
    os.environ.clear()
    os.environ.update(saved)


def snippet_id(snippet):
    first = snippet["code"].splitlines()[0]
    page = Path(snippet["page"]).stem
    return f"{page}-line{snippet['line']}-{re.sub(r'[^A-Za-z0-9]+', '_', first)[:30]}"


def where(snippet):
    return f"{snippet['page']}:{snippet['line']}"


@pytest.mark.parametrize("index", range(len(SNIPPETS)), ids=[snippet_id(s) for s in SNIPPETS])
def test_snippet_runs_and_prints_what_the_readme_says(index, request, capsys):
    snippet = SNIPPETS[index]
    namespace = {"__name__": "readme", "model": WordHashEmbedding()}
    if needs_model(snippet):
        request.getfixturevalue("real_model")
        exec(compile(snippet["code"], where(snippet), "exec"), namespace)
        # The real model embeds.
        assert len(namespace["model"].embed_query("a test sentence")) == 384
        return
    for earlier in SNIPPETS[:index]:
        if earlier["page"] == snippet["page"] and not needs_model(earlier):
            exec(compile(earlier["code"], where(earlier), "exec"), namespace)
    capsys.readouterr()
    exec(compile(snippet["code"], where(snippet), "exec"), namespace)
    printed = capsys.readouterr()
    if snippet["prints"] is not None:
        check_prints(snippet["prints"], printed.out)


@pytest.mark.parametrize(
    "expected, printed, ok",
    [
        (["a", "b"], "a\nb\n", True),
        (["a", "b"], "a\nx\nb\n", False),
        (["a", "…", "b"], "a\nx\ny\nb\n", True),
        (["a…c"], "abc\n", True),
        (["a…c"], "abd\n", False),
        (["…s, 进度: 3/3"], "0.1s, 进度: 3/3\n", True),
        (["b"], "a\n", False),
        (["a", "b"], "a\n\nb\n", True),
    ],
)
def test_the_output_matching_itself(expected, printed, ok):
    if ok:
        check_prints(expected, printed)
    else:
        with pytest.raises(pytest.fail.Exception):
            check_prints(expected, printed)


def test_the_readme_s_stand_in_is_the_suite_s_model():
    """The tour's stand-in gives the vectors of the model the tests use."""
    stand_in = next(s for s in SNIPPETS if "class WordHashEmbedding" in s["code"])
    namespace = {"__name__": "readme"}
    exec(compile(stand_in["code"], where(stand_in), "exec"), namespace)
    texts = ["reset my password", "重置密码", ""]
    assert namespace["model"].embed_documents(texts) == WordHashEmbedding().embed_documents(texts)
    assert namespace["model"].embed_query("a b") == WordHashEmbedding().embed_query("a b")


def run_command_blocks(folder, model_args=()):
    """Runs the command blocks of every page in order in `folder` (the README's
    first: the others may use what it built), with `model_args` added
    to each build and query; yields each block with its finished process."""
    (folder / "data").symlink_to(TESTS.parent / "data", target_is_directory=True)
    script = str(Path(sys.executable).parent / "lorvane-index")
    env = dict(
        os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")])
    )
    for block in COMMANDS:
        (command,) = commands_of(block["code"].splitlines())
        argv = shlex.split(command)
        assert argv[0] == "lorvane-index", block["code"]
        if argv[1] in ("build", "query"):
            argv += list(model_args)
        done = subprocess.run(
            [script, *argv[1:]], cwd=folder, capture_output=True, text=True, env=env, timeout=600
        )
        yield block, done


def test_the_command_blocks_run_with_the_stand_in(in_tmp_dir):
    for block, done in run_command_blocks(in_tmp_dir, ["--model", "cli_support:word_hash"]):
        assert done.returncode == 0, f"{where(block)}: {done.stderr}"
        assert done.stdout.strip(), f"{where(block)} printed nothing"


def test_the_command_blocks_print_what_the_readme_says(in_tmp_dir, request):
    request.getfixturevalue("real_model")
    for block, done in run_command_blocks(in_tmp_dir):
        assert done.returncode == 0, f"{where(block)}: {done.stderr}"
        check_prints(block["prints"], done.stdout)
