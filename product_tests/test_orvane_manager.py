"""The loading entry `orvane.load` (argument checks, detection, hardware
default, logging level, the deferred constructor) and `LoadedModel`
(construction, forwarding, text form, properties, model viewer).

`load` is driven with a recording factory put in the manager's namespace, and
`LoadedModel` with a recording back-end, so that what reaches the back-end is
seen exactly; the end-to-end suite loads real ONNX models."""
import contextlib
import io
import logging
import os
import sys
import types
import unittest
from pathlib import Path
from unittest import mock

import numpy as np

import orvane
from orvane.common.exceptions import (CheckpointFileDoesNotExistError, EmptyInputValue,
                                      FrameworkNotSupportedError, InvalidInferenceHardware,
                                      InvalidInputDimensions, InvalidLoggingLevel,
                                      InvalidStaticBatchSize, ModelFrameworkDetectionError,
                                      OrvaneError)
from orvane.inference import orvane_manager
from orvane.inference.orvane_manager import LoadedModel, Orvane
from tests.test_utils.temporary_files import temporary_folder
from product_tests.support.orvane_log import OrvaneLog

ALL_VALUES = "['onnx', 'pytorch', 'torchscript', 'trt', 'openvino', 'keras', 'tf2', 'tflite', 'coreml']"


class RecordingBackend:
    """Stands in for a framework back-end and records every call it gets."""

    def __init__(self, checkpoint_file="/models/model.onnx"):
        self._checkpoint_file = checkpoint_file
        self.calls = []
        self.static_batch_size = None
        self.input_dims = None

    @property
    def checkpoint_file(self):
        return self._checkpoint_file

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return (name, args, kwargs)
        return record

    @property
    def legend(self):
        return {"model_path": self._checkpoint_file}


class RecordingFactory:
    """Takes the place of InferencerFactory in the manager's namespace."""

    def __init__(self):
        self.keywords = None

    def create_inferencer_factory(self, **keywords):
        self.keywords = keywords
        return lambda: RecordingBackend(keywords["model_checkpoint_file_path"])


class ModelFileCase(unittest.TestCase):
    def setUp(self):
        folder = temporary_folder(self, prefix="orvane_manager_")
        self.path = os.path.join(folder, "model.onnx")
        Path(self.path).write_bytes(b"not read by these tests")
        self.factory = RecordingFactory()
        patch = mock.patch.object(orvane_manager, "InferencerFactory", self.factory)
        patch.start()
        self.addCleanup(patch.stop)
        # A load without verbosity leaves the package logger at INFO.
        self.addCleanup(orvane.load, self.path, "onnx")


