"""InferencerFactory: framework to back-end class, lazy import by module name,
the hardware rules of OpenVINO and TensorRT, and the deferred constructor.

Back-ends here are recording stand-ins put in place of the back-end modules,
so that the factory's own behaviour is seen whatever back-ends this build has.
"""
import contextlib
import functools
import importlib
import io
import os
import sys
import types
import unittest
from unittest import mock

import numpy as np

from orvane.common.enums.framework_type import FrameworkType
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import (FrameworkNotSupportedError, InvalidInferenceHardware,
                                      PluginDependencyError)
from orvane.inference import inferencer_factory
from orvane.inference.inferencer_factory import InferencerFactory

ALL_VALUES = "['onnx', 'pytorch', 'torchscript', 'trt', 'openvino', 'keras', 'tf2', 'tflite', 'coreml']"

# framework, back-end module, class, whether the back-end receives inference_dtype
ROWS = [
    (FrameworkType.ONNX, "orvane.frameworks.onnx_inferencer", "OnnxInferencer", True),
    (FrameworkType.PYTORCH, "orvane.frameworks.pytorch_inferencer", "PytorchInferencer", False),
    (FrameworkType.OPENVINO, "orvane.frameworks.openvino_inferencer", "OpenVinoInferencer", False),
    (FrameworkType.TENSORFLOW2, "orvane.frameworks.tensorflow_inferencer", "TF2Inferencer", False),
    (FrameworkType.KERAS, "orvane.frameworks.keras_inferencer", "KerasInferencer", False),
    (FrameworkType.TORCHSCRIPT, "orvane.frameworks.torchscript_inferencer",
     "TorchScriptInferencer", False),
    (FrameworkType.TFLITE, "orvane.frameworks.tflite_inferencer", "TFLiteInferencer", False),
    (FrameworkType.COREML, "orvane.frameworks.coreml_inferencer", "CoreMLInferencer", False),
    (FrameworkType.TENSORRT, "orvane.frameworks.trt_inferencer", "TRTInferencer", True),
]
TRT_MODULE = "orvane.frameworks.trt_inferencer"


def recording_module(module_name: str, class_name: str) -> types.ModuleType:
    """A back-end module whose class records the keywords of each construction."""
    module = types.ModuleType(module_name)

    class Recorder:
        built = []

        def __init__(self, **kwargs):
            self.kwargs = kwargs
            Recorder.built.append(self)

    Recorder.__name__ = Recorder.__qualname__ = class_name
    setattr(module, class_name, Recorder)
    return module


def backends_in_place(*rows):
    """Recording modules in sys.modules for the given rows (all rows by default)."""
    modules = {module: recording_module(module, cls) for _, module, cls, _ in rows or ROWS}
    return modules, mock.patch.dict(sys.modules, modules)


def build(framework, **kwargs):
    kwargs.setdefault("model_checkpoint_file_path", "/models/m")
    kwargs.setdefault("logging_verbosity", 20)
    return InferencerFactory.get_inferencer_for_framework(framework, **kwargs)


