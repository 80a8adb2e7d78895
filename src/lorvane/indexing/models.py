"""The embedding models that `lorvane-index` can use, named by a model id.

A model id is one of:

- a short name: ``minilm`` (sentence-transformers/all-MiniLM-L6-v2, its graph
  Xenova/all-MiniLM-L6-v2's ``onnx/model.onnx``), ``minilm-int8`` (the same
  with its weights quantised to int8: faster, a little less exact) or
  ``multilingual`` (sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2,
  which reads Chinese, Japanese and Korean among some fifty languages);
- a model hub id, ``org/name`` or ``org/name@revision``, of a
  sentence-transformers BERT-family model with safetensors weights;
- the path of a sentence-transformers model folder with safetensors weights;
- ``package.module:factory``: a callable, called with no arguments, that
  returns any ``langchain_core.embeddings.Embeddings`` (a hosted embedding
  service's client, a model of your own).

With no id, the command chooses `minilm` or `multilingual` from the texts
(`choose`). Hub models come from the hub cache (`hub`); every model but a
factory's runs on ONNX Runtime (`onnx_model`), with no torch, pools as its
own modules say and gives unit-length vectors, so that the index's L2
distances rank as cosine similarity does. The short
names win over a folder of the same name in the current folder (reach that
one as ``./minilm``), and a folder over a hub id of the same spelling.

`resolve(model_id)` settles a model id into a `Model`, fetching what the hub
cache lacks; `recorded(manifest["model"])` finds a built index's model in the
cache again, with no network request. `model_factory(model)` gives a
picklable callable with no arguments that makes the model, so that whatever
runs the model elsewhere (a pool of worker processes) can make its own copy;
`load_model(model)` makes it here.
"""

from __future__ import annotations

import functools
import os
import pkgutil
import re
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Literal

from . import hub
from .errors import ModelError as ModelError

DEFAULT_ID = "minilm"
MULTILINGUAL = "multilingual"
MINILM_REPO = "sentence-transformers/all-MiniLM-L6-v2"


@dataclass(frozen=True)
class Short:
    repo: str
    variant: Literal["fp32", "int8"]
    about: str


SHORT = {
    DEFAULT_ID: Short(MINILM_REPO, "fp32", "English; the default"),
    "minilm-int8": Short(MINILM_REPO, "int8", "minilm with int8 weights: faster, less exact"),
    MULTILINGUAL: Short(
        "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2",
        "fp32",
        "some fifty languages, Chinese, Japanese and Korean among them",
    ),
}
# Repos whose ONNX graph another repo serves: that graph is optimised in
# place of one written from the weights (and checked against them).
GRAPHS = {MINILM_REPO: ("Xenova/all-MiniLM-L6-v2", "onnx/model.onnx")}
# The default is `multilingual` when at least this share of the letters of
# a sample of the texts are of Chinese, Japanese or Korean script.
CJK_SHARE = 0.5
SAMPLE = 1000
_CJK = re.compile(
    "[\u1100-\u11ff\u3040-\u30ff\u3130-\u318f\u3400-\u4dbf\u4e00-\u9fff"
    "\uac00-\ud7af\uf900-\ufaff\U00020000-\U0002fa1f]"
)
_FACTORY = re.compile(r"^[A-Za-z_][\w.]*:[A-Za-z_][\w.]*$")
Kind = Literal["hub", "folder", "factory"]


@dataclass(frozen=True)
class Model:
    """A settled model id: `id` as the manifest records it; for a hub
    model its sources (the sentence-transformers repo, then the repo of its
    graph, if another serves it) at their resolved commits."""

    id: str
    kind: Kind
    variant: Literal["fp32", "int8"] = "fp32"
    sources: tuple[hub.Source, ...] = ()
    graph: str | None = None
    chosen: str | None = None

    def record(self) -> dict[str, Any]:
        """The manifest's "model", but for its name."""
        out: dict[str, Any] = {"id": self.id}
        if self.sources:
            out["sources"] = [source.record() for source in self.sources]
        if self.graph is not None:
            out["graph"] = f"{self.sources[-1].repo}/{self.graph}"
        if self.chosen is not None:
            out["chosen"] = self.chosen
        return out


def short_names() -> str:
    return ", ".join(SHORT)


def kind_of(model_id: str | Model | None) -> str:
    """ "short", "hub", "folder" or "factory", with no network request;
    ModelError for a model id that is none of them."""
    if isinstance(model_id, Model):
        return model_id.kind
    if model_id is None or model_id in SHORT:
        return "short"
    if os.path.isdir(model_id):
        return "folder"
    if hub.is_hub_id(model_id):
        return "hub"
    if _FACTORY.match(model_id):
        return "factory"
    if os.path.exists(model_id):
        raise ModelError(f"--model {model_id}: not a folder")
    raise ModelError(
        f"--model {model_id}: no such short name ({short_names()}), hub id "
        "(org/name or org/name@revision), folder or package.module:factory"
    )


