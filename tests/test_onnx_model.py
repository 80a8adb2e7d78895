"""all-MiniLM-L6-v2 from the model hub on ONNX Runtime
(lorvane.indexing.onnx_model): the vectors of the graph written from its
safetensors weights (its folder in the hub cache, as `--model FOLDER` runs
it), of Xenova's graph (`minilm`) and of their int8 forms against torch's
on the sample corpus's records, the graph cache
(made once, reused, made again for other weights or a graph that does not
load, two processes at once), a graph made without torch, the engine
apart from its Embeddings wrapper and its threads kept to the process's
processors, and a query with the default model that imports neither torch
nor langchain and answers as the store does.

The graph is made once per session in the session's temporary cache
(conftest's graph_cache); tests that change a cache work on a copy of it.
The model comes from the hub cache (fetched once where it lacks it): without
the hub they skip, unless LORVANE_MUST_RUN names "model"; the comparisons
with torch need the torch extra (Python 3.11 in CI), else they skip unless
it names "torch".
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from must_run import skip_or_fail

from lorvane.indexing import models

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "data"
HEAVY = ("torch", "sentence_transformers", "transformers")
# What a query with the default model does without: the store's and the
# Embeddings' packages, and what they pull in.
STORE = ("langchain_core", "langchain_community", "langsmith", "pydantic")

# Texts of every kind the corpus has not: one word, empty, past the model's
# 256 tokens, Chinese, mixed scripts, markup.
ODD_TEXTS = [
    "soup",
    "",
    "word " * 600,
    "麻婆豆腐是一道以豆腐为主料的四川菜。",
    "Tofu 豆腐 with chilli oil 辣油 and Sichuan pepper 花椒",
    "<p>Heat the <b>oil</b> &amp; add 2½ tsp of salt…</p>",
]


# ---- model ids: no model needed --------------------------------------------


@pytest.mark.parametrize(
    "model_id, kind",
    [
        (None, "short"),
        ("minilm", "short"),
        ("minilm-int8", "short"),
        ("multilingual", "short"),
        ("sentence-transformers/all-MiniLM-L6-v2", "hub"),
        ("intfloat/e5-small-v2@main", "hub"),
        ("my_package.models:make", "factory"),
    ],
)
def test_the_kinds_of_model_id(model_id, kind):
    assert models.kind_of(model_id) == kind


@pytest.mark.parametrize(
    "model_id", ["minilm-torch", "all-MiniLM-L6-v2", "org/name@", "org/name@a@b", "a/b/c"]
)
def test_an_unknown_model_id_s_error_lists_the_short_names(model_id):
    with pytest.raises(models.ModelError) as error:
        models.kind_of(model_id)
    assert "(minilm, minilm-int8, multilingual)" in str(error.value)
    assert "\n" not in str(error.value)


def test_a_short_name_wins_over_a_folder_of_its_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "minilm-int8").mkdir()
    (tmp_path / "minilm-int8" / "config.json").write_text("{}")
    assert models.kind_of("minilm-int8") == "short"
    assert models.kind_of("./minilm-int8") == "folder"


def _folder(root, modules=None, pooling=None, config=None, weights=True):
    """A model folder's configuration files (no real weights)."""
    st = "sentence_transformers.models."
    modules = modules or [
        {"path": "", "type": st + "Transformer"},
        {"path": "1_Pooling", "type": st + "Pooling"},
        {"path": "2_Normalize", "type": st + "Normalize"},
    ]
    (root / "1_Pooling").mkdir(parents=True)
    (root / "modules.json").write_text(json.dumps(modules))
    (root / "sentence_bert_config.json").write_text('{"max_seq_length": 200}')
    (root / "1_Pooling" / "config.json").write_text(
        json.dumps({"pooling_mode_mean_tokens": True} if pooling is None else pooling)
    )
    bert = {"model_type": "bert", "num_attention_heads": 4, "hidden_size": 64}
    (root / "config.json").write_text(json.dumps(config or bert))
    if weights:
        (root / "model.safetensors").write_bytes(b"weights")
    return root


