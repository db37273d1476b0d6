"""Small ONNX models written at test time, for the tests of the ONNX Runtime back-end
and the other writers (model source, OpenVINO, demo).

Each `write_*` function writes one model file into the given folder and returns its path.
Every model carries a producer name holding "onnx." so that framework detection
recognises the file as an ONNX model.
"""
import os
from typing import List, Optional, Sequence, Union

import onnx
from onnx import TensorProto, helper

PRODUCER_NAME = "onnx.orvane-tests"
OPSET = 17
IR_VERSION = 8

Dim = Union[int, str, None]


def _value_info(name: str, elem_type: int, shape: Sequence[Dim]) -> onnx.ValueInfoProto:
    """A tensor description; a None dimension has neither a size nor a name."""
    info = helper.make_tensor_value_info(name, elem_type, [1] * len(shape))
    dims = info.type.tensor_type.shape.dim
    for dim, value in zip(dims, shape):
        dim.Clear()
        if isinstance(value, int):
            dim.dim_value = value
        elif isinstance(value, str):
            dim.dim_param = value
    return info


def save_model(graph: onnx.GraphProto, folder: str, file_name: str, opset: int = OPSET) -> str:
    """Writes `graph` as a checked model with the tests' producer name."""
    model = helper.make_model(graph, producer_name=PRODUCER_NAME,
                              opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    path = os.path.join(folder, file_name)
    onnx.save(model, path)
    return path


def write_identity_model(folder: str, dims: Sequence[int] = (3, 224, 224),
                         batch: Dim = "batch_size") -> str:
    """A graph without nodes: its single input, named "output", is its output."""
    tensor = _value_info("output", TensorProto.FLOAT, [batch, *dims])
    return save_model(helper.make_graph([], "identity", [tensor], [tensor]), folder,
                 "identity.onnx")


def write_fixed_batch_model(folder: str, batch: int = 8, dims: Sequence[int] = (3, 16, 16)) -> str:
    """Relu over an input of fixed batch size."""
    shape = [batch, *dims]
    graph = helper.make_graph(
        [helper.make_node("Relu", ["input"], ["output"], name="relu")], "fixed_batch",
        [_value_info("input", TensorProto.FLOAT, shape)],
        [_value_info("output", TensorProto.FLOAT, shape)])
    return save_model(graph, folder, "fixed_batch.onnx")


FIVE_INPUT_NAMES = ["in_0", "in_1", "in_2", "in_3", "in_4"]


def write_five_input_model(folder: str, width: int = 64, layers: int = 30) -> str:
    """Five float inputs of shape (batch, width) mixed through `layers` named
    element-wise nodes (no pair that graph optimisation fuses away), two outputs."""
    binary = ["Add", "Mul", "Sub", "Max", "Min"]
    unary = ["Sigmoid", "Tanh", "Abs", "Neg", "Softsign"]
    nodes = []
    current = "in_0"
    for index in range(layers):
        name = "layer_%02d" % index
        out = name + "_out"
        if index % 2 == 0:
            other = FIVE_INPUT_NAMES[(index // 2) % 5]
            nodes.append(helper.make_node(binary[(index // 2) % 5], [current, other], [out],
                                          name=name))
        else:
            nodes.append(helper.make_node(unary[(index // 2) % 5], [current], [out], name=name))
        current = out
    nodes.append(helper.make_node("Identity", [current], ["out_main"], name="layer_out_main"))
    nodes.append(helper.make_node("Add", ["in_3", "in_4"], ["out_side"], name="layer_out_side"))
    shape = ["batch_size", width]
    graph = helper.make_graph(
        nodes, "five_inputs",
        [_value_info(name, TensorProto.FLOAT, shape) for name in FIVE_INPUT_NAMES],
        [_value_info("out_main", TensorProto.FLOAT, shape),
         _value_info("out_side", TensorProto.FLOAT, shape)])
    return save_model(graph, folder, "five_inputs.onnx")


MIXED_TYPES = [("in_int64", TensorProto.INT64), ("in_float16", TensorProto.FLOAT16),
               ("in_uint8", TensorProto.UINT8), ("in_double", TensorProto.DOUBLE)]


def write_mixed_dtype_model(folder: str, dims: Sequence[int] = (4,)) -> str:
    """Four inputs of the types int64, float16, uint8 and double, each passed through."""
    shape = ["batch_size", *dims]
    nodes, inputs, outputs = [], [], []
    for name, elem_type in MIXED_TYPES:
        out = name.replace("in_", "out_")
        nodes.append(helper.make_node("Identity", [name], [out], name="pass_" + name))
        inputs.append(_value_info(name, elem_type, shape))
        outputs.append(_value_info(out, elem_type, shape))
    return save_model(helper.make_graph(nodes, "mixed_types", inputs, outputs), folder,
                 "mixed_types.onnx")


def write_unnamed_dimension_model(folder: str, shape: Optional[List[Dim]] = None) -> str:
    """Identity over an input whose batch and last dimensions have neither size nor name."""
    shape = [None, 3, None] if shape is None else shape
    graph = helper.make_graph(
        [helper.make_node("Identity", ["input"], ["output"], name="identity")], "unnamed_dims",
        [_value_info("input", TensorProto.FLOAT, shape)],
        [_value_info("output", TensorProto.FLOAT, shape)])
    return save_model(graph, folder, "unnamed_dims.onnx")


def write_scalar_input_model(folder: str) -> str:
    """A single input of rank 0."""
    graph = helper.make_graph(
        [helper.make_node("Neg", ["input"], ["output"], name="neg")], "scalar_input",
        [_value_info("input", TensorProto.FLOAT, [])],
        [_value_info("output", TensorProto.FLOAT, [])])
    return save_model(graph, folder, "scalar_input.onnx")


def write_no_input_model(folder: str) -> str:
    """A model without inputs: its output is a constant."""
    value = helper.make_tensor("value", TensorProto.FLOAT, [2], [1.0, 2.0])
    graph = helper.make_graph(
        [helper.make_node("Constant", [], ["output"], value=value, name="constant")],
        "no_inputs", [], [_value_info("output", TensorProto.FLOAT, [2])])
    return save_model(graph, folder, "no_inputs.onnx")


def write_garbage_file(folder: str, size: int = 4096) -> str:
    """Random bytes under an ONNX file name."""
    path = os.path.join(folder, "garbage.onnx")
    with open(path, "wb") as file:
        file.write(os.urandom(size))
    return path
