"""`lorvane-index`: builds a FAISS index folder from a table of records and
answers similarity queries against it.

    lorvane-index build INPUT --text-fields a,b --out DIR [--label-fields x,y] ...
    lorvane-index query DIR TEXT [-k K] [--label-field x] [--where F=V] [--json]
    lorvane-index info DIR [--json]
    lorvane-index verify DIR
    lorvane-index cache info|prune [--cache PATH] ...
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import json
import os
import platform
import signal
import sys
import traceback
import warnings
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any

from . import answers, cache_command, models, replacement, signals
from .basics import non_negative, sha256_of
from .errors import Interrupted, LorvaneError
from .index_folder import (
    LABELS,
    LOG,
    MANIFEST,
    RECORDS,
    IndexFolderError,
    OpenIndex,
    build_index,
    check_query,
    read_manifest,
    record_fields,
    verify,
)
from .tables import InputError, read_table

PROG = "lorvane-index"
# From this many texts to embed on, a default build with a hub model
# runs it in a pool of worker processes (when the best layout for the cores
# has several): below, the pool's start (a fresh interpreter and a model
# each) costs more than it gains over one process with a thread per core
# (bench/RESULTS-build.md).
FAN_OUT_TEXTS = 2_500
# An input this large likely holds more texts than FAN_OUT_TEXTS:
# a default build without a cache (or with a new one) makes its pool before
# reading it, so that the workers load their models meanwhile.
PRESTART_BYTES = 256 * 1024
# Texts per shard, fanned out: at least the models' own batch of 32, and few
# enough that the last shards, the longest texts, end close together.
SHARD_SIZE = 64
# How long a build waits for another process's lock on the embedding cache.
DEFAULT_CACHE_TIMEOUT = 30.0
CACHE_TIMEOUT_VARIABLE = "LORVANE_INDEX_CACHE_TIMEOUT"
# The libraries whose versions go into a model's stamp: any of them may
# change the vectors of a model's ONNX graph.
STAMP_PACKAGES = (
    "lorvane-indexing",
    "onnxruntime",
    "onnx",
    "safetensors",
    "tokenizers",
    "numpy",
)
CLUSTER_EXTRA_HINT = (
    "install the cluster extra: pip install '.[cluster]' in the lorvane-indexing checkout"
)
MODEL_HELP = (
    "the embedding model: a short name, minilm (sentence-transformers/all-MiniLM-L6-v2), "
    "minilm-int8 (the same, int8 weights) or multilingual "
    "(sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2); a model hub id, "
    "org/name[@revision], of a sentence-transformers BERT-family model (fetched once into the "
    "hub cache); a sentence-transformers model folder; or package.module:factory, a callable "
    "that returns a langchain_core.embeddings.Embeddings (a hosted embedding service's client, "
    "say). Default: multilingual when most of a sample of the texts is Chinese, Japanese or "
    "Korean script, else minilm"
)
DESCRIPTION = """\
Builds FAISS vector-store indexes from a table of records with an embedding
model, and answers similarity queries against them.

  build   reads a CSV, JSON Lines, JSON or Parquet file and writes an index folder:
          the records' index, one index of labels per label field, a
          manifest and the build's log
  query   prints the records (or labels) nearest to a text
  info    tells what an index folder holds
  verify  checks an index folder's files against its manifest
  cache   shows what the embedding cache holds (info), or makes it smaller (prune)

Each answer has a similarity, the cosine similarity of the unit-length
vectors (1 - d/2 from their squared L2 distance d; higher is closer), and
the distance itself (lower is closer, 0 to 4).
An index folder runs no code of its own: query reads its index.pkl
admitting only what the store writes, and runs a model factory only when
--model names it."""
BUILD_EPILOG = f"""\
The index folder:
  DIR/{MANIFEST}      the model, its dimension, the fields and counts
  DIR/{RECORDS}/           the records' index
  DIR/{LABELS}/FIELD/      the labels' index of each label field
  DIR/{LOG}          the module's console report (unless --log)

Each record's text is a "name: value" line per text field, in the order
given; a missing or empty value leaves "name:  " and counts as a warning.
Numbers and other values are written as text. Each record's metadata holds
its text and label fields' values, and the kept fields' (--keep-fields)
with their types as read: NaN and infinities become null, dates ISO 8601
text, other values that JSON cannot hold their text.

The embedding cache keeps each text's vector by the model's identity (its
id and its vectors for a few fixed probe texts) in an SQLite file: a text
found there is not embedded again, a text repeated in the input is embedded
once, and the vectors are committed batch by batch, so a build that is
stopped (killed even) leaves them for the next. The summary and the
manifest's "embedding" say how many texts were embedded and how many came
from the cache. A cache that cannot be written is left aside with a
warning; one that is damaged, of a newer version, or locked past
${CACHE_TIMEOUT_VARIABLE} seconds (default {DEFAULT_CACHE_TIMEOUT:g}) is refused.

