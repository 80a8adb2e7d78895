"""A sentence-transformers BERT model folder run on ONNX Runtime.

`OnnxEngine` tokenizes with the folder's `tokenizer.json` (through
`tokenizers`), runs the model's graph on ONNX Runtime and pools and
normalises as the folder's own modules say (`modules.json`,
`1_Pooling/config.json`, a `Normalize` module), with the prefixes of
`config_sentence_transformers.json`'s prompts. `OnnxEmbeddings` is the same
engine as a langchain `Embeddings` (`onnx_embeddings`, made at its first use
here): the engine alone imports no langchain, and nothing here imports
torch, so that a query process starts quickly.

The graph is made on this machine once: the repo's own ONNX graph where the
model names one (checked against the weights it stands for), else written
from the folder's safetensors weights (`bert_graph`); then optimised by ONNX
Runtime's transformer optimiser (fused attention, layer norm and GELU), and
for the int8 variant its MatMul and Attention weights quantised per channel, the
few largest input channels of each feed-forward MatMul kept in float. It is kept in the
cache folder (`graph_cache()`), under a name that holds the hash of the
weights and of config.json, the runtime's version, the variant and the
recipe's version: a change of any of them makes a new graph. A graph is
written in a temporary folder beside and renamed into place, under a lock
file, so that two processes that need it at once make it once and both use
it; a cached graph that the runtime cannot load is made again.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import logging
import os
import re
import shutil
import tempfile
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from .errors import OnnxModelError as OnnxModelError

if TYPE_CHECKING:
    from .onnx_embeddings import OnnxEmbeddings as OnnxEmbeddings

Variant = Literal["fp32", "int8"]
VARIANTS: tuple[Variant, ...] = ("fp32", "int8")
# Part of each graph's name: bump a variant's when the way its graph is made
# changes, so that graphs made the old way are not used; the command's
# embedding cache stamps each variant's vectors with its own.
RECIPES: dict[Variant, int] = {"fp32": 3, "int8": 4}
CACHE_ENV = "LORVANE_INDEX_CACHE"
CACHE_NAME = "lorvane-index"
INPUTS = ("input_ids", "attention_mask", "token_type_ids")
OPSET = 17
# How long a process waits for another one that is making the same graph.
LOCK_TIMEOUT = 900.0
_WEIGHTS = ("model.safetensors",)
_POOLING_MODES = {
    "pooling_mode_cls_token": "cls",
    "pooling_mode_mean_tokens": "mean",
    "pooling_mode_max_tokens": "max",
    "pooling_mode_mean_sqrt_len_tokens": "mean_sqrt_len",
}
_ST = "sentence_transformers.models."
# The feed-forward MatMuls of every layer, as the exporter names them. Their
# inputs (a layer norm's output, GELU's output) each have a few channels far
# larger than the rest, which set the one scale per tensor of their int8
# form and cost it the most (bench/RESULTS-model.md).
FEED_FORWARD = (r"/intermediate/dense/", r"layer\.\d+/output/dense/")
# How many of those inputs' channels, the largest, are multiplied in float:
# a few channels (one above all) run 10 to 30 times the median, and set the
# one scale of the int8 form of all the others.
OUTLIERS = 8
# Texts whose run through the fp32 graph finds those channels. The one or
# two far larger than the rest are the same ones for 300 texts of the
# benchmarks' corpus (bench/RESULTS-model.md), so a few plain texts do.
CALIBRATION = (
    "Return the number of items in the container.",
    "Heat the oil in a wok, add the garlic and fry until golden.",
    "The quick brown fox jumps over the lazy dog.",
    "Raise ValueError if the argument is not a positive integer.",
    "Open the file for reading and return a stream of its lines.",
    "A recipe for hot and sour soup with tofu, mushrooms and vinegar.",
    "无法打开文件：权限不够",
    "麻婆豆腐是一道以豆腐为主料的四川菜。",
    "正在读取软件包列表... 完成",
    "Tofu 豆腐 with chilli oil 辣油 and Sichuan pepper 花椒",
    "usage: prog [-h] [--verbose] FILE...",
    "Connection refused: the server at 127.0.0.1:8080 did not answer.",
)

FloatArray = npt.NDArray[np.float32]


# ---- the model folder ---------------------------------------------------------


@dataclass(frozen=True)
class ModelFolder:
    """What a sentence-transformers folder says about its model. `graph`:
    an ONNX file of the model's transformer to optimise in place of a graph
    written from the weights; `known`: (path, SHA-256, message) of files
    whose checksum is known (a hub cache's), each checked when the file is
    read to make a graph, the message the error's when it differs."""

    path: Path
    weights: Path | None
    max_length: int
    pooling: str
    normalize: bool
    num_heads: int
    hidden_size: int
    prompts: tuple[tuple[str, str], ...] = ()
    graph: Path | None = None
    known: tuple[tuple[str, str, str], ...] = ()

    @classmethod
    def read(
        cls,
        folder: str | os.PathLike[str],
        *,
        graph: Path | None = None,
        known: tuple[tuple[str, str, str], ...] = (),
    ) -> ModelFolder:
        path = Path(folder)
        modules = _json(path / "modules.json")
        types = [str(module.get("type", "")) for module in modules]
        if not types or types[0] != _ST + "Transformer" or modules[0].get("path", "") != "":
            raise OnnxModelError(
                f"{path}: modules.json does not start with the folder's Transformer"
            )
        known_modules = {_ST + "Pooling", _ST + "Normalize"}
        if _ST + "Pooling" not in types or not set(types[1:]) <= known_modules:
            raise OnnxModelError(
                f"{path}: modules.json holds {types[1:]}; only Pooling and Normalize run here"
            )
        pooling_dir = path / modules[types.index(_ST + "Pooling")]["path"]
        config = _json(path / "config.json")
        if config.get("model_type") != "bert":
            raise OnnxModelError(
                f"{path}: a {config.get('model_type')} model; only BERT-family models run here "
                "(their graph is written from the weights without torch)"
            )
        weights = next((path / n for n in _WEIGHTS if (path / n).is_file()), None)
        if weights is None and graph is None:
            raise OnnxModelError(
                f"{path}: no weights ({' or '.join(_WEIGHTS)}; a pickled pytorch_model.bin "
                "is not read)"
            )
        st_config = path / "config_sentence_transformers.json"
        prompts: dict[str, str] = {}
        if st_config.is_file():
            found = _json(st_config).get("prompts") or {}
            prompts = {str(k): str(v) for k, v in found.items() if isinstance(v, str) and v}
        return cls(
            path=path,
            weights=weights,
            max_length=int(_json(path / "sentence_bert_config.json")["max_seq_length"]),
            pooling=_pooling(pooling_dir),
            normalize=_ST + "Normalize" in types,
            num_heads=int(config["num_attention_heads"]),
            hidden_size=int(config["hidden_size"]),
            prompts=tuple(sorted(prompts.items())),
            graph=graph,
            known=known,
        )

    def source(self) -> Path:
        """The file the graph is made from: the repo's own graph, else the weights."""
        made_from = self.graph if self.graph is not None else self.weights
        assert made_from is not None
        return made_from

    def digest(self) -> str:
        """The sha256 of what the graph is made from and of config.json."""
        digest = hashlib.sha256()
        known = {path: sha for path, sha, _ in self.known}
        for file in (self.source(), self.path / "config.json"):
            sha = known.get(str(file))
            digest.update((sha if sha is not None else _sha256(file)).encode())
        return digest.hexdigest()

    def check(self, file: Path) -> None:
        """OnnxModelError when `file`'s known SHA-256 is not its content's."""
        for path, sha, message in self.known:
            if path == str(file) and _sha256(file) != sha:
                raise OnnxModelError(message)

    def prompt(self, kind: str) -> str:
        """The prefix the model's configuration gives texts of `kind`
        ("query", "document"), or ""."""
        prompts = dict(self.prompts)
        if kind == "document":
            return prompts.get("document", prompts.get("passage", ""))
        return prompts.get(kind, "")


def _sha256(file: Path) -> str:
    digest = hashlib.sha256()
    with open(file, "rb") as f:
        while block := f.read(1 << 20):
            digest.update(block)
    return digest.hexdigest()


def _json(file: Path) -> Any:
    try:
        return json.loads(file.read_text(encoding="utf-8"))
    except (OSError, ValueError) as exc:
        raise OnnxModelError(f"{file}: {exc}") from None


def _pooling(folder: Path) -> str:
    config = _json(folder / "config.json")
    chosen = [mode for key, mode in _POOLING_MODES.items() if config.get(key)]
    others = [
        key
        for key, value in config.items()
        if key.startswith("pooling_mode_") and key not in _POOLING_MODES and value
    ]
    if len(chosen) != 1 or others or config.get("include_prompt") is False:
        raise OnnxModelError(f"{folder}/config.json: a pooling other than one plain mode")
    return chosen[0]


# ---- the cache of graphs ------------------------------------------------------


def graph_cache() -> Path:
    """$LORVANE_INDEX_CACHE if set, else the user's cache folder (basics.cache_folder)."""
    from .basics import cache_folder

    override = os.environ.get(CACHE_ENV)
    if override:
        return Path(override)
    return cache_folder()


def graph_name(digest: str, variant: Variant) -> str:
    import onnxruntime

    return f"{digest[:32]}-ort{onnxruntime.__version__}-{variant}-r{RECIPES[variant]}.onnx"


def open_graph(
    folder: ModelFolder,
    variant: Variant,
    options: Any = None,
    cache: Path | None = None,
) -> tuple[Any, Path]:
    """An `onnxruntime.InferenceSession` of the folder's graph and the
    graph's path, the graph made first when the cache holds none that loads."""
    cache = graph_cache() if cache is None else cache
    path = cache / graph_name(folder.digest(), variant)
    session = _try_session(path, options)
    if session is not None:
        return session, path
    try:
        cache.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise OnnxModelError(f"cannot make the graph cache {cache}: {exc}") from None
    with _locked(path):
        # Another process may have made it while this one waited.
        session = _try_session(path, options)
        if session is None:
            _make_into(path, folder, variant, options, cache)
            session = _try_session(path, options)
        if session is None:
            raise OnnxModelError(f"the graph just made at {path} does not load")
        return session, path


def _try_session(path: Path, options: Any) -> Any:
    """The session of the graph at `path`, or None for none or one that does
    not load (cut short, overwritten, of other inputs)."""
    if not path.is_file():
        return None
    import onnxruntime

    try:
        session = onnxruntime.InferenceSession(
            str(path), sess_options=options, providers=["CPUExecutionProvider"]
        )
    except Exception:  # the runtime's own error types for a bad graph
        return None
    if tuple(sorted(i.name for i in session.get_inputs())) != tuple(sorted(INPUTS)):
        return None
    return session


@contextlib.contextmanager
def _locked(path: Path) -> Iterator[None]:
    """Holds `path`.lock exclusively (a lock the kernel drops when its holder dies)."""
    from .basics import flocked

    def refuse() -> Exception:
        return OnnxModelError(f"another process has been making {path} for {LOCK_TIMEOUT:.0f} s")

    with open(path.with_name(path.name + ".lock"), "a+b") as lock:
        with flocked(lock.fileno(), timeout=LOCK_TIMEOUT, poll=0.2, refuse=refuse):
            yield


def _make_into(
    path: Path, folder: ModelFolder, variant: Variant, options: Any, cache: Path
) -> None:
    """Makes the graph in a scratch folder beside `path` and renames it to `path`."""
    prefix = f".{path.name}.making-"
    # Under the lock no other process makes this graph: a scratch folder of
    # its name was left by one that died.
    for stale in cache.glob(prefix + "*"):
        shutil.rmtree(stale, ignore_errors=True)
    scratch = Path(tempfile.mkdtemp(prefix=prefix, dir=cache))
    try:
        made = scratch / "graph.onnx"
        if variant == "fp32":
            make_fp32_graph(folder, made, scratch)
        else:
            # The int8 graph is the fp32 graph quantised; that one is cached too.
            fp32 = path.with_name(graph_name(folder.digest(), "fp32"))
            if _try_session(fp32, options) is None:
                with _locked(fp32):
                    if _try_session(fp32, options) is None:
                        _make_into(fp32, folder, "fp32", options, cache)
            quantize_graph(fp32, made, tokenizer=folder.path / "tokenizer.json")
        with open(made, "rb") as f:
            os.fsync(f.fileno())
        os.replace(made, path)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---- making a graph -------------------------------------------------------------

# How close the repo's own graph must come to the one written from the
# weights it stands for, on CALIBRATION (cosine of the pooled vectors).
AGREEMENT = 0.99999


def make_fp32_graph(folder: ModelFolder, out: Path, scratch: Path) -> None:
    """The model's transformer as an ONNX graph optimised for the CPU: the
    repo's own graph where the folder names one (checked against a graph
    written from the weights), else the graph written from the weights."""
    from onnxruntime.transformers.optimizer import optimize_model

    from . import bert_graph

    # Each file is checked before any is read.
    for file in (folder.weights, folder.graph):
        if file is not None:
            folder.check(file)
    written: Path | None = None
    if folder.weights is not None:
        written = scratch / "written.onnx"
        try:
            bert_graph.build(folder.weights, _json(folder.path / "config.json"), written)
        except bert_graph.GraphError as exc:
            raise OnnxModelError(f"{folder.path}: {exc}") from None
    raw = written
    if folder.graph is not None:
        if written is not None:
            _check_agreement(folder, folder.graph, written)
        raw = folder.graph
    assert raw is not None
    with _root_log_muted():
        optimized = optimize_model(
            str(raw),
            model_type="bert",
            num_heads=folder.num_heads,
            hidden_size=folder.hidden_size,
            # Its fusions only: the runtime's own pass first would import torch.
            opt_level=0,
        )
    optimized.save_model_to_file(str(out))


def _check_agreement(folder: ModelFolder, graph: Path, written: Path) -> None:
    """OnnxModelError unless `graph` gives the vectors of the graph written
    from the weights, on CALIBRATION."""
    import onnxruntime
    from tokenizers import Tokenizer

    words = Tokenizer.from_file(str(folder.path / "tokenizer.json"))
    words.enable_truncation(folder.max_length)
    encodings = words.encode_batch(list(CALIBRATION))
    vectors = []
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = _threads()
    for path in (graph, written):
        session = onnxruntime.InferenceSession(
            str(path), options, providers=["CPUExecutionProvider"]
        )
        rows = [_pool(*_hidden(session, [e]), folder.pooling)[0] for e in encodings]
        block = np.asarray(rows, dtype=np.float64)
        vectors.append(block / np.linalg.norm(block, axis=1, keepdims=True))
    cosines = (vectors[0] * vectors[1]).sum(axis=1)
    if cosines.min() < AGREEMENT:
        raise OnnxModelError(
            f"{graph}: its vectors differ from those of the weights it stands for "
            f"(cosine {cosines.min():.6f} < {AGREEMENT}); not used"
        )


def _hidden(session: Any, encodings: list[Any]) -> tuple[FloatArray, npt.NDArray[np.int64]]:
    width = max(len(e.ids) for e in encodings)
    ids = np.zeros((len(encodings), width), dtype=np.int64)
    mask = np.zeros_like(ids)
    types = np.zeros_like(ids)
    for row, encoding in enumerate(encodings):
        n = len(encoding.ids)
        ids[row, :n] = encoding.ids
        mask[row, :n] = encoding.attention_mask
        types[row, :n] = encoding.type_ids
    feed = {"input_ids": ids, "attention_mask": mask, "token_type_ids": types}
    hidden: FloatArray = session.run(None, feed)[0]
    return hidden, mask


def quantize_graph(
    fp32: Path,
    out: Path,
    *,
    ops: Sequence[str] = ("MatMul", "Attention"),
    per_channel: bool = True,
    reduce_range: bool = True,
    unsigned: bool = False,
    keep_float: Sequence[str] = (),
    outliers: int = OUTLIERS,
    split: Sequence[str] = FEED_FORWARD,
    tokenizer: Path | None = None,
) -> None:
    """The optimised graph with the weights of `ops` in int8 (one scale per
    output channel, 7 bits unless `reduce_range` is false), activations
    quantised at run time; the nodes whose names match one of the regular
    expressions `keep_float` stay in float (each must match some node).

    When MatMuls are quantised, those that `split` matches (by default the
    feed-forward ones) have their `outliers` input channels of the largest
    magnitude, found by running the fp32 graph on CALIBRATION (tokenized
    with the `tokenizer` file), multiplied in float beside the int8 product
    of the others."""
    import onnx
    from onnxruntime.quantization import QuantType, quantize_dynamic

    model = onnx.load(str(fp32))
    names = [node.name for node in model.graph.node]
    for pattern in (*keep_float, *split):
        if not any(re.search(pattern, name) for name in names):
            raise OnnxModelError(f"{fp32}: no node's name matches {pattern!r}")
    kept = [name for name in names if any(re.search(pattern, name) for pattern in keep_float)]
    source = fp32
    # Beside `out`: in the cache's scratch folder when the graph is made for it.
    with tempfile.TemporaryDirectory(dir=out.parent) as scratch:
        if outliers > 0 and split and "MatMul" in ops:
            if tokenizer is None:
                raise OnnxModelError(f"{fp32}: splitting out outliers needs the tokenizer")
            targets = [
                node
                for node in model.graph.node
                if node.op_type == "MatMul"
                and node.name not in kept
                and any(re.search(pattern, node.name) for pattern in split)
            ]
            peaks = _input_peaks(fp32, [node.input[0] for node in targets], tokenizer)
            kept += _split_outliers(model, targets, peaks, outliers)
            source = Path(scratch) / "split.onnx"
            onnx.save(model, str(source))
        with _root_log_muted():
            quantize_dynamic(
                str(source),
                str(out),
                op_types_to_quantize=list(ops),
                nodes_to_exclude=kept,
                per_channel=per_channel,
                reduce_range=reduce_range,
                weight_type=QuantType.QUInt8 if unsigned else QuantType.QInt8,
                # The fused nodes are of the runtime's own domain, which ONNX's shape
                # inference does not know: their outputs are float.
                extra_options={"DefaultTensorType": onnx.TensorProto.FLOAT},
            )


def _input_peaks(fp32: Path, inputs: list[str], tokenizer: Path) -> dict[str, Any]:
    """The largest magnitude of each channel of the named values over
    CALIBRATION, run one text at a time (no padding) through the fp32 graph."""
    import onnx
    import onnxruntime
    from tokenizers import Tokenizer

    model = onnx.load(str(fp32))
    for name in inputs:
        model.graph.output.append(
            onnx.helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, None)
        )
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = _threads()
    session = onnxruntime.InferenceSession(
        model.SerializeToString(), options, providers=["CPUExecutionProvider"]
    )
    words = Tokenizer.from_file(str(tokenizer))
    peaks: dict[str, Any] = {}
    for encoding in words.encode_batch(list(CALIBRATION)):
        ids = np.asarray([encoding.ids], dtype=np.int64)
        feed = {
            "input_ids": ids,
            "attention_mask": np.ones_like(ids),
            "token_type_ids": np.zeros_like(ids),
        }
        for name, value in zip(inputs, session.run(inputs, feed)):
            peak = np.abs(value).reshape(-1, value.shape[-1]).max(axis=0)
            peaks[name] = np.maximum(peaks[name], peak) if name in peaks else peak
    return peaks


