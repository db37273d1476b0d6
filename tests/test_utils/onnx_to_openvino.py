"""Packs an OpenVINO intermediate representation into a pickled OpenVINO checkpoint.

The checkpoint is two or three pickle streams back to back, each one byte
string: the XML description (re-serialised, then encrypted with the
package's checkpoint key), the weights, and the mapping text in UTF-8 when a
non-empty mapping file exists. The OpenVINO back-end loads such a ".pkl"
file directly.

Run as a program, the module packs an example description and runs one
prediction on the packed checkpoint.
"""
import pickle
import xml.etree.ElementTree as ET

import numpy as np

from orvane.common.data_interface.files_data_interface import FilesDataInterface
from orvane.frameworks.openvino_inferencer import OpenVinoInferencer
from tests.test_utils.atomic_files import atomic_binary_writer

# Written explicitly so that readers on older interpreters keep opening the
# checkpoints whatever this interpreter's default protocol is.
PICKLE_PROTOCOL = 3

EXAMPLE_XML_PATH = "/examples/models/Mac/resnet50_1/resnet50_batchsize_64.xml"


def pickle_openvino_checkpoint_files(xml_path: str) -> str:
    """Packs `xml_path` with its ".bin" and optional ".mapping" into a ".pkl" checkpoint
    beside it and returns the checkpoint's path."""
    bin_path = xml_path.replace(".xml", ".bin")
    mapping_path = xml_path.replace(".xml", ".mapping")
    pkl_path = xml_path.replace(".xml", ".pkl")
    try:
        root = ET.parse(xml_path).getroot()
        xml_bytes = ET.tostring(root, encoding="utf8", method="xml")
        encrypted_xml = FilesDataInterface.encrypt_file(xml_bytes)
        with open(bin_path, "rb") as weights_file:
            weights = weights_file.read()
        try:
            with open(mapping_path, "r") as mapping_file:
                mapping = mapping_file.read()
        except FileNotFoundError:
            mapping = ""
        # Everything is read before the output is touched, and the output is
        # replaced only once complete: a failure keeps an existing checkpoint.
        with atomic_binary_writer(pkl_path) as checkpoint:
            pickle.dump(encrypted_xml, checkpoint, protocol=PICKLE_PROTOCOL)
            pickle.dump(weights, checkpoint, protocol=PICKLE_PROTOCOL)
            if mapping:
                pickle.dump(mapping.encode("utf-8"), checkpoint, protocol=PICKLE_PROTOCOL)
    except Exception as err:
        raise Exception(f"failed to pickle file {xml_path}, err: {err}") from err
    return pkl_path


def main() -> None:
    """Packs the example description and predicts once on the packed checkpoint."""
    checkpoint_path = pickle_openvino_checkpoint_files(EXAMPLE_XML_PATH)
    inferencer = OpenVinoInferencer(checkpoint_path)
    inputs = np.random.uniform(size=(1, 3, 224, 224)).astype("float32")
    output = inferencer.predict(inputs)[0]
    print("Ran inference successfully, model output:", output.shape)


if __name__ == "__main__":
    main()