class TestArgumentChecks(ModelFileCase):
    def checks(self):
        path = self.path
        hardware = "The supported hardware are ['cpu', 'gpu']"
        return [
            ({"model_path": "", "framework_type": "onnx"}, EmptyInputValue,
             "The following values are None: ['model_path']. Please specify valid values."),
            ({"model_path": None, "framework_type": "onnx"}, EmptyInputValue,
             "The following values are None: ['model_path']. Please specify valid values."),
            ({"model_path": path, "framework_type": ""}, EmptyInputValue,
             "The following values are None: ['framework_type']. Please specify valid values."),
            ({"model_path": "", "framework_type": ""}, EmptyInputValue,
             "The following values are None: ['model_path', 'framework_type']. Please specify "
             "valid values."),
            ({"model_path": "", "framework_type": "ONNX"}, EmptyInputValue,
             "The following values are None: ['model_path']. Please specify valid values."),
            ({"model_path": "/no/such/model.onnx", "framework_type": "onnx"},
             CheckpointFileDoesNotExistError, "The model file does not exist at /no/such/model.onnx"),
            ({"model_path": Path("/no/such/model"), "framework_type": "onnx"},
             CheckpointFileDoesNotExistError, "The model file does not exist at /no/such/model"),
            ({"model_path": path, "framework_type": "ONNX"}, FrameworkNotSupportedError,
             f"The specified framework: 'ONNX' is not supported. The supported frameworks are: "
             f"{ALL_VALUES}"),
            ({"model_path": path, "framework_type": "onnx ", "input_dims": ()},
             FrameworkNotSupportedError,
             f"The specified framework: 'onnx ' is not supported. The supported frameworks are: "
             f"{ALL_VALUES}"),
            ({"model_path": path, "framework_type": "onnx", "input_dims": ()},
             InvalidInputDimensions,
             "The input dimensions should be either a tuple or None, received: <class 'tuple'>"),
            ({"model_path": path, "framework_type": "onnx", "input_dims": []},
             InvalidInputDimensions,
             "The input dimensions should be either a tuple or None, received: <class 'list'>"),
            ({"model_path": path, "framework_type": "onnx", "input_dims": "3,224,224"},
             InvalidInputDimensions,
             "The input dimensions should be either a tuple or None, received: <class 'str'>"),
            *[({"model_path": path, "framework_type": "onnx", "static_batch_size": size},
               InvalidStaticBatchSize,
               f"The batch size of a model should be a positive number or None (for dynamic), "
               f"received: {size}") for size in (0, -2, "N", 1.0)],
            ({"model_path": path, "framework_type": "onnx", "inference_hardware": "GPU"},
             InvalidInferenceHardware, f"Inference Hardware GPU is not supported. {hardware}"),
            ({"model_path": path, "framework_type": "onnx", "inference_hardware": "tpu"},
             InvalidInferenceHardware, f"Inference Hardware tpu is not supported. {hardware}"),
            ({"model_path": path, "framework_type": "onnx", "inference_hardware": "gpu"},
             InvalidInferenceHardware,
             "Trying to initialize model for GPU execution, but GPU isn't available on this "
             "machine"),
            *[({"model_path": path, "framework_type": "onnx", "logging_verbosity": verbosity},
               InvalidLoggingLevel,
               "Logging verbosity must be a string corresponding to standard logging levels from "
               "logging package: {'CRITICAL', 'FATAL', 'ERROR', 'WARN', 'WARNING', 'INFO', "
               "'DEBUG', 'NOTSET'}") for verbosity in ("debug", 10)],
        ]

    def test_each_failed_check_raises_its_own_error_after_the_error_line(self):
        with mock.patch.object(orvane_manager, "GPU_PRESENT", False):
            for arguments, error, message in self.checks():
                with self.subTest(**{k: repr(v) for k, v in arguments.items()}):
                    with OrvaneLog() as log, self.assertRaises(error) as caught:
                        orvane.load(**arguments)
                    self.assertIs(type(caught.exception), error)
                    self.assertEqual(caught.exception.args, (message,))
                    self.assertEqual(log.lines(),
                                     [("ERROR", "Failed to register the model: " + message)])
        self.assertIsNone(self.factory.keywords)

    def test_values_that_pass_the_checks(self):
        passing = [{"framework_type": orvane.FrameworkType.ONNX},
                   {"model_path": Path(self.path)},
                   {"input_dims": [(3, 224, 224)]}, {"input_dims": (3, 8)},
                   {"static_batch_size": True}, {"static_batch_size": 4},
                   {"inference_hardware": "cpu"},
                   {"inference_hardware": orvane.InferenceHardware.CPU},
                   {"logging_verbosity": "WARN"}]
        for arguments in passing:
            with self.subTest(**{k: repr(v) for k, v in arguments.items()}):
                arguments = {"model_path": self.path, "framework_type": "onnx", **arguments}
                self.assertIsInstance(orvane.load(**arguments), LoadedModel)

    def test_a_model_object_is_not_tested_for_existence(self):
        class Net:
            pass

        model = orvane.load(Net, "pytorch")
        self.assertIs(self.factory.keywords["model_checkpoint_file_path"], Net)
        self.assertEqual(str(model), f"<RecordingBackend from {Net}>")

    def test_error_line_is_filtered_by_the_level_the_previous_load_left(self):
        orvane.load(self.path, "onnx", logging_verbosity="CRITICAL")
        with OrvaneLog() as log, self.assertRaises(InvalidStaticBatchSize):
            orvane.load(self.path, "onnx", static_batch_size=0)
        self.assertEqual(log.lines(), [])
        self.assertEqual(orvane.orvane_logger.level, logging.CRITICAL)


