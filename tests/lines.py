"""The module's traceback lines, read from the table the C++ includes
(src/lorvane/indexing/frame/lines.def), so that each number is written in
one place. `at(function, step)` is a line, `entry(function, step)` the
(function, line) pair that `support.module_entries` gives; the step "head"
is the function's head line."""

from __future__ import annotations

import pathlib
import re

TABLE = pathlib.Path(__file__).resolve().parents[1] / "src/lorvane/indexing/frame/lines.def"

_OPEN = re.compile(r"LORVANE_LINES_OF\((\w+), (\d+)\)")
_STEP = re.compile(r"LORVANE_STEP\((\w+), (\d+)\)")


def read_table(path: pathlib.Path = TABLE) -> dict[str, dict[str, int]]:
    """function -> step -> line; a line the table's grammar does not admit
    is refused with its place."""
    table: dict[str, dict[str, int]] = {}
    current: dict[str, int] | None = None
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        text = raw.strip()
        if not text or text.startswith("//"):
            continue
        opened, step = _OPEN.fullmatch(text), _STEP.fullmatch(text)
        if opened and current is None and opened[1] not in table:
            current = table[opened[1]] = {"head": int(opened[2])}
        elif step and current is not None and step[1] not in current:
            current[step[1]] = int(step[2])
        elif text == "LORVANE_END_LINES" and current is not None:
            current = None
        else:
            raise ValueError(f"{path}:{number}: unexpected {text!r}")
    if current is not None:
        raise ValueError(f"{path}: the last function's lines are not closed")
    return table


LINE = read_table()


def at(function: str, step: str) -> int:
    return LINE[function][step]


def entry(function: str, step: str) -> tuple[str, int]:
    return (function, at(function, step))
