"""Runs the ONNX Runtime suites: ``python -m tests.orvane_onnx_test_suite``."""
from tests.test_utils.abstract_test_suite import AbstractTestSuiteRunner, run_as_program
from tests.unit_tests.test_inferencers.test_onnx_inferencer import TestOnnxInferencer
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks


class OrvaneONNXTestSuiteRunner(AbstractTestSuiteRunner):
    """The ONNX Runtime unit suite and the ONNX end-to-end check."""

    def add_modules_to_unit_tests_suite(self) -> None:
        """Adds the benchmark-record check and the ONNX Runtime unit suite."""
        self._add_test_case_classes(self.unit_tests_suite, TestModelBenchmarks, TestOnnxInferencer)

    def add_modules_to_end_to_end_tests_suite(self) -> None:
        """Adds the ONNX load-and-predict check."""
        self._add_end_to_end_checks("test_load_and_predict_onnx_model")


if __name__ == "__main__":
    run_as_program(OrvaneONNXTestSuiteRunner)
