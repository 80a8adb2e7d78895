"""The command's own errors, in one hierarchy: each message is one line that
says why, and what to do.

    LorvaneError
      InputError          an input that cannot be read as records
        PlanError         a --max-memory that no layout of the build fits
      IndexFolderError    a build or query that cannot go on
        ModelAnswerError  vectors from the model that cannot be indexed
        Changed           the index folder changed while a build ran
      StoreFolderError    a store folder that cannot be opened
        UnsafeIndexError  an index.pkl naming a global the store never writes
        IndexKindError    an index kind that cannot be made, or an index file of
                          a kind no query searches
      CacheError          an embedding cache that cannot be used
      ModelError          a model id that does not name a usable model
      OnnxModelError      a model folder or graph that cannot be used
    Interrupted           a signal that ends the command (a BaseException)

A dead worker is a `fanout.WorkerDied`, a BrokenProcessPool as the
standard pool's is.
"""

from __future__ import annotations


class LorvaneError(Exception):
    """An error of the command's own; the message is one line."""


class InputError(LorvaneError):
    """An input that cannot be read as records; the message says why."""


class PlanError(InputError):
    """No layout of the build fits its memory limit; the message says so in one line."""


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


class IndexKindError(IndexFolderError):
    """An index kind that cannot be made for these vectors, or an index file
    of a kind this command does not search."""


class CacheError(LorvaneError):
    """An embedding cache that cannot be used; the message names the file and
    what to do."""


class ModelError(LorvaneError):
    """A model id that does not name a usable model; the message says why."""


class OnnxModelError(LorvaneError):
    """A model folder or graph that cannot be used; the message says why, in one line."""


class Interrupted(BaseException):
    """A signal that ends the command (SIGTERM, SIGHUP), raised where the
    process is, so that what it was doing is cleaned up as for Ctrl-C."""

    def __init__(self, signal_name: str, status: int) -> None:
        super().__init__(signal_name)
        self.signal_name = signal_name
        self.status = status