ST = "sentence_transformers.models."


@pytest.mark.parametrize(
    "files, pooling, normalize",
    [
        ({}, "mean", True),
        ({"pooling": {"pooling_mode_cls_token": True}}, "cls", True),
        (
            {"pooling": {"pooling_mode_max_tokens": True, "word_embedding_dimension": 64}},
            "max",
            True,
        ),
        (
            {
                "modules": [
                    {"path": "", "type": ST + "Transformer"},
                    {"path": "1_Pooling", "type": ST + "Pooling"},
                ]
            },
            "mean",
            False,
        ),
    ],
)
def test_a_model_folder_is_read_as_its_modules_say(tmp_path, files, pooling, normalize):
    from lorvane.indexing.onnx_model import ModelFolder

    folder = ModelFolder.read(_folder(tmp_path / "m", **files))
    assert (folder.pooling, folder.normalize) == (pooling, normalize)
    assert (folder.max_length, folder.num_heads, folder.hidden_size) == (200, 4, 64)
    assert folder.weights == tmp_path / "m" / "model.safetensors"


@pytest.mark.parametrize(
    "files, message",
    [
        (
            {"pooling": {"pooling_mode_mean_tokens": True, "pooling_mode_max_tokens": True}},
            "a pooling other than one plain mode",
        ),
        ({"pooling": {"pooling_mode_weightedmean_tokens": True}}, "a pooling other than"),
        ({"pooling": {}}, "a pooling other than"),
        ({"config": {"model_type": "t5"}}, "a t5 model; only BERT-family models run here"),
        ({"weights": False}, "no weights (model.safetensors; a pickled pytorch_model.bin"),
        (
            {
                "modules": [
                    {"path": "", "type": ST + "Transformer"},
                    {"path": "d", "type": ST + "Dense"},
                ]
            },
            "only Pooling and Normalize run here",
        ),
        ({"modules": [{"path": "x", "type": ST + "Transformer"}]}, "does not start with"),
    ],
)
def test_a_model_folder_it_cannot_run_is_refused(tmp_path, files, message):
    from lorvane.indexing.onnx_model import ModelFolder, OnnxModelError

    with pytest.raises(OnnxModelError, match=re.escape(message)):
        ModelFolder.read(_folder(tmp_path / "m", **files))


# ---- fixtures ----------------------------------------------------------------


@pytest.fixture(scope="session")
def onnx_model():
    from lorvane.indexing import onnx_model

    return onnx_model


@pytest.fixture(scope="session")
def minilm():
    """`minilm` from the hub cache (fetched first where it lacks it)."""
    try:
        return models.resolve("minilm")
    except models.ModelError as exc:
        skip_or_fail("model", f"all-MiniLM-L6-v2 is not to be had from the hub: {exc}")


@pytest.fixture(scope="session")
def folder(minilm):
    """The sentence-transformers repo's folder in the hub cache."""
    return minilm.sources[0].folder


@pytest.fixture(scope="session")
def cache(graph_cache):
    return graph_cache


@pytest.fixture(scope="session")
def fp32(onnx_model, folder, cache):
    return onnx_model.OnnxEmbeddings(folder, "fp32", cache=cache)


@pytest.fixture(scope="session")
def int8(onnx_model, folder, cache, fp32):
    return onnx_model.OnnxEmbeddings(folder, "int8", cache=cache)


@pytest.fixture(scope="session")
def texts():
    import pandas as pd

    table = pd.read_csv(DATA / "recipes.csv").fillna("")
    records = [
        "".join(f"{name}: {row[name]}\n" for name in ("title", "ingredients", "method", "tip"))
        for row in table.to_dict("records")
    ]
    return records + ODD_TEXTS


@pytest.fixture(scope="session")
def hub_fp32(minilm, cache):
    from lorvane.indexing.onnx_embeddings import OnnxEmbeddings

    return OnnxEmbeddings(models.model_folder(minilm), "fp32", cache=cache)


