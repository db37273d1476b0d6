"""TensorFlow models of the model source: a Keras HDF5 file, SavedModel archives and a
TensorFlow Lite file. Architectures are Keras applications with untrained weights.

- "mobilenetv2.keras.h5": MobileNetV2 written with Keras 3, input "input_2"
  (batch, 224, 224, 3), softmax output layer "Logits" (1000).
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
from tests.test_utils.model_writers.tflite import write_converted

INPUT_SHAPE = (224, 224, 3)
# The suites run hundreds of predictions on the MobileNetV2 models: its narrowest
# width keeps them cheap.
MOBILENET_WIDTH = {"alpha": 0.35}
# Keras application constructors, by archive name.
SAVED_MODEL_ARCHITECTURES = {
    "mobilenet_v2": tf_keras.applications.MobileNetV2,
    "efficientnet_b0": tf_keras.applications.EfficientNetB0,
    "resnet50": tf_keras.applications.ResNet50,
}


def _classifier(architecture, input_name: str, output_name: str, **options) -> tf_keras.Model:
    tf_keras.utils.set_random_seed(0)
    inputs = tf_keras.Input(INPUT_SHAPE, name=input_name)
    features = architecture(include_top=False, weights=None, input_tensor=inputs,
                            pooling="avg", **options)
    outputs = tf_keras.layers.Dense(1000, activation="softmax", name=output_name)(
        features.output)
    return tf_keras.Model(inputs, outputs)


def write_h5(path: str) -> str:
    # The Keras back-end loads through tf.keras, which is Keras 3 in current
    # TensorFlow releases; it cannot read every layer of a tf_keras HDF5 file.
    import keras
    keras.utils.set_random_seed(0)
    inputs = keras.Input(INPUT_SHAPE, name="input_2")
    features = keras.applications.MobileNetV2(include_top=False, weights=None,
                                              input_tensor=inputs, pooling="avg",
                                              **MOBILENET_WIDTH)
    outputs = keras.layers.Dense(1000, activation="softmax", name="Logits")(features.output)
    model = keras.Model(inputs, outputs)
    with partial_file_for(path) as partial:
        model.save(partial + ".h5")
        os.replace(partial + ".h5", partial)
    return path


def _save_serving(model: tf_keras.Model, folder: str) -> None:
    spec = [tf.TensorSpec((None,) + INPUT_SHAPE, tf.float32, name="input_3")]

    @tf.function(input_signature=spec)
    def call(input_3):
        return model(input_3, training=False)

    @tf.function(input_signature=spec)
    def serve(input_3):
        return {"predictions": call(input_3)}

    # Saving a plain module holding the weights, the call and the signature skips
    # the per-layer tracing of a Keras save, which is several times slower. The
    # back-end calls the loaded object itself, so the call is saved as __call__.
    module = tf.Module()
    module.model_weights = list(model.variables)
    module.__call__ = call
    tf.saved_model.save(module, folder, signatures={"serving_default": serve})


def write_saved_model_archives(public: str, name: str, tar_too: bool) -> None:
    options = MOBILENET_WIDTH if name == "mobilenet_v2" else {}
    model = _classifier(SAVED_MODEL_ARCHITECTURES[name], "input_3", "predictions", **options)
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, name)
        _save_serving(model, folder)
        with partial_file_for(os.path.join(public, name + ".zip")) as partial:
            with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
                for root, _, files in os.walk(folder):
                    for file in files:
                        full = os.path.join(root, file)
                        archive.write(full, os.path.relpath(full, work))
        if tar_too:
            with partial_file_for(os.path.join(public, name + ".tar.gz")) as partial:
                with tarfile.open(partial, "w:gz") as archive:
                    archive.add(folder, arcname=name)


def write_tflite(path: str) -> str:
    """Writes the TensorFlow Lite classifier with its one input named "input"."""
    model = _classifier(tf_keras.applications.MobileNetV2, "input", "predictions",
                        **MOBILENET_WIDTH)

    @tf.function(input_signature=[tf.TensorSpec((1,) + INPUT_SHAPE, tf.float32, name="input")])
    def serve(input):
        return model(input, training=False)

    # The TFLite suite feeds the input by its plain name; framework detection
    # looks for the format tag among the file's texts.
    return write_converted(path, serve, model, input_name="input", format_tag=True)


def build_keras(root: str) -> None:
    write_h5(os.path.join(root, "public", "mobilenetv2.keras.h5"))
    write_tflite(os.path.join(root, "public", "mobilenet_v2_1.0_224.tflite"))


def build_saved_models(root: str) -> None:
    public = os.path.join(root, "public")
    for name in SAVED_MODEL_ARCHITECTURES:
        write_saved_model_archives(public, name, tar_too=name == "mobilenet_v2")