def _split_outliers(model: Any, targets: list[Any], peaks: dict[str, Any], count: int) -> list[str]:
    """Rewrites each target MatMul x·W as (x with its `count` peak channels
    zeroed)·(W with those rows zeroed) + x[peak channels]·W[peak rows]: the
    int8 form of the first then takes its one activation scale from the other
    channels. Returns the names of the float MatMuls it adds."""
    from onnx import helper, numpy_helper

    graph = model.graph
    weights = {init.name: init for init in graph.initializer}
    added = []
    for node in targets:
        weight = weights[node.input[1]]
        w = numpy_helper.to_array(weight).astype(np.float32)
        x, y, base = node.input[0], node.output[0], node.name
        chosen = np.sort(np.argsort(-peaks[x], kind="stable")[:count]).astype(np.int64)
        mask = np.ones(w.shape[0], dtype=np.float32)
        mask[chosen] = 0
        rest = w * mask[:, None]
        weight.CopyFrom(numpy_helper.from_array(rest, weight.name))
        graph.initializer.extend(
            [
                numpy_helper.from_array(mask, f"{base}/outliers/mask"),
                numpy_helper.from_array(chosen, f"{base}/outliers/channels"),
                numpy_helper.from_array(w[chosen], f"{base}/outliers/weight"),
            ]
        )
        node.input[0], node.output[0] = f"{base}/outliers/rest", f"{base}/outliers/rest_product"
        at = list(graph.node).index(node)
        before = [
            helper.make_node(
                "Mul", [x, f"{base}/outliers/mask"], [node.input[0]], name=f"{base}/outliers/Mul"
            ),
            helper.make_node(
                "Gather",
                [x, f"{base}/outliers/channels"],
                [f"{base}/outliers/input"],
                name=f"{base}/outliers/Gather",
                axis=-1,
            ),
            helper.make_node(
                "MatMul",
                [f"{base}/outliers/input", f"{base}/outliers/weight"],
                [f"{base}/outliers/product"],
                name=f"{base}/outliers/MatMul",
            ),
        ]
        after = helper.make_node(
            "Add", [node.output[0], f"{base}/outliers/product"], [y], name=f"{base}/outliers/Add"
        )
        for offset, extra in enumerate(before):
            graph.node.insert(at + offset, extra)
        graph.node.insert(at + len(before) + 1, after)
        added.append(f"{base}/outliers/MatMul")
    return added