@pytest.fixture(scope="session")
def hub_int8(minilm, cache, hub_fp32):
    from lorvane.indexing.onnx_embeddings import OnnxEmbeddings

    return OnnxEmbeddings(models.model_folder(minilm), "int8", cache=cache)


def sentence_transformer(folder):
    try:
        from sentence_transformers import SentenceTransformer
    except ImportError as exc:
        skip_or_fail("torch", f"sentence-transformers is not installed: {exc!r}")
    return SentenceTransformer(str(folder), device="cpu")


def torch_embed(folder, texts):
    vectors = sentence_transformer(folder).encode(texts, normalize_embeddings=True)
    return np.asarray(vectors, dtype=np.float32)


@pytest.fixture(scope="session")
def torch_vectors(folder, texts):
    return torch_embed(folder, texts)


@pytest.fixture
def cache_copy(cache, fp32, tmp_path):
    """A copy of the session's cache holding the fp32 graph."""
    copy = tmp_path / "cache"
    copy.mkdir()
    shutil.copy2(fp32.graph, copy / fp32.graph.name)
    return copy


def nearest(vectors, k):
    sims = vectors @ vectors.T
    np.fill_diagonal(sims, -np.inf)
    return np.argsort(-sims, axis=1, kind="stable")[:, :k]


def overlap(a, b, k):
    return np.mean([len(set(x) & set(y)) / k for x, y in zip(nearest(a, k), nearest(b, k))])


def graphs(cache):
    return sorted(p.name for p in Path(cache).iterdir() if p.suffix == ".onnx")


# ---- agreement with torch ---------------------------------------------------


@pytest.mark.parametrize(
    "variant, mean_cosine, min_cosine, k, least_overlap",
    [
        ("fp32", 0.9999, 0.999, 10, 0.98),
        ("int8", 0.99, 0.95, 5, 0.9),
        ("hub_fp32", 0.9999, 0.999, 10, 0.98),
        ("hub_int8", 0.99, 0.95, 5, 0.9),
    ],
)
def test_the_vectors_agree_with_torch(
    request, texts, torch_vectors, variant, mean_cosine, min_cosine, k, least_overlap
):
    # fp32, int8: the graph written from the weights; hub_*: Xenova's graph.
    model = request.getfixturevalue(variant)
    vectors = np.asarray(model.embed_documents(texts), dtype=np.float32)
    assert vectors.shape == torch_vectors.shape == (len(texts), 384)
    assert np.allclose(np.linalg.norm(vectors, axis=1), 1, atol=1e-5)
    cosines = (vectors * torch_vectors).sum(axis=1)
    assert cosines.mean() >= mean_cosine and cosines.min() >= min_cosine, (
        cosines.mean(),
        cosines.min(),
    )
    assert overlap(vectors, torch_vectors, k) >= least_overlap


def test_a_query_s_vector_is_its_document_vector(fp32, texts):
    # Order and batching do not change a text's vector beyond rounding.
    some = texts[:40] + ODD_TEXTS
    together = np.asarray(fp32.embed_documents(some))
    alone = np.asarray([fp32.embed_query(text) for text in some])
    assert np.allclose(together, alone, atol=1e-5)
    assert np.allclose(np.asarray(fp32.embed_documents(some[::-1]))[::-1], together, atol=1e-5)


def test_an_empty_list_gives_no_vectors(fp32):
    assert fp32.embed_documents([]) == []


# ---- how the int8 graph is made -------------------------------------------


def _session(path_or_bytes):
    import onnxruntime

    return onnxruntime.InferenceSession(path_or_bytes, providers=["CPUExecutionProvider"])


def _feed(folder, text):
    from tokenizers import Tokenizer

    ids = np.asarray([Tokenizer.from_file(str(folder / "tokenizer.json")).encode(text).ids])
    return {"input_ids": ids, "attention_mask": np.ones_like(ids), "token_type_ids": 0 * ids}


