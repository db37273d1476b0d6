"""OpenVINO checkpoints written at test time.

A small ONNX model is generated with the `onnx` package and converted by OpenVINO's own
converter into an intermediate representation (".xml" description and ".bin" weights);
from that, the zip and the pickled checkpoint forms are written. Every `write_*` function
writes into the given folder and returns the path it wrote.
"""
import os
import pickle
import xml.etree.ElementTree as ElementTree
import zipfile
from typing import Dict, Optional, Sequence, Union

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from tests.test_utils.model_writers.onnx import save_model

OPSET = 13

# The single-input model: Relu(input @ W + b), input (1, 3, 4), output (1, 3, 5).
SINGLE_INPUT_SHAPE = (1, 3, 4)
# The two-input model: Relu(first @ W + second), first (1, 3, 4), second (1, 5),
# broadcast over the first's middle axis.
TWO_INPUT_SHAPES = ((1, 3, 4), (1, 5))


def _weights() -> np.ndarray:
    return (np.arange(20, dtype=np.float32).reshape(4, 5) - 7.0) / 9.0


def write_single_input_onnx(folder: str, batch: Union[int, str] = 1) -> str:
    """`batch` is the input's batch axis: a size, or a name for an open one."""
    shape = (batch,) + SINGLE_INPUT_SHAPE[1:]
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["input", "W"], ["product"]),
         helper.make_node("Add", ["product", "b"], ["sum"]),
         helper.make_node("Relu", ["sum"], ["output"])],
        "single_input",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, list(shape))],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [shape[0], shape[1], 5])],
        [numpy_helper.from_array(_weights(), "W"),
         numpy_helper.from_array(np.array([0.5, -1.0, 2.0, 0.0, -0.25], np.float32), "b")])
    return save_model(graph, folder, "single_input.onnx", opset=OPSET)


def write_two_input_onnx(folder: str, batch: Union[int, str] = 1) -> str:
    """`batch` is the batch axis of both inputs: a size, or a name for an open one. The
    second input is broadcast over the first's middle axis."""
    first, second = ((batch,) + shape[1:] for shape in TWO_INPUT_SHAPES)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["first", "W"], ["product"]),
         helper.make_node("Unsqueeze", ["second", "axis"], ["row"]),
         helper.make_node("Add", ["product", "row"], ["sum"]),
         helper.make_node("Relu", ["sum"], ["output"])],
        "two_inputs",
        [helper.make_tensor_value_info("first", TensorProto.FLOAT, list(first)),
         helper.make_tensor_value_info("second", TensorProto.FLOAT, list(second))],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [batch, 3, 5])],
        [numpy_helper.from_array(_weights(), "W"),
         numpy_helper.from_array(np.array([1], np.int64), "axis")])
    suffix = "" if batch == 1 else "_" + str(batch)
    return save_model(graph, folder, "two_inputs" + suffix + ".onnx", opset=OPSET)


def write_ir(onnx_path: str, folder: str, name: str = "model",
             aliases: Optional[Dict[str, str]] = None) -> str:
    """Converts an ONNX model with OpenVINO's converter; returns the ".xml" path.
    `aliases` gives inputs a second tensor name (input name to alias)."""
    import openvino
    xml_path = os.path.join(folder, name + ".xml")
    model = openvino.convert_model(onnx_path)
    for port in model.inputs:
        alias = (aliases or {}).get(port.get_any_name())
        if alias:
            port.get_tensor().add_names({alias})
    # Full-precision weights, so that results match the ONNX model within float tolerance.
    openvino.save_model(model, xml_path, compress_to_fp16=False)
    return xml_path


def write_zip(xml_path: str, zip_path: str, folder_in_zip: str = "net") -> str:
    """The XML description and its weights inside `folder_in_zip` of a zip archive."""
    base = os.path.splitext(xml_path)[0]
    with zipfile.ZipFile(zip_path, "w") as archive:
        for path in (xml_path, base + ".bin"):
            archive.write(path, folder_in_zip + "/" + os.path.basename(path))
    return zip_path


def write_pickle(xml_path: str, pkl_path: str, encrypt: bool = True,
                 mapping: Optional[str] = None, objects: Optional[Sequence[object]] = None) -> str:
    """The pickled checkpoint: XML (a token under the checkpoint key unless `encrypt` is
    false), weights, and the mapping text when one is given. `objects` replaces the
    three objects altogether."""
    if objects is None:
        from orvane.common.data_interface.files_data_interface import FilesDataInterface
        root = ElementTree.parse(xml_path).getroot()
        description = ElementTree.tostring(root, encoding="utf8", method="xml")
        if encrypt:
            description = FilesDataInterface.encrypt_file(description)
        with open(os.path.splitext(xml_path)[0] + ".bin", "rb") as weights:
            objects = [description, weights.read()]
        if mapping:
            objects.append(mapping.encode("utf-8"))
    with open(pkl_path, "wb") as stream:
        for item in objects:
            pickle.dump(item, stream)
    return pkl_path


def onnx_reference(onnx_path: str, *inputs: np.ndarray) -> np.ndarray:
    """The source model's output, computed by the package's ONNX Runtime back-end."""
    from orvane.frameworks.onnx_inferencer import OnnxInferencer
    return OnnxInferencer(onnx_path, inference_hardware="cpu").predict(list(inputs))[0]