class TestLoadRoad(ModelFileCase):
    def test_the_factory_gets_every_argument_and_both_info_lines_are_logged(self):
        with OrvaneLog() as log:
            model = orvane.load(self.path, "onnx", inference_hardware="cpu", input_dims=[(3,)],
                                static_batch_size=2, inference_dtype=np.float16,
                                logging_verbosity="DEBUG", profiling=True)
        keywords = self.factory.keywords
        self.assertEqual(list(keywords), ["framework", "model_checkpoint_file_path",
                                          "logging_verbosity", "input_dims", "static_batch_size",
                                          "inference_hardware", "inference_dtype", "profiling"])
        self.assertEqual(keywords["framework"], "onnx")
        self.assertEqual(keywords["logging_verbosity"], logging.DEBUG)
        self.assertIs(keywords["inference_hardware"], orvane.InferenceHardware.CPU)
        self.assertIs(keywords["inference_dtype"], np.float16)
        self.assertTrue(keywords["profiling"])
        self.assertEqual(log.lines(), [("INFO", f"Loading model {self.path} to the CPU"),
                                       ("INFO", f"Successfully loaded {self.path} to the CPU.")])
        self.assertEqual(str(model), f"<RecordingBackend from {self.path}>")

    def test_default_hardware_follows_the_gpu_and_the_framework(self):
        cases = [(True, "onnx", orvane.InferenceHardware.GPU),
                 (True, "openvino", orvane.InferenceHardware.CPU),
                 (True, "trt", orvane.InferenceHardware.GPU),
                 (False, "onnx", orvane.InferenceHardware.CPU),
                 # the factory, not the verifier, then reports the missing GPU
                 (False, "trt", orvane.InferenceHardware.CPU)]
        for gpu_present, framework, expected in cases:
            with self.subTest(gpu=gpu_present, framework=framework), \
                    mock.patch.object(orvane_manager, "GPU_PRESENT", gpu_present):
                orvane.load(self.path, framework)
                self.assertIs(self.factory.keywords["inference_hardware"], expected)

    def test_given_hardware_is_kept_also_for_openvino(self):
        with mock.patch.object(orvane_manager, "GPU_PRESENT", True):
            orvane.load(self.path, "openvino", inference_hardware="gpu")
        self.assertIs(self.factory.keywords["inference_hardware"], orvane.InferenceHardware.GPU)

    def test_verbosity_sets_the_package_logger_and_a_later_load_restores_info(self):
        with OrvaneLog() as log:
            orvane.load(self.path, "onnx", logging_verbosity="WARNING")
        self.assertEqual(log.lines(), [])
        self.assertEqual(orvane.orvane_logger.level, logging.WARNING)
        self.assertEqual(self.factory.keywords["logging_verbosity"], logging.WARNING)
        with OrvaneLog() as log:
            orvane.load(self.path, "onnx")
        self.assertEqual(orvane.orvane_logger.level, logging.INFO)
        self.assertIsNone(self.factory.keywords["logging_verbosity"])
        self.assertEqual([level for level, _ in log.lines()], ["INFO", "INFO"])

    def test_detection_names_the_framework_or_fails_without_an_error_line(self):
        detected = []

        class Detector:
            @staticmethod
            def detect_framework(path):
                detected.append(path)
                return results.pop(0)

        results = ["openvino", None]
        out = io.StringIO()
        with mock.patch.object(orvane_manager, "FrameworkDetector", Detector), \
                mock.patch.object(orvane_manager, "GPU_PRESENT", True), \
                contextlib.redirect_stdout(out):
            orvane.load(self.path)
            self.assertEqual(self.factory.keywords["framework"], "openvino")
            self.assertIs(self.factory.keywords["inference_hardware"],
                          orvane.InferenceHardware.CPU)
            with OrvaneLog() as log, self.assertRaises(ModelFrameworkDetectionError) as caught:
                orvane.load(self.path)
        self.assertEqual(detected, [self.path, self.path])
        self.assertEqual(out.getvalue().count("Detecting framework...\n"), 2)
        self.assertEqual(caught.exception.args[0],
                         "The framework type could not be automatically inferred from the "
                         "checkpoint. Please specify the framework type explicitly, by passing "
                         "'framework_type=...' to orvane.load.")
        self.assertEqual(log.lines(), [])

    def test_missing_path_without_framework_fails_in_the_detector_unlogged(self):
        with OrvaneLog() as log, contextlib.redirect_stdout(io.StringIO()) as out, \
                self.assertRaises(CheckpointFileDoesNotExistError) as caught:
            orvane.load("/no/such/model.onnx")
        self.assertEqual(str(caught.exception),
                         "The model file does not exist at /no/such/model.onnx")
        self.assertTrue(out.getvalue().startswith("Detecting framework...\n"))
        self.assertEqual(log.lines(), [])

    def test_a_further_keyword_clashing_with_the_factory_fails_after_the_first_line(self):
        for name in ("framework", "model_checkpoint_file_path"):
            with self.subTest(name), OrvaneLog() as log:
                with self.assertRaisesRegex(TypeError, f"multiple values for keyword argument "
                                                       f"'{name}'"):
                    orvane.load(self.path, "onnx", **{name: "x"})
                self.assertEqual(log.lines(), [("INFO", f"Loading model {self.path} to the CPU")])

    def test_construction_failure_reaches_the_caller_as_orvane_error(self):
        class FailingFactory:
            @staticmethod
            def create_inferencer_factory(**keywords):
                def build():
                    raise InvalidInferenceHardware("gpu")
                return build

        with mock.patch.object(orvane_manager, "InferencerFactory", FailingFactory), \
                OrvaneLog() as log, self.assertRaises(OrvaneError) as caught:
            orvane.load(self.path, "onnx")
        self.assertIs(type(caught.exception), OrvaneError)
        self.assertIsInstance(caught.exception.__cause__, InvalidInferenceHardware)
        self.assertEqual(log.lines(), [("INFO", f"Loading model {self.path} to the CPU")])

    def test_load_and_its_aliases_are_one_function(self):
        self.assertIs(orvane.load, Orvane.load)
        self.assertIs(orvane_manager.load, Orvane.load)
        self.assertTrue(hasattr(Orvane, "_Orvane__verify_arguments_for_model_loading"))
        self.assertIsNone(Orvane._update_orvane_logger_and_get_logging_level_int(None))
        self.assertEqual(Orvane._update_orvane_logger_and_get_logging_level_int("FATAL"), 50)