def test_splitting_out_the_outlier_channels_keeps_the_float_graph_s_results(
    onnx_model, folder, fp32
):
    import onnx

    model = onnx.load(str(fp32.graph))
    targets = [
        node
        for node in model.graph.node
        if node.op_type == "MatMul"
        and any(re.search(p, node.name) for p in onnx_model.FEED_FORWARD)
    ]
    assert len(targets) == 12
    tokenizer = Path(folder) / "tokenizer.json"
    peaks = onnx_model._input_peaks(fp32.graph, [n.input[0] for n in targets], tokenizer)
    # The channels split out are each input's largest ones.
    assert all(peak.max() > 4 * np.median(peak) for peak in peaks.values())
    added = onnx_model._split_outliers(model, targets, peaks, 8)
    assert len(added) == 12
    split = _session(model.SerializeToString())
    whole = _session(str(fp32.graph))
    for text in ODD_TEXTS[2:]:
        feed = _feed(Path(folder), text)
        assert np.allclose(split.run(None, feed)[0], whole.run(None, feed)[0], atol=1e-4)


def test_the_int8_graph_keeps_only_the_outlier_products_in_float(onnx_model, int8):
    import onnx

    graph = onnx.load(str(int8.graph)).graph
    weights = {init.name: init for init in graph.initializer}
    float_matmuls = [node for node in graph.node if node.op_type == "MatMul"]
    assert sorted(node.name for node in float_matmuls) == sorted(
        f"/encoder/layer.{i}/{part}/dense/MatMul/outliers/MatMul"
        for i in range(6)
        for part in ("intermediate", "output")
    )
    assert {tuple(weights[node.input[1]].dims)[0] for node in float_matmuls} == {
        onnx_model.OUTLIERS
    }
    assert sum(node.op_type == "QAttention" for node in graph.node) == 6
    assert not any(node.op_type == "Attention" for node in graph.node)
    assert sum(node.op_type == "MatMulInteger" for node in graph.node) == 18


def test_with_the_matmuls_left_in_float_nothing_is_split(onnx_model, fp32, tmp_path):
    import onnx

    # No tokenizer: nothing needs the calibration run.
    onnx_model.quantize_graph(fp32.graph, tmp_path / "out.onnx", ops=("Attention",))
    nodes = onnx.load(str(tmp_path / "out.onnx")).graph.node
    assert sum(node.op_type == "QAttention" for node in nodes) == 6
    assert sum(node.op_type == "MatMul" for node in nodes) == 18
    assert not [node.name for node in nodes if "/outliers/" in node.name]


@pytest.mark.parametrize(
    "options, message",
    [
        ({"keep_float": ("no such node",)}, "no node's name matches 'no such node'"),
        ({"split": ("no such node",)}, "no node's name matches 'no such node'"),
        ({}, "splitting out outliers needs the tokenizer"),
    ],
)
def test_a_quantisation_it_cannot_do_is_refused(onnx_model, fp32, tmp_path, options, message):
    with pytest.raises(onnx_model.OnnxModelError, match=re.escape(message)):
        onnx_model.quantize_graph(fp32.graph, tmp_path / "out.onnx", **options)
    assert list(tmp_path.iterdir()) == []


# ---- the cache ---------------------------------------------------------------


def test_the_graph_is_made_once_and_reused(onnx_model, folder, cache, fp32, monkeypatch):
    stat = fp32.graph.stat()
    made = []
    monkeypatch.setattr(onnx_model, "make_fp32_graph", lambda *a: made.append(a))
    again = onnx_model.OnnxEmbeddings(folder, "fp32", cache=cache)
    assert made == [] and again.graph == fp32.graph
    assert (again.graph.stat().st_ino, again.graph.stat().st_mtime_ns) == (
        stat.st_ino,
        stat.st_mtime_ns,
    )
    assert again.embed_query("soup") == fp32.embed_query("soup")
    # The name holds the weights' hash, the runtime's version and the variant.
    import onnxruntime

    assert f"-ort{onnxruntime.__version__}-fp32-" in fp32.graph.name
    assert fp32.graph.name.startswith(onnx_model.ModelFolder.read(folder).digest()[:32])


