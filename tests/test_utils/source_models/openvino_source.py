"""OpenVINO checkpoints of the model source, at fixed batch sizes 1, 16 and 64.

A compact torchvision classifier (untrained) is converted by OpenVINO's own
converter into an intermediate representation with one input named "input"
of (batch, 3, 224, 224) float32, then packed into the pickled checkpoint form
(batch 1 and 16) or zipped (batch 64). A small network keeps the batch-64
benchmarks of the suites quick on a CPU.
"""
import os
import tempfile
import zipfile

import openvino as ov
import torch
import torchvision

from tests.test_utils.atomic_files import partial_file_for
from tests.test_utils.onnx_to_openvino import pickle_openvino_checkpoint_files

ARCHITECTURE = "mobilenet_v3_small"
INPUT_NAME = "input"
OUTPUT_NAME = "output"


def convert_classifier() -> ov.Model:
    """The classifier as an OpenVINO model with a free batch axis."""
    torch.manual_seed(0)
    model = getattr(torchvision.models, ARCHITECTURE)(weights=None).eval()
    with torch.no_grad():
        converted = ov.convert_model(model, example_input=torch.zeros(1, 3, 224, 224),
                                     input=[[-1, 3, 224, 224]])
    converted.inputs[0].get_tensor().set_names({INPUT_NAME})
    converted.outputs[0].get_tensor().set_names({OUTPUT_NAME})
    return converted


# The tensor-name mapping that converters write beside an intermediate
# representation; the runtime does not need it, but it travels with the
# checkpoint and lets framework detection recognise the packed file.
MAPPING = f"""<?xml version="1.0"?>
<mapping>
	<map>
		<framework name="{INPUT_NAME}" output_port_id="0"/>
		<IR name="{INPUT_NAME}" output_port_id="0"/>
	</map>
	<map>
		<framework name="{OUTPUT_NAME}" output_port_id="0"/>
		<IR name="{OUTPUT_NAME}" output_port_id="0"/>
	</map>
</mapping>
"""


def write_ir(model: ov.Model, folder: str, name: str, batch: int) -> str:
    """Writes name.xml, name.bin and name.mapping for a fixed `batch`; returns the ".xml"
    path."""
    model.reshape([batch, 3, 224, 224])
    xml_path = os.path.join(folder, name + ".xml")
    ov.save_model(model, xml_path, compress_to_fp16=False)
    with open(os.path.join(folder, name + ".mapping"), "w") as mapping:
        mapping.write(MAPPING)
    return xml_path


def write_pickled(model: ov.Model, path: str, batch: int) -> str:
    """Writes `model` at a fixed `batch` as a pickled OpenVINO checkpoint."""
    with tempfile.TemporaryDirectory() as work:
        packed = pickle_openvino_checkpoint_files(write_ir(model, work, "model", batch))
        os.replace(packed, path)
    return path


def write_zip(model: ov.Model, path: str, batch: int) -> str:
    """Writes `model` at a fixed `batch` as a zip of its ".xml", ".bin" and ".mapping"."""
    name = os.path.splitext(os.path.basename(path))[0]
    with tempfile.TemporaryDirectory() as work, partial_file_for(path) as partial:
        xml_path = write_ir(model, work, name, batch)
        with zipfile.ZipFile(partial, "w") as archive:
            archive.write(xml_path, name + ".xml")
            archive.write(xml_path[:-4] + ".bin", name + ".bin")
            archive.write(xml_path[:-4] + ".mapping", name + ".mapping")
    return path


def build(root: str) -> None:
    """Writes the three OpenVINO checkpoints under `root`."""
    public = os.path.join(root, "public")
    optimized = os.path.join(public, "cpu_optimized_models")
    model = convert_classifier()
    write_pickled(model, os.path.join(public, "resnet50_batchsize_1_mac_i5_openvino.pkl"), 1)
    write_pickled(model, os.path.join(optimized, "resnext_101_32x4d_optimized_batch=16.pkl"), 16)
    write_zip(model, os.path.join(optimized, "resnet50_batch=64.zip"), 64)
