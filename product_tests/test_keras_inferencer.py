"""The Keras back-end: ".keras" and legacy ".h5" files, detection, prediction by array or by
input name, the model queries and metadata, and the errors of a failed load."""
from product_tests.support.requires import requires

requires("tensorflow")

import contextlib
import gc
import io
import os
import shutil
import unittest
import warnings
from types import SimpleNamespace
from unittest import mock

import numpy as np

import orvane
from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.common.enums.framework_type import FrameworkType
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import (FailedToLoadCheckpointError, ModelFrameworkRuntimeError,
                                      ModelValueError, OrvaneError)
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.keras_inferencer import KerasInferencer

from tests.test_utils.model_writers import tensorflow as models
from tests.test_utils.temporary_files import module_folder, temporary_folder

import tensorflow as tf  # noqa: E402  (after the package: its import is the slow part)

EITHER_X_OR_KEYWORDS = ("Please specify explicitly: either use 'x' argument OR pass keyword "
                        "arguments for multiple inputs.")


def setUpModule():
    global MODELS, FOLDER
    FOLDER = module_folder()
    MODELS = SimpleNamespace(
        single_keras=models.write_keras(FOLDER, "single", ".keras"),
        single_h5=models.write_keras(FOLDER, "single", ".h5"),
        double_keras=models.write_keras(FOLDER, "double", ".keras"),
        double_h5=models.write_keras(FOLDER, "double", ".h5"),
        open=models.write_keras(FOLDER, "open", ".keras"),
        fixed=models.write_keras(FOLDER, "fixed", ".keras"))


def tearDownModule():
    shutil.rmtree(FOLDER)
    # Loaded models hold descriptors and native resources in reference cycles: free them
    # here rather than in the middle of a later module's tests.
    gc.collect()


def features(batch, width=models.KERAS_SINGLE_WIDTH, seed=0):
    return np.random.default_rng(seed).standard_normal((batch, width)).astype(np.float32)


class TestLoadingAndPrediction(unittest.TestCase):
    def test_public_entry_for_both_file_forms(self):
        x = features(3)
        for checkpoint, framework in ((MODELS.single_h5, None), (MODELS.single_keras, "keras")):
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                expected = tf.keras.models.load_model(checkpoint).predict(x, verbose=0)
                # A ".h5" file is recognised from its content.
                model = orvane.load(checkpoint, framework_type=framework)
                self.assertEqual(str(model), f"<KerasInferencer from {checkpoint}>")
                outputs = model.predict(x)
                self.assertIsInstance(outputs, list)
                np.testing.assert_allclose(np.stack(outputs), expected, rtol=1e-6)
                self.assertEqual(model.legend["framework"]["type"], FrameworkType.KERAS)
                self.assertIsInstance(model.benchmark(batch_size=2, repetitions=2,
                                                      warmup_calls=1), ModelBenchmarks)

    def test_prediction_forms(self):
        single = KerasInferencer(MODELS.single_keras)
        x = features(8)
        # One output: one array per sample, without the batch axis.
        rows = single.predict(x)
        self.assertEqual([row.shape for row in rows], [(3,)] * 8)
        self.assertEqual([r.shape for r in single.predict(x[:1])], [(3,)])
        np.testing.assert_allclose(np.stack(single.predict(features=x)), np.stack(rows),
                                   rtol=1e-6)
        for checkpoint in (MODELS.double_keras, MODELS.double_h5):
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                double = KerasInferencer(checkpoint)
                pixels = features(5, models.KERAS_DOUBLE_WIDTH)
                expected = tf.keras.models.load_model(checkpoint).predict(pixels, verbose=0)
                outputs = double.predict(pixels)
                # Several outputs: one array per output, in output order, batch axis kept.
                self.assertEqual([o.shape for o in outputs], [(5, 2), (5, 1)])
                for output, reference in zip(outputs, expected):
                    np.testing.assert_allclose(output, reference, rtol=1e-6)

    def test_x_with_keywords_is_refused_before_the_model_runs(self):
        inferencer = KerasInferencer(MODELS.single_keras)
        with mock.patch.object(inferencer, "model") as model:
            with self.assertRaises(ValueError) as caught:
                inferencer.predict(features(1), features=features(1))
            self.assertEqual(str(caught.exception), EITHER_X_OR_KEYWORDS)
            model.predict_on_batch.assert_not_called()
            # Without x, the keywords reach the model as one mapping; none give an empty one.
            inferencer.predict()
            model.predict_on_batch.assert_called_once_with({})

    def test_the_whole_input_runs_as_one_batch(self):
        # The model's own predict builds a data pipeline on every call and splits the input
        # into batches of 32; one pass over the caller's batch gives the same numbers.
        inferencer = KerasInferencer(MODELS.single_keras)
        x = features(100)
        expected = tf.keras.models.load_model(MODELS.single_keras).predict(x, verbose=0)
        model = inferencer.model
        with mock.patch.object(model, "predict", side_effect=AssertionError("per-call pipeline")), \
                mock.patch.object(model, "predict_on_batch",
                                  wraps=model.predict_on_batch) as one_batch:
            rows = inferencer.predict(x)
        one_batch.assert_called_once()
        self.assertIs(one_batch.call_args.args[0], x)
        np.testing.assert_allclose(np.stack(rows), expected, rtol=1e-5)

    def test_prediction_draws_no_progress_bar(self):
        inferencer = KerasInferencer(MODELS.single_keras)
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            inferencer.predict(features(2))
        self.assertEqual(printed.getvalue(), "")

    def test_keyword_path_goes_through_the_instance(self):
        class Recording(KerasInferencer):
            received = []

            def predict(self, x=None, **kwargs):
                Recording.received.append((x, kwargs))
                return super().predict(x, **kwargs)

        inferencer = Recording(MODELS.single_keras)
        x = features(2)
        inferencer.predict(features=x)
        self.assertEqual(len(Recording.received), 2)
        self.assertIs(Recording.received[1][0]["features"], x)


