"""Runs the installation check: ``python -m tests.orvane_installation_test_suite``.

Each check installs the product into a fresh virtual environment (see
tests/installation_tests/venv_test_runner.sh) and runs the end-to-end suite there.
"""
import sys
import unittest
from typing import Dict, List

from orvane import GPU_PRESENT  # noqa: F401  (the package's import sequence runs first)
from tests.installation_tests.test_orvane_installation import TestOrvaneInstallation
from tests.test_utils.abstract_test_suite import SuitesRunOnce, run_as_program
from tests.unit_tests.test_inferencers.test_keras_inferencer import TestKerasInferencer  # noqa: F401
from tests.unit_tests.test_inferencers.test_onnx_inferencer import TestOnnxInferencer  # noqa: F401
from tests.unit_tests.test_inferencers.test_openvino_inferencer import TestOpenVinoInferencer  # noqa: F401
from tests.unit_tests.test_inferencers.test_tensorflow_inferencer import TestTF2Inferencer  # noqa: F401
from tests.unit_tests.test_inferencers.test_torchscript_inferencer import TestTorchScriptInferencer  # noqa: F401
from tests.unit_tests.test_model_benchmarks_print import TestModelBenchmarks  # noqa: F401

try:
    from tests.unit_tests.test_inferencers.test_trt_inferencer import TestTRTInferencer  # noqa: F401
except (OSError, ImportError):  # ModuleNotFoundError is an ImportError
    pass


class OrvaneInstallationTestSuiteRunner:
    """The installation checks, in the suite "installation_tests", run with a text runner."""

    def __init__(self, failfast: bool = False) -> None:
        self.test_loader = unittest.TestLoader()
        self.test_runner = unittest.TextTestRunner(verbosity=3, stream=sys.stdout,
                                                   failfast=failfast)
        self.suites: Dict[str, unittest.TestSuite] = {}
        self._suites_run = SuitesRunOnce()
        self._init_installation_tests_suite()

    def _init_installation_tests_suite(self) -> None:
        """Adds the checks of `TestOrvaneInstallation` to the suite "installation_tests"."""
        suite = self.suites.setdefault("installation_tests", unittest.TestSuite())
        suite.addTest(self.test_loader.loadTestsFromTestCase(TestOrvaneInstallation))

    def run(self, *suites: List[str], all_suites: bool = False) -> Dict[str, unittest.TestResult]:
        """Runs the named suites (every suite with `all_suites`) and returns their results by name."""
        if all_suites:
            suites = list(self.suites)
        results = {}
        for suite_name in suites:
            suite = self.suites[suite_name]
            self._suites_run.claim(suite_name)
            results[suite_name] = self.test_runner.run(suite)
        return results


if __name__ == "__main__":
    run_as_program(OrvaneInstallationTestSuiteRunner)
