"""The type stub matches the compiled module and type checkers read it."""

import subprocess
import sys
from pathlib import Path

import pytest

TYPING = Path(__file__).parent / "typing"

pytest.importorskip("mypy")


def run(*args):
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, timeout=300
    )


def test_stub_matches_the_runtime_signatures():
    done = run("mypy.stubtest", "lorvane.indexing.faiss_builder")
    assert done.returncode == 0, done.stdout + done.stderr


def test_type_checker_sees_the_stub(tmp_path):
    done = run(
        "mypy", "--cache-dir", str(tmp_path), str(TYPING / "usage.py"), str(TYPING / "misuse.py")
    )
    errors = [line.split(":")[:2] for line in done.stdout.splitlines() if ": error:" in line]
    misuse = str(TYPING / "misuse.py")
    assert errors == [[misuse, "8"], [misuse, "9"], [misuse, "10"]], done.stdout
