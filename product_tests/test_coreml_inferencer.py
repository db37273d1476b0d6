"""The Core ML back-end on models converted from traced torch modules:
loading and description for real, prediction through a replaced model
`predict` (Core ML itself predicts only on macOS), input types from the
model specification, and the errors of bad models and bad inputs."""
from product_tests.support.requires import requires

requires("coremltools", "torch")

import collections
import importlib
import json
import os
import shutil
import sys
import unittest
from unittest import mock

import numpy as np

import orvane
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import (FailedToLoadCheckpointError, OrvaneError,
                                      PluginDependencyError)
from orvane.frameworks import coreml_inferencer as backend
from orvane.frameworks.coreml_inferencer import CoreMLInferencer

from tests.test_utils.model_writers import coreml as models
from tests.test_utils.child_python import QUIET_TENSORFLOW, run_python
from tests.test_utils.temporary_files import module_folder, temporary_folder
from product_tests.support.orvane_log import OrvaneLog

MODULE = "orvane.frameworks.coreml_inferencer"
MODELS = {}


def setUpModule():
    folder = module_folder(prefix="orvane_coreml_")
    MODELS.update(models.write_models(folder))
    MODELS["folder"] = folder


def tearDownModule():
    shutil.rmtree(MODELS["folder"])


def load(name, **kwargs):
    kwargs.setdefault("inference_hardware", "cpu")
    return CoreMLInferencer(MODELS[name], **kwargs)


def replace_prediction(inferencer):
    """Replaces the loaded model's `predict` with one that records its
    argument and answers with a map of its own."""
    calls = []
    answer = {"output": np.ones((1, 4), np.float32)}

    def predict(data):
        calls.append(data)
        return answer
    inferencer._model.predict = predict
    return calls, answer


