"""The type stub: it matches the compiled module (stubtest), and mypy reads
it as callers use the module. The snippets of docs/module.md's tour
type-check clean as written, tests/typing/usage.py too, and each line of tests/typing/misuse.py
marked "# E: CODE" gives mypy errors of exactly those codes, no other line
any error."""

import re
import subprocess
import sys
from pathlib import Path

import pytest
from must_run import skip_or_fail
from test_readme import MODULE_PAGE, SNIPPETS, needs_model

TYPING = Path(__file__).parent / "typing"
CONFIG = Path(__file__).resolve().parent.parent / "pyproject.toml"
MARK = re.compile(r"#\s*E:\s*([\w-]+(?:\s*,\s*[\w-]+)*)\s*$")
ERROR = re.compile(
    r"^(?P<path>[^:]+):(?P<line>\d+): error: (?P<message>.*?)(?:  \[(?P<code>[\w-]+)\])?$"
)
# The model snippet is left out: its packages come with the model extra,
# which three of the four interpreters do not have.
PRELUDE = [
    "from langchain_core.embeddings import Embeddings",
    "model: Embeddings  # the snippets' model, as tests/test_readme.py gives it",
]
# A tour line that hands a call to a helper as a lambda, as in
# `show(lambda: fb.load_faiss("faq_index"))`, makes that call to show the
# error it raises; the type checker may well refuse it too.
SHOWS_AN_ERROR = re.compile(r"^\s*\w+\(lambda\b")


@pytest.fixture(scope="module")
def mypy():
    try:
        import mypy  # noqa: F401
    except ImportError as exc:
        skip_or_fail("typing", f"mypy is not installed: {exc!r}")


def start(*args, cwd=None):
    return subprocess.Popen(
        [sys.executable, "-m", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True, cwd=cwd,
    )  # fmt: skip


def finish(process):
    output, _ = process.communicate(timeout=600)
    return process.returncode, output


TOUR = [snippet for snippet in SNIPPETS if snippet["page"] == "docs/module.md"]


def readme_as_module(path):
    """The tour's snippets, each line at its line number in docs/module.md,
    so that mypy's line numbers are the page's."""
    lines = [""] * len(MODULE_PAGE.read_text(encoding="utf-8").splitlines())
    assert TOUR[0]["line"] > len(PRELUDE)
    lines[: len(PRELUDE)] = PRELUDE
    for snippet in TOUR:
        if not needs_model(snippet):
            body = snippet["code"].splitlines()
            lines[snippet["line"] - 1 : snippet["line"] - 1 + len(body)] = body
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


@pytest.fixture(scope="module")
def runs(mypy, tmp_path_factory):
    """stubtest and mypy over the three files, started side by side: each
    takes most of a minute, on one core."""
    base = tmp_path_factory.mktemp("mypy")
    readme = base / "README_snippets.py"
    readme_as_module(readme)
    files = {
        "usage.py": TYPING / "usage.py",
        "misuse.py": TYPING / "misuse.py",
        "README.md": readme,
    }
    stubtest = start("mypy.stubtest", "--mypy-config-file", str(CONFIG), "--concise",
                     "lorvane.indexing.faiss_builder")  # fmt: skip
    checker = start("mypy", "--config-file", str(CONFIG), "--cache-dir", str(base / "cache"),
                    "--show-error-codes", "--no-error-summary", "--no-pretty",
                    *map(str, files.values()), cwd=base)  # fmt: skip
    yield {"stubtest": stubtest, "mypy": (checker, base, files)}
    for process in (stubtest, checker):
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.fixture(scope="module")
def checked(runs):
    """mypy's errors over the three files, as {file name: [(line, code, message)]}."""
    checker, base, files = runs["mypy"]
    status, output = finish(checker)
    assert status in (0, 1), output
    names = {path.resolve(): name for name, path in files.items()}
    errors = {name: [] for name in files}
    for line in output.splitlines():
        found = ERROR.match(line)
        if found:
            errors[names[(base / found["path"]).resolve()]].append(
                (int(found["line"]), found["code"], found["message"])
            )
        else:
            assert ": error:" not in line, line
    return errors


def test_stub_matches_the_runtime_signatures(runs):
    status, output = finish(runs["stubtest"])
    assert status == 0, output


def test_the_usage_file_type_checks_clean(checked):
    assert checked["usage.py"] == []


def test_the_readme_snippets_type_check_clean(checked):
    lines = MODULE_PAGE.read_text(encoding="utf-8").splitlines()
    unexpected = [
        f"docs/module.md:{number}: {message}  [{code}]\n    {lines[number - 1]}"
        for number, code, message in checked["README.md"]
        if not SHOWS_AN_ERROR.match(lines[number - 1])
    ]
    assert unexpected == [], "\n".join(unexpected)


def test_each_misuse_is_refused_and_nothing_else(checked):
    lines = (TYPING / "misuse.py").read_text(encoding="utf-8").splitlines()
    expected = {}
    for number, line in enumerate(lines, 1):
        mark = MARK.search(line)
        if mark:
            expected[number] = {code.strip() for code in mark[1].split(",")}
    assert len(expected) >= 20
    reported = {}
    for number, code, _ in checked["misuse.py"]:
        reported.setdefault(number, set()).add(code)
    assert reported == expected
