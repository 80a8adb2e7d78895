"""`python -m lorvane.indexing`: the `lorvane-index` command."""

from .cli import main

raise SystemExit(main())
