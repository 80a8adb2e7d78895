"""The signals that end the command, and a section they cannot cut short.

SIGTERM and SIGHUP raise `Interrupted` in the main thread, as Ctrl-C raises
KeyboardInterrupt, so that a build cleans up after itself whichever comes.
Inside `deferred()` (putting a finished index in place) all three are held
back and delivered when the section ends, however it ends.
"""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Iterator
from types import FrameType
from typing import Any

from .errors import Interrupted

ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _raise_interrupted(signum: int, frame: FrameType | None) -> None:
    name = signal.Signals(signum).name
    raise Interrupted(name, 128 + signum)


def install() -> None:
    """SIGTERM and SIGHUP end the command through `Interrupted`."""
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_interrupted)


@contextlib.contextmanager
def terminating() -> Iterator[None]:
    """SIGTERM raises `Interrupted` in the main thread while the block runs,
    so that what the block holds (a pool of worker processes) is cleaned up
    as for Ctrl-C rather than left behind; a program that handles SIGTERM
    itself keeps its handler."""
    if (
        threading.current_thread() is not threading.main_thread()
        or signal.getsignal(signal.SIGTERM) != signal.SIG_DFL
    ):
        yield
        return
    previous = signal.signal(signal.SIGTERM, _raise_interrupted)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """Holds back SIGINT, SIGTERM and SIGHUP until the block ends, then
    delivers the first that came to the handler that was in place. Off the
    main thread, where handlers cannot be set, the block runs as it is."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    came: list[int] = []  # signal numbers

    def note(signum: int, frame: FrameType | None) -> None:
        came.append(signum)

    previous: dict[int, Any] = {}
    try:
        for ending in ENDING:
            previous[ending] = signal.signal(ending, note)
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        # Delivered whether the block ended or failed: a failure must not
        # swallow the user's request to stop.
        if came:
            signal.raise_signal(came[0])