def test_the_cache_folder_follows_the_environment(onnx_model, monkeypatch, tmp_path):
    monkeypatch.delenv(onnx_model.CACHE_ENV, raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert onnx_model.graph_cache() == tmp_path / "xdg" / "lorvane-index"
    monkeypatch.delenv("XDG_CACHE_HOME")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert onnx_model.graph_cache() == tmp_path / "home" / ".cache" / "lorvane-index"
    monkeypatch.setenv(onnx_model.CACHE_ENV, str(tmp_path / "mine"))
    assert onnx_model.graph_cache() == tmp_path / "mine"


def _perturbed_copy(folder, into):
    """A copy of the model folder whose word embeddings are scaled a little."""
    from safetensors.numpy import load_file, save_file

    shutil.copytree(folder, into)
    weights = load_file(into / "model.safetensors")
    name = next(n for n in weights if n.endswith("word_embeddings.weight"))
    weights[name] = weights[name] * np.float32(1.5)
    save_file(weights, into / "model.safetensors", metadata={"format": "pt"})
    return into


def test_other_weights_make_another_graph(onnx_model, folder, fp32, cache_copy, tmp_path):
    changed = _perturbed_copy(folder, tmp_path / "model")
    model = onnx_model.OnnxEmbeddings(changed, "fp32", cache=cache_copy)
    assert model.graph != cache_copy / fp32.graph.name
    assert graphs(cache_copy) == sorted([fp32.graph.name, model.graph.name])
    # The new graph is made from the changed weights.
    ours, theirs = np.asarray(model.embed_documents(ODD_TEXTS)), fp32.embed_documents(ODD_TEXTS)
    assert not np.allclose(ours, theirs, atol=1e-3)
    assert np.allclose(ours, torch_embed(changed, ODD_TEXTS), atol=1e-4)


def _break(path, how):
    if how == "missing":
        path.unlink()
    elif how == "cut short":
        data = path.read_bytes()
        path.write_bytes(data[: len(data) // 2])
    elif how == "empty":
        path.write_bytes(b"")
    else:
        path.write_bytes(b"not a graph\n" * 1000)


@pytest.mark.parametrize("how", ["missing", "cut short", "empty", "garbage"])
def test_an_unusable_int8_graph_is_made_again(
    onnx_model, folder, fp32, int8, cache_copy, texts, how
):
    shutil.copy2(int8.graph, cache_copy / int8.graph.name)
    _break(cache_copy / int8.graph.name, how)
    model = onnx_model.OnnxEmbeddings(folder, "int8", cache=cache_copy)
    assert model.graph == cache_copy / int8.graph.name
    assert np.allclose(model.embed_documents(texts[:20]), int8.embed_documents(texts[:20]))
    # Nothing of the making is left beside the graphs.
    assert sorted(p.name for p in cache_copy.iterdir() if not p.name.endswith(".lock")) == sorted(
        [int8.graph.name, fp32.graph.name]
    )


def test_a_cut_short_fp32_graph_is_made_again(onnx_model, folder, fp32, cache_copy):
    _break(cache_copy / fp32.graph.name, "cut short")
    model = onnx_model.OnnxEmbeddings(folder, "fp32", cache=cache_copy)
    assert model.graph.stat().st_size == fp32.graph.stat().st_size
    assert np.allclose(model.embed_documents(ODD_TEXTS), fp32.embed_documents(ODD_TEXTS), atol=1e-6)


def test_two_processes_making_a_graph_at_once_both_end_well(folder, int8, cache_copy, tmp_path):
    log = tmp_path / "made.log"
    child = textwrap.dedent(
        f"""
        import json, sys
        from lorvane.indexing import onnx_model
        quantize = onnx_model.quantize_graph
        def noted(*args, **kwargs):
            with open({str(log)!r}, "a") as f:
                f.write("made\\n")
            quantize(*args, **kwargs)
        onnx_model.quantize_graph = noted
        model = onnx_model.OnnxEmbeddings({folder!r}, "int8", cache={str(cache_copy)!r})
        print(json.dumps(model.embed_query("soup")))
        """
    )
    children = [
        subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    outputs = [c.communicate(timeout=600)[0] for c in children]
    assert [c.returncode for c in children] == [0, 0]
    vectors = [json.loads(out) for out in outputs]
    assert vectors[0] == vectors[1]
    assert np.allclose(vectors[0], int8.embed_query("soup"))
    assert log.read_text() == "made\n"
    assert int8.graph.name in graphs(cache_copy)
    assert not [p for p in cache_copy.iterdir() if ".making-" in p.name]


# ---- without torch; a query without torch ----------------------------------


def run_python(code, cache, *, check=True):
    env = {**os.environ, "LORVANE_INDEX_CACHE": str(cache)}
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=env
    )
    if check:
        assert done.returncode == 0, done.stderr
    return done


BLOCK_TORCH = "import sys; sys.modules['torch'] = None\n"


@pytest.fixture(scope="module")
def small_index(fp32, cache, tmp_path_factory):
    """An index built by the command with the default model."""
    folder = tmp_path_factory.mktemp("small_index")
    source = folder / "notes.csv"
    source.write_text("text\nhot and sour soup\nmango sorbet\nlamb stew\n", encoding="utf-8")
    script = Path(sys.executable).parent / "lorvane-index"
    env = {**os.environ, "LORVANE_INDEX_CACHE": str(cache)}
    built = subprocess.run(
        [script, "build", source, "--text-fields", "text", "--out", folder / "index"],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
    )
    assert built.returncode == 0, built.stderr
    return folder / "index"


def test_the_manifest_names_the_onnx_model(small_index, minilm):
    manifest = json.loads((small_index / "manifest.json").read_text())
    assert manifest["model"]["id"] == "minilm"
    assert manifest["model"]["name"] == models.describe(minilm)
    assert manifest["model"]["sources"] == [s.record() for s in minilm.sources]
    assert manifest["unit_length"] is True


QUERY = (
    "import json, sys\n"
    "from lorvane.indexing.cli import main\n"
    "status = main(['query', {index!r}, 'frozen mango dessert', '-k', '1', '--json'])\n"
    f"heavy = sorted(m for m in sys.modules if m.split('.')[0] in {HEAVY!r})\n"
    f"store = sorted(set(m.split('.')[0] for m in sys.modules) & set({STORE!r}))\n"
    "print(json.dumps({{'status': status, 'heavy': heavy, 'store': store}}), file=sys.stderr)\n"
)


def test_a_query_with_the_default_model_imports_no_torch_nor_langchain(small_index, cache):
    done = run_python(QUERY.format(index=str(small_index)), cache)
    report = json.loads(done.stderr.splitlines()[-1])
    assert report == {"status": 0, "heavy": [], "store": []}
    assert json.loads(done.stdout)[0]["fields"]["text"] == "mango sorbet"


@pytest.mark.parametrize("k", [1, 3, 5])
def test_a_query_with_the_default_model_answers_as_the_store(small_index, cache, hub_fp32, k):
    from lorvane.indexing import open_index

    texts = ["frozen mango dessert", "soup", "麻婆豆腐"]
    script = Path(sys.executable).parent / "lorvane-index"
    env = {**os.environ, "LORVANE_INDEX_CACHE": str(cache)}
    done = subprocess.run(
        [script, "query", small_index, *texts, "--json", "-k", str(k)],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    store = open_index(small_index / "records", hub_fp32)
    expected = [
        [
            (d.page_content, float(distance))
            for d, distance in store.similarity_search_with_score(text, k=k)
        ]
        for text in texts
    ]
    answers = [json.loads(line)["answers"] for line in done.stdout.splitlines()]
    assert [[(a["text"], a["distance"]) for a in each] for each in answers] == expected


def test_without_torch_a_query_makes_its_graph(small_index, tmp_path):
    empty = tmp_path / "empty"
    done = run_python(BLOCK_TORCH + QUERY.format(index=str(small_index)), empty)
    report = json.loads(done.stderr.splitlines()[-1])
    # "torch": the blocked import's entry.
    assert report == {"status": 0, "heavy": ["torch"], "store": []}
    assert json.loads(done.stdout)[0]["fields"]["text"] == "mango sorbet"
    assert len(graphs(empty)) == 1


# ---- the engine and its threads ------------------------------------------------


def test_the_engine_gives_the_embeddings_vectors_without_langchain(onnx_model, folder, cache, fp32):
    from langchain_core.embeddings import Embeddings

    engine = onnx_model.OnnxEngine(folder, "fp32", cache=cache)
    assert not isinstance(engine, Embeddings) and isinstance(fp32, Embeddings)
    assert isinstance(fp32, onnx_model.OnnxEngine)
    texts = ["soup", *ODD_TEXTS]
    np.testing.assert_array_equal(engine.embed(texts), fp32.embed(texts))
    assert engine.embed_query("soup") == fp32.embed_query("soup")
    assert engine.embed_documents(texts) == fp32.embed_documents(texts)


@pytest.mark.parametrize(
    "lengths, tokens, rows, expected",
    [
        # Sorted by length; a run ends where the next text would pass the budget.
        ([5, 3, 256, 256, 10, 256, 4], 512, None, [[1, 6, 0, 4], [2, 3], [5]]),
        ([5, 3, 256, 256, 10, 256, 4], None, 2, [[1, 6], [0, 4], [2, 3], [5]]),
        ([5, 3, 256, 256, 10, 256, 4], 512, 3, [[1, 6, 0], [4, 2], [3, 5]]),
        # A text past the budget alone still makes a run.
        ([600, 2], 512, None, [[1], [0]]),
        ([7] * 10, 21, None, [[0, 1, 2], [3, 4, 5], [6, 7, 8], [9]]),
        ([], 512, None, []),
    ],
)
def test_the_texts_of_each_graph_run(onnx_model, lengths, tokens, rows, expected):
    assert onnx_model.runs(lengths, tokens, rows) == expected


def test_runs_bounded_by_tokens_give_the_vectors_of_runs_of_32_texts(fp32, texts, monkeypatch):
    by_tokens = fp32.embed(texts)
    monkeypatch.setattr(fp32, "tokens", None)
    monkeypatch.setattr(fp32, "batch_size", 32)
    by_rows = fp32.embed(texts)
    # Padded otherwise, so not the same bits.
    cosines = (by_tokens.astype(np.float64) * by_rows).sum(axis=1)
    assert cosines.min() >= 0.99999


def test_the_texts_cut_short_are_counted_chunk_by_chunk(onnx_model, folder, monkeypatch):
    texts = ODD_TEXTS * 3
    one_by_one = sum(onnx_model.count_long(onnx_model.ModelFolder.read(folder), [t]) for t in texts)
    monkeypatch.setattr(onnx_model, "COUNT_CHUNK", 4)
    assert onnx_model.count_long(onnx_model.ModelFolder.read(folder), texts) == one_by_one == 3


THREADS = """
import json, os, sys
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
from lorvane.indexing.onnx_model import OnnxEngine
engine = OnnxEngine({folder!r}, "fp32", cache={cache!r})
engine.embed(["soup", "word " * 300])
allowed = set()
for task in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{{task}}/status") as status:
        allowed |= {{line.split()[1] for line in status if line.startswith("Cpus_allowed_list")}}
print(json.dumps([str(min(os.sched_getaffinity(0))), sorted(allowed)]))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads Linux's /proc")
def test_the_runtime_threads_stay_on_the_processes_processors(folder, cache, fp32):
    # The runtime's default count pins a thread to every core of the machine.
    done = run_python(THREADS.format(folder=str(folder), cache=str(cache)), cache)
    cpu, allowed = json.loads(done.stdout)
    assert allowed == [cpu]


@pytest.mark.parametrize(
    "variable, threads", [(None, "usable"), ("3", 3), ("0", "usable"), ("many", "usable")]
)
def test_the_threads_of_a_run(onnx_model, monkeypatch, variable, threads):
    if variable is None:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OMP_NUM_THREADS", variable)
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    assert onnx_model._threads() == (usable if threads == "usable" else threads)
