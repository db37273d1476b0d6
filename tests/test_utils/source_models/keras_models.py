"""TensorFlow models of the model source: a Keras HDF5 file, SavedModel archives and a
TensorFlow Lite file. Architectures are Keras applications with untrained weights.

- "mobilenetv2.keras.h5": MobileNetV2, input "input_2" (batch, 224, 224, 3), softmax
  output layer "Logits" (1000), saved by the current Keras.
- "<name>.zip" for mobilenet_v2, efficientnet_b0 and resnet50, and "mobilenet_v2.tar.gz":
  SavedModels in one top folder, "serving_default" signature with input "input_3"
  (batch, 224, 224, 3) and output "predictions" (batch, 1000).
- "mobilenet_v2_1.0_224.tflite": one input "input" (1, 224, 224, 3) float32.
"""
import os
import tarfile
import tempfile
import zipfile

import tensorflow as tf
import tf_keras

from tests.test_utils.atomic_files import partial_file_for

INPUT_SHAPE = (224, 224, 3)
# Keras application constructors, by archive name.
SAVED_MODEL_ARCHITECTURES = {
    "mobilenet_v2": tf_keras.applications.MobileNetV2,
    "efficientnet_b0": tf_keras.applications.EfficientNetB0,
    "resnet50": tf_keras.applications.ResNet50,
}


def _classifier(architecture, input_name: str, output_name: str) -> tf_keras.Model:
    tf_keras.utils.set_random_seed(0)
    inputs = tf_keras.Input(INPUT_SHAPE, name=input_name)
    features = architecture(include_top=False, weights=None, input_tensor=inputs,
                            pooling="avg")
    outputs = tf_keras.layers.Dense(1000, activation="softmax", name=output_name)(
        features.output)
    return tf_keras.Model(inputs, outputs)


def write_h5(path: str) -> str:
    """Written with the current Keras, which the Keras back-end loads with: it refuses
    some layer settings that files of the legacy Keras carry."""
    import keras
    keras.utils.set_random_seed(0)
    inputs = keras.Input(INPUT_SHAPE, name="input_2")
    features = keras.applications.MobileNetV2(include_top=False, weights=None,
                                              input_tensor=inputs, pooling="avg")
    outputs = keras.layers.Dense(1000, activation="softmax", name="Logits")(features.output)
    model = keras.Model(inputs, outputs)
    with partial_file_for(path) as partial:
        model.save(partial + ".h5")
        os.replace(partial + ".h5", partial)
    return path


class _ServedModel(tf.Module):
    """What a SavedModel archive holds: the weights, the model as a callable object (how
    the TF2 back-end predicts) and the same computation as the "serving_default"
    signature (where it reads names and shapes). Saving this instead of the Keras model
    skips Keras's per-layer tracing, which is several times slower."""

    def __init__(self, model: tf_keras.Model):
        super().__init__()
        self.model_weights = list(model.variables)
        spec = [tf.TensorSpec((None,) + INPUT_SHAPE, tf.float32, name="input_3")]
        self._call = tf.function(lambda input_3: model(input_3, training=False),
                                 input_signature=spec)
        self.serve = tf.function(lambda input_3: {"predictions": self._call(input_3)},
                                 input_signature=spec)

    @tf.function(input_signature=[tf.TensorSpec((None,) + INPUT_SHAPE, tf.float32,
                                                name="input_3")])
    def __call__(self, input_3):
        return self._call(input_3)


def _save_serving(model: tf_keras.Model, folder: str) -> None:
    served = _ServedModel(model)
    tf.saved_model.save(served, folder, signatures={"serving_default": served.serve})


def write_saved_model_archives(public: str, name: str, tar_too: bool) -> None:
    """Writes <name>.zip (and with `tar_too` <name>.tar.gz) holding the SavedModel folder
    <name>/."""
    model = _classifier(SAVED_MODEL_ARCHITECTURES[name], "input_3", "predictions")
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, name)
        _save_serving(model, folder)
        with partial_file_for(os.path.join(public, name + ".zip")) as partial:
            # Weights barely compress: storing them saves time for nothing lost.
            with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as archive:
                for root, _, files in os.walk(folder):
                    for file in files:
                        full = os.path.join(root, file)
                        archive.write(full, os.path.relpath(full, work))
        if tar_too:
            with partial_file_for(os.path.join(public, name + ".tar.gz")) as partial:
                with tarfile.open(partial, "w:gz", compresslevel=1) as archive:
                    archive.add(folder, arcname=name)


def write_tflite(path: str) -> str:
    """Writes the TensorFlow Lite classifier with its one input named "input"."""
    model = _classifier(tf_keras.applications.MobileNetV2, "input", "predictions")

    @tf.function(input_signature=[tf.TensorSpec((1,) + INPUT_SHAPE, tf.float32, name="input")])
    def serve(input):
        return model(input, training=False)

    from tensorflow.lite.tools import flatbuffer_utils
    converter = tf.lite.TFLiteConverter.from_concrete_functions(
        [serve.get_concrete_function()], model)
    # The converter names the input after its signature ("serving_default_input:0");
    # the TFLite suite feeds it by the plain name.
    converted = flatbuffer_utils.convert_bytearray_to_object(converter.convert())
    subgraph = converted.subgraphs[0]
    subgraph.tensors[subgraph.inputs[0]].name = b"input"
    # Framework detection looks for this format tag among the file's texts.
    converted.description = b"TFL2-compatible flatbuffer, " + (converted.description or b"")
    with partial_file_for(path) as partial, open(partial, "wb") as stream:
        stream.write(flatbuffer_utils.convert_object_to_bytearray(converted))
    return path


def build_keras(root: str) -> None:
    """Writes the Keras file and the TensorFlow Lite file under `root`."""
    write_h5(os.path.join(root, "public", "mobilenetv2.keras.h5"))
    write_tflite(os.path.join(root, "public", "mobilenet_v2_1.0_224.tflite"))


def build_saved_models(root: str) -> None:
    """Writes the SavedModel archives under `root`."""
    public = os.path.join(root, "public")
    for name in SAVED_MODEL_ARCHITECTURES:
        write_saved_model_archives(public, name, tar_too=name == "mobilenet_v2")