class TestQueriesAndMetadata(unittest.TestCase):
    def test_single_and_double_output_models(self):
        single = KerasInferencer(MODELS.single_h5)
        self.assertEqual(single.fetch_model_input_names(), ["features"])
        self.assertEqual(single.input_dims, [(4,)])
        self.assertEqual(single.inference_dtype, [np.float32])
        self.assertIsNone(single.static_batch_size)
        self.assertEqual(single.fetch_model_output_dimensions(), [(3,)])
        self.assertEqual([(m.name, m.datatype, m.shape) for m in single.inputs_metadata],
                         [("features", np.float32, ("batch_size", 4))])
        double = KerasInferencer(MODELS.double_keras)
        self.assertEqual([m.shape for m in double.outputs_metadata],
                         [("batch_size", 2), ("batch_size", 1)])
        self.assertEqual(double.fetch_model_output_dtype(), [np.float32, np.float32])
        self.assertEqual([m.name for m in double.outputs_metadata],
                         double.fetch_model_output_names())
        self.assertEqual(double.example_inputs[0].shape, (1, 6))

    def test_fixed_batch_and_open_dimensions(self):
        fixed = KerasInferencer(MODELS.fixed)
        self.assertEqual(fixed.static_batch_size, 8)
        # The first input's batch heads every record, outputs included.
        self.assertEqual(fixed.inputs_metadata[0].shape, (8, 4))
        self.assertEqual(fixed.outputs_metadata[0].shape, (8, 3))
        opened = KerasInferencer(MODELS.open)
        self.assertEqual(opened.input_dims, [(None, 5)])
        self.assertEqual(opened.inputs_metadata[0].shape, ("batch_size", "dynamic", 5))
        self.assertEqual(opened.outputs_metadata[0].shape, ("batch_size", "dynamic", 2))
        self.assertEqual(len(opened.legend["model_outputs"]), 1)
        # Given settings are kept; the description still comes from the model.
        given = KerasInferencer(MODELS.single_keras, input_dims=(7,), static_batch_size=2)
        self.assertEqual((given.input_dims, given.static_batch_size), ([(7,)], 2))
        self.assertEqual(given.inputs_metadata[0].shape, ("batch_size", 4))

    def test_missing_model(self):
        class Renamed(KerasInferencer):
            pass

        for inferencer, owner in ((KerasInferencer(MODELS.single_keras), "KerasInferencer"),
                                  (Renamed(MODELS.single_keras), "Renamed")):
            inferencer.model = None
            for query in ("fetch_model_input_names", "fetch_model_output_dimensions",
                          "fetch_model_batch_size", "_get_outputs_metadata"):
                with self.subTest(owner=owner, query=query):
                    with self.assertRaises(ModelValueError) as caught:
                        getattr(inferencer, query)()
                    self.assertEqual(str(caught.exception), owner + " is missing a model")
            inferencer._dispose_all_resources()
            with self.assertRaises(AttributeError):
                inferencer.fetch_model_input_names()


