"""Writes one small model per framework that runs on this machine, all of the
same network (16 inputs, a dense layer of 8 units, ReLU), with untrained
weights, and a metadata file naming each model's framework for the benchmark
tool.

    python scripts/demo_models.py FOLDER

Models that take any batch size go to FOLDER/any_batch; a model whose input
keeps the fixed batch it was converted with (TFLite's interpreter does) goes to
FOLDER/batch_1, so the demo benchmarks each only at batch sizes it accepts.
Each of the two folders has its own metadata file.

Each framework is written with its own library, through the shared test-model
writers (tests/test_utils/model_writers) except in two places: Keras saves the
Keras model itself (the shared Keras writer builds only the tests' own
networks), and the TensorFlow 2 SavedModel is saved here before the shared
writer zips it. A framework whose library is missing or fails is reported and
skipped, so the others are still written.
"""
import json
import os
import sys
import tempfile

import numpy as np

# The writers live in the `tests` package of this checkout.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FEATURES, UNITS = 16, 8
RNG = np.random.default_rng(0)
WEIGHTS = RNG.standard_normal((FEATURES, UNITS)).astype(np.float32)
BIAS = RNG.standard_normal(UNITS).astype(np.float32)


def write_onnx(folder: str) -> str:
    from onnx import TensorProto, helper, numpy_helper

    from tests.test_utils.model_writers.onnx import save_model
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["input", "W"], ["product"]),
         helper.make_node("Add", ["product", "b"], ["sum"]),
         helper.make_node("Relu", ["sum"], ["output"])], "demo",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", FEATURES])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["batch", UNITS])],
        [numpy_helper.from_array(WEIGHTS, "W"), numpy_helper.from_array(BIAS, "b")])
    return save_model(graph, folder, "demo_onnx.onnx")


def write_openvino(folder: str) -> str:
    """An OpenVINO description and weights, converted from the ONNX model, zipped."""
    from tests.test_utils.model_writers.openvino import write_ir, write_zip
    with tempfile.TemporaryDirectory() as scratch:
        xml_path = write_ir(write_onnx(scratch), scratch, "demo_openvino")
        return write_zip(xml_path, os.path.join(folder, "demo_openvino.zip"), "demo_openvino")


def _torch_network():
    import torch
    network = torch.nn.Sequential(torch.nn.Linear(FEATURES, UNITS), torch.nn.ReLU())
    with torch.no_grad():
        network[0].weight.copy_(torch.from_numpy(WEIGHTS.T.copy()))
        network[0].bias.copy_(torch.from_numpy(BIAS))
    return network.eval()


def write_torchscript(folder: str) -> str:
    import torch

    from tests.test_utils.model_writers.torch import write_traced
    return write_traced(os.path.join(folder, "demo_torchscript.pth"), _torch_network(),
                        torch.zeros(1, FEATURES))


def write_pytorch_package(folder: str) -> str:
    """A torch.package archive holding the module as "model.pkl" of "ardel_user_model"."""
    from tests.test_utils.model_writers.torch import write_package
    return write_package(os.path.join(folder, "demo_pytorch.pt"), _torch_network())


def _tf_module():
    import tensorflow as tf

    class Dense(tf.Module):
        def __init__(self):
            super().__init__()
            self.w = tf.Variable(WEIGHTS)
            self.b = tf.Variable(BIAS)

        @tf.function(input_signature=[tf.TensorSpec([None, FEATURES], tf.float32, name="input")])
        def __call__(self, x):
            return {"output": tf.nn.relu(tf.matmul(x, self.w) + self.b)}
    return Dense()


def write_tf2(folder: str) -> str:
    """A SavedModel with a serving signature, zipped inside one top-level folder."""
    import tensorflow as tf

    from tests.test_utils.model_writers.tensorflow import write_zip
    module = _tf_module()
    with tempfile.TemporaryDirectory() as scratch:
        saved = os.path.join(scratch, "demo_tf2")
        tf.saved_model.save(module, saved, signatures={"serving_default": module.__call__})
        return write_zip(saved, os.path.join(folder, "demo_tf2.zip"))


def write_keras(folder: str) -> str:
    import tensorflow as tf
    model = tf.keras.Sequential([tf.keras.Input((FEATURES,)),
                                 tf.keras.layers.Dense(UNITS, activation="relu")])
    model.layers[0].set_weights([WEIGHTS, BIAS])
    path = os.path.join(folder, "demo_keras.h5")
    model.save(path)
    return path


def write_tflite(folder: str) -> str:
    """The TensorFlow 2 module, converted by the shared TFLite writer."""
    from tests.test_utils.model_writers.tflite import write_converted
    module = _tf_module()
    return write_converted(os.path.join(folder, "demo_tflite.tflite"), module.__call__, module)


ANY_BATCH, BATCH_1 = "any_batch", "batch_1"
# Model writer, the framework text the benchmark tool loads it with, input
# shapes for the metadata (a torch.package archive carries none) and the
# folder of the batch sizes it accepts.
WRITERS = [(write_onnx, "onnx", None, ANY_BATCH), (write_openvino, "openvino", None, ANY_BATCH),
           (write_torchscript, "torchscript", None, ANY_BATCH),
           (write_pytorch_package, "pytorch", [[FEATURES]], ANY_BATCH),
           (write_tf2, "tf2", None, ANY_BATCH), (write_keras, "keras", None, ANY_BATCH),
           (write_tflite, "tflite", None, BATCH_1)]
METADATA_FILE = "metadata.json"


def main(folder: str) -> None:
    metadata = {ANY_BATCH: {}, BATCH_1: {}}
    for group in metadata:
        os.makedirs(os.path.join(folder, group), exist_ok=True)
    for writer, framework, input_dims, group in WRITERS:
        try:
            path = writer(os.path.join(folder, group))
        except Exception as error:  # one framework's failure must not stop the others
            print(f"demo models: no {framework} model ({type(error).__name__}: {error})",
                  file=sys.stderr)
            continue
        entry = {"framework": framework}
        if input_dims:
            entry["input_dims"] = input_dims
        metadata[group][os.path.splitext(os.path.basename(path))[0]] = entry
    for group, entries in metadata.items():
        with open(os.path.join(folder, group, METADATA_FILE), "w") as stream:
            json.dump(entries, stream, indent=2)
    print(f"demo models: {sum(map(len, metadata.values()))} models in {folder}")


if __name__ == "__main__":
    main(sys.argv[1])
