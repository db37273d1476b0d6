"""Runs the OpenVINO suites: ``python -m tests.orvane_openvino_test_suite``."""
from tests.test_utils.abstract_test_suite import AbstractTestSuiteRunner, run_as_program
from tests.unit_tests.test_inferencers.test_openvino_inferencer import TestOpenVinoInferencer
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks


class OrvaneOpenVinoTestSuiteRunner(AbstractTestSuiteRunner):
    """The OpenVINO unit suite and the OpenVINO end-to-end checks."""

    def add_modules_to_unit_tests_suite(self) -> None:
        """Adds the benchmark-record check and the OpenVINO unit suite."""
        self._add_test_case_classes(self.unit_tests_suite, TestModelBenchmarks,
                                    TestOpenVinoInferencer)

    def add_modules_to_end_to_end_tests_suite(self) -> None:
        """Adds the OpenVINO load-and-predict checks (pickled and zipped checkpoints)."""
        self._add_end_to_end_checks(
            "test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_1",
            "test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_16",
            "test_load_and_predict_openvino_model_from_zipped_resnet_50_batchsize_64")


if __name__ == "__main__":
    run_as_program(OrvaneOpenVinoTestSuiteRunner)
