"""Speed of the fp32 graph, of `minilm-int8` and of other ways of quantising
the fp32 graph (bench/int8_candidates.py), in one process, the sessions in
turn each round (the order rotating from round to round): texts/s, and each
graph's ratio to fp32 taken round by round; median (lowest–highest).
bench/model_agreement.py --candidates gives what each holds of torch's
answers.

    taskset -c 11 python bench/int8_speed.py --texts 500 --rounds 5
    taskset -c 10,11 python bench/int8_speed.py --threads 2 --texts 500 --rounds 5
    taskset -c 11 python bench/int8_speed.py --only nbits static

Needs the model; the fp32 graph is made if the cache holds none.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from int8_candidates import chosen  # noqa: E402
from model_corpus import corpus  # noqa: E402

from lorvane.indexing import models, onnx_model  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--texts", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1, help="threads of the one process")
    parser.add_argument(
        "--only", nargs="*", help="the candidates whose names hold one of these (none: none)"
    )
    args = parser.parse_args()
    import onnxruntime

    texts = corpus(args.texts * 4 // 5, args.texts - args.texts * 4 // 5)
    model = onnx_model.OnnxEmbeddings(
        models.resolve("minilm").sources[0].folder, threads=args.threads
    )
    int8 = onnx_model.OnnxEmbeddings(
        models.resolve("minilm").sources[0].folder, "int8", threads=args.threads
    )
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = args.threads
    options.inter_op_num_threads = 1
    sessions = {"fp32": model.session, "minilm-int8": int8.session}
    candidates = chosen(args.only) if args.only is not None else {}
    with tempfile.TemporaryDirectory() as scratch:
        for name, make in candidates.items():
            out = Path(scratch) / f"{len(sessions)}.onnx"
            make(model.graph, out)
            sessions[name] = onnxruntime.InferenceSession(
                str(out), options, providers=["CPUExecutionProvider"]
            )
        rates: dict[str, list[float]] = {name: [] for name in sessions}
        names = list(sessions)
        for round_ in range(args.rounds):
            for name in names[round_ % len(names) :] + names[: round_ % len(names)]:
                model.session = sessions[name]
                start = time.perf_counter()
                model.embed(texts)
                rates[name].append(len(texts) / (time.perf_counter() - start))
    print(
        f"{len(texts)} texts, one process of {args.threads} thread(s), {args.rounds} rounds; "
        "median (lowest–highest)"
    )
    print("| graph | texts/s | over fp32 |")
    print("|---|---|---|")
    for name, values in rates.items():
        ratios = [a / b for a, b in zip(values, rates["fp32"])]
        print(
            f"| {name} | {statistics.median(values):.1f} ({min(values):.1f}–{max(values):.1f}) "
            f"| {statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f}) |"
        )


if __name__ == "__main__":
    main()
