"""The command's own errors, in one hierarchy: each message is one line that
says why, and what to do.

    LorvaneError
      InputError          an input that cannot be read as records
      IndexFolderError    a build or query that cannot go on
        ModelAnswerError  vectors from the model that cannot be indexed
        Changed           the index folder changed while a build ran
      StoreFolderError    a store folder that cannot be opened
        UnsafeIndexError  an index.pkl naming a global the store never writes
      CacheError          an embedding cache that cannot be used
    Interrupted           a signal that ends the command (a BaseException)

The model's own errors stay with the model code, and a dead worker is a
`fanout.WorkerDied`, a BrokenProcessPool as the standard pool's is.
"""

from __future__ import annotations


class LorvaneError(Exception):
    """An error of the command's own; the message is one line."""


class InputError(LorvaneError):
    """An input that cannot be read as records; the message says why."""


class IndexFolderError(LorvaneError):
    """A build or query that cannot go on; the message says why."""


class ModelAnswerError(IndexFolderError):
    """The model answered vectors that cannot be indexed."""


class Changed(IndexFolderError):
    """The target changed while the build ran; its work is kept."""


class StoreFolderError(LorvaneError):
    """A store folder that cannot be opened; the message names the file and why."""


class UnsafeIndexError(StoreFolderError):
    """An ``index.pkl`` that names a global the store never writes."""


class CacheError(LorvaneError):
    """An embedding cache that cannot be used; the message names the file and
    what to do."""


class Interrupted(BaseException):
    """A signal that ends the command (SIGTERM, SIGHUP), raised where the
    process is, so that what it was doing is cleaned up as for Ctrl-C."""

    def __init__(self, signal_name: str, status: int) -> None:
        super().__init__(signal_name)
        self.signal_name = signal_name
        self.status = status
