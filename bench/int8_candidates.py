"""Ways of quantising the optimised fp32 graph that bench/int8_speed.py and
bench/model_agreement.py compare with `minilm-int8`'s own.

Each candidate is a function (fp32 graph, out path) that writes its graph.
Three families:

  dynamic   onnx_model.quantize_graph with other options: weights in int8
            per output channel, activations quantised at run time with one
            scale per tensor (DynamicQuantizeMatMul, QAttention);
  nbits     ONNX Runtime's MatMulNBits: the MatMul weights in blocks of 4 or
            8 bits along the inner axis, one scale per block; with
            accuracy level 4 the activations too are quantised per block,
            to int8 (needs onnx-ir: pip install onnx-ir); "+ Attention
            int8" first quantises the 6 Attention nodes as minilm-int8 does;
  static    QDQ quantisation of the MatMuls, per channel, activations'
            ranges calibrated on texts of the corpus that the agreement
            sample does not hold.
"""

from __future__ import annotations

import random
import re
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
from model_corpus import chinese_messages, corpus, stdlib_docstrings

from lorvane.indexing import onnx_model

Maker = Callable[[Path, Path], None]

FFN_IN = [rf"layer\.{i}/intermediate/dense/" for i in range(6)]
FFN_OUT = [rf"layer\.{i}/output/dense/" for i in range(6)]


def dynamic(**options: Any) -> Maker:
    def make(fp32: Path, out: Path) -> None:
        from lorvane.indexing import models

        tokenizer = Path(models.resolve("minilm").sources[0].folder) / "tokenizer.json"
        onnx_model.quantize_graph(fp32, out, **{"outliers": 0, "tokenizer": tokenizer, **options})

    return make


def nbits(bits: int, block: int, accuracy: int, attention: bool = False) -> Maker:
    def make(fp32: Path, out: Path) -> None:
        import onnx
        from onnxruntime.quantization.matmul_nbits_quantizer import MatMulNBitsQuantizer

        with tempfile.TemporaryDirectory() as scratch:
            source = fp32
            if attention:
                source = Path(scratch) / "attention.onnx"
                onnx_model.quantize_graph(fp32, source, ops=("Attention",), outliers=0)
            quantizer = MatMulNBitsQuantizer(
                onnx.load(str(source)),
                bits=bits,
                block_size=block,
                is_symmetric=True,
                accuracy_level=accuracy,
                op_types_to_quantize=("MatMul",),
            )
            quantizer.process()
            quantizer.model.save_model_to_file(str(out), False)

    return make


def calibration_texts(count: int = 300) -> list[str]:
    """Texts of the corpus outside the agreement sample (5,000 + 1,500)."""
    sample = set(corpus(5000, 1500))
    rng = random.Random(7)
    docs = [t for t in stdlib_docstrings() if t not in sample]
    messages = [t for t in chinese_messages() if t not in sample]
    return rng.sample(docs, count * 4 // 5) + rng.sample(messages, count - count * 4 // 5)


def feeds(texts: list[str], batch: int = 16) -> Iterator[dict[str, np.ndarray]]:
    """The graph's inputs for `texts`, in batches of about one length."""
    from tokenizers import Tokenizer

    from lorvane.indexing import models

    folder = onnx_model.ModelFolder.read(models.resolve("minilm").sources[0].folder)
    tokenizer = Tokenizer.from_file(str(folder.path / "tokenizer.json"))
    tokenizer.enable_truncation(folder.max_length)
    encodings = sorted(tokenizer.encode_batch(texts), key=lambda e: len(e.ids))
    for start in range(0, len(encodings), batch):
        chosen = encodings[start : start + batch]
        width = max(len(e.ids) for e in chosen)
        ids = np.zeros((len(chosen), width), dtype=np.int64)
        mask = np.zeros_like(ids)
        for row, e in enumerate(chosen):
            ids[row, : len(e.ids)] = e.ids
            mask[row, : len(e.ids)] = 1
        yield {"input_ids": ids, "attention_mask": mask, "token_type_ids": np.zeros_like(ids)}


def static(keep_float: tuple[str, ...] = ()) -> Maker:
    def make(fp32: Path, out: Path) -> None:
        import onnx
        from onnxruntime.quantization import (
            CalibrationDataReader,
            QuantFormat,
            QuantType,
            quantize_static,
        )

        class Reader(CalibrationDataReader):  # type: ignore[misc]
            def __init__(self) -> None:
                self.batches = feeds(calibration_texts())

            def get_next(self) -> dict[str, np.ndarray] | None:
                return next(self.batches, None)

        names = [n.name for n in onnx.load(str(fp32), load_external_data=False).graph.node]
        quantize_static(
            str(fp32),
            str(out),
            Reader(),
            quant_format=QuantFormat.QDQ,
            op_types_to_quantize=["MatMul"],
            nodes_to_exclude=[n for n in names if any(re.search(p, n) for p in keep_float)],
            per_channel=True,
            reduce_range=True,
            activation_type=QuantType.QUInt8,
            weight_type=QuantType.QInt8,
            extra_options={"DefaultTensorType": onnx.TensorProto.FLOAT, "MatMulConstBOnly": True},
        )

    return make


CANDIDATES: dict[str, Maker] = {
    "dynamic: every MatMul and Attention, 7-bit weights": dynamic(keep_float=()),
    "dynamic: every MatMul and Attention, 8-bit weights": dynamic(
        keep_float=(), reduce_range=False
    ),
    "dynamic: every MatMul and Attention, per tensor": dynamic(keep_float=(), per_channel=False),
    "dynamic: every MatMul and Attention, uint8 weights": dynamic(
        keep_float=(), reduce_range=False, unsigned=True
    ),
    "dynamic: all but the FFN output and layer 0": dynamic(
        keep_float=(*FFN_OUT, r"layer\.0/", r"^Attention_0$")
    ),
    "dynamic: Attention and attention output only (minilm-int8 r2)": dynamic(
        keep_float=(r"/intermediate/dense/", r"layer\.\d+/output/dense/")
    ),
    **{
        f"dynamic: every MatMul and Attention, {k} outlier channels in float{bits}": dynamic(
            outliers=k, reduce_range=not bits
        )
        for k, bits in [(4, ""), (8, ""), (16, ""), (8, ", 8-bit weights")]
    },
    "dynamic: 8 outlier channels in float, layer 0 in float": dynamic(
        outliers=8, keep_float=(r"layer\.0/", r"^Attention_0$")
    ),
    **{
        f"nbits: {bits}-bit, block {block}, accuracy level {level}{extra}": nbits(
            bits, block, level, attention=bool(extra)
        )
        for bits, block, level, extra in [
            (8, 32, 4, ""),
            (8, 128, 4, ""),
            (8, 32, 0, ""),
            (4, 32, 4, ""),
            (4, 128, 4, ""),
            (4, 32, 0, ""),
            (8, 32, 4, " + Attention int8"),
            (4, 32, 4, " + Attention int8"),
        ]
    },
    "static: every MatMul, QDQ, calibrated": static(),
}


def chosen(patterns: list[str] | None) -> dict[str, Maker]:
    """The candidates whose names hold one of `patterns` (all for none)."""
    if not patterns:
        return CANDIDATES
    return {n: m for n, m in CANDIDATES.items() if any(p in n for p in patterns)}