class TestLoadedModelConstruction(unittest.TestCase):
    def test_failure_is_wrapped_with_the_initializer_text_and_the_cause(self):
        def initializer():
            raise ValueError("bad")

        with self.assertRaises(OrvaneError) as caught:
            LoadedModel(initializer)
        self.assertEqual(str(caught.exception),
                         f"Failed to load the model with arguments: {initializer}{os.linesep}"
                         "Caught Exception: bad")
        self.assertIs(type(caught.exception.__cause__), ValueError)

    def test_package_errors_are_wrapped_too_and_interrupts_pass(self):
        def package_error():
            raise InvalidInputDimensions("dims")

        with self.assertRaises(OrvaneError) as caught:
            try:
                LoadedModel(inferencer_initializer=package_error)
            except InvalidInputDimensions:
                self.fail("the specific error must only be the cause")
        self.assertIsInstance(caught.exception.__cause__, InvalidInputDimensions)

        def interrupted():
            raise KeyboardInterrupt

        with self.assertRaises(KeyboardInterrupt):
            LoadedModel(interrupted)

    def test_initializer_runs_once_and_its_result_is_kept_privately(self):
        built = []
        model = LoadedModel(lambda: built.append(RecordingBackend()) or built[-1])
        self.assertEqual(len(built), 1)
        self.assertIs(model._LoadedModel__inferencer, built[0])
        self.assertEqual(LoadedModel.__doc__, "Wraps the BaseInferencer functionality for easier "
                                              "management and concurrency.")