class TestFrameworkTable(unittest.TestCase):
    def test_each_framework_builds_its_own_backend_with_the_load_keywords(self):
        modules, patch = backends_in_place()
        dims = [(3, 8, 8)]
        with patch, mock.patch.object(inferencer_factory, "GPU_PRESENT", True), \
                mock.patch.dict(sys.modules, {"pycuda": types.ModuleType("pycuda"),
                                              "pycuda.driver": cuda_driver((11, 4, 0))}):
            for framework, module, cls, takes_dtype in ROWS:
                for form in (framework, framework.value):
                    with self.subTest(framework=form):
                        backend = build(form, input_dims=dims, static_batch_size=2,
                                        inference_dtype=np.float16, extra=1)
                        self.assertIs(type(backend), getattr(modules[module], cls))
                        hardware = {FrameworkType.OPENVINO: InferenceHardware.CPU,
                                    FrameworkType.TENSORRT: InferenceHardware.GPU}.get(framework)
                        expected = {"checkpoint_file": "/models/m",
                                    "inference_hardware": hardware, "input_dims": dims,
                                    "static_batch_size": 2}
                        if takes_dtype:
                            expected["inference_dtype"] = np.float16
                        expected.update(logging_verbosity=20, extra=1)
                        self.assertEqual(list(backend.kwargs.items()), list(expected.items()))

    def test_rows_are_compared_in_order_and_the_first_equal_one_wins(self):
        class Framework:
            def __init__(self, answer):
                self.answer, self.compared = answer, []

            def __eq__(self, other):
                self.compared.append(other)
                return self.answer

        nowhere = Framework(False)
        with self.assertRaises(FrameworkNotSupportedError):
            build(nowhere)
        self.assertEqual(nowhere.compared, [framework for framework, *_ in ROWS])
        modules, patch = backends_in_place(ROWS[0])
        anything = Framework(True)
        with patch:
            backend = build(anything)
        self.assertIs(type(backend), modules[ROWS[0][1]].OnnxInferencer)
        self.assertEqual(anything.compared, [FrameworkType.ONNX])

    def test_each_built_backend_reports_the_framework_of_its_row(self):
        built = 0
        for framework, module, cls, _ in ROWS:
            try:
                backend_class = getattr(importlib.import_module(module), cls)
            except (ImportError, AttributeError, PluginDependencyError):
                # not part of this build, or its framework is not installed (the TensorRT
                # module then imports without its class)
                continue
            built += 1
            with self.subTest(backend=cls):
                # The property reads no instance state, so a bare object serves.
                self.assertIs(backend_class.framework_type.fget(types.SimpleNamespace()),
                              framework)
        self.assertGreater(built, 0)

    def test_caller_hardware_is_handed_on_unchanged_outside_openvino_and_tensorrt(self):
        modules, patch = backends_in_place(ROWS[4])
        with patch:
            backend = build("keras", inference_hardware="gpu", profiling=True)
        self.assertEqual(backend.kwargs["inference_hardware"], "gpu")
        self.assertTrue(backend.kwargs["profiling"])

    def test_unknown_framework_names_the_nine_values(self):
        _, patch = backends_in_place()
        with patch:
            for framework in ("ONNX", " onnx", "", None, 3):
                with self.subTest(framework=framework):
                    with self.assertRaises(FrameworkNotSupportedError) as caught:
                        build(framework)
                    self.assertEqual(str(caught.exception),
                                     f"The specified framework: '{framework}' is not supported. "
                                     f"The supported frameworks are: {ALL_VALUES}")

    def test_backend_module_missing_from_the_build_is_a_plugin_dependency_error(self):
        with mock.patch.dict(sys.modules, {"orvane.frameworks.keras_inferencer": None}):
            with self.assertRaises(PluginDependencyError) as caught:
                build("keras")
        self.assertIsInstance(caught.exception.__cause__, ModuleNotFoundError)
        self.assertTrue(str(caught.exception).startswith(
            "Failed to import plugin library. Is the needed subpackage installed? Error: "))

    def test_errors_of_the_backend_pass_through_unchanged(self):
        module = types.ModuleType("orvane.frameworks.tflite_inferencer")

        def failing(**kwargs):
            raise ValueError("corrupt model")

        module.TFLiteInferencer = failing
        with mock.patch.dict(sys.modules, {module.__name__: module}):
            with self.assertRaisesRegex(ValueError, "^corrupt model$"):
                build("tflite")


class TestDeferredConstructor(unittest.TestCase):
    def test_partial_binds_every_argument_and_builds_anew_on_each_call(self):
        modules, patch = backends_in_place(ROWS[0])
        factory = InferencerFactory.create_inferencer_factory(
            FrameworkType.ONNX, "/models/m", 10, [(4,)], None, InferenceHardware.CPU, None,
            profiling=True)
        self.assertIsInstance(factory, functools.partial)
        self.assertEqual(factory.args, ())
        self.assertEqual(list(factory.keywords),
                         ["framework", "model_checkpoint_file_path", "logging_verbosity",
                          "input_dims", "static_batch_size", "inference_hardware",
                          "inference_dtype", "profiling"])
        with patch:
            first, second = factory(), factory()
        self.assertIsNot(first, second)
        self.assertEqual(first.kwargs, second.kwargs)
        self.assertTrue(first.kwargs["profiling"])

    def test_nothing_is_checked_before_the_partial_runs(self):
        factory = InferencerFactory.create_inferencer_factory("nope", "/models/m")
        self.assertIsNone(factory.keywords["logging_verbosity"])
        with self.assertRaises(FrameworkNotSupportedError):
            factory()

    def test_checkpoint_file_among_further_keywords_fails_before_construction(self):
        modules, patch = backends_in_place(ROWS[0])
        factory = InferencerFactory.create_inferencer_factory("onnx", "/models/m",
                                                              checkpoint_file="/other")
        with patch, self.assertRaisesRegex(TypeError, "multiple values for keyword argument "
                                                      "'checkpoint_file'"):
            factory()
        self.assertEqual(modules[ROWS[0][1]].OnnxInferencer.built, [])


