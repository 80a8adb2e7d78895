"""The build's progress on stderr: at a terminal one line redrawn in place
as texts are embedded, elsewhere a few plain lines and no carriage return,
nothing with --quiet; and, with a short interval, the plain lines' pace, a
step that shows only once it takes a while, and the input's bytes read."""

import csv
import fcntl
import io
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time

import pytest
from cli_support import SCRIPT, TESTS
from tqdm import tqdm

from lorvane.indexing.progress import Progress
from lorvane.indexing.tables import read_table

ROWS = 16
BATCH = 4
# Seconds a call of the slow model takes: more than a redraw's interval, so
# that each batch shows.
SLOW = "0.25"


@pytest.fixture(scope="module")
def rows_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("progress") / "rows.csv"
    with path.open("w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out)
        writer.writerow(["title"])
        writer.writerows([f"row number {i}"] for i in range(ROWS))
    return path


def build_command(source, out, *more):
    return [
        str(SCRIPT), "build", str(source), "--text-fields", "title", "--out", str(out),
        "--model", "cli_support:counting_word_hash", "--no-cache", "--batch", str(BATCH), *more,
    ]  # fmt: skip


def child_env(slow=SLOW):
    return dict(
        os.environ,
        PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")]),
        CLI_SUPPORT_SLOW=slow,
    )


def test_at_a_terminal_the_count_moves_on_one_line(rows_csv, tmp_path):
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    child = subprocess.Popen(
        build_command(rows_csv, tmp_path / "index"),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=terminal,
        env=child_env(),
    )
    os.close(terminal)
    seen = b""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 1)
        if not ready:
            if child.poll() is not None:
                break
            continue
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the child's end closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(controller)
    assert child.wait(timeout=60) == 0
    assert child.stdout.read().startswith(b"Built ")
    shown = seen.decode("utf-8", "replace")
    counts = [int(n) for n in re.findall(rf"(\d+)/{ROWS} texts", shown)]
    moves = [n for earlier, n in zip(counts, counts[1:]) if n > earlier]
    assert len(moves) >= 3, shown
    assert counts == sorted(counts) and counts[-1] == ROWS
    # Redrawn in place: the counts share one line.
    line = shown.replace("\r\n", "\n").split("\n")[0]
    assert "\r" in line and len(re.findall(rf"/{ROWS} texts", line)) == len(counts), shown


@pytest.mark.parametrize("quiet", [False, True], ids=["plain", "quiet"])
def test_away_from_a_terminal_a_few_plain_lines_or_none(rows_csv, tmp_path, quiet):
    log = tmp_path / "stderr.txt"
    with log.open("w") as stderr:
        done = subprocess.run(
            build_command(rows_csv, tmp_path / "index", *(["--quiet"] if quiet else [])),
            stdout=subprocess.PIPE,
            stderr=stderr,
            env=child_env("0"),
            timeout=120,
        )
    assert done.returncode == 0
    written = log.read_text(encoding="utf-8")
    if quiet:
        assert written == ""
        return
    assert "\r" not in written
    lines = written.splitlines()
    assert 1 <= len(lines) <= 5, written
    # The embedding's closing line; a slow machine may add the building's after it.
    closing = rf"embedding: {ROWS}/{ROWS} texts in [\d.]+ s, [\d.]+ texts/s"
    assert any(re.fullmatch(closing, line) for line in lines), written


def test_plain_lines_come_at_most_one_an_interval():
    stream = io.StringIO()
    progress = Progress(stream, interval=0.1)
    counter = progress.counter("embedding", 30)
    started = time.monotonic()
    for _ in range(30):
        time.sleep(0.01)
        counter.update(1)
    counter.close()
    took = time.monotonic() - started
    lines = stream.getvalue().splitlines()
    assert "\r" not in stream.getvalue()
    assert 2 <= len(lines) <= took / 0.1 + 1, lines
    done = [int(re.match(r"embedding: (\d+)/30 texts", line).group(1)) for line in lines]
    assert done == sorted(done) and done[-1] == 30


@pytest.mark.parametrize("seconds, shown", [(0.0, False), (0.35, True)], ids=["quick", "slow"])
def test_a_step_shows_only_once_it_takes_a_while(seconds, shown):
    stream = io.StringIO()
    with Progress(stream, interval=0.1, delay=0.1).step("reading rows.csv"):
        time.sleep(seconds)
    lines = stream.getvalue().splitlines()
    assert "\r" not in stream.getvalue()
    if not shown:
        assert lines == []
        return
    assert 1 <= len(lines) <= 4 and all(line.startswith("reading rows.csv: 00:0") for line in lines)


def test_reading_shows_the_bytes_read_of_the_input(tmp_path):
    source = tmp_path / "many.csv"
    with source.open("w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out)
        writer.writerow(["title", "body"])
        writer.writerows([f"title {i}", "a few words of body " * 4] for i in range(40_000))
    size = tqdm.format_sizeof(source.stat().st_size)
    stream = io.StringIO()
    with Progress(stream, interval=0.005, delay=0.0).reading(source):
        assert len(read_table(source).records) == 40_000
    lines = stream.getvalue().splitlines()
    counted = [line for line in lines if f"B/{size}B, " in line]
    assert counted and all(line.startswith(f"reading {source}: ") for line in lines), lines
    assert "\r" not in stream.getvalue()
