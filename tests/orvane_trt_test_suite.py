"""Runs the TensorRT suites: ``python -m tests.orvane_trt_test_suite``.

The unit suite is added on every machine; without a usable GPU its class set-up
fails and the report shows one error for it.
"""
from tests.test_utils.abstract_test_suite import AbstractTestSuiteRunner, run_as_program
from tests.unit_tests.test_inferencers.test_trt_inferencer import TestTRTInferencer
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks


class OrvaneTRTTestSuiteRunner(AbstractTestSuiteRunner):
    """The TensorRT unit suite and the TensorRT end-to-end check."""

    def add_modules_to_unit_tests_suite(self) -> None:
        """Adds the benchmark-record check and the TensorRT unit suite."""
        self._add_test_case_classes(self.unit_tests_suite, TestModelBenchmarks, TestTRTInferencer)

    def add_modules_to_end_to_end_tests_suite(self) -> None:
        """Adds the TensorRT load-and-predict check."""
        self._add_end_to_end_checks("test_load_and_predict_trt_model")


if __name__ == "__main__":
    run_as_program(OrvaneTRTTestSuiteRunner)
