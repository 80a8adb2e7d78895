"""Model factories for `lorvane-index --model cli_support:NAME`, importable in
a subprocess with this folder on PYTHONPATH."""

import csv
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from support import WordHashEmbedding

TESTS = Path(__file__).resolve().parent
SCRIPT = Path(sys.executable).parent / "lorvane-index"


def as_typed_at_a_terminal():
    """For Popen's preexec_fn: Ctrl-C at its default in the child, as for a
    command typed at a terminal, whatever the test run inherited (a shell's
    background job starts with SIGINT ignored, and so would its children)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_script(*args, command=(str(SCRIPT),), env=None, timeout=300, input=None):
    """The command in a child process, with this folder on PYTHONPATH for
    the factories here (and `input` on its standard input): its
    CompletedProcess, output as text."""
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")]),
        **(env or {}),
    )
    return subprocess.run(
        [*command, *map(str, args)],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
        input=input,
    )


def build_rows(folder, header, rows, *options):
    """Builds an index of `rows` (a CSV of `header` made in `folder`) with
    the console script, its first column the text and its second the label
    field, by the deterministic model; gives the index folder."""
    source = folder / "rows.csv"
    with source.open("w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out)
        writer.writerow(header)
        writer.writerows(rows)
    index = folder / "index"
    done = run_script(
        "build", source, "--text-fields", header[0], "--label-fields", header[1],
        "--out", index, "--model", "cli_support:word_hash", *options,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    return index


def word_hash():
    """The suite's deterministic model, 32 dimensions."""
    return WordHashEmbedding()


def word_hash_16():
    """The same kind of model with vectors of another dimension."""
    return WordHashEmbedding(dim=16)


class FailsOnRecords(WordHashEmbedding):
    """Embeds labels, then fails on the records' texts (which begin with a
    field line), after the label indexes are written."""

    def embed_documents(self, texts):
        texts = list(texts)
        if any(": " in text for text in texts):
            raise RuntimeError("the embedding service went away")
        return super().embed_documents(texts)


def fails_on_records():
    return FailsOnRecords()


def not_a_model():
    return [0.0, 1.0]


not_callable = 3


MADE = "CLI_SUPPORT_MADE"


def noted_word_hash():
    """word_hash, noting in the file that $CLI_SUPPORT_MADE names (when set)
    the process that made the model and that process's parent."""
    log = os.environ.get(MADE)
    if log:
        with open(log, "a") as out:
            out.write(f"{os.getpid()} {os.getppid()}\n")
    return WordHashEmbedding()


PIDS = "CLI_SUPPORT_PIDS"
DELAY = "CLI_SUPPORT_DELAY"


class SlowWordHash(WordHashEmbedding):
    """word_hash that notes in $CLI_SUPPORT_STARTED (when set) that it has
    begun embedding, then takes $CLI_SUPPORT_DELAY seconds (default 5) per
    call; the cache's probe calls are neither noted nor slowed."""

    def embed_documents(self, texts):
        from lorvane.indexing.cache import PROBES

        texts = list(texts)
        if tuple(texts) == PROBES:
            return super().embed_documents(texts)
        started = os.environ.get("CLI_SUPPORT_STARTED")
        if started:
            with open(started, "a") as out:
                out.write(f"{os.getpid()}\n")
        time.sleep(float(os.environ.get(DELAY, "5")))
        return super().embed_documents(texts)


def slow_word_hash():
    return SlowWordHash()


class GatedWordHash(WordHashEmbedding):
    """word_hash that notes in $CLI_SUPPORT_STARTED that it has begun
    embedding, then waits (at most a minute) for the file $CLI_SUPPORT_GATE
    to appear; the cache's probe calls are neither noted nor held."""

    def embed_documents(self, texts):
        from lorvane.indexing.cache import PROBES

        texts = list(texts)
        if tuple(texts) != PROBES:
            with open(os.environ["CLI_SUPPORT_STARTED"], "a") as out:
                out.write(f"{os.getpid()}\n")
            gate, deadline = Path(os.environ["CLI_SUPPORT_GATE"]), time.monotonic() + 60
            while not gate.exists() and time.monotonic() < deadline:
                time.sleep(0.02)
        return super().embed_documents(texts)


def gated_word_hash():
    return GatedWordHash()


class Meddling(WordHashEmbedding):
    """word_hash that, on its first call, writes a file of someone else's at
    the path $CLI_SUPPORT_MEDDLE: what appears in a folder while a build runs."""

    def embed_documents(self, texts):
        path = os.environ.get("CLI_SUPPORT_MEDDLE")
        if path and not os.path.exists(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write("not the index's")
        return super().embed_documents(texts)


def meddling_word_hash():
    return Meddling()


class NotFinite(WordHashEmbedding):
    """word_hash, but NaN for a text holding "poison" and infinity (past
    float32's range) for one holding "huge"."""

    def embed_documents(self, texts):
        vectors = super().embed_documents(texts)
        for text, vector in zip(texts, vectors):
            if "poison" in text:
                vector[0] = float("nan")
            if "huge" in text:
                vector[1] = 1e39
        return vectors


def not_finite():
    return NotFinite()


def slow_noted_word_hash():
    """SlowWordHash, noting the process that made it in the file that
    $CLI_SUPPORT_PIDS names, a line each."""
    with open(os.environ[PIDS], "a") as out:
        out.write(f"{os.getpid()}\n")
    return SlowWordHash()


class CountingWordHash(WordHashEmbedding):
    """word_hash that notes how many texts each call asks for, a line a
    call, in $CLI_SUPPORT_COUNTS (when set), then takes $CLI_SUPPORT_SLOW
    seconds; the cache's probe calls are neither noted nor slowed. With
    $CLI_SUPPORT_SALT, other word vectors: another model under the same id."""

    def _word(self, word):
        return super()._word(os.environ.get("CLI_SUPPORT_SALT", "") + word)

    def embed_documents(self, texts):
        from lorvane.indexing.cache import PROBES

        texts = list(texts)
        if tuple(texts) != PROBES:
            counts = os.environ.get("CLI_SUPPORT_COUNTS")
            if counts:
                with open(counts, "a") as out:
                    out.write(f"{len(texts)}\n")
            time.sleep(float(os.environ.get("CLI_SUPPORT_SLOW", "0")))
        return super().embed_documents(texts)


def counting_word_hash():
    return CountingWordHash()


def noted_counts(path):
    """The texts of each call a CountingWordHash noted in `path`."""
    return [int(line) for line in Path(path).read_text().split()] if Path(path).exists() else []
