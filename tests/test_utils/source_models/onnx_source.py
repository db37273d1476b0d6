"""ONNX models of the model source: the identity model and the five-input decoder.

Models are written by the shared ONNX writer (model_writers.onnx), whose producer
name lets framework detection recognise them.
"""
import os

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from tests.test_utils.model_writers.onnx import save_model, write_identity_model

# Per-sample shapes of the decoder's five feature maps, in input order.
DECODER_INPUT_SHAPES = ((243, 30, 40), (172, 60, 80), (102, 120, 160), (64, 240, 320),
                        (153, 15, 20))
# The decoder merges its inputs at this resolution and upsamples the result 4x.
DECODER_MERGE_SIZE = (60, 80)
DECODER_WIDTH = 8
DECODER_HEAD_LAYERS = 6
DECODER_CLASSES = 4


def save(graph, path: str) -> str:
    """Writes `graph` to `path` as a checked model that framework detection recognises."""
    return save_model(graph, os.path.dirname(path), os.path.basename(path))


def write_identity(path: str) -> str:
    """A model returning its input: input and output are the one tensor named "output",
    (batch, 3, 224, 224) float32."""
    os.replace(write_identity_model(os.path.dirname(path)), path)
    return path


def write_decoder(path: str) -> str:
    """A segmentation-style decoder over five feature maps with a free batch axis: each map
    gets two 1x1 convolutions, is pooled or upsampled to one resolution, the maps are summed,
    and a head of 3x3 convolutions produces a 4-class mask at 240 x 320."""
    rng = np.random.default_rng(7)
    nodes, inputs, weights = [], [], []

    def conv(source: str, name: str, in_channels: int, out_channels: int, kernel: int,
             relu: bool = True) -> str:
        w = rng.normal(0, (2.0 / (in_channels * kernel * kernel)) ** 0.5,
                       (out_channels, in_channels, kernel, kernel)).astype(np.float32)
        weights.append(numpy_helper.from_array(w, f"{name}_w"))
        weights.append(numpy_helper.from_array(np.zeros(out_channels, np.float32), f"{name}_b"))
        nodes.append(helper.make_node("Conv", [source, f"{name}_w", f"{name}_b"], [name],
                                      pads=[kernel // 2] * 4, name=name))
        if not relu:
            return name
        nodes.append(helper.make_node("Relu", [name], [f"{name}_relu"], name=f"{name}_relu"))
        return f"{name}_relu"

    merged = []
    for index, (channels, height, width) in enumerate(DECODER_INPUT_SHAPES):
        name = f"features_{index}"
        inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT,
                                                    ["batch", channels, height, width]))
        x = conv(name, f"reduce_{index}", channels, DECODER_WIDTH, 1)
        x = conv(x, f"mix_{index}", DECODER_WIDTH, DECODER_WIDTH, 1)
        factor = height / DECODER_MERGE_SIZE[0]
        if factor > 1:
            nodes.append(helper.make_node("AveragePool", [x], [f"pool_{index}"],
                                          kernel_shape=[int(factor)] * 2,
                                          strides=[int(factor)] * 2, name=f"pool_{index}"))
            x = f"pool_{index}"
        elif factor < 1:
            x = _resize(nodes, weights, x, f"up_{index}", 1 / factor)
        merged.append(x)
    total = merged[0]
    for index, x in enumerate(merged[1:], 1):
        nodes.append(helper.make_node("Add", [total, x], [f"sum_{index}"], name=f"sum_{index}"))
        total = f"sum_{index}"
    x = total
    for layer in range(DECODER_HEAD_LAYERS):
        x = conv(x, f"head_{layer}", DECODER_WIDTH, DECODER_WIDTH, 3)
    x = conv(x, "classifier", DECODER_WIDTH, DECODER_CLASSES, 1, relu=False)
    x = _resize(nodes, weights, x, "upsample_mask", 4)
    nodes.append(helper.make_node("Sigmoid", [x], ["mask"], name="mask"))
    output = helper.make_tensor_value_info("mask", TensorProto.FLOAT,
                                           ["batch", DECODER_CLASSES, 240, 320])
    return save(helper.make_graph(nodes, "decoder", inputs, [output], weights), path)


def _resize(nodes, weights, source: str, name: str, factor: float) -> str:
    scales = np.array([1, 1, factor, factor], np.float32)
    weights.append(numpy_helper.from_array(scales, f"{name}_scales"))
    nodes.append(helper.make_node("Resize", [source, "", f"{name}_scales"], [name],
                                  mode="nearest", name=name))
    return name


def build(root: str) -> None:
    """Writes the identity model and the decoder under `root`."""
    write_identity(os.path.join(root, "public", "return_model_input.onnx"))
    write_decoder(os.path.join(root, "research", "models_for_platform_testing",
                               "segmentation_models", "onnx", "decoder.onnx"))