@contextlib.contextmanager
def _root_log_muted() -> Iterator[None]:
    """Drops what is logged on the root logger meanwhile. The quantiser logs
    its advice there, which would also install a handler on the caller's
    root logger (logging.warning's basicConfig) and print to stderr."""
    root = logging.getLogger()
    placeholder = logging.NullHandler() if not root.handlers else None
    drop = logging.Filter("no record's logger has this name")
    if placeholder is not None:
        root.addHandler(placeholder)
    root.addFilter(drop)
    try:
        yield
    finally:
        root.removeFilter(drop)
        if placeholder is not None:
            root.removeHandler(placeholder)


# ---- the embeddings ------------------------------------------------------------


def _threads() -> int:
    """Threads of one run: OMP_NUM_THREADS where set (a fanned-out worker's
    share), else one per processor this process may run on. Not 0, the
    runtime's own choice: that starts a thread for every core of the machine,
    each pinned to its core, whatever processors the process was given
    (taskset, a container's CPU set). The vectors are the same bits for any
    count (bench/RESULTS-model.md, "Cold queries")."""
    try:
        asked = max(0, int(os.environ.get("OMP_NUM_THREADS", "0")))
    except ValueError:
        asked = 0
    if asked:
        return asked
    from .basics import usable_cores

    return usable_cores()


