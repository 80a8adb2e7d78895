"""A BERT encoder's ONNX graph written from its safetensors weights, no torch.

The graph takes ``input_ids``, ``attention_mask`` and ``token_type_ids``
([batch, sequence], int64) and gives ``last_hidden_state``; it computes what
transformers' BertModel does in eval mode: the three embeddings summed and
layer-normed, then per layer self-attention (the mask as an additive bias of
-10,000 where it is 0) and the feed-forward block with erf GELU, each with
its residual and layer norm. Its nodes are laid out and named as torch's
exporter lays out that model, so that ONNX Runtime's transformer optimiser
finds the patterns it fuses (attention, skip layer norm, bias GELU) and the
int8 recipe finds its feed-forward MatMuls by name.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

import numpy as np

OPSET = 17
_PREFIXES = ("", "bert.", "model.")


class GraphError(Exception):
    """Weights or a configuration the builder does not cover; one line."""


def build(weights: Path, config: dict[str, Any], out: Path) -> None:
    """Writes the graph of the BERT model whose safetensors file is
    `weights` and whose config.json says `config` to `out`."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    from safetensors.numpy import load_file

    kind = config.get("model_type")
    if kind != "bert":
        raise GraphError(f"a {kind} model: the graph builder covers BERT models only")
    if config.get("hidden_act", "gelu") != "gelu":
        raise GraphError(f"hidden_act {config.get('hidden_act')!r}: only erf GELU is covered")
    if config.get("position_embedding_type", "absolute") != "absolute":
        raise GraphError("only absolute position embeddings are covered")
    tensors = load_file(str(weights))
    prefix = next(
        (p for p in _PREFIXES if f"{p}embeddings.word_embeddings.weight" in tensors), None
    )
    if prefix is None:
        raise GraphError(f"{weights.name} holds no embeddings.word_embeddings.weight")
    hidden = int(config["hidden_size"])
    heads = int(config["num_attention_heads"])
    layers = int(config["num_hidden_layers"])
    eps = float(config.get("layer_norm_eps", 1e-12))
    if hidden % heads:
        raise GraphError(f"hidden_size {hidden} is not a multiple of {heads} heads")
    head = hidden // heads

    nodes: list[Any] = []
    inits: list[Any] = []
    used: set[str] = set()

    def weight(name: str, transpose: bool = False) -> str:
        key = prefix + name
        if key not in tensors:
            raise GraphError(f"{weights.name} holds no {key}")
        used.add(key)
        array = np.asarray(tensors[key], dtype=np.float32)
        if transpose:
            array = np.ascontiguousarray(array.T)
        inits.append(numpy_helper.from_array(array, key))
        return key

    def const(name: str, value: Any, dtype: Any = np.float32) -> str:
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def node(op: str, inputs: list[str], name: str, **attrs: Any) -> str:
        output = name + "_output_0"
        nodes.append(helper.make_node(op, inputs, [output], name=name, **attrs))
        return output

    def linear(x: str, module: str, scope: str) -> str:
        product = node("MatMul", [x, weight(f"{module}.weight", True)], f"{scope}/MatMul")
        return node("Add", [weight(f"{module}.bias"), product], f"{scope}/Add")

    def layer_norm(x: str, module: str, scope: str) -> str:
        return node(
            "LayerNormalization",
            [x, weight(f"{module}.weight"), weight(f"{module}.bias")],
            f"{scope}/LayerNormalization",
            axis=-1,
            epsilon=eps,
        )

    # Embeddings: positions 0..S-1 of the sequence's length.
    shape = node("Shape", ["input_ids"], "/embeddings/Shape")
    length = node(
        "Gather", [shape, const("/embeddings/one_index", 1, np.int64)], "/embeddings/Gather"
    )
    positions = node(
        "Range",
        [const("/embeddings/zero", 0, np.int64), length, const("/embeddings/step", 1, np.int64)],
        "/embeddings/Range",
    )
    words = node(
        "Gather",
        [weight("embeddings.word_embeddings.weight"), "input_ids"],
        "/embeddings/word_embeddings/Gather",
    )
    types = node(
        "Gather",
        [weight("embeddings.token_type_embeddings.weight"), "token_type_ids"],
        "/embeddings/token_type_embeddings/Gather",
    )
    where = node(
        "Gather",
        [weight("embeddings.position_embeddings.weight"), positions],
        "/embeddings/position_embeddings/Gather",
    )
    summed = node("Add", [words, types], "/embeddings/Add")
    summed = node("Add", [summed, where], "/embeddings/Add_1")
    x = layer_norm(summed, "embeddings.LayerNorm", "/embeddings/LayerNorm")

    # The mask as the exporter writes BertModel's extended mask: (1 - m) * -10000, [B,1,1,S].
    mask = node("Unsqueeze", ["attention_mask", const("/axis1", [1], np.int64)], "/Unsqueeze")
    mask = node("Unsqueeze", [mask, const("/axis2", [2], np.int64)], "/Unsqueeze_1")
    mask = node("Cast", [mask], "/Cast", to=TensorProto.FLOAT)
    mask = node("Sub", [const("/one", 1.0), mask], "/Sub")
    bias = node("Mul", [mask, const("/mask_value", -10000.0)], "/Mul")

    split = const("/heads_shape", [0, 0, heads, head], np.int64)
    merged = const("/hidden_shape", [0, 0, hidden], np.int64)
    scale = const("/scale", math.sqrt(head))
    root2 = const("/sqrt2", math.sqrt(2.0))
    one = const("/gelu_one", 1.0)
    half = const("/gelu_half", 0.5)
    for i in range(layers):
        m = f"encoder.layer.{i}."
        s = f"/encoder/layer.{i}"
        a = f"{s}/attention/self"

        q, k, v = (
            node(
                "Transpose",
                [
                    node(
                        "Reshape",
                        [linear(x, f"{m}attention.self.{module}", f"{a}/{module}"), split],
                        f"{a}/Reshape{tag}",
                    )
                ],
                f"{a}/Transpose{tag}",
                perm=perm,
            )
            for module, perm, tag in (
                ("query", [0, 2, 1, 3], ""),
                ("key", [0, 2, 3, 1], "_1"),
                ("value", [0, 2, 1, 3], "_2"),
            )
        )
        scores = node("MatMul", [q, k], f"{a}/MatMul")
        scores = node("Div", [scores, scale], f"{a}/Div")
        scores = node("Add", [scores, bias], f"{a}/Add")
        probs = node("Softmax", [scores], f"{a}/Softmax", axis=-1)
        context = node("MatMul", [probs, v], f"{a}/MatMul_1")
        context = node("Transpose", [context], f"{a}/Transpose_3", perm=[0, 2, 1, 3])
        context = node("Reshape", [context, merged], f"{a}/Reshape_3")
        attended = linear(context, f"{m}attention.output.dense", f"{s}/attention/output/dense")
        attended = node("Add", [attended, x], f"{s}/attention/output/Add")
        x = layer_norm(
            attended, f"{m}attention.output.LayerNorm", f"{s}/attention/output/LayerNorm"
        )
        up = linear(x, f"{m}intermediate.dense", f"{s}/intermediate/dense")
        g = f"{s}/intermediate/intermediate_act_fn"
        erf = node("Erf", [node("Div", [up, root2], f"{g}/Div")], f"{g}/Erf")
        gelu = node("Mul", [up, node("Add", [erf, one], f"{g}/Add")], f"{g}/Mul")
        gelu = node("Mul", [gelu, half], f"{g}/Mul_1")
        down = linear(gelu, f"{m}output.dense", f"{s}/output/dense")
        down = node("Add", [down, x], f"{s}/output/Add")
        x = layer_norm(down, f"{m}output.LayerNorm", f"{s}/output/LayerNorm")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"], name="/Identity"))

    ints = [
        helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "sequence"])
        for name in ("input_ids", "attention_mask", "token_type_ids")
    ]
    output = helper.make_tensor_value_info(
        "last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", hidden]
    )
    graph = helper.make_graph(nodes, "bert", ints, [output], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(out))
