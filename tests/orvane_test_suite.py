"""Runs the suites of every framework except Core ML: ``python -m tests.orvane_test_suite``.

The TensorRT unit suite joins on machines with a GPU only. When its module cannot
be imported there, the import error is reported as a failing check of the unit
suite rather than dropped, so a GPU machine never passes without its TensorRT checks.
"""
import unittest

from orvane import GPU_PRESENT
from tests.test_utils.abstract_test_suite import AbstractTestSuiteRunner, run_as_program
from tests.unit_tests.test_inferencers.test_keras_inferencer import TestKerasInferencer
from tests.unit_tests.test_inferencers.test_onnx_inferencer import TestOnnxInferencer
from tests.unit_tests.test_inferencers.test_openvino_inferencer import TestOpenVinoInferencer
from tests.unit_tests.test_inferencers.test_pytorch_inferencer import TestPytorchInferencer
from tests.unit_tests.test_inferencers.test_tensorflow_inferencer import TestTF2Inferencer
from tests.unit_tests.test_inferencers.test_tflite_inferencer import TestTFLiteInferencer
from tests.unit_tests.test_inferencers.test_torchscript_inferencer import TestTorchScriptInferencer
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks

_TRT_SUITE_MODULE = "tests.unit_tests.test_inferencers.test_trt_inferencer"
try:
    from tests.unit_tests.test_inferencers.test_trt_inferencer import TestTRTInferencer
    _trt_suite_import_error = None
except (OSError, ImportError) as error:  # ModuleNotFoundError is an ImportError
    _trt_suite_import_error = error
from tests.e2e_tests.test_orvane_manager import TestOrvaneE2E


def _failed_import_check(module_name: str, error: BaseException) -> unittest.TestCase:
    """A check that fails with the error that importing `module_name` raised."""

    class TRTSuiteImport(unittest.TestCase):
        """Stands in the unit suite for the TensorRT suite that could not be imported."""

        def test_trt_suite_import(self) -> None:
            """Fails with the import error of the TensorRT unit suite."""
            raise ImportError(f"The TensorRT unit suite {module_name} could not be imported on "
                              f"a machine with a GPU: {error}") from error

    return TRTSuiteImport("test_trt_suite_import")


class OrvaneTestSuiteRunner(AbstractTestSuiteRunner):
    """The unit suites of every framework except Core ML and the whole end-to-end suite."""

    def add_modules_to_unit_tests_suite(self) -> None:
        """Adds the benchmark-record check and the framework unit suites (TensorRT with a GPU)."""
        self._add_test_case_classes(self.unit_tests_suite, TestModelBenchmarks, TestOnnxInferencer,
                                    TestOpenVinoInferencer, TestKerasInferencer, TestTF2Inferencer,
                                    TestTorchScriptInferencer, TestTFLiteInferencer,
                                    TestPytorchInferencer)
        if GPU_PRESENT:
            if _trt_suite_import_error is None:
                self._add_test_case_classes(self.unit_tests_suite, TestTRTInferencer)
            else:
                self.unit_tests_suite.addTest(
                    _failed_import_check(_TRT_SUITE_MODULE, _trt_suite_import_error))

    def add_modules_to_end_to_end_tests_suite(self) -> None:
        """Adds every check of the end-to-end suite."""
        self._add_test_case_classes(self.end_to_end_tests_suite, TestOrvaneE2E)


if __name__ == "__main__":
    run_as_program(OrvaneTestSuiteRunner)