class TestOpenVinoHardware(unittest.TestCase):
    def test_cpu_or_nothing_builds_on_cpu(self):
        _, patch = backends_in_place(ROWS[2])
        with patch:
            for hardware in (None, "", "cpu", InferenceHardware.CPU):
                with self.subTest(hardware=hardware):
                    backend = build("openvino", inference_hardware=hardware)
                    self.assertIs(backend.kwargs["inference_hardware"], InferenceHardware.CPU)

    def test_other_hardware_is_refused_before_the_module_is_imported(self):
        # None in sys.modules: an import attempt would fail with ModuleNotFoundError.
        with mock.patch.dict(sys.modules, {ROWS[2][1]: None}):
            for hardware in ("gpu", InferenceHardware.GPU, "CPU"):
                with self.subTest(hardware=hardware):
                    with self.assertRaises(InvalidInferenceHardware) as caught:
                        build("openvino", inference_hardware=hardware)
                    self.assertEqual(caught.exception.args, (hardware,))


def cuda_driver(version) -> types.ModuleType:
    driver = types.ModuleType("pycuda.driver")
    driver.get_version = lambda: version
    return driver


class TestTensorRtRules(unittest.TestCase):
    def setUp(self):
        self.modules = {"pycuda": types.ModuleType("pycuda"),
                        "pycuda.driver": cuda_driver((11, 4, 0)),
                        TRT_MODULE: recording_module(TRT_MODULE, "TRTInferencer")}

    @contextlib.contextmanager
    def machine(self, gpu_present=True):
        out = io.StringIO()
        with mock.patch.dict(sys.modules, self.modules), \
                mock.patch.object(inferencer_factory, "GPU_PRESENT", gpu_present), \
                contextlib.redirect_stdout(out):
            yield out

    def test_no_visible_gpu_comes_before_the_hardware_check(self):
        for hardware in (None, "cpu", "gpu"):
            with self.subTest(hardware=hardware), self.machine(gpu_present=False):
                with self.assertRaises(FrameworkNotSupportedError) as caught:
                    build("trt", inference_hardware=hardware)
                self.assertEqual(str(caught.exception), "TensorRT is not supported on the current "
                                                        "environment. There are no visible GPUs.")

    def test_hardware_other_than_gpu_is_refused(self):
        for hardware in ("cpu", "GPU", InferenceHardware.CPU):
            with self.subTest(hardware=hardware), self.machine():
                with self.assertRaises(InvalidInferenceHardware) as caught:
                    build("trt", inference_hardware=hardware)
                self.assertEqual(caught.exception.args, (hardware,))

    def test_supported_cuda_builds_on_gpu_silently(self):
        with self.machine() as out:
            backend = build("trt", inference_hardware="gpu", input_dims=[(3,)], device=1)
        self.assertIs(backend.kwargs["inference_hardware"], InferenceHardware.GPU)
        self.assertEqual(backend.kwargs["device"], 1)
        self.assertEqual(out.getvalue(), "")

    def test_unsupported_cuda_prints_a_two_line_warning_and_still_builds(self):
        self.modules["pycuda.driver"] = cuda_driver((11, 8, 0))
        with self.machine() as out:
            backend = build("trt")
        supported = inferencer_factory.SUPPORTED_TENSORRT_CUDA_VERSIONS
        self.assertEqual(out.getvalue(),
                         "CUDA Warning: The current TensorRT version was compiled with a "
                         "non-supported CUDA version (11, 8, 0)." + os.linesep +
                         f"Please install CUDA in version {supported} or install another version "
                         "of nvidia-tensorrt to use the GPU properly with TensorRT.\n")
        self.assertIs(backend.kwargs["inference_hardware"], InferenceHardware.GPU)

    def test_import_and_file_errors_become_framework_not_supported(self):
        missing_class = types.ModuleType(TRT_MODULE)  # its engine runner failed to import

        def file_error(**kwargs):
            raise FileNotFoundError("engine.plan")

        file_error_module = types.ModuleType(TRT_MODULE)
        file_error_module.TRTInferencer = file_error
        cases = {"pycuda missing": {"pycuda": None, "pycuda.driver": None},
                 "no TRTInferencer": {TRT_MODULE: missing_class},
                 "constructor file error": {TRT_MODULE: file_error_module}}
        for name, replaced in cases.items():
            with self.subTest(name):
                self.modules.update(replaced)
                with self.machine() as out, \
                        self.assertRaises(FrameworkNotSupportedError) as caught:
                    build("trt")
                cause = caught.exception.__cause__
                self.assertIsInstance(cause, (ImportError, OSError))
                self.assertEqual(str(caught.exception),
                                 "TensorRT is not supported on the current environment. Please "
                                 "install the following packages for tensorrt support: " +
                                 str(cause))
                self.assertEqual(out.getvalue(), "")
                self.setUp()

    def test_other_errors_of_the_guarded_block_pass_through(self):
        self.modules["pycuda.driver"].get_version = lambda: (_ for _ in ()).throw(
            RuntimeError("driver gone"))
        with self.machine(), self.assertRaisesRegex(RuntimeError, "driver gone"):
            build("trt")


if __name__ == "__main__":
    unittest.main()
