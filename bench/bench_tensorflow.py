"""TensorFlow 2 and Keras prediction against the frameworks called directly."""
from __future__ import annotations

import os
import tempfile
from typing import List

import numpy as np

from harness import Row, compare, optional_import, skipped


def _saved_models(tf, folder: str):
    """A tiny dense SavedModel (4 to 16), a small dense one and a small convolution one, each
    with a "serving_default" signature taking `x`."""
    rng = np.random.default_rng(0)

    class Tiny(tf.Module):
        def __init__(self):
            super().__init__()
            self.w = tf.Variable(rng.standard_normal((4, 16)).astype(np.float32))

        @tf.function(input_signature=[tf.TensorSpec([None, 4], tf.float32, name="x")])
        def __call__(self, x):
            return tf.matmul(x, self.w)

    class Dense(tf.Module):
        def __init__(self):
            super().__init__()
            self.w = tf.Variable(rng.standard_normal((64, 32)).astype(np.float32))
            self.b = tf.Variable(np.zeros(32, np.float32))

        @tf.function(input_signature=[tf.TensorSpec([None, 64], tf.float32, name="x")])
        def __call__(self, x):
            return tf.nn.relu(tf.matmul(x, self.w) + self.b)

    class Conv(tf.Module):
        def __init__(self):
            super().__init__()
            self.kernels = [tf.Variable(rng.standard_normal((3, 3, cin, cout)).astype(np.float32)
                                        * 0.1) for cin, cout in [(3, 32), (32, 64), (64, 64)]]

        @tf.function(input_signature=[tf.TensorSpec([None, 64, 64, 3], tf.float32, name="x")])
        def __call__(self, x):
            for kernel in self.kernels:
                x = tf.nn.relu(tf.nn.conv2d(x, kernel, 1, "SAME"))
            return x

    paths = []
    for name, module in (("tiny", Tiny()), ("dense", Dense()), ("conv", Conv())):
        path = os.path.join(folder, name)
        tf.saved_model.save(module, path)
        paths.append(path)
    return paths


def _keras_models(tf, folder: str):
    keras = tf.keras
    tiny_in = keras.Input((4,), name="x")
    tiny = keras.Model(tiny_in, keras.layers.Dense(16)(tiny_in))
    dense_in = keras.Input((64,), name="x")
    dense = keras.Model(dense_in, keras.layers.Dense(32, activation="relu")(dense_in))
    conv_in = keras.Input((64, 64, 3), name="x")
    y = conv_in
    for filters in (32, 64, 64):
        y = keras.layers.Conv2D(filters, 3, padding="same", activation="relu")(y)
    conv = keras.Model(conv_in, y)
    paths = []
    for name, model in (("tiny", tiny), ("dense", dense), ("conv", conv)):
        path = os.path.join(folder, name + ".keras")
        model.save(path)
        paths.append(path)
    return paths


def prediction(quick: bool) -> List[Row]:
    tf2_back_end = optional_import("orvane.frameworks.tensorflow_inferencer")
    keras_back_end = optional_import("orvane.frameworks.keras_inferencer")
    if tf2_back_end is None or keras_back_end is None:
        return [skipped("tensorflow", "the TensorFlow back-ends are not available")]
    tf = tf2_back_end.tf
    import orvane
    rows = []
    tiny_x = np.ones((1, 4), np.float32)
    dense_x = np.ones((8, 64), np.float32)
    conv_x = np.ones((1, 64, 64, 3), np.float32)
    with tempfile.TemporaryDirectory(prefix="orvane_bench_") as folder:
        tiny, dense, conv = _saved_models(tf, folder)
        for label, path, x, number in (("tiny dense 4x16", tiny, tiny_x, 300),
                                       ("dense 64x32", dense, dense_x, 100),
                                       ("3-layer conv 64x64", conv, conv_x, 10)):
            inferencer = tf2_back_end.TF2Inferencer(path, inference_hardware="cpu")
            loaded = tf.saved_model.load(path)
            signature = loaded.signatures["serving_default"]

            def through_signature(signature=signature, x=x):
                return {k: v.numpy() for k, v in signature(x=x).items()}

            # predict calls the loaded object itself (positional inputs, the model's own
            # output structure), whose dispatch costs more than the signature's.
            def through_object(loaded=loaded, x=x):
                return [loaded(x).numpy()]

            subject = f"TF2Inferencer.predict ({label})"
            predict = lambda inferencer=inferencer, x=x: inferencer.predict(x)  # noqa: E731
            rows.append(compare("tensorflow", subject, predict,
                                "serving signature called directly", through_signature,
                                number=number))
            rows.append(compare("tensorflow", subject, predict,
                                "loaded object called directly", through_object, number=number))
            if path == tiny:
                model = orvane.load(path, framework_type="tf2", inference_hardware="cpu")
                rows.append(compare("tensorflow", f"LoadedModel.predict ({label})",
                                    lambda model=model, x=x: model.predict(x),
                                    "loaded object called directly", through_object,
                                    number=number))

        tiny, dense, conv = _keras_models(tf, folder)
        for label, path, x, number in (("tiny dense 4x16", tiny, tiny_x, 300),
                                       ("dense 64x32", dense, dense_x, 100),
                                       ("3-layer conv 64x64", conv, conv_x, 10)):
            inferencer = keras_back_end.KerasInferencer(path, inference_hardware="cpu")
            model = tf.keras.models.load_model(path)
            rows.append(compare("tensorflow", f"KerasInferencer.predict ({label})",
                                lambda inferencer=inferencer, x=x: inferencer.predict(x),
                                "model.predict_on_batch",
                                lambda model=model, x=x: list(model.predict_on_batch(x)),
                                number=number))
        # What the model's own predict costs per call, for scale: a data pipeline per call.
        model = tf.keras.models.load_model(tiny)
        inferencer = keras_back_end.KerasInferencer(tiny, inference_hardware="cpu")
        rows.append(compare("tensorflow", "KerasInferencer.predict (tiny dense 4x16)",
                            lambda: inferencer.predict(tiny_x), "model.predict",
                            lambda: model.predict(tiny_x, verbose=0), number=3, trials=3))
    return rows
