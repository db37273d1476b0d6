"""Runs the PyTorch and TorchScript suites: ``python -m tests.orvane_torch_test_suite``."""
from tests.test_utils.abstract_test_suite import AbstractTestSuiteRunner, run_as_program
from tests.unit_tests.test_inferencers.test_pytorch_inferencer import TestPytorchInferencer
from tests.unit_tests.test_inferencers.test_torchscript_inferencer import TestTorchScriptInferencer
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks


class OrvaneTorchTestSuiteRunner(AbstractTestSuiteRunner):
    """The PyTorch and TorchScript unit suites and the TorchScript end-to-end check."""

    def add_modules_to_unit_tests_suite(self) -> None:
        """Adds the benchmark-record check and the PyTorch and TorchScript unit suites."""
        self._add_test_case_classes(self.unit_tests_suite, TestModelBenchmarks,
                                    TestPytorchInferencer, TestTorchScriptInferencer)

    def add_modules_to_end_to_end_tests_suite(self) -> None:
        """Adds the TorchScript load-and-predict check."""
        self._add_end_to_end_checks("test_load_and_predict_torchscript_model")


if __name__ == "__main__":
    run_as_program(OrvaneTorchTestSuiteRunner)