class TestLoading(unittest.TestCase):
    def test_both_model_forms_load_through_the_public_entry(self):
        for name in (models.SINGLE_INPUT, models.SINGLE_INPUT_PACKAGE):
            with self.subTest(name):
                loaded = orvane.load(MODELS[name], framework_type="coreml",
                                     inference_hardware="cpu")
                self.assertEqual(repr(loaded), f"<CoreMLInferencer from {MODELS[name]}>")
                calls, answer = replace_prediction(loaded._LoadedModel__inferencer)
                x = np.zeros(models.INPUT_SHAPE, np.float32)
                self.assertIs(loaded.predict(x), answer)
                self.assertEqual(list(calls[0]), [models.INPUT_NAME])
                self.assertIs(calls[0][models.INPUT_NAME], x)

    def test_mlmodel_is_detected_from_its_content(self):
        loaded = orvane.load(MODELS[models.SINGLE_INPUT], inference_hardware="cpu")
        self.assertEqual(repr(loaded), f"<CoreMLInferencer from {MODELS[models.SINGLE_INPUT]}>")

    def test_describes_what_the_model_tells(self):
        for name in (models.SINGLE_INPUT, models.SINGLE_INPUT_PACKAGE):
            with self.subTest(name):
                inferencer = load(name)
                self.assertEqual(inferencer._input_names, [models.INPUT_NAME])
                self.assertEqual(inferencer.inference_dtype, [np.float32])
                self.assertIsNone(inferencer.fetch_model_input_dimensions())
                self.assertIsNone(inferencer.fetch_model_batch_size())
                self.assertIsNone(inferencer.input_dims)
                self.assertIsNone(inferencer.static_batch_size)
                self.assertEqual(inferencer.framework_type, "coreml")
                self.assertEqual(inferencer.framework_version, backend.ct.__version__)
        given = load(models.SINGLE_INPUT, input_dims=[(3, 8, 8)], static_batch_size=1)
        self.assertEqual((given.input_dims, given.static_batch_size), ([(3, 8, 8)], 1))

    def test_compute_units_follow_the_hardware(self):
        units = backend.ct.ComputeUnit
        cases = [(InferenceHardware.CPU, units.CPU_ONLY), ("cpu", units.CPU_ONLY),
                 (InferenceHardware.GPU, units.ALL), ("gpu", units.ALL)]
        # These machines have no GPU memory to read.
        with mock.patch.object(CoreMLInferencer, "_get_memory", return_value=None):
            for hardware, expected in cases:
                with self.subTest(hardware=hardware):
                    inferencer = load(models.SINGLE_INPUT, inference_hardware=hardware)
                    self.assertEqual(inferencer._model.compute_unit, expected)

    def test_input_types_from_the_specification(self):
        cases = {"float32_int32.mlmodel": ([np.float32, np.int32], None),
                 "three_doubles.mlmodel": ([np.double] * 3, None),
                 "invalid_first.mlmodel": (None, "Failed to determine input's in0 data type for "
                                                 "value: 0"),
                 "float16_second.mlmodel": (None, "Failed to determine input's in1 data type "
                                                  "for value: 65552")}
        for name, (dtypes, warning) in cases.items():
            with self.subTest(name):
                with OrvaneLog() as log:
                    inferencer = load(name)
                self.assertEqual(inferencer.inference_dtype, dtypes)
                # The base's warning about input dimensions goes to the instance logger.
                self.assertEqual(log.lines(), [("WARNING", warning)] if warning else [])

    def test_models_that_fail_to_load(self):
        with self.assertRaises(FailedToLoadCheckpointError) as caught:
            load(models.NO_INPUTS)
        self.assertEqual(str(caught.exception), "The coreml model did not load successfully.")
        junk = f"{MODELS['folder']}/junk.mlmodel"
        with open(junk, "wb") as out:
            out.write(b"apple.coreml .source" + bytes(64))
        cases = {"missing": (f"{MODELS['folder']}/missing.mlmodel", FileNotFoundError),
                 "junk": (junk, Exception)}
        for case, (path, error) in cases.items():
            with self.subTest(case):
                with self.assertRaises(error) as direct:
                    CoreMLInferencer(path)
                self.assertNotIsInstance(direct.exception, OrvaneError)
        with self.assertRaises(OrvaneError) as caught:
            orvane.load(junk, framework_type="coreml")
        self.assertIs(type(caught.exception.__cause__), type(direct.exception))

    def test_package_parts_outside_the_package_are_refused(self):
        folder = temporary_folder(self, prefix="orvane_coreml_parts_")
        original = MODELS[models.SINGLE_INPUT_PACKAGE]
        outside = shutil.copytree(os.path.join(original, "Data", "com.apple.CoreML"),
                                  os.path.join(folder, "outside"))

        def package_naming(name, model_path):
            """A copy of the package whose manifest names `model_path` as its model."""
            package = shutil.copytree(original, os.path.join(folder, name))
            manifest_path = os.path.join(package, "Manifest.json")
            with open(manifest_path) as manifest_file:
                manifest = json.load(manifest_file)
            for entry in manifest["itemInfoEntries"].values():
                if entry["name"] == "model.mlmodel":
                    entry["path"] = model_path
            with open(manifest_path, "w") as manifest_file:
                json.dump(manifest, manifest_file)
            return package

        linked = package_naming("linked.mlpackage", "com.apple.CoreML/linked.mlmodel")
        os.symlink(os.path.join(outside, "model.mlmodel"),
                   os.path.join(linked, "Data", "com.apple.CoreML", "linked.mlmodel"))
        cases = {"parent": package_naming("parent.mlpackage", "../../outside/model.mlmodel"),
                 "absolute": package_naming("absolute.mlpackage",
                                            os.path.join(outside, "model.mlmodel")),
                 "link": linked}
        for case, package in cases.items():
            with self.subTest(case):
                with self.assertRaises(FailedToLoadCheckpointError) as caught:
                    CoreMLInferencer(package, inference_hardware="cpu")
                self.assertIn("outside it", str(caught.exception))
        inside = package_naming("inside.mlpackage",
                                "com.apple.CoreML/../com.apple.CoreML/model.mlmodel")
        loaded = CoreMLInferencer(inside, inference_hardware="cpu")
        self.assertEqual(loaded._input_names, [models.INPUT_NAME])

    def test_unknown_keyword_is_a_type_error(self):
        with self.assertRaises(TypeError):
            load(models.SINGLE_INPUT, inference_dtype=np.float32)
        with self.assertRaises(OrvaneError) as caught:
            orvane.load(MODELS[models.SINGLE_INPUT], framework_type="coreml", profiling=True)
        self.assertIsInstance(caught.exception.__cause__, TypeError)

    def test_release(self):
        inferencer = load(models.SINGLE_INPUT)
        inferencer._dispose_all_resources()
        inferencer._dispose_all_resources()
        for name in ("_model", "_input_names", "_single_input_name"):
            self.assertFalse(hasattr(inferencer, name), name)


