"""A corpus of real records: the docstrings of the modules, classes and
functions of the standard library and then of the installed packages, read from the source files with `ast` (no
module is imported or run), one JSON object a line:

    {"name": "json.decoder.JSONDecoder.decode", "module": "json.decoder", "doc": "..."}

    python bench/stdlib_docs.py OUT.jsonl [--limit N]
"""

import argparse
import ast
import json
import sys
import sysconfig
from pathlib import Path


def records(root: Path, packages: bool = False):
    for path in sorted(root.rglob("*.py")):
        parts = path.relative_to(root).with_suffix("").parts
        skipped = ("test", "tests", "idlelib") + (() if packages else ("site-packages",))
        if any(part in skipped for part in parts):
            continue
        module = ".".join(p for p in parts if p != "__init__")
        try:
            tree = ast.parse(path.read_bytes(), str(path))
        except (SyntaxError, ValueError):
            continue
        yield from _walk(tree, module, module)


def _walk(node, module, prefix):
    doc = ast.get_docstring(node)
    if doc and len(doc) >= 20:
        yield {"name": prefix, "module": module, "doc": doc}
    for child in ast.iter_child_nodes(node):
        if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            yield from _walk(child, module, f"{prefix}.{child.name}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=Path)
    parser.add_argument("--limit", type=int)
    args = parser.parse_args()
    roots = [Path(sysconfig.get_paths()[name]) for name in ("stdlib", "purelib")]
    seen = set()
    count = 0
    with args.out.open("w", encoding="utf-8") as out:
        for record in (r for root in roots for r in records(root, root.name == "site-packages")):
            if record["name"] in seen:
                continue
            seen.add(record["name"])
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
            count += 1
            if args.limit and count >= args.limit:
                break
    print(f"{count} records from {', '.join(map(str, roots))}", file=sys.stderr)


if __name__ == "__main__":
    main()
