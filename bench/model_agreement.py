"""How closely the ONNX Runtime models agree with the torch model.

Embeds a real corpus (bench/model_corpus.py: standard-library docstrings and
zh_CN message translations) with each short-named model from the model hub
through torch (sentence-transformers, normalize_embeddings=True) and on ONNX
Runtime: `minilm` (Xenova's graph, optimised), all-MiniLM-L6-v2's graph
written from its safetensors weights (`--model FOLDER`), `minilm-int8`,
Xenova's own int8 graph (onnx/model_quantized.onnx, the other candidate for
`minilm-int8`) and `multilingual` (its graph written from its weights), and
reports for each ONNX model against torch:

  cosine     of each text's two vectors: mean, 1st percentile, minimum
  top-k      the mean share of a query's k nearest texts (by each model's
             own vectors, the query itself left out) that both models find,
             for k = 5 and 10, over the first --queries texts as queries

`--candidates` also measures other ways of quantising the optimised graph
(bench/int8_candidates.py; `--only` picks those whose names hold one of the
words given), to show why the int8 model is made as it is.

    python bench/model_agreement.py --english 5000 --chinese 1500
    python bench/model_agreement.py --english 5000 --chinese 1500 --candidates
    python bench/model_agreement.py --candidates --only dynamic

Needs the torch extra. Torch's vectors are kept in --keep (an .npy per
model and corpus size) so that a second run spends no time on them.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from int8_candidates import chosen  # noqa: E402
from model_corpus import corpus  # noqa: E402

from lorvane.indexing import models, onnx_model  # noqa: E402


def cosines(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    a = a / np.linalg.norm(a, axis=1, keepdims=True)
    b = b / np.linalg.norm(b, axis=1, keepdims=True)
    return (a * b).sum(axis=1)


def neighbours(vectors: np.ndarray, queries: int, k: int) -> np.ndarray:
    sims = vectors[:queries] @ vectors.T
    sims[np.arange(queries), np.arange(queries)] = -np.inf
    top = np.argpartition(-sims, k, axis=1)[:, :k]
    return top


def overlap(a: np.ndarray, b: np.ndarray, queries: int, k: int) -> float:
    na, nb = neighbours(a, queries, k), neighbours(b, queries, k)
    return float(np.mean([len(set(x) & set(y)) / k for x, y in zip(na, nb)]))


def report(name: str, vectors: np.ndarray, torch_vectors: np.ndarray, queries: int) -> str:
    cos = cosines(vectors, torch_vectors)
    return (
        f"| {name} | {cos.mean():.6f} | {np.percentile(cos, 1):.6f} | {cos.min():.6f} "
        f"| {overlap(vectors, torch_vectors, queries, 5):.4f} "
        f"| {overlap(vectors, torch_vectors, queries, 10):.4f} |"
    )


def embed(model: object, texts: list[str]) -> tuple[np.ndarray, float]:
    start = time.perf_counter()
    vectors = np.asarray(model.embed_documents(texts), dtype=np.float32)  # type: ignore[attr-defined]
    return vectors, time.perf_counter() - start


def _xenova_int8(model: models.Model, threads: int) -> onnx_model.OnnxEngine:
    """The engine of `model` with Xenova's own int8 graph in place of ours."""
    import onnxruntime
    from huggingface_hub import hf_hub_download

    engine = onnx_model.OnnxEngine(models.model_folder(model), threads=threads or None)
    graph = hf_hub_download("Xenova/all-MiniLM-L6-v2", "onnx/model_quantized.onnx")
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = threads or onnx_model._threads()
    engine.session = onnxruntime.InferenceSession(
        graph, options, providers=["CPUExecutionProvider"]
    )
    return engine


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--english", type=int, default=5000)
    parser.add_argument("--chinese", type=int, default=1500)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--keep", default=os.path.join(tempfile.gettempdir(), "lorvane-agreement"))
    parser.add_argument("--candidates", action="store_true")
    parser.add_argument("--only", nargs="+", help="the candidates whose names hold one of these")
    parser.add_argument(
        "--models",
        nargs="*",
        default=["minilm", "minilm-int8", "multilingual"],
        help="the short-named models to compare (none: only the candidates)",
    )
    parser.add_argument("--threads", type=int, default=0, help="threads of a run (0: all)")
    args = parser.parse_args()
    texts = corpus(args.english, args.chinese)
    chinese = sum(any("\u4e00" <= c <= "\u9fff" for c in t) for t in texts)
    print(
        f"corpus: {len(texts)} texts ({chinese} with Chinese), median {np.median([len(t) for t in texts]):.0f} characters"
    )

    keep = Path(args.keep)
    keep.mkdir(parents=True, exist_ok=True)
    rows = []
    minilm_torch = np.empty(0)
    for short in args.models:
        model = models.resolve(short)
        folder = model.sources[0].folder
        kept = keep / f"torch-{model.sources[0].revision[:12]}-{args.english}-{args.chinese}.npy"
        if kept.is_file():
            torch_vectors = np.load(kept)
        else:
            from sentence_transformers import SentenceTransformer

            start = time.perf_counter()
            # From the hub by name: sentence-transformers reads more of the
            # repo (the tokenizer's own configuration) than the engine does.
            main = model.sources[0]
            st = SentenceTransformer(main.repo, revision=main.revision, device="cpu")
            torch_vectors = np.asarray(
                st.encode(texts, normalize_embeddings=True, batch_size=32), dtype=np.float32
            )
            np.save(kept, torch_vectors)
            print(f"torch {short}: {time.perf_counter() - start:.1f} s", flush=True)
        ways: list[tuple[str, object]] = [(f"{short} ({models.describe(model)})", None)]
        if short == "minilm":
            ways.append(("minilm, graph written from the safetensors weights", folder))
            ways.append(("Xenova onnx/model_quantized.onnx (int8)", "xenova-int8"))
        for name, way in ways:
            if way is None:
                engine = models.load_model(model, plain=True)
            elif way == "xenova-int8":
                engine = _xenova_int8(model, args.threads)
            else:
                engine = onnx_model.OnnxEngine(str(way), threads=args.threads or None)
            vectors, took = embed(engine, texts)
            print(f"{name}: {took:.1f} s", flush=True)
            rows.append(report(name, vectors, torch_vectors, args.queries))
        if short == "minilm":
            minilm_torch = torch_vectors

    if args.candidates:
        fp32 = onnx_model.OnnxEmbeddings(
            models.resolve("minilm").sources[0].folder, threads=args.threads
        )
        import onnxruntime

        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = args.threads
        graph = fp32.graph
        with tempfile.TemporaryDirectory() as scratch:
            for name, make in chosen(args.only).items():
                out = Path(scratch) / "candidate.onnx"
                make(graph, out)
                fp32.session = onnxruntime.InferenceSession(
                    str(out), options, providers=["CPUExecutionProvider"]
                )
                vectors, took = embed(fp32, texts)
                print(f"candidate {name}: {took:.1f} s", flush=True)
                rows.append(report(f"candidate: {name}", vectors, minilm_torch, args.queries))

    print("| model | mean cosine | 1st percentile | min | top-5 overlap | top-10 overlap |")
    print("|---|---|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