def resolve(
    model_id: str | Model | None, *, fetch: bool = True, chosen: str | None = None
) -> Model:
    """The model of `model_id` (None: `minilm`), a hub model's files in the
    hub cache, fetched first when the cache lacks them and `fetch` allows."""
    if isinstance(model_id, Model):
        return model_id
    kind = kind_of(model_id)
    if kind == "factory":
        assert model_id is not None
        return Model(model_id, "factory")
    if kind == "folder":
        assert model_id is not None
        _check_folder(model_id)
        # Absolute, so that a query from another folder finds the same model.
        return Model(str(Path(model_id).resolve()), "folder")
    name = model_id or DEFAULT_ID
    if kind == "short":
        short = SHORT[name]
        repo, revision, variant = short.repo, None, short.variant
    else:
        (repo, revision), variant = hub.split_id(name), "fp32"
    try:
        sources = _sources(name, repo, revision, fetch)
    except hub.HubError as exc:
        raise ModelError(str(exc)) from None
    graph = GRAPHS[repo][1] if len(sources) > 1 else None
    model_name = name if kind == "short" else repo
    return Model(model_name, "hub", variant, sources, graph, chosen)


def _sources(name: str, repo: str, revision: str | None, fetch: bool) -> tuple[hub.Source, ...]:
    # The configuration first: a model that cannot run here is refused
    # before its weights are fetched.
    configuration = hub.get(name, repo, revision, hub.CONFIG, hub.OPTIONAL, fetch=fetch)
    _check_family(name, configuration)
    commit = configuration.revision
    main = hub.get(name, repo, commit, [*hub.CONFIG, hub.WEIGHTS], hub.OPTIONAL, fetch=fetch)
    if repo not in GRAPHS or revision is not None:
        return (main,)
    graph_repo, graph = GRAPHS[repo]
    return (main, hub.get(name, graph_repo, None, [graph], fetch=fetch))


def _check_family(name: str, source: hub.Source) -> None:
    import json

    try:
        kind = json.loads(source.path("config.json").read_text(encoding="utf-8")).get("model_type")
    except (OSError, ValueError, AttributeError) as exc:
        raise hub.HubError(
            f"model {name}: {source.repo}'s config.json does not read: {exc}"
        ) from None
    if kind != "bert":
        raise hub.HubError(
            f"model {name}: {source.repo} is a {kind} model; only BERT-family models run here "
            "(their graph is written from the weights without torch)"
        )


def recorded(record: dict[str, Any]) -> Model:
    """The model a manifest's "model" records, from the hub cache only:
    the same commits and files, refused when one is missing or changed."""
    model_id = record.get("id")
    if not isinstance(model_id, str) or "sources" not in record:
        # A folder, a factory, or an index built before the hub's sources were recorded.
        return resolve(model_id)
    name = model_id
    try:
        sources = tuple(hub.recorded(name, source) for source in record["sources"])
    except hub.HubError as exc:
        raise ModelError(str(exc)) from None
    except (KeyError, TypeError, ValueError):
        raise ModelError(f"the model record {record!r} is not one this command writes") from None
    graph = record.get("graph")
    variant = SHORT[name].variant if name in SHORT else "fp32"
    return Model(
        model_id,
        "hub",
        variant,
        sources,
        None if graph is None else str(graph).removeprefix(sources[-1].repo + "/"),
    )