class TestOutputsFollowTheModel(unittest.TestCase):
    """Dict, list and single outputs, each from both file forms: the outputs come in the
    model's output order under the model's own names."""

    # kind, input width, the model's own output names in its output order. Keras orders a
    # dict's outputs by key, so "alpha" comes first although "zulu" was written first.
    CASES = [("dict", models.KERAS_SINGLE_WIDTH, ["alpha", "zulu"]),
             ("double", models.KERAS_DOUBLE_WIDTH, ["scores", "box"]),
             ("sequential", models.KERAS_SINGLE_WIDTH, ["logits"])]

    @classmethod
    def setUpClass(cls):
        folder = temporary_folder(cls)
        cls.table = [(kind, features(5, width), names,
                      models.write_keras(folder, kind, suffix))
                     for kind, width, names in cls.CASES for suffix in (".keras", ".h5")]

    def test_predictions_equal_keras_in_output_order(self):
        for kind, x, names, checkpoint in self.table:
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                inferencer = KerasInferencer(checkpoint)
                outputs = inferencer.predict(x)
                reference = tf.keras.models.load_model(checkpoint).predict(x, verbose=0)
                if kind == "sequential":
                    # One output: one array per sample, as before.
                    np.testing.assert_allclose(np.stack(outputs), reference, rtol=1e-6)
                    continue
                expected = [reference[name] for name in names] if kind == "dict" else reference
                self.assertEqual([o.shape[1:] for o in outputs],
                                 inferencer.fetch_model_output_dimensions())
                self.assertEqual(len(outputs), len(expected))
                for output, wanted in zip(outputs, expected):
                    np.testing.assert_allclose(output, wanted, rtol=1e-6)

    def test_output_names_are_the_models_own_on_every_load(self):
        for kind, _, names, checkpoint in self.table:
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                for _ in range(2):
                    inferencer = KerasInferencer(checkpoint)
                    self.assertEqual(inferencer.fetch_model_output_names(), names)
                    self.assertEqual([m.name for m in inferencer.outputs_metadata], names)
                    self.assertEqual([m.name for m in inferencer.legend["model_outputs"]],
                                     names)
                    self.assertEqual(inferencer.fetch_model_input_names(),
                                     ["pixels" if kind == "double" else "features"])

    def test_benchmark_draws_no_structure_warning(self):
        for _, x, _, checkpoint in self.table:
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                model = orvane.load(checkpoint, framework_type="keras",
                                    inference_hardware="cpu")
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    model.benchmark(batch_size=2, repetitions=2, warmup_calls=1)
                    # A caller's one-item list reaches the model the same way.
                    listed = model.predict([x])
                self.assertEqual([str(w.message) for w in caught
                                  if "structure of `inputs`" in str(w.message)], [])
                direct = model.predict(x)
                self.assertEqual(len(listed), len(direct))
                for output, wanted in zip(listed, direct):
                    np.testing.assert_array_equal(output, wanted)