DIR must be new, empty, or an index this command built (its manifest lists
the index's files, with their sizes and SHA-256): anything else is refused
before any work. A rebuild replaces only the files the earlier manifest
lists; every other entry of DIR stays. The build works in a folder inside
DIR and puts the new index in place so that DIR holds the old index or the
new one at every moment, killed or not (the next build or query finishes
an interrupted replacement). A failed build leaves DIR as it was, and its
report as DIR.failed.log.

Where the model runs: in this process, in N local worker processes
(--workers N), or on the workers of a Dask cluster (--cluster ADDRESS),
each worker with its own model; the index is built and saved here either
way. Without either option, a build with a hub model and at least
{FAN_OUT_TEXTS:,} texts to embed (those the cache lacks) uses the layout
measured fastest for the usable cores: from 4 cores on, one worker process
of 2 threads per 2 cores; below 4 cores, and for fewer texts, the model
runs in this process with a thread per core. Any other model runs in this
process: a model of your own (a folder, a factory) may not bear being
copied into every worker (its memory, a service's limits). --workers 1
keeps the model in this process.

Before the module builds the indexes, every text it will ask for (the
labels, each record's text) that the cache lacks is embedded once, sorted
by length, in shards of {SHARD_SIZE} texts handed to the workers as they
are free; each shard's vectors go to the cache as they come. A pool is
started before the input is read, so that its workers load their models
meanwhile. The manifest's "embedding" records the workers, their threads,
the cluster, the shard size and the batch.

example:
  {PROG} build data/recipes.csv --text-fields title,ingredients,method \\
      --label-fields cuisine,course --labels data/labels.json --out build/recipes"""
QUERY_EPILOG = f"""\
Each answer is its rank, its similarity (higher is closer; for an index of
vectors not of unit length, the distance), then a line per field, each cut
to the terminal's width: the record's id-like field (id, say) and its text
fields, or those --show names; or the label. With --json, a JSON array of
objects: rank, distance, similarity, and fields, kept, labels and text (the
record's text as indexed) for records, or label for labels; with --show,
only those fields and no text.

The model is the one recorded in DIR/{MANIFEST} unless --model says
otherwise, when that is a hub model (its recorded files, from the hub
cache, with no network request) or a model folder: a factory
(package.module:factory) named by a manifest runs only when --model names
it again. A model whose vectors have another dimension is refused. The
index's index.pkl is read admitting only what the store writes; the files'
sizes are checked against the manifest (verify checks their SHA-256).

Several TEXTs, or - for one a line from standard input, are answered in
turn with the model and the index loaded once: each query's answers under a
"Q: TEXT" line, or with --json one JSON line each, {{"query", "answers"}}.

examples:
  {PROG} query build/recipes "quick wok-fried shrimp with noodles" -k 3
  {PROG} query build/recipes "green curry from Bangkok" --label-field cuisine"""


def _factory(model_id: str | models.Model | None, tokens: int | None) -> Any:
    """The model's factory, with the engine's budget where a plan set one."""
    if tokens is None:
        return models.model_factory(model_id)
    return models.model_factory(model_id, tokens=tokens)


def make_model(
    model_id: str | models.Model | None, *, plain: bool = False, tokens: int | None = None
) -> Any:
    """The embedding model the commands use, from a model id (`plain`: the
    ONNX models without the langchain wrapper, for a query; `tokens`: the
    ONNX engine's budget of a graph run).

    Everything that runs the model goes through here: an option that runs it
    elsewhere (worker processes, a cluster) wraps the picklable factory.
    """
    if plain:
        return models.model_factory(model_id, plain=True)()
    return _factory(model_id, tokens)()


@contextlib.contextmanager
def open_model(
    model_id: str | models.Model | None,
    workers: int = 1,
    cluster: str | None = None,
    tokens: int | None = None,
) -> Iterator[Any]:
    """The model of `model_id`: made here with `workers` 1 and no cluster,
    else fanned out over `workers` local processes or the Dask cluster
    whose scheduler is at `cluster`; the pool or the client is closed on
    leaving. `tokens`: the ONNX engine's budget of a graph run."""
    if cluster is None and workers == 1:
        yield make_model(model_id, tokens=tokens)
        return
    # Imported here: the command's other uses need none of it.
    from . import fanout

    factory = _factory(model_id, tokens)
    with fanout.fan_out(
        factory, workers=None if cluster else workers, cluster=cluster, shard_size=SHARD_SIZE
    ) as model:
        yield model


def build_runner(
    model_id: models.Model,
    workers: int | None,
    cluster: str | None,
    cache: Path | None,
    source: Path,
    held: contextlib.ExitStack,
    chosen: Any = None,
) -> Any:
    """Where a build embeds (a `pipeline.Runner`), settled before its input
    is read: a pool it will use is made now, its workers making their
    models while the input is read. The default, for a hub model, is
    the best layout for the usable cores (pipeline.best_layout) when that
    has several processes and the texts to embed number
    FAN_OUT_TEXTS or more, else the model in this process with a
    thread a core. The pool is made now only when the texts to embed are
    likely many (no cache or a new one, an input of PRESTART_BYTES or more);
    else, once the cache has said which it lacks. `chosen`: the layout
    planned for a memory limit (`memory.Plan`), which replaces the default's
    processes and sets the engine's budget."""
    from . import pipeline

    tokens = None if chosen is None else chosen.tokens
    factory = _factory(model_id, tokens)
    count = pipeline.cores()
    if cluster is not None:
        pool = held.enter_context(open_model(model_id, cluster=cluster))
        return pipeline.Runner(factory, count, pool, cluster=True)
    if workers is not None:
        if workers == 1:
            return pipeline.Runner(factory, count)
        pool = held.enter_context(open_model(model_id, workers, tokens=tokens))
        pool.warm()
        return pipeline.Runner(factory, count, pool)
    layout = pipeline.best_layout(count)
    if chosen is not None:
        layout = pipeline.Layout(chosen.processes, chosen.threads)
    if model_id.kind != "hub" or layout.processes == 1:
        return pipeline.Runner(factory, count)

    def open_pool() -> Any:
        return held.enter_context(open_model(model_id, layout.processes, tokens=tokens))

    def decide(texts: int) -> bool:
        return texts >= FAN_OUT_TEXTS

    likely_many = (cache is None or not cache.exists()) and _size(source) >= PRESTART_BYTES
    pool = None
    if likely_many:
        pool = open_pool()
        pool.warm()
    return pipeline.Runner(factory, count, pool, open_pool=open_pool, decide=decide)


def _size(path: Path) -> int:
    try:
        return path.stat().st_size
    except OSError:
        return 0


@contextlib.contextmanager
def ahead_model(
    model_id: models.Model,
    runner: Any,
    cache: Path | None,
    progress: Any = None,
    notes: dict[str, Any] | None = None,
) -> Iterator[Any]:
    """The build's model: `runner`'s, embedding the build's texts ahead of
    the module's calls (pipeline.AheadEmbeddings), behind the embedding
    cache `cache` (None: none), telling `progress` (see AheadEmbeddings)
    how far it is. The model is made (or the pool used) only
    when a text is not in the cache or its identity must be probed: a model
    whose stamp the cache knows is not loaded for a build whose texts are
    all there. The texts the model cuts at its maximum length are counted
    into `notes` ("truncated")."""
    from .pipeline import AheadEmbeddings

    foresee = None
    if notes is not None and model_id.kind != "factory":
        foresee = _long_text_counter(model_id, notes)
    if cache is None:
        yield AheadEmbeddings(runner, progress=progress, foresee=foresee)
        return
    from .cache import CachedEmbeddings

    stamp = model_stamp(model_id)
    if stamp is None and runner.pool is None:
        # Probed at the first texts anyway: made now, so that a factory that
        # fails does before any work.
        runner.local  # noqa: B018
    cached = CachedEmbeddings(
        runner,
        cache,
        # The manifest's model id: the short names' models by their names.
        model_id=model_id.id,
        stamp=stamp,
        timeout=cache_timeout(),
    )
    try:
        yield AheadEmbeddings(runner, cached, progress, foresee)
    finally:
        cached.close()


def _long_text_counter(
    model: models.Model, notes: dict[str, Any]
) -> Callable[[Sequence[str]], None]:
    """Counts into `notes` the texts `model` cuts short, of the texts a build
    is about to embed."""
    from . import onnx_model

    def count(texts: Sequence[str]) -> None:
        try:
            folder = models.model_folder(model)
        except models.ModelError:
            return  # the model's own load says what is wrong with it
        notes["max_tokens"] = folder.max_length
        notes["truncated"] = onnx_model.count_long(folder, texts)

    return count


def model_stamp(model_id: models.Model) -> str | None:
    """What makes the vectors of a hub or folder model, without loading
    it: its files' SHA-256, how its graph is made and the versions of the
    libraries that run it. None for a factory, whose code may give other
    vectors at any run: its identity is probed every time."""
    from importlib import metadata

    from . import onnx_model

    if model_id.kind == "factory":
        return None
    digest = hashlib.sha256()
    # Which form of the model, and how its graph is made: its own
    # variant's recipe, so that a new int8 recipe leaves fp32's vectors.
    variant = model_id.variant
    digest.update(f"{model_id.id} {variant} recipe {onnx_model.RECIPES[variant]}\n".encode())
    for package in STAMP_PACKAGES:
        try:
            version = metadata.version(package)
        except metadata.PackageNotFoundError:
            version = "-"
        digest.update(f"{package} {version}\n".encode())
    digest.update(f"{sys.version} {platform.machine()}\n".encode())
    if model_id.kind == "hub":
        digest.update(json.dumps([s.record() for s in model_id.sources], sort_keys=True).encode())
        digest.update(f"graph {model_id.graph}\n".encode())
        return digest.hexdigest()
    folder = Path(model_id.id)
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        digest.update(f"{path.relative_to(folder).as_posix()}\n".encode("utf-8", "surrogatepass"))
        digest.update(sha256_of(path).encode())
    return digest.hexdigest()


def cache_timeout() -> float:
    text = os.environ.get(CACHE_TIMEOUT_VARIABLE)
    if not text:
        return DEFAULT_CACHE_TIMEOUT
    value = non_negative(text)
    if value is None:
        raise InputError(f"${CACHE_TIMEOUT_VARIABLE}: not a number of seconds: {text!r}")
    return value


def field_list(text: str) -> list[str]:
    """comma_list, or no fields for an empty text."""
    return [] if text == "" else comma_list(text)


def comma_list(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"an empty name in {text!r}")
    return names


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _float_within(text: str, accepts: Callable[[float], bool], bounds: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not accepts(value):
        raise argparse.ArgumentTypeError(f"must be {bounds}, got {text}")
    return value


def similarity_bound(text: str) -> float:
    return _float_within(text, lambda value: -1.0 <= value <= 1.0, "from -1 to 1")


def positive_float(text: str) -> float:
    return _float_within(text, lambda value: 0 < value < float("inf"), "a number above 0")


def where_item(text: str) -> tuple[str, str]:
    name, equals, value = text.partition("=")
    if not equals or not name.strip():
        raise argparse.ArgumentTypeError(f"FIELD=VALUE expected, got {text!r}")
    return name.strip(), value


def address(text: str) -> str:
    if not text.strip():
        raise argparse.ArgumentTypeError("an empty address")
    return text


class PackageVersion(argparse.Action):
    """--version: prints the program's name and the package's version, and
    exits; the version is looked up only then (importing importlib.metadata
    is about 50 ms of a query's start)."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(
            option_strings,
            dest,
            nargs=0,
            default=argparse.SUPPRESS,
            help="show program's version number and exit",
        )

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: str | None = None,
    ) -> None:
        from importlib import metadata

        print(f"{parser.prog} {metadata.version('lorvane-indexing')}")
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument(
        "--debug",
        action="store_true",
        default=argparse.SUPPRESS,
        help="on an error, show the traceback as well as the message",
    )
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        parents=[common],
    )
    parser.add_argument("--version", action=PackageVersion)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    build = commands.add_parser(
        "build",
        parents=[common],
        help="build an index folder from a CSV, JSON Lines, JSON or Parquet file",
        description="Builds an index folder from the records of INPUT.",
        epilog=BUILD_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    build.add_argument(
        "input",
        metavar="INPUT",
        type=Path,
        help="the records: .csv (with a header row), .jsonl (one JSON object a line), "
        ".json (an array of JSON objects) or .parquet (needs the parquet extra)",
    )
    build.add_argument(
        "--text-fields",
        metavar="A,B,C",
        type=comma_list,
        required=True,
        help="the fields whose values make each record's text, in this order",
    )
    build.add_argument(
        "--label-fields",
        metavar="X,Y",
        type=comma_list,
        default=[],
        help="fields kept as each record's metadata, each with an index of its labels "
        "in DIR/labels/FIELD",
    )
    build.add_argument(
        "--keep-fields",
        metavar="A,B",
        type=field_list,
        help="fields stored in each record's metadata without being embedded, with their "
        "types as read (a JSON number stays a number), printed by query; default: every "
        "field that is neither a text nor a label field; '' for none",
    )
    build.add_argument(
        "--labels",
        metavar="FILE",
        type=Path,
        help="a JSON object from each label field to its labels (an object whose keys are "
        "the labels, or a list); default: the distinct values of each label field, in order "
        "of first appearance",
    )
    build.add_argument("--out", metavar="DIR", type=Path, required=True, help="the index folder")
    build.add_argument("--model", metavar="M", help=MODEL_HELP)
    build.add_argument(
        "--index",
        choices=["flat", "hnsw", "ivfpq", "auto"],
        default="flat",
        help="the kind of the records' index: flat (the default: exact, every query "
        "compared with every record), hnsw (a graph over the vectors: approximate, many "
        "times faster from ~100k records), ivfpq (compressed codes: approximate, a small "
        "fraction of the size, for vectors that do not fit in memory), auto (flat, hnsw or "
        "ivfpq by the count and the memory); docs/index-kinds.md has the figures",
    )
    build.add_argument(
        "--batch",
        metavar="N",
        type=positive_int,
        default=400,
        help="texts per batch of the records' index (default: %(default)s; the label "
        "indexes use 400)",
    )
    where = build.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        metavar="N",
        type=positive_int,
        help="embed in N local worker processes, each with its own model and its share "
        "of the usable cores' threads (1: in this process). Default: for a hub model "
        f"and {FAN_OUT_TEXTS:,} texts or more to embed, the fastest layout for the cores "
        "(see below), else in this process",
    )
    where.add_argument(
        "--cluster",
        metavar="ADDRESS",
        type=address,
        help="embed on the workers of the Dask cluster whose scheduler is at ADDRESS "
        "(tcp://HOST:8786, say; needs the cluster extra, and the model where the workers run)",
    )
    build.add_argument(
        "--max-memory",
        metavar="SIZE",
        type=cache_command.parse_size,
        help="plan the layout (worker processes, threads, the model's tokens a run) so that "
        "the build's processes stay under SIZE (600M, 1.5G) by an estimate; a limit no "
        "layout fits is refused before any work. The summary and the manifest give the "
        "plan and the peak reached",
    )
    cached = build.add_mutually_exclusive_group()
    cached.add_argument(
        "--cache",
        metavar="PATH",
        type=Path,
        help="the embedding cache: an SQLite file, or a folder to hold embeddings.sqlite3 "
        "(default: $XDG_CACHE_HOME, else ~/.cache, then lorvane-index/embeddings.sqlite3)",
    )
    cached.add_argument(
        "--no-cache",
        action="store_true",
        help="embed every text, with no cache read or written",
    )
    build.add_argument(
        "--log",
        metavar="FILE",
        type=Path,
        help=f"where the module's console report and bars go (default: DIR/{LOG}); the "
        "build's own progress goes to stderr",
    )
    build.add_argument(
        "--quiet",
        "-q",
        action="store_true",
        help="no progress on stderr (at a terminal a line redrawn in place, else a plain "
        "line every few seconds at most)",
    )
    build.add_argument(
        "--format",
        choices=["csv", "jsonl", "json", "parquet"],
        help="the input's format, when its extension does not tell",
    )
    build.add_argument(
        "--encoding",
        metavar="NAME",
        default="utf-8",
        help="the text encoding of a CSV or JSON input, as Python names it: cp1252, gbk, "
        "utf-16 (default: %(default)s, a leading byte-order mark ignored)",
    )
    build.set_defaults(run=run_build)

    query = commands.add_parser(
        "query",
        parents=[common],
        help="print the records or labels nearest to a text",
        description="Prints the entries of the index folder DIR nearest to TEXT, nearest first.",
        epilog=QUERY_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    query.add_argument("folder", metavar="DIR", type=Path, help="an index folder made by build")
    query.add_argument(
        "text",
        metavar="TEXT",
        nargs="+",
        help="the query; several are answered in turn with the model and the index loaded "
        "once, and - reads one query a line from standard input",
    )
    query.add_argument(
        "-k", type=positive_int, default=5, help="how many answers (default: %(default)s)"
    )
    query.add_argument(
        "--label-field",
        metavar="X",
        help="query the labels of this label field instead of the records",
    )
    query.add_argument("--json", action="store_true", help="print a JSON array")
    query.add_argument(
        "--where",
        metavar="FIELD=VALUE",
        type=where_item,
        action="append",
        help="answer only from the records whose label or kept field FIELD is VALUE (a "
        "number as JSON writes it, nothing for a missing value); repeatable: several "
        "fields must all match, a field given twice matches either value",
    )
    query.add_argument(
        "--effort",
        metavar="F",
        type=positive_float,
        default=1.0,
        help="how wide an hnsw or ivfpq index is searched, against its default: 2 looks at "
        "twice as many candidates (slower, finds more of the true nearest), 0.5 at half "
        "(default: %(default)s; a flat index is always exact)",
    )
    query.add_argument(
        "--show",
        metavar="A,B",
        type=comma_list,
        help="the record fields to print, in plain and JSON output (default: the id-like "
        "field and the text fields in plain output, all in JSON)",
    )
    query.add_argument(
        "--min-similarity",
        metavar="X",
        type=similarity_bound,
        help="leave out answers less similar than X (-1 to 1)",
    )
    query.add_argument(
        "--model",
        metavar="M",
        help="the embedding model, as for build (default: the one the index was built with, "
        f"as DIR/{MANIFEST} records it)",
    )
    query.set_defaults(run=run_query)

    described = commands.add_parser(
        "info",
        parents=[common],
        help="tell what an index folder holds",
        description="Tells what the index folder DIR holds, from its manifest: the model, "
        "the counts, the fields, the vectors, the index kind, the size on disk, when it was "
        "built, and what its build embedded and took from the cache. Loads no model.",
    )
    described.add_argument("folder", metavar="DIR", type=Path, help="an index folder made by build")
    described.add_argument("--json", action="store_true", help="print a JSON object")
    described.set_defaults(run=run_info)

    check = commands.add_parser(
        "verify",
        parents=[common],
        help="check an index folder's files against its manifest",
        description="Checks that every file DIR's manifest lists is there, with its size and "
        "SHA-256. Prints one line per file that differs; exit status 1 when any does.",
    )
    check.add_argument("folder", metavar="DIR", type=Path, help="an index folder made by build")
    check.set_defaults(run=run_verify)
    cache_command.add_parser(commands, common)
    return parser


def run_build(args: argparse.Namespace) -> int:
    labels = None
    if args.labels is not None:
        try:
            labels = json.loads(args.labels.read_text(encoding="utf-8"))
        except (OSError, UnicodeDecodeError) as exc:
            raise InputError(
                f"cannot read {args.labels}: {getattr(exc, 'strerror', None) or exc}"
            ) from exc
        except json.JSONDecodeError as exc:
            raise InputError(f"{args.labels}: not JSON: {exc}") from exc
        if not args.label_fields:
            raise InputError("--labels needs --label-fields")
    import importlib.util

    if args.cluster is not None and importlib.util.find_spec("distributed") is None:
        raise InputError(f"--cluster needs Dask distributed: {CLUSTER_EXTRA_HINT}")
    cache = None
    if not args.no_cache:
        from .cache import CACHE_FILE, default_path

        cache = args.cache if args.cache is not None else default_path()
        if cache.is_dir():
            cache = cache / CACHE_FILE
    notes: dict[str, Any] = {}
    from .progress import Progress

    with contextlib.ExitStack() as held:
        shown = held.enter_context(Progress(quiet=args.quiet))
        if args.quiet:
            from . import hub

            hub.quiet_downloads()
        table = None
        if args.model is None:
            # The default model is chosen from the texts: the input is read first.
            from .pipeline import record_text

            with shown.reading(args.input):
                table = read_table(args.input, args.format, args.encoding)
            name, why = models.choose(
                [record_text(record, args.text_fields) for record in table.records]
            )
            model_id = models.resolve(name, chosen=why)
        else:
            model_id = models.resolve(args.model)
        chosen = None
        if args.max_memory is not None:
            chosen = memory_plan(model_id, args.max_memory, args.workers, args.cluster, args.input)
        # Before the input is read: a pool's workers load their models meanwhile.
        runner = build_runner(model_id, args.workers, args.cluster, cache, args.input, held, chosen)
        if table is None:
            with shown.reading(args.input):
                table = read_table(args.input, args.format, args.encoding)
        built = build_index(
            table.records,
            args.text_fields,
            args.out,
            model_id,
            model=lambda: ahead_model(model_id, runner, cache, shown.embedding, notes),
            model_notes=notes,
            label_fields=args.label_fields,
            labels=labels,
            batch=args.batch,
            log=args.log,
            source=str(args.input),
            embedding={"cluster": args.cluster} if args.cluster is not None else None,
            memory=None if chosen is None else plan_record(chosen, args.max_memory),
            where=table.where,
            keep_fields=args.keep_fields,
            index=args.index,
        )
    manifest = built.manifest
    # The paths as the caller wrote them.
    log = args.log if args.log is not None else args.out / LOG
    print(f"Built {args.out} in {built.elapsed:.1f} s")
    print(f"  input         {args.input} ({table.format.upper()}, {manifest['records']} records)")
    vectors = "unit-length vectors" if manifest["unit_length"] else "vectors not of unit length"
    print(
        f"  model         {manifest['model']['name']}, dimension {manifest['dimension']}, {vectors}"
    )
    if model_id.chosen is not None:
        print(f"                {model_id.chosen}")
    if "truncated" in notes:
        cut = notes["truncated"]
        print(
            f"  cut short     {cut:,} text{'s' * (cut != 1)} longer than the model's "
            f"{notes['max_tokens']} tokens (their ends were not embedded)"
        )
    print(f"  embedded      {embedded(manifest['embedding'])}")
    print(f"  cache         {cache_line(manifest['embedding'])}")
    print(f"  memory        {memory_line(manifest['memory'])}")
    if chosen is not None:
        print(f"                {chosen.describe(args.max_memory)}")
    print(f"  text fields   {', '.join(manifest['text_fields'])}")
    if manifest["label_fields"]:
        counts = ", ".join(f"{name} ({n} labels)" for name, n in manifest["labels"].items())
        print(f"  label fields  {counts}")
    else:
        print("  label fields  none")
    print(f"  kept fields   {', '.join(manifest['kept_fields']) or 'none'}")
    if manifest["index"]["asked"] != "flat":
        # The default's summary stays as it was.
        print(f"  index         {index_line(manifest['index'])}")
    warned = manifest["warnings"]
    note = " (listed in the log)" if warned else ""
    print(f"  warnings      {warned} record{'s' * (warned != 1)} with missing values{note}")
    width = max(len(w.path) for w in built.written)
    for number, written in enumerate(built.written):
        head = "  written       " if number == 0 else " " * 16
        print(
            f"{head}{written.path:<{width}}  {written.entries:>7} entries  {size(written.size):>8}"
        )
    print(f"  log           {log}")
    return 0


def index_line(index: dict[str, Any]) -> str:
    """The records' index kind and its parameters, from the manifest's "index"."""
    shown = [
        f"{name} {value}"
        for name, value in index.items()
        if name not in ("kind", "metric", "asked", "train")
    ]
    chosen = " (chosen by auto)" if index.get("asked") == "auto" else ""
    return f"{index['kind']}{chosen}" + (f": {', '.join(shown)}" if shown else "")


def embedded(how: dict[str, Any]) -> str:
    """Where the records were embedded, from the manifest's "embedding"."""
    if how["cluster"] is not None:
        workers = how["workers"]
        where = (
            f"on the cluster at {how['cluster']} ({workers} worker thread{'s' * (workers != 1)})"
        )
    elif "shard_size" in how:
        workers = how["workers"]
        where = f"on {workers} local worker process{'es' * (workers != 1)}"
    else:
        return f"in this process, batch {how['batch']}"
    return f"{where}, shards of {how['shard_size']}, batch {how['batch']}"


def memory_plan(
    model_id: models.Model, limit: int, workers: int | None, cluster: str | None, source: Path
) -> Any:
    """The layout whose estimate fits `limit` bytes (`memory.plan`): the
    user's --workers, else the default's layout or fewer processes; an
    InputError when none fits, before any work."""
    from . import memory, pipeline

    if cluster is not None:
        raise InputError("--max-memory plans local processes; it does not go with --cluster")
    count = pipeline.cores()
    best = pipeline.best_layout(count)
    if model_id.kind != "hub":
        # Only a hub model fans out by default.
        best = pipeline.Layout(1, count)
    known = None
    if model_id.kind != "factory":
        known = memory.model_of(models.model_folder(model_id))
    return memory.plan(
        limit, count, (best.processes, best.threads), known, _size(source), workers=workers
    )


def plan_record(chosen: Any, limit: int) -> dict[str, Any]:
    """The manifest's record of a plan for --max-memory, in MB."""
    from .memory import MB

    return {
        "limit_mb": round(limit / MB),
        "planned_mb": round(chosen.total / MB),
        "planned_workers": chosen.processes,
        "tokens_per_run": chosen.tokens,
    }


def memory_line(peaks: dict[str, Any]) -> str:
    """The peaks of the build's processes, from the manifest's "memory"."""
    line = f"peak {peaks['peak_mb']:,} MB (this process)"
    workers = peaks["worker_peaks_mb"]
    if workers:
        each = " each" if len(workers) > 1 else ""
        line += (
            f", {len(workers)} worker{'s' * (len(workers) != 1)} up to {max(workers):,} MB{each}"
        )
    return line


def cache_line(how: dict[str, Any]) -> str:
    """What the embedding cache did, from the manifest's "embedding"."""
    texts = f"{how['embedded']:,} texts embedded, {how['from_cache']:,} from the cache"
    if how["cache"] is None:
        return f"none: {how['embedded']:,} texts embedded"
    return f"{texts} ({how['cache']})"


def size(count: int) -> str:
    for unit, scale in (("MB", 1_000_000), ("kB", 1_000)):
        if count >= scale:
            return f"{count / scale:.1f} {unit}"
    return f"{count} B"


def query_model(args: argparse.Namespace, manifest: dict[str, Any]) -> Any:
    """The model of a query: --model's, else the one the manifest records
    (a hub model's files from the hub cache as they were, with no network
    request; a folder); a factory runs only when --model names it."""
    # A query needs only embed_query: the ONNX models come without the
    # langchain wrapper, whose import would double the query's time.
    if args.model is not None:
        return make_model(models.resolve(args.model), plain=True)
    record = manifest["model"]
    recorded = record.get("id")
    where = f"{args.folder / MANIFEST}: the field 'model.id'"
    try:
        kind = models.kind_of(recorded)
    except models.ModelError as exc:
        raise models.ModelError(
            f"{where} names {recorded!r}, which is no model here ({exc}); --model picks one"
        ) from None
    if kind == "factory":
        raise models.ModelError(
            f"{args.folder} was built with the model factory {recorded}; a factory named by a "
            f"folder's manifest is not run: pass --model {recorded} to run it"
        )
    try:
        return make_model(models.recorded(record), plain=True)
    except models.ModelError as exc:
        raise models.ModelError(
            f"{exc} (the model {args.folder} was built with; --model picks another)"
        ) from exc


def queries(texts: Sequence[str]) -> Iterator[str]:
    """The query texts, "-" standing for the lines of standard input (empty
    ones left out), each given as soon as it is read."""
    for text in texts:
        if text != "-":
            yield text
            continue
        for line in sys.stdin:
            line = line.rstrip("\r\n")
            if line.strip():
                yield line


def run_query(args: argparse.Namespace) -> int:
    # Everything that needs no model is checked before it is made: loading takes seconds.
    if any(not text.strip() for text in args.text):
        raise InputError("an empty query: give the text to search for")
    with replacement.reading(args.folder):
        manifest = read_manifest(args.folder)
    where: dict[str, list[str]] = {}
    for name, value in args.where or ():
        allowed = where.setdefault(name, [])
        if value not in allowed:
            allowed.append(value)
    check_query(args.folder, manifest, args.label_field, args.show, where)
    unit = manifest["unit_length"]
    if args.min_similarity is not None and not unit:
        raise InputError(
            f"--min-similarity: {args.folder} holds vectors not of unit length, whose "
            "distances are no cosine similarity; leave it out"
        )
    model = query_model(args, manifest)
    index = OpenIndex(args.folder, model, manifest, args.label_field)
    # One query given as an argument: its answers alone; else each query's
    # answers under it (a JSON line each with --json), as each comes.
    alone = args.text == [args.text[0]] and args.text[0] != "-"
    fields = answers.shown_fields(manifest, record_fields(manifest), args.show)
    width = answers.columns()
    for text in queries(args.text):
        asked = index.ask(text, args.k, where=where, effort=args.effort)
        found = [answers.with_similarity(a, unit) for a in asked]
        if args.min_similarity is not None:
            found = [a for a in found if a["similarity"] >= args.min_similarity]
        if args.json:
            found = [answers.picked(a, args.show) for a in found]
            shown = found if alone else {"query": text, "answers": found}
            print(json.dumps(shown, ensure_ascii=False, indent=2 if alone else None), flush=True)
            continue
        if not alone:
            print(answers.cut(f"Q: {one_line(text)}", width))
        for answer in found:
            for line in answers.plain_lines(answer, fields, width):
                print(line)
        sys.stdout.flush()
    return 0


def run_info(args: argparse.Namespace) -> int:
    from .info import describe, text_lines

    described = describe(args.folder)
    if args.json:
        print(json.dumps(described, ensure_ascii=False, indent=2))
        return 0
    for line in text_lines(described, size(described["size"])):
        print(line)
    return 0


def run_verify(args: argparse.Namespace) -> int:
    manifest, problems = verify(args.folder)
    for problem in problems:
        print(problem)
    count = len(manifest["files"])
    if problems:
        raise IndexFolderError(
            f"{args.folder}: {len(problems)} of the {count} files its manifest lists differ"
        )
    print(f"{args.folder}: all {count} files its manifest lists are as it says")
    return 0


def one_line(text: str) -> str:
    return " ".join(text.split("\n")).strip()


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command with `argv` (default: the process's arguments) and
    returns its exit status: 0, 1 for an error, 2 for a usage error."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # --help, --version and usage errors
        return exc.code if isinstance(exc.code, int) else 2
    # The store's package announces its own retirement at import; not news here.
    warnings.filterwarnings("ignore", message="`langchain-community` is being sunset")
    debug = getattr(args, "debug", False)
    signals.install()
    try:
        status: int = args.run(args)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader went away (query ... | head): nothing more to say, and
        # the interpreter must not try again at exit.
        with contextlib.suppress(OSError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Interrupted as exc:
        print(f"{PROG}: interrupted ({exc.signal_name})", file=sys.stderr)
        return exc.status
    except LorvaneError as exc:
        failure: Exception = exc
        message = str(exc)
    except Exception as exc:
        failure = exc
        message = f"{type(exc).__name__}: {exc}"
    if debug:
        traceback.print_exception(type(failure), failure, failure.__traceback__)
    print(f"{PROG}: error: {one_line(message)}", file=sys.stderr)
    return 1
