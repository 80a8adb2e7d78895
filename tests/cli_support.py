"""Model factories for `lorvane-index --model cli_support:NAME`, importable in
a subprocess with this folder on PYTHONPATH."""

import os
import time

from support import WordHashEmbedding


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
    """word_hash, taking $CLI_SUPPORT_DELAY seconds (default 5) over each call."""

    def embed_documents(self, texts):
        time.sleep(float(os.environ.get(DELAY, "5")))
        return super().embed_documents(texts)


def slow_noted_word_hash():
    """SlowWordHash, noting the process that made it in the file that
    $CLI_SUPPORT_PIDS names, a line each."""
    with open(os.environ[PIDS], "a") as out:
        out.write(f"{os.getpid()}\n")
    return SlowWordHash()