# Tokens a graph run holds at most (its rows times its padded width). The
# runtime's arena keeps the blocks of the largest run for the session's life,
# and a run's attention scores grow with rows x width x width: 32 texts of
# 256 tokens hold 100 MB of them a layer. 1,024 runs long texts 4 at a time
# and short ones by the hundred, at 0.43 times the peak of 32 texts a run
# and no slower (bench/RESULTS-memory.md).
TOKENS_PER_RUN = 1024


def runs(lengths: Sequence[int], tokens: int | None, rows: int | None) -> list[list[int]]:
    """The indexes of texts of token `lengths` grouped into graph runs:
    sorted by length (texts of about one length waste little on padding),
    each run at most `rows` texts and `tokens` of rows x padded width (None:
    no bound), and at least one text."""
    order = sorted(range(len(lengths)), key=lambda i: lengths[i])
    grouped: list[list[int]] = []
    run: list[int] = []
    for i in order:
        # Sorted ascending: this text sets the run's padded width.
        fits = (rows is None or len(run) < rows) and (
            tokens is None or (len(run) + 1) * lengths[i] <= tokens
        )
        if run and not fits:
            grouped.append(run)
            run = []
        run.append(i)
    if run:
        grouped.append(run)
    return grouped


class OnnxEngine:
    """The folder's model on ONNX Runtime: `variant` "fp32" (the optimised
    graph) or "int8"; `threads` per run (default: `OMP_NUM_THREADS`, else the
    runtime's choice); `cache` the graph cache (default `graph_cache()`).
    A graph run holds at most `tokens` (rows x padded width) and at most
    `batch_size` texts; None for either is no bound.
    Its `embed_documents` and `embed_query` are an `Embeddings`' own."""

    def __init__(
        self,
        folder: str | os.PathLike[str] | ModelFolder,
        variant: Variant = "fp32",
        *,
        threads: int | None = None,
        tokens: int | None = TOKENS_PER_RUN,
        batch_size: int | None = None,
        cache: str | os.PathLike[str] | None = None,
    ) -> None:
        if variant not in VARIANTS:
            raise OnnxModelError(f"no ONNX variant {variant!r}; there are {', '.join(VARIANTS)}")
        import onnxruntime

        self.folder = folder if isinstance(folder, ModelFolder) else ModelFolder.read(folder)
        self.variant = variant
        self.tokens = tokens
        self.batch_size = batch_size
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = _threads() if threads is None else threads
        options.inter_op_num_threads = 1
        self.session, self.graph = open_graph(
            self.folder, variant, options, None if cache is None else Path(cache)
        )
        self.tokenizer = tokenizer(self.folder)

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        return self.embed(texts).tolist()  # type: ignore[no-any-return]

    def embed_query(self, text: str) -> list[float]:
        return self.embed([text], "query")[0].tolist()  # type: ignore[no-any-return]

    def embed(self, texts: Sequence[str], kind: str = "document") -> FloatArray:
        """The vectors of `texts` (of `kind`, "document" or "query": the
        model's prefix for it, if any, goes first), one float32 row each."""
        prefix = self.folder.prompt(kind)
        encodings = self.tokenizer.encode_batch([prefix + text for text in texts])
        lengths = [len(e.ids) for e in encodings]
        out = np.empty((len(encodings), self.folder.hidden_size), dtype=np.float32)
        for chosen in runs(lengths, self.tokens, self.batch_size):
            out[chosen] = self._run([encodings[i] for i in chosen])
        return out

    def _run(self, encodings: list[Any]) -> FloatArray:
        hidden, mask = _hidden(self.session, encodings)
        vectors = _pool(hidden, mask, self.folder.pooling)
        # Unit length whether or not the model has a Normalize module (as
        # sentence-transformers' normalize_embeddings=True): the index's L2
        # distances then rank as cosine similarity does.
        norms = np.linalg.norm(vectors, axis=1, keepdims=True)
        unit: FloatArray = (vectors / np.maximum(norms, 1e-12)).astype(np.float32, copy=False)
        return unit


