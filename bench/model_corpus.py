"""A real corpus of mixed length for the model benchmarks, found on the machine.

English: the docstrings of the standard library's own source files (read
with `ast`, nothing imported), one line to several pages each. Chinese: the
translations in the zh_CN message catalogs (`.mo` files) that the system's
packages install under /usr/share/locale (apt, bash, binutils, coreutils,
...). Both sets are sorted and deduplicated, then sampled with a fixed seed,
so that the same machine gives the same corpus every time.
"""

from __future__ import annotations

import ast
import gettext
import random
import sysconfig
from pathlib import Path

LOCALE = Path("/usr/share/locale/zh_CN/LC_MESSAGES")
SEED = 20261219


def stdlib_docstrings() -> list[str]:
    root = Path(sysconfig.get_paths()["stdlib"])
    found: set[str] = set()
    for file in sorted(root.rglob("*.py")):
        parts = set(file.relative_to(root).parts)
        if parts & {"site-packages", "test", "tests", "idle_test"}:
            continue
        try:
            tree = ast.parse(file.read_bytes())
        except (SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc and len(doc.strip()) >= 3:
                    found.add(doc.strip())
    return sorted(found)


def chinese_messages() -> list[str]:
    found: set[str] = set()
    for file in sorted(LOCALE.glob("*.mo")):
        try:
            with open(file, "rb") as f:
                catalog = gettext.GNUTranslations(f)._catalog  # type: ignore[attr-defined]
        except (OSError, UnicodeDecodeError):
            continue
        for key, text in catalog.items():
            if key == "" or not isinstance(text, str):
                continue  # the catalog's header
            text = text.strip()
            # Keep the translations that hold Chinese, not untranslated ones.
            if len(text) >= 2 and any("\u4e00" <= ch <= "\u9fff" for ch in text):
                found.add(text)
    return sorted(found)


def corpus(english: int, chinese: int) -> list[str]:
    """`english` docstrings and `chinese` messages, shuffled together."""
    rng = random.Random(SEED)
    docs, messages = stdlib_docstrings(), chinese_messages()
    if len(docs) < english or len(messages) < chinese:
        raise SystemExit(
            f"asked for {english} docstrings and {chinese} Chinese messages; "
            f"found {len(docs)} and {len(messages)}"
        )
    texts = rng.sample(docs, english) + rng.sample(messages, chinese)
    rng.shuffle(texts)
    return texts


if __name__ == "__main__":
    docs, messages = stdlib_docstrings(), chinese_messages()
    print(f"{len(docs)} docstrings, {len(messages)} Chinese messages")
    lengths = sorted(len(t) for t in docs)
    print("docstring characters: median", lengths[len(lengths) // 2], "max", lengths[-1])
