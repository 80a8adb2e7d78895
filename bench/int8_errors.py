"""Where the int8 form of the fp32 graph loses: for each MatMul, the
relative error (Frobenius norm of the difference over the product's) of
its product when its input is quantised as ONNX Runtime's dynamic
quantisation does (uint8, one scale per tensor), when its weights are
(int8 per output channel, 7 bits), both, and both with the k largest input
channels multiplied in float; with the input's largest channel magnitudes.
Then, with --profile, the share of each operator in `minilm-int8`'s time
on one thread (ONNX Runtime's profiler).

    taskset -c 10,11 python bench/int8_errors.py --texts 16
    taskset -c 11 python bench/int8_errors.py --texts 16 --profile 200
"""

from __future__ import annotations

import argparse
import collections
import json
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from int8_candidates import calibration_texts, feeds  # noqa: E402
from model_corpus import corpus  # noqa: E402

from lorvane.indexing import models, onnx_model  # noqa: E402


def activations(x: np.ndarray) -> np.ndarray:
    low, high = min(float(x.min()), 0.0), max(float(x.max()), 0.0)
    scale = (high - low) / 255
    zero = np.round(-low / scale)
    return (np.clip(np.round(x / scale) + zero, 0, 255) - zero) * scale


def weights(w: np.ndarray) -> np.ndarray:
    scale = np.abs(w).max(axis=0) / 63
    return np.round(w / scale) * scale


def error(exact: np.ndarray, z: np.ndarray) -> str:
    return f"{np.linalg.norm(z - exact) / np.linalg.norm(exact):.4f}"


def errors(texts: int) -> None:
    import onnx
    import onnxruntime
    from onnx import helper, numpy_helper

    graph = onnx_model.OnnxEmbeddings(models.resolve("minilm").sources[0].folder, threads=1).graph
    model = onnx.load(str(graph))
    inits = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    nodes = [n for n in model.graph.node if n.op_type == "MatMul"]
    names = [n.input[0] for n in nodes]
    for name in names:
        model.graph.output.append(helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, None))
    session = onnxruntime.InferenceSession(
        model.SerializeToString(), providers=["CPUExecutionProvider"]
    )
    batch = next(feeds(calibration_texts()[:texts], batch=texts))
    print(f"{texts} texts of the calibration set (not of the agreement sample), one batch")
    print(
        "| MatMul | input | weights | both | both, 1 in float | 4 | 8 | 16 | input's largest channels | median |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|")
    for node, x in zip(nodes, session.run(names, batch)):
        x = x.reshape(-1, x.shape[-1])
        w = inits[node.input[1]]
        y = x @ w

        peaks = np.abs(x).max(axis=0)
        order = np.argsort(-peaks)
        split = []
        for k in (1, 4, 8, 16):
            mask = np.ones(x.shape[1], dtype=np.float32)
            mask[order[:k]] = 0
            split.append(
                error(
                    y,
                    activations(x * mask) @ weights(w * mask[:, None])
                    + x[:, order[:k]] @ w[order[:k]],
                )
            )
        top = ", ".join(f"{v:.1f}" for v in peaks[order[:3]])
        print(
            f"| {node.name.removeprefix('/bert/encoder/')} | {error(y, activations(x) @ w)} "
            f"| {error(y, x @ weights(w))} | {error(y, activations(x) @ weights(w))} | {' | '.join(split)} "
            f"| {top} | {np.median(peaks):.2f} |"
        )


def profile(texts: int) -> None:
    import onnxruntime

    model = onnx_model.OnnxEmbeddings(models.resolve("minilm").sources[0].folder, "int8", threads=1)
    with tempfile.TemporaryDirectory() as scratch:
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = 1
        options.enable_profiling = True
        options.profile_file_prefix = str(Path(scratch) / "int8")
        model.session = onnxruntime.InferenceSession(
            str(model.graph), options, providers=["CPUExecutionProvider"]
        )
        model.embed(corpus(texts * 4 // 5, texts - texts * 4 // 5))
        events = json.loads(Path(model.session.end_profiling()).read_text())
    spent: collections.Counter[str] = collections.Counter()
    for event in events:
        if event.get("cat") == "Node" and event["name"].endswith("_kernel_time"):
            kind = event["args"]["op_name"]
            spent[kind + (" (outliers)" if "/outliers/" in event["name"] else "")] += event["dur"]
    total = sum(spent.values())
    print(f"minilm-int8, one thread, {texts} texts: {total / 1e6:.2f} s in the graph's operators")
    print("| operator | share |")
    print("|---|---|")
    for kind, took in spent.most_common():
        print(f"| {kind} | {100 * took / total:.1f} % |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--texts", type=int, default=16)
    parser.add_argument("--profile", type=int, default=0, help="texts to profile minilm-int8 on")
    args = parser.parse_args()
    errors(args.texts)
    if args.profile:
        profile(args.profile)


if __name__ == "__main__":
    main()
