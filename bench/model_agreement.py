"""How closely the ONNX Runtime models agree with the torch model.

Embeds a real corpus (bench/model_corpus.py: standard-library docstrings and
zh_CN message translations) with the bundled all-MiniLM-L6-v2 through torch
(`--model minilm-torch`), the ONNX fp32 graph (the default) and the int8
graph (`minilm-int8`), and reports for each ONNX model against torch:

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

Needs the model extra. Torch's vectors are kept in --keep (an .npy per
corpus size) so that a second run spends no time on them.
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--english", type=int, default=5000)
    parser.add_argument("--chinese", type=int, default=1500)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--keep", default=os.path.join(tempfile.gettempdir(), "lorvane-agreement"))
    parser.add_argument("--candidates", action="store_true")
    parser.add_argument("--only", nargs="+", help="the candidates whose names hold one of these")
    parser.add_argument(
        "--skip-models", action="store_true", help="only the candidates, not minilm and minilm-int8"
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
    kept = keep / f"torch-{args.english}-{args.chinese}.npy"
    if kept.is_file():
        torch_vectors = np.load(kept)
    else:
        torch_vectors, took = embed(models.load_model("minilm-torch"), texts)
        np.save(kept, torch_vectors)
        print(f"torch: {took:.1f} s")

    rows = []
    for model_id in () if args.skip_models else (None, "minilm-int8"):
        vectors, took = embed(models.load_model(model_id), texts)
        print(f"{models.describe(model_id)}: {took:.1f} s")
        rows.append(report(models.describe(model_id), vectors, torch_vectors, args.queries))

    if args.candidates:
        fp32 = onnx_model.OnnxEmbeddings(models.bundled_folder(), threads=args.threads)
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
                rows.append(report(f"candidate: {name}", vectors, torch_vectors, args.queries))

    print("| model | mean cosine | 1st percentile | min | top-5 overlap | top-10 overlap |")
    print("|---|---|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
