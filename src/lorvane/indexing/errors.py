"""The command's own errors: each message is one line that says why."""

from __future__ import annotations


class IndexFolderError(Exception):
    """A build or query that cannot go on; the message says why."""


class Interrupted(BaseException):
    """A signal that ends the command (SIGTERM, SIGHUP), raised where the
    process is, so that what it was doing is cleaned up as for Ctrl-C."""

    def __init__(self, signal_name: str, status: int) -> None:
        super().__init__(signal_name)
        self.signal_name = signal_name
        self.status = status
