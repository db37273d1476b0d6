"""Runs the TensorFlow 2, TFLite and Keras suites: ``python -m tests.orvane_tensorflow_test_suite``."""
from tests.test_utils.abstract_test_suite import AbstractTestSuiteRunner, run_as_program
from tests.unit_tests.test_inferencers.test_keras_inferencer import TestKerasInferencer
from tests.unit_tests.test_inferencers.test_tensorflow_inferencer import TestTF2Inferencer
from tests.unit_tests.test_inferencers.test_tflite_inferencer import TestTFLiteInferencer
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks


class OrvaneTensorFlowTestSuiteRunner(AbstractTestSuiteRunner):
    """The TensorFlow 2, TFLite and Keras unit suites and their end-to-end checks."""

    def add_modules_to_unit_tests_suite(self) -> None:
        """Adds the benchmark-record check and the TensorFlow 2, TFLite and Keras unit suites."""
        self._add_test_case_classes(self.unit_tests_suite, TestModelBenchmarks, TestTF2Inferencer,
                                    TestTFLiteInferencer, TestKerasInferencer)

    def add_modules_to_end_to_end_tests_suite(self) -> None:
        """Adds the TensorFlow 2 (zip and tar.gz) and Keras load-and-predict checks."""
        self._add_end_to_end_checks("test_load_and_predict_tf2_models_from_zip_file",
                                    "test_load_and_predict_tf2_models_from_tar_file",
                                    "test_load_and_predict_keras_model")


if __name__ == "__main__":
    run_as_program(OrvaneTensorFlowTestSuiteRunner)
