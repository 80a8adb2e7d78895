"""What a build shows on stderr while it works.

At a terminal, one line redrawn in place: tqdm's bar while texts are
embedded (done / total, texts a second, time left), and the time so far of
a step that cannot be counted (reading the input, the module building and
saving the indexes) once it has taken more than a moment. Anywhere else (a
file, a pipe, a CI log) tqdm would still redraw with carriage returns, so
the same figures go out as plain lines, at most one every `interval`
seconds, and a last one when the texts are done. Nothing at all when quiet.
"""

from __future__ import annotations

import contextlib
import os
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import IO, Any

from tqdm import tqdm

__all__ = ["Counter", "Progress"]

# Seconds between two plain lines, away from a terminal.
INTERVAL = 5.0
# Seconds a step that cannot be counted runs before it is shown.
STEP_DELAY = 1.5
# Seconds between two redraws at a terminal.
REDRAW = 0.2
# tqdm puts the unit right after the rate: it is given with a space before it.
BAR_FORMAT = "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt}{unit} [{elapsed}<{remaining}, {rate_fmt}]"
LINE_FORMAT = "{desc}: {n_fmt}/{total_fmt}{unit}, {rate_fmt}, {remaining} left"
BYTES_LINE_FORMAT = "{desc}: {n_fmt}B/{total_fmt}B, {rate_fmt}, {remaining} left"


class Counter:
    """Texts done out of a total, as they are done: `update(n)`, then
    `close()`, or `close(finished=False)` when the work failed (the error
    says the rest)."""

    def update(self, count: int) -> None:
        pass

    def close(self, finished: bool = True) -> None:
        pass


class _Bar(Counter):
    def __init__(self, stream: IO[str], what: str, total: int, unit: str) -> None:
        self.bar = tqdm(
            total=total,
            desc=what,
            unit=" " + unit,
            file=stream,
            mininterval=REDRAW,
            dynamic_ncols=True,
            bar_format=BAR_FORMAT,
        )

    def update(self, count: int) -> None:
        self.bar.update(count)

    def close(self, finished: bool = True) -> None:
        self.bar.close()


class _Lines(Counter):
    def __init__(self, stream: IO[str], what: str, total: int, unit: str, interval: float) -> None:
        self.stream = stream
        self.what = what
        self.total = total
        self.unit = unit
        self.interval = interval
        self.done = 0
        self.started = self.last = time.monotonic()

    def _line(self, now: float, text: str) -> None:
        self.stream.write(text + "\n")
        self.stream.flush()
        self.last = now

    def update(self, count: int) -> None:
        self.done += count
        now = time.monotonic()
        if now - self.last >= self.interval and self.done < self.total:
            meter = tqdm.format_meter(
                self.done,
                self.total,
                now - self.started,
                prefix=self.what,
                unit=" " + self.unit,
                bar_format=LINE_FORMAT,
            )
            self._line(now, meter)

    def close(self, finished: bool = True) -> None:
        if not finished:
            return
        now = time.monotonic()
        elapsed = now - self.started
        rate = f", {self.done / elapsed:.1f} {self.unit}/s" if elapsed > 0 else ""
        self._line(
            now,
            f"{self.what}: {self.done:,}/{self.total:,} {self.unit} in {elapsed:.1f} s{rate}",
        )