class TestPrediction(unittest.TestCase):
    def test_one_input_model(self):
        inferencer = load(models.SINGLE_INPUT)
        calls, answer = replace_prediction(inferencer)
        x = np.zeros(models.INPUT_SHAPE, np.float32)
        ordered = collections.OrderedDict(input=x)
        other_keys = {"other": x, "extra": 1}
        as_list = [[1.0, 2.0]]
        cases = [("bare array", x, {"input": x}), ("dict", {"input": x}, {"input": x}),
                 ("dict subclass", ordered, ordered), ("other keys", other_keys, other_keys),
                 ("list", as_list, {"input": as_list})]
        for case, given, expected in cases:
            with self.subTest(case):
                calls.clear()
                self.assertIs(inferencer.predict(given), answer)
                self.assertEqual(len(calls), 1)
                self.assertEqual(list(calls[0].items()), list(expected.items()))
                for key, value in expected.items():
                    self.assertIs(calls[0][key], value)
                if isinstance(given, dict):
                    self.assertIs(calls[0], given)
        self.assertIs(inferencer(x), answer)

    def test_several_input_model_needs_a_dict(self):
        inferencer = load(models.TWO_INPUTS)
        calls, answer = replace_prediction(inferencer)
        with self.assertRaises(ValueError) as caught:
            inferencer.predict(np.zeros((1, 2), np.float32))
        self.assertEqual(str(caught.exception), "CoreML prediction expects a dict with all "
                                                "inputs for multiple input models")
        self.assertEqual(calls, [])
        feed = {"a": np.zeros((1, 2), np.float32), "b": np.ones((1, 2), np.float32)}
        self.assertIs(inferencer.predict(feed), answer)
        self.assertIs(calls[0], feed)

    def test_calling_conventions_and_model_errors(self):
        inferencer = load(models.SINGLE_INPUT)
        cases = [((), {}, "predict() missing 1 required positional argument: 'x'"),
                 (({"input": 1},), {"input": 1},
                  "predict() got an unexpected keyword argument 'input'"),
                 ((1, 2), {}, "predict() takes from 1 to 2 positional arguments but 3 were given")]
        for args, kwargs, message in cases:
            with self.subTest(message), self.assertRaises(TypeError) as caught:
                inferencer.predict(*args, **kwargs)
            self.assertEqual(str(caught.exception), message)
        # Off macOS the model itself refuses; its error comes through as it is.
        with self.assertRaises(Exception) as caught:
            inferencer.predict(np.zeros(models.INPUT_SHAPE, np.float32))
        self.assertIn("macOS", str(caught.exception))


class TestLibraryImport(unittest.TestCase):
    def test_without_coremltools_the_import_fails(self):
        saved = sys.modules.pop(MODULE)
        try:
            with mock.patch.dict(sys.modules, {"coremltools": None}):
                with self.assertRaises(PluginDependencyError) as caught:
                    importlib.import_module(MODULE)
                self.assertNotIn(MODULE, sys.modules)
        finally:
            sys.modules[MODULE] = saved
        error = caught.exception
        self.assertIsInstance(error.__context__, ImportError)
        self.assertIsNone(error.__cause__)
        self.assertEqual(str(error), "Failed to import plugin library. Is the needed subpackage "
                                     f"installed? Error: {error.__context__}")

    def test_imports_after_tensorflow_without_crashing(self):
        done = run_python(f"""
            import tensorflow
            from orvane.frameworks.coreml_inferencer import CoreMLInferencer
            print(CoreMLInferencer({MODELS[models.SINGLE_INPUT]!r}, "cpu")._input_names)
            """, env=QUIET_TENSORFLOW, timeout=180)
        self.assertEqual(done.stdout.strip().splitlines()[-1], "['input']")


if __name__ == "__main__":
    unittest.main()