def choose(texts: Sequence[str]) -> tuple[str, str]:
    """The default model for `texts` and why: `multilingual` when at least
    CJK_SHARE of the letters of an even sample of SAMPLE of them are Chinese,
    Japanese or Korean script, else `minilm`."""
    step = max(1, len(texts) // SAMPLE)
    sample = texts[::step][:SAMPLE]
    letters = cjk = 0
    for text in sample:
        cjk += len(_CJK.findall(text))
        letters += sum(1 for c in text if c.isalpha())
    share = cjk / letters if letters else 0.0
    name = MULTILINGUAL if share >= CJK_SHARE else DEFAULT_ID
    why = (
        f"chosen from the texts: {share:.0%} of the letters of {len(sample):,} sampled texts "
        f"are Chinese, Japanese or Korean script ({MULTILINGUAL} from {CJK_SHARE:.0%}; "
        "--model overrides)"
    )
    return name, why


def canonical(model_id: str | Model | None) -> str | None:
    """The model id as the manifest records it (a folder as an absolute path)."""
    if isinstance(model_id, Model):
        return model_id.id
    kind = kind_of(model_id)
    if kind == "short":
        return model_id or DEFAULT_ID
    if kind == "folder":
        assert model_id is not None
        _check_folder(model_id)
        return str(Path(model_id).resolve())
    return model_id


def _check_folder(model_id: str) -> None:
    if not any((Path(model_id) / name).is_file() for name in ("modules.json", "config.json")):
        raise ModelError(
            f"--model {model_id}: not a sentence-transformers model folder "
            "(it holds neither modules.json nor config.json)"
        )


def describe(model_id: str | Model | None) -> str:
    """A short name of the model for people."""
    model = model_id if isinstance(model_id, Model) else None
    if model is None:
        kind = kind_of(model_id)
        if kind in ("short", "hub"):
            return f"{model_id or DEFAULT_ID} (hub model)"
        return f"{model_id} ({'sentence-transformers folder' if kind == 'folder' else 'factory'})"
    runtime = "ONNX Runtime int8" if model.variant == "int8" else "ONNX Runtime"
    if model.kind == "hub":
        main = model.sources[0]
        head = f"{model.id}: " if model.id in SHORT else ""
        return f"{main.repo.split('/')[-1]} ({head}{main.repo}@{main.revision[:12]}, {runtime})"
    if model.kind == "folder":
        return f"{model.id} (sentence-transformers folder, {runtime})"
    return f"{model.id} (factory)"


def normalisation(model_id: str | Model | None) -> str:
    """What the model is asked to do with the length of its vectors."""
    model = resolve(model_id, fetch=False) if not isinstance(model_id, Model) else model_id
    if model.kind == "factory":
        return "as the factory's model gives them"
    try:
        normalize = model_folder(model).normalize
    except ModelError:
        normalize = False
    if normalize:
        return "unit length (the model's Normalize module)"
    return "unit length (made so here: the model has no Normalize module)"


def model_factory(
    model_id: str | Model | None, *, plain: bool = False, tokens: int | None = None
) -> Callable[[], Any]:
    """A picklable callable with no arguments that makes the model of `model_id`
    (`plain`, `tokens`: as `load_model` says). A model id is settled here
    (`resolve`), so that a bad one fails before any work."""
    model = resolve(model_id)
    extra: dict[str, Any] = {} if tokens is None else {"tokens": tokens}
    if plain:
        return functools.partial(load_model, model, plain=True, **extra)
    return functools.partial(load_model, model, **extra)


def load_model(
    model_id: str | Model | None, *, plain: bool = False, tokens: int | None = None
) -> Any:
    """Makes the langchain `Embeddings` that `model_id` names. With `plain`,
    the ONNX models come as their engine (`onnx_model.OnnxEngine`: the same
    `embed_query` and `embed_documents`, the same vectors), which imports no
    langchain, for a caller that needs no `Embeddings` (a query); a
    factory's model is the same either way. `tokens`: the ONNX engine's
    budget of a graph run (default: its own)."""
    model = resolve(model_id)
    if model.kind == "factory":
        return _from_factory(model.id)
    from . import onnx_model

    budget = onnx_model.TOKENS_PER_RUN if tokens is None else tokens
    try:
        folder = model_folder(model)
        if plain:
            return onnx_model.OnnxEngine(folder, model.variant, tokens=budget)
        return onnx_model.OnnxEmbeddings(folder, model.variant, tokens=budget)
    except onnx_model.OnnxModelError as exc:
        raise ModelError(str(exc)) from None


def model_folder(model: Model) -> Any:
    """The `onnx_model.ModelFolder` of a hub or folder model."""
    from . import onnx_model

    if model.kind == "folder":
        try:
            return onnx_model.ModelFolder.read(model.id)
        except onnx_model.OnnxModelError as exc:
            raise ModelError(f"--model {model.id}: {exc}") from None
    main = model.sources[0]
    used = [(main, path) for path, _ in main.files]
    graph = None
    if model.graph is not None:
        graph = model.sources[-1].path(model.graph)
        used.append((model.sources[-1], model.graph))
    known = tuple(
        (
            str(source.path(path)),
            source.sha256(path),
            f"model {model.id}: {source.repo}@{source.revision[:12]} {path} in the hub cache "
            f"was changed after it was fetched; "
            + hub.fetch_again(source.repo, [path], source.revision),
        )
        for source, path in used
    )
    try:
        return onnx_model.ModelFolder.read(main.folder, graph=graph, known=known)
    except onnx_model.OnnxModelError as exc:
        raise ModelError(f"model {model.id}: {exc}") from None


def with_choice(model: Model, chosen: str | None) -> Model:
    return replace(model, chosen=chosen)


def _from_factory(model_id: str) -> Any:
    from langchain_core.embeddings import Embeddings

    module_name, _, attribute = model_id.partition(":")
    try:
        target: Any = pkgutil.resolve_name(model_id)
    except ImportError as exc:
        raise ModelError(f"--model {model_id}: cannot import {module_name}: {exc}") from exc
    except AttributeError:
        raise ModelError(f"--model {model_id}: {module_name} has no {attribute}") from None
    if not callable(target):
        raise ModelError(f"--model {model_id}: {attribute} is not callable")
    model = target()
    if not isinstance(model, Embeddings):
        raise ModelError(
            f"--model {model_id}: the factory returned {type(model).__name__}, "
            "not a langchain_core.embeddings.Embeddings"
        )
    return model
