"""TensorFlow 2 SavedModels and Keras model files written at test time.

Every `write_*` function writes into the given folder and returns the path it
wrote. Importing this module imports TensorFlow.
"""
import os
import tarfile
import zipfile
from typing import Optional

import numpy as np
import tensorflow as tf

# Inputs of the element-wise models: two (batch, 10) float32 tensors.
PAIR_WIDTH = 10
# The single-output Keras model: Dense(3) over (batch, 4) "features".
KERAS_SINGLE_WIDTH = 4
# The two-output Keras model: Dense(2) and Dense(1) over (batch, 6) "pixels".
KERAS_DOUBLE_WIDTH = 6

_PAIR = [tf.TensorSpec([None, PAIR_WIDTH], tf.float32, name="a"),
         tf.TensorSpec([None, PAIR_WIDTH], tf.float32, name="b")]


class _ListOutputs(tf.Module):
    @tf.function(input_signature=_PAIR)
    def __call__(self, a, b):
        return [tf.maximum(a, b), tf.minimum(a, b), (a + b) / 2]


class _DictOutputs(tf.Module):
    @tf.function(input_signature=_PAIR)
    def __call__(self, a, b):
        return {"max": tf.maximum(a, b), "min": tf.minimum(a, b), "avg": (a + b) / 2}


class _OpenSequence(tf.Module):
    @tf.function(input_signature=[tf.TensorSpec([None, None, PAIR_WIDTH], tf.float32, name="x")])
    def __call__(self, x):
        return x * 2


class _MixedWidths(tf.Module):
    """Inputs of three widths whose names do not sort in call order; three outputs."""

    @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.float32, name="zeta"),
                                  tf.TensorSpec([None, 5], tf.float32, name="alpha"),
                                  tf.TensorSpec([None, 7], tf.float32, name="mid")])
    def __call__(self, zeta, alpha, mid):
        return [mid * 2, zeta, alpha]


class _SignatureOnly(tf.Module):
    """No call of its own, so it is fed through its signature; input and output names do
    not sort in the order written."""

    @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.float32, name="zeta"),
                                  tf.TensorSpec([None, 5], tf.float32, name="alpha")])
    def serve(self, zeta, alpha):
        return {"zulu": zeta * 2, "alpha": alpha + 1}


def write_saved_model(folder: str, kind: str, signatures: Optional[str] = "default") -> str:
    """kind: "list" or "dict" (three outputs of two inputs), "open" (one input of shape
    (None, None, 10)), "mixed" (inputs of widths 3, 5, 7; outputs of widths 7, 3, 5) or
    "signature_only" (a root that cannot be called; inputs "zeta" and "alpha" of widths 3
    and 5, outputs "zulu" = 2 * zeta and "alpha" = alpha + 1).
    signatures: "default" (serving_default), "other" (one signature under another key) or
    None (no signature at all)."""
    module = {"list": _ListOutputs, "dict": _DictOutputs, "open": _OpenSequence,
              "mixed": _MixedWidths, "signature_only": _SignatureOnly}[kind]()
    path = os.path.join(folder, f"{kind}_{signatures}")
    if kind == "signature_only":
        tf.saved_model.save(module, path, signatures={"serving_default": module.serve})
    elif signatures == "default":
        tf.saved_model.save(module, path)
    elif signatures == "other":
        tf.saved_model.save(module, path, signatures={"other": module.__call__})
    else:
        tf.saved_model.save(module, path, signatures={})
    return path


def write_zip(saved_model: str, path: str, top_folder: bool = True) -> str:
    with zipfile.ZipFile(path, "w") as archive:
        for root, _, files in os.walk(saved_model):
            for name in files:
                full = os.path.join(root, name)
                inside = os.path.relpath(full, saved_model)
                archive.write(full, os.path.join("model", inside) if top_folder else inside)
    return path


def write_tar_gz(saved_model: str, path: str, top_folder: bool = True) -> str:
    with tarfile.open(path, "w:gz") as archive:
        if top_folder:
            archive.add(saved_model, arcname="model")
        else:
            for name in os.listdir(saved_model):
                archive.add(os.path.join(saved_model, name), arcname=name)
    return path


def write_keras(folder: str, kind: str, suffix: str) -> str:
    """kind: "single" (one output), "double" (two outputs), "dict" (outputs {"zulu": Dense(3),
    "alpha": Dense(1)} over "features", keys written out of sorted order), "sequential" (the
    single model as a Sequential model), "open" (input (None, None, 5)) or "fixed" (a batch
    fixed at 8); suffix: ".keras" or ".h5"."""
    keras = tf.keras
    rng = np.random.default_rng(7)
    if kind == "double":
        inputs = keras.Input((KERAS_DOUBLE_WIDTH,), name="pixels")
        outputs = [keras.layers.Dense(2, name="scores")(inputs),
                   keras.layers.Dense(1, name="box")(inputs)]
    elif kind == "dict":
        inputs = keras.Input((KERAS_SINGLE_WIDTH,), name="features")
        outputs = {"zulu": keras.layers.Dense(3, name="zulu")(inputs),
                   "alpha": keras.layers.Dense(1, name="alpha")(inputs)}
    elif kind == "open":
        inputs = keras.Input((None, 5), name="sequence")
        outputs = keras.layers.Dense(2, name="steps")(inputs)
    else:
        batch = 8 if kind == "fixed" else None
        inputs = keras.Input((KERAS_SINGLE_WIDTH,), batch_size=batch, name="features")
        logits = keras.layers.Dense(3, name="logits")
        outputs = logits if kind == "sequential" else logits(inputs)
    if kind == "sequential":
        model = keras.Sequential([inputs, outputs])
    else:
        model = keras.Model(inputs, outputs)
    # Weights away from the initialiser's, so that a wrong model shows in the numbers.
    model.set_weights([rng.standard_normal(w.shape).astype(np.float32)
                       for w in model.get_weights()])
    path = os.path.join(folder, kind + suffix)
    model.save(path)
    return path


def write_keras_export(folder: str):
    """The two-input Keras model ("zeta" (batch, 3), "alpha" (batch, 5); one output of width
    2) exported as a SavedModel by `model.export`, whose loaded root object is not callable;
    returns (path, the model)."""
    keras = tf.keras
    rng = np.random.default_rng(11)
    zeta = keras.Input((3,), name="zeta")
    alpha = keras.Input((5,), name="alpha")
    model = keras.Model([zeta, alpha],
                        keras.layers.Dense(2, name="scores")(keras.layers.Concatenate()([zeta,
                                                                                        alpha])))
    model.set_weights([rng.standard_normal(w.shape).astype(np.float32)
                       for w in model.get_weights()])
    path = os.path.join(folder, "keras_export")
    model.export(path, verbose=False)
    return path, model