def tokenizer(folder: ModelFolder) -> Any:
    """The folder's tokenizer, cutting texts at the model's maximum length."""
    from tokenizers import Tokenizer

    words = Tokenizer.from_file(str(folder.path / "tokenizer.json"))
    words.no_padding()
    words.enable_truncation(folder.max_length)
    return words


# Texts tokenized at a time to count those cut short: the tokenizer's
# encodings of a whole input (each token's string, offsets and the cut-off
# ends) take several hundred bytes a token, 600 MB for 20,000 docstrings.
COUNT_CHUNK = 512


def count_long(folder: ModelFolder, texts: Sequence[str], words: Any = None) -> int:
    """How many of `texts` (as documents) the model cuts at its maximum length."""
    words = tokenizer(folder) if words is None else words
    prefix = folder.prompt("document")
    cut = 0
    for start in range(0, len(texts), COUNT_CHUNK):
        chunk = [prefix + t for t in texts[start : start + COUNT_CHUNK]]
        cut += sum(1 for e in words.encode_batch(chunk) if len(e.overflowing) > 0)
    return cut


def _pool(hidden: FloatArray, mask: npt.NDArray[np.int64], mode: str) -> FloatArray:
    if mode == "cls":
        return hidden[:, 0]
    weights = mask[:, :, None].astype(np.float32)
    pooled: FloatArray
    if mode == "max":
        pooled = np.where(weights > 0, hidden, np.float32(-1e9)).max(axis=1)
    else:
        sums = (hidden * weights).sum(axis=1)
        counts = np.maximum(weights.sum(axis=1), 1e-9)
        pooled = np.asarray(sums / (counts if mode == "mean" else np.sqrt(counts)), np.float32)
    return pooled


def __getattr__(name: str) -> Any:
    # The Embeddings class imports langchain_core (most of a second), which
    # the query path does without.
    if name == "OnnxEmbeddings":
        from .onnx_embeddings import OnnxEmbeddings

        return OnnxEmbeddings
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