class TestLoadedModelForwarding(unittest.TestCase):
    def setUp(self):
        self.backend = RecordingBackend()
        self.model = LoadedModel(lambda: self.backend)

    def test_prediction_calls_reach_predict(self):
        x = np.zeros((1, 3))
        self.model(x)
        self.model(x=x, mask=1)
        self.model.predict(x, print, print)
        self.model.predict(input_a=1)
        self.model.predict_async(x, stream=2)
        self.assertEqual(self.backend.calls, [
            ("predict", (x,), {}), ("predict", (x,), {"mask": 1}),
            ("predict", (), {"x": x}), ("predict", (), {"x": None, "input_a": 1}),
            ("predict_async", (), {"x": x, "stream": 2})])
        with self.assertRaises(TypeError):
            self.model()

    def test_benchmark_passes_all_seven_keywords_and_renames_input_dims(self):
        self.model.benchmark(1)
        self.model.benchmark(4, input_dims=[(3, 224, 224)], benchmark_mode="async",
                             telemetry_dict={})
        first = {"batch_size": 1, "repetitions": None, "duration_sec": None,
                 "input_dimensions": None, "warmup_calls": 100, "include_io": True, "dtype": None}
        self.assertEqual(self.backend.calls[0], ("benchmark", (), first))
        self.assertEqual(list(self.backend.calls[0][2]), list(first))
        self.assertEqual(self.backend.calls[1][2],
                         {**first, "batch_size": 4, "input_dimensions": [(3, 224, 224)],
                          "benchmark_mode": "async", "telemetry_dict": {}})
        with self.assertRaisesRegex(TypeError, "'input_dimensions'"):
            self.model.benchmark(1, input_dimensions=[(3,)])
        with self.assertRaises(TypeError):
            self.model.benchmark()
        self.assertEqual(len(self.backend.calls), 2)

    def test_text_form_and_representation(self):
        self.assertEqual(str(self.model), "<RecordingBackend from /models/model.onnx>")
        self.assertEqual(repr([self.model]), "[<RecordingBackend from /models/model.onnx>]")

    def test_properties_read_and_assign_the_backend(self):
        self.model.static_batch_size = 8
        self.model.input_dims = [(3, 4)]
        self.assertEqual((self.backend.static_batch_size, self.model.static_batch_size), (8, 8))
        self.assertEqual(self.model.input_dims, [(3, 4)])
        self.assertEqual(self.model.legend, {"model_path": "/models/model.onnx"})
        with self.assertRaises(AttributeError):
            self.model.legend = {}
        with self.assertRaises(AttributeError):
            self.model.example_inputs = []
        self.assertEqual(LoadedModel.static_batch_size.__doc__,
                         "The provided static batch size of the model. None for dynamic model.")
        self.assertEqual(LoadedModel.input_dims.__doc__,
                         "The provided input dimensions of the model.")

    def test_profiling_members_forward(self):
        self.model.get_layers_profile_dataframe()
        self.model.get_bottlenecks(5)
        self.assertEqual(self.backend.calls, [("get_layers_profile_dataframe", (), {}),
                                              ("get_bottlenecks", (), {"num_layers": 5})])
        with self.assertRaises(TypeError):
            self.model.get_bottlenecks()


class TestModelViewer(unittest.TestCase):
    HINT = ("Netron package could not be found. You can install netron using:" + os.linesep +
            "python3 -m pip install netron\n")

    def setUp(self):
        self.model = LoadedModel(lambda: RecordingBackend("/models/graph.onnx"))
        self.events = []
        self.viewer = types.ModuleType("netron")
        self.viewer.start = lambda *args, **kwargs: self.events.append(("start", args, kwargs))
        self.viewer.stop = lambda *args, **kwargs: self.events.append(("stop", args, kwargs))

    def open(self, prompt_answer="\n"):
        out = io.StringIO()
        with mock.patch.dict(sys.modules, {"netron": self.viewer}), \
                mock.patch("sys.stdin", io.StringIO(prompt_answer)), \
                contextlib.redirect_stdout(out):
            result = self.model.open_in_netron()
        return result, out.getvalue()

    def test_viewer_serves_the_checkpoint_until_a_line_is_entered(self):
        result, out = self.open()
        self.assertIsNone(result)
        self.assertEqual(out, "Click any key to stop netron...")
        self.assertEqual(self.events, [("start", ("/models/graph.onnx",), {}), ("stop", (), {})])

    def test_missing_viewer_or_import_error_inside_prints_the_hint(self):
        def broken(*args):
            raise ImportError("viewer plugin")

        for name, viewer in (("missing", None), ("start", "start"), ("stop", "stop")):
            with self.subTest(name):
                self.setUp()
                if viewer is None:
                    self.viewer = None
                else:
                    setattr(self.viewer, viewer, broken)
                result, out = self.open()
                self.assertIsNone(result)
                self.assertTrue(out.endswith(self.HINT), out)

    def test_other_errors_propagate_and_stop_is_not_called(self):
        self.viewer.start = lambda path: (_ for _ in ()).throw(OSError("port in use"))
        with self.assertRaisesRegex(OSError, "port in use"):
            self.open()
        self.assertEqual(self.events, [])
        self.setUp()
        with self.assertRaises(EOFError):
            self.open(prompt_answer="")
        self.assertEqual([event for event, _, _ in self.events], ["start"])


if __name__ == "__main__":
    unittest.main()