class Progress:
    """The progress of one run of the command, on `stream` (default: stderr
    as it is now, kept even if sys.stderr is redirected later)."""

    def __init__(
        self,
        stream: IO[str] | None = None,
        *,
        quiet: bool = False,
        interval: float = INTERVAL,
        delay: float = STEP_DELAY,
    ) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.quiet = quiet
        self.interval = interval
        self.delay = delay
        try:
            self.live = not quiet and self.stream.isatty()
        except (AttributeError, ValueError):
            self.live = False
        self._step: contextlib.ExitStack | None = None

    def counter(self, what: str, total: int, unit: str = "texts") -> Counter:
        """A counter of `total` things being done (a no-op when quiet or
        for nothing to do)."""
        if self.quiet or total <= 0:
            return Counter()
        if self.live:
            return _Bar(self.stream, what, total, unit)
        return _Lines(self.stream, what, total, unit, self.interval)

    @contextlib.contextmanager
    def step(
        self, what: str, total: int = 0, position: Callable[[], int | None] | None = None
    ) -> Iterator[None]:
        """A step shown once it has run `delay` seconds: its time so far, or
        with `position` (bytes done, None while unknown) its bytes done out
        of `total`."""
        if self.quiet:
            yield
            return
        ticker = _Ticker(self, what, total if position is not None else 0, position)
        ticker.start()
        try:
            yield
        finally:
            ticker.stop()

    @contextlib.contextmanager
    def reading(self, path: Path) -> Iterator[None]:
        """Reading the input `path`: its bytes read out of its size."""
        from .tables import watching

        opened: list[IO[str]] = []
        try:
            total = path.stat().st_size
        except OSError:
            total = 0

        def position() -> int | None:
            if not opened:
                return None
            handle = opened[-1]
            if handle.closed:
                return total
            try:
                # The file's own offset: the reader's buffer is ahead of its
                # parsing by a few kilobytes at most.
                return os.lseek(handle.fileno(), 0, os.SEEK_CUR)
            except (OSError, ValueError):
                return None

        with watching(opened.append), self.step(f"reading {path}", total, position):
            yield

    def embedding(self, total: int) -> Counter:
        """The counter of a build's texts to embed; the build's next step,
        the module's building and saving of the indexes, is shown once they
        are done and until the progress is closed."""
        counter = self.counter("embedding", total)
        progress = self

        class _ThenIndexing(Counter):
            def update(self, count: int) -> None:
                counter.update(count)

            def close(self, finished: bool = True) -> None:
                counter.close(finished)
                if finished:
                    progress.begin("building and saving the indexes")

        if total <= 0:
            self.begin("building and saving the indexes")
            return Counter()
        return _ThenIndexing()

    def begin(self, what: str) -> None:
        """Starts the step `what`, shown until the next one or the end."""
        self.end()
        held = contextlib.ExitStack()
        held.enter_context(self.step(what))
        self._step = held

    def end(self) -> None:
        if self._step is not None:
            self._step.close()
            self._step = None

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.end()


class _Ticker:
    """Shows a step from a thread of its own, after `delay` seconds: at a
    terminal tqdm's line redrawn every REDRAW seconds, else a line every
    `interval` seconds. With `position`, its bytes done out of `total`; else
    its time so far."""

    def __init__(
        self,
        progress: Progress,
        what: str,
        total: int = 0,
        position: Callable[[], int | None] | None = None,
    ) -> None:
        self.progress = progress
        self.what = what
        self.total = total
        self.position = position
        self.started = time.monotonic()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, name="progress", daemon=True)

    def start(self) -> None:
        self.thread.start()

    def stop(self) -> None:
        self.stopped.set()
        self.thread.join()

    def _done(self) -> int | None:
        if self.position is None or self.total <= 0:
            return None
        done = self.position()
        return None if done is None else min(done, self.total)

    def _run(self) -> None:
        progress = self.progress
        if self.stopped.wait(progress.delay):
            return
        # A stream closed under the thread (the command ending) is no error of the build's.
        with contextlib.suppress(OSError, ValueError):
            if progress.live:
                self._redraw()
            else:
                self._lines()

    def _redraw(self) -> None:
        counted = self.position is not None and self.total > 0
        bar = tqdm(
            desc=self.what,
            total=self.total if counted else None,
            file=self.progress.stream,
            unit="B",
            unit_scale=True,
            bar_format=None if counted else "{desc}: {elapsed}",
            mininterval=REDRAW,
        )
        bar.start_t = self.started
        try:
            while True:
                done = self._done()
                if done is not None and done > bar.n:
                    bar.update(done - bar.n)
                bar.refresh()
                if self.stopped.wait(REDRAW):
                    return
        finally:
            bar.close()

    def _lines(self) -> None:
        stream = self.progress.stream
        while True:
            elapsed = time.monotonic() - self.started
            done = self._done()
            if done is None:
                line = f"{self.what}: {tqdm.format_interval(elapsed)}"
            else:
                line = tqdm.format_meter(
                    done,
                    self.total,
                    elapsed,
                    prefix=self.what,
                    unit="B",
                    unit_scale=True,
                    bar_format=BYTES_LINE_FORMAT,
                )
            stream.write(line + "\n")
            stream.flush()
            if self.stopped.wait(self.progress.interval):
                return