class TestLoadFailures(unittest.TestCase):
    def setUp(self):
        self.folder = temporary_folder(self)

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as stream:
            stream.write(data)
        return path

    def test_bad_files(self):
        # Keras reports a missing or unreadable ".keras" file as a value error, and h5py a
        # damaged HDF5 file as an OS error.
        cases = [(os.path.join(self.folder, "missing.keras"), ModelValueError, ValueError),
                 (self.write("corrupt.keras", b"PK\x03\x04 not really"), ModelValueError,
                  ValueError),
                 (self.write("corrupt.h5", b"\x89HDF\r\n\x1a\n broken"),
                  FailedToLoadCheckpointError, OSError)]
        for checkpoint, error, cause in cases:
            with self.subTest(checkpoint=os.path.basename(checkpoint)):
                with self.assertRaises(error) as caught:
                    KerasInferencer(checkpoint)
                self.assertIsInstance(caught.exception.__cause__, cause)
        with self.assertRaises(OrvaneError) as caught:
            orvane.load(cases[1][0], framework_type="keras")
        self.assertIsInstance(caught.exception.__cause__, ModelValueError)

    def test_load_errors_map_in_order(self):
        cases = [
            (ValueError("bad"), ModelValueError,
             "Keras raised an value error while loading the model: bad"),
            (tf.errors.InvalidArgumentError(None, None, "arg"), ModelValueError,
             "Keras raised an value error while loading the model: arg"),
            (tf.errors.InternalError(None, None, "inner"), ModelFrameworkRuntimeError,
             "Keras ran into error while loading the model: inner"),
            (RuntimeError("rt"), ModelFrameworkRuntimeError,
             "Keras ran into error while loading the model: rt"),
            (OSError("gone"), FailedToLoadCheckpointError, ""),
        ]
        for raised, error, message in cases:
            with self.subTest(raised=type(raised).__name__):
                with mock.patch.object(tf.keras.models, "load_model", side_effect=raised):
                    with self.assertRaises(error) as caught:
                        KerasInferencer(MODELS.single_keras)
                self.assertEqual(str(caught.exception), message)
                self.assertIs(caught.exception.__cause__, raised)
        with mock.patch.object(tf.keras.models, "load_model", return_value=None):
            with self.assertRaises(FailedToLoadCheckpointError) as caught:
                KerasInferencer(MODELS.single_keras)
            self.assertEqual(str(caught.exception),
                             "The keras model did not initialize successfully.")

    def test_memory_growth_runs_first(self):
        with mock.patch.object(tf.config, "list_physical_devices",
                               side_effect=RuntimeError("driver")), \
                mock.patch.object(tf.keras.models, "load_model") as load:
            with self.assertRaises(ModelFrameworkRuntimeError) as caught:
                KerasInferencer(MODELS.single_keras)
        self.assertEqual(str(caught.exception),
                         "Keras ran into error while loading the model: driver")
        load.assert_not_called()


class TestIdentityAndLifecycle(unittest.TestCase):
    def test_identity_disposal_and_keywords(self):
        inferencer = KerasInferencer(MODELS.single_keras, InferenceHardware.CPU, [(4,)], 1, 10)
        self.assertIsInstance(inferencer, BaseInferencer)
        self.assertEqual((inferencer.input_dims, inferencer.static_batch_size), ([(4,)], 1))
        self.assertIs(inferencer.framework_type, FrameworkType.KERAS)
        self.assertEqual(inferencer.framework_version, tf.keras.__version__)
        with self.assertRaises(AttributeError):
            inferencer.framework_version = "1"
        inferencer._dispose_all_resources()
        self.assertFalse(hasattr(inferencer, "model"))
        inferencer._dispose_all_resources()
        with self.assertRaises(AttributeError):
            inferencer.predict(features(1))
        for keyword in ("inference_dtype", "profiling", "device"):
            with self.subTest(keyword=keyword):
                with self.assertRaises(TypeError):
                    KerasInferencer(MODELS.single_keras, **{keyword: None})


if __name__ == "__main__":
    unittest.main()
