"""`lorvane-index build --workers 2` in real processes of the installed
command, ended from outside in the middle of the build: one worker killed (as
the OOM killer does), every worker killed, the command itself sent SIGTERM or
SIGINT. Each ends in bounded time, with one line on stderr and no index; the
workers do not outlive it.

The model (cli_support:slow_noted_word_hash) notes each worker that makes it
in a file, and each call it begins in another, and takes seconds over each
shard, so that the signals land while the workers are embedding (they make
their models before the first shard, while the command reads its input). The progress bars are turned off (TQDM_DISABLE):
stderr then holds only what the command says about the failure.
"""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from cli_support import DELAY, PIDS, as_typed_at_a_terminal

TESTS = Path(__file__).resolve().parent
RECIPES = TESTS.parent / "data" / "recipes.csv"
SCRIPT = Path(sys.executable).parent / "lorvane-index"
BOUND = 60  # seconds for the command to end once signalled


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def start_build(tmp_path, *extra):
    out, pids = tmp_path / "out", tmp_path / "pids"
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")]),
        TQDM_DISABLE="1",
        CLI_SUPPORT_STARTED=str(tmp_path / "started"),
        **{PIDS: str(pids), DELAY: "5"},
    )
    command = [
        str(SCRIPT),
        "build",
        str(RECIPES),
        "--text-fields",
        "title,method",
        "--out",
        str(out),
        "--workers",
        "2",
        "--model",
        "cli_support:slow_noted_word_hash",
        *extra,
    ]
    # A session of its own, as a command typed at a terminal has a process
    # group of its own: Ctrl-C there reaches the command and its workers.
    process = subprocess.Popen(
        command,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        start_new_session=True,
        preexec_fn=as_typed_at_a_terminal,
    )
    return process, out, pids


def workers_started(process, pids, count=2, timeout=120):
    """The ids of the first `count` worker processes to make their model,
    once each has begun embedding a shard."""
    deadline = time.monotonic() + timeout
    started = pids.with_name("started")
    while time.monotonic() < deadline:
        lines = pids.read_text().split() if pids.exists() else []
        embedding = set(started.read_text().split()) if started.exists() else set()
        if len(lines) >= count and set(lines[:count]) <= embedding:
            return [int(line) for line in lines[:count]]
        if process.poll() is not None:
            pytest.fail(f"the build ended first: {process.communicate()}")
        time.sleep(0.05)
    os.killpg(process.pid, signal.SIGKILL)
    process.communicate()
    pytest.fail(f"{count} workers did not start within {timeout} s")


def ended_within(process, seconds):
    """(exit status, stderr) of `process`, which must end within `seconds`."""
    try:
        _, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        # Its workers too: they hold its stderr open.
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"the command did not end within {seconds} s")
    return process.returncode, err


def shard(pid):
    return (
        rf"pid {pid} \(killed by signal SIGKILL\) while embedding texts \d+ to \d+ "
        r"of a batch of 312, the first '[^']*'"
    )


# (case, whom the signal goes to, signal, exit status, stderr's one line as a pattern)
ENDINGS = [
    (
        "one worker killed",
        "one worker",
        signal.SIGKILL,
        1,
        r"lorvane-index: error: the build failed: WorkerDied: a worker process ended "
        r"unexpectedly: {first}; the build's report is in .*",
    ),
    (
        "every worker killed",
        "every worker",
        signal.SIGKILL,
        1,
        # The two deaths are seen one after the other: the report names both,
        # or the one seen first when the call ended before the other showed.
        r"lorvane-index: error: the build failed: WorkerDied: (a worker process ended "
        r"unexpectedly: ({first}|{second})|2 worker processes ended unexpectedly: "
        r"({first}; {second}|{second}; {first})); the build's report is in .*",
    ),
    (
        "SIGTERM to the command",
        "the command",
        signal.SIGTERM,
        143,
        r"lorvane-index: interrupted \(SIGTERM\)",
    ),
    ("SIGINT to the command", "the command", signal.SIGINT, 130, r"lorvane-index: interrupted"),
    ("Ctrl-C", "the process group", signal.SIGINT, 130, r"lorvane-index: interrupted"),
]


@pytest.mark.parametrize(
    ("whom", "signum", "status", "pattern"),
    [case[1:] for case in ENDINGS],
    ids=[case[0] for case in ENDINGS],
)
def test_a_fanned_out_build_ended_from_outside_says_so_in_one_line(
    tmp_path, whom, signum, status, pattern
):
    process, out, pids = start_build(tmp_path)
    workers = workers_started(process, pids)
    if whom == "the process group":
        os.killpg(process.pid, signum)
    else:
        targets = {"one worker": workers[:1], "every worker": workers, "the command": [process.pid]}
        for pid in targets[whom]:
            os.kill(pid, signum)
    returncode, err = ended_within(process, BOUND)
    assert returncode == status, err
    lines = err.splitlines()
    assert len(lines) == 1 and err.endswith("\n"), err
    expected = pattern.format(first=shard(workers[0]), second=shard(workers[-1]))
    assert re.fullmatch(expected, lines[0]), lines[0]
    assert "Traceback" not in err
    assert not out.exists()
    # The workers do not outlive the command.
    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in workers)


def test_with_debug_a_killed_worker_shows_the_traceback_too(tmp_path):
    process, out, pids = start_build(tmp_path, "--debug")
    (worker, _) = workers_started(process, pids)
    os.kill(worker, signal.SIGKILL)
    returncode, err = ended_within(process, BOUND)
    assert returncode == 1
    assert "Traceback" in err and "WorkerDied" in err
    assert err.splitlines()[-1].startswith("lorvane-index: error: ")
    assert not Path(out).exists()
