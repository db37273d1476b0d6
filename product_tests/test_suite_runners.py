"""The suite runners: a runner program's exit status follows its checks, a suite runs
once per runner, the full runner reports a missing TensorRT suite on a GPU machine,
and the installation check passes its three cases in fresh environments."""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from unittest import mock

from tests.test_utils.child_python import ROOT
from tests.test_utils.abstract_test_suite import AbstractTestSuiteRunner


class _Passes(unittest.TestCase):
    def test_passes(self):
        pass


class _ScratchRunner(AbstractTestSuiteRunner):
    """One passing check in each suite."""

    def add_modules_to_unit_tests_suite(self):
        self._add_test_case_classes(self.unit_tests_suite, _Passes)

    def add_modules_to_end_to_end_tests_suite(self):
        self._add_test_case_classes(self.end_to_end_tests_suite, _Passes)


def _quiet(build):
    """Builds a runner whose text runner writes into a buffer."""
    with contextlib.redirect_stdout(io.StringIO()):
        return build()


class RunnerProgramTest(unittest.TestCase):
    """The ONNX runner as a program, with its back-end intact and broken on purpose. Only
    its end-to-end check runs (the unit suite's own checks run elsewhere in this run)."""

    PROGRAM = """
        import sys
        from orvane.frameworks.onnx_inferencer import OnnxInferencer
        import tests.orvane_onnx_test_suite as onnx_suite
        from tests.test_utils.abstract_test_suite import run_as_program

        if sys.argv[1:] == ["broken"]:
            OnnxInferencer.predict = lambda self, x=None, **kwargs: []
        onnx_suite.OrvaneONNXTestSuiteRunner.add_modules_to_unit_tests_suite = lambda self: None
        run_as_program(onnx_suite.OrvaneONNXTestSuiteRunner)
    """

    def test_exit_status_follows_the_checks(self):
        for argv, status, outcome in (([], 0, "OK"), (["broken"], 1, "FAILED")):
            with self.subTest(argv=argv):
                done = subprocess.run([sys.executable, "-c", textwrap.dedent(self.PROGRAM), *argv],
                                      cwd=ROOT, capture_output=True, text=True, timeout=600)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn("test_load_and_predict_onnx_model", done.stdout)
                self.assertRegex(done.stdout, r"Ran 1 test in [\d.]+s\n\n" + outcome)


class RunOnceTest(unittest.TestCase):
    def test_a_suite_named_again_is_refused_with_its_name(self):
        # (runs before, each a list of names or None for all suites; the refused run; the name)
        for earlier, again, name in (
                ([["unit_tests_suite"]], ["unit_tests_suite"], "unit_tests_suite"),
                ([], ["end_to_end_tests_suite", "end_to_end_tests_suite"],
                 "end_to_end_tests_suite"),
                ([None], ["end_to_end_tests_suite"], "end_to_end_tests_suite")):
            with self.subTest(earlier=earlier, again=again):
                runner = _quiet(_ScratchRunner)
                with contextlib.redirect_stdout(io.StringIO()):
                    for names in earlier:
                        if names is None:
                            runner.run(all_suites=True)
                        else:
                            runner.run(*names)
                    with self.assertRaisesRegex(RuntimeError, repr(name)):
                        runner.run(*again)

    def test_installation_runner_refuses_a_second_run(self):
        from tests.orvane_installation_test_suite import OrvaneInstallationTestSuiteRunner
        runner = _quiet(OrvaneInstallationTestSuiteRunner)
        runner.suites["installation_tests"] = runner.test_loader.loadTestsFromTestCase(_Passes)
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertTrue(runner.run(all_suites=True)["installation_tests"].wasSuccessful())
            with self.assertRaisesRegex(RuntimeError, "'installation_tests'"):
                runner.run("installation_tests")


class FullRunnerTest(unittest.TestCase):
    def test_missing_trt_suite_on_a_gpu_machine_is_a_failing_check(self):
        import tests.orvane_test_suite as full
        import_error = ImportError("No module named 'pycuda'")
        with mock.patch.object(full, "GPU_PRESENT", True), \
                mock.patch.object(full, "_trt_suite_import_error", import_error):
            runner = _quiet(full.OrvaneTestSuiteRunner)
        import_check = list(runner.unit_tests_suite)[-1]
        self.assertEqual(len(list(runner.unit_tests_suite)), 9)
        result = unittest.TestResult()
        import_check.run(result)
        self.assertEqual(len(result.errors), 1)
        self.assertIn("No module named 'pycuda'", result.errors[0][1])


class InstallationCheckTest(unittest.TestCase):
    """The three installation cases, each in a fresh environment (slow: pip reaches the
    package registry and the end-to-end suite runs in two of the environments)."""

    def test_the_three_cases_pass(self):
        from tests.orvane_installation_test_suite import OrvaneInstallationTestSuiteRunner
        output = io.StringIO()
        with contextlib.redirect_stdout(output):
            runner = OrvaneInstallationTestSuiteRunner()
        results = runner.run(all_suites=True)
        self.assertEqual(list(results), ["installation_tests"])
        result = results["installation_tests"]
        self.assertEqual(result.testsRun, 3)
        self.assertTrue(result.wasSuccessful(), result.errors + result.failures)


class RunnerScriptStatusTest(unittest.TestCase):
    """Statuses venv_test_runner.sh gives before it reaches pip: a GPU machine refuses to
    reinstall a set over the product, and bad arguments are usage errors."""

    def test_statuses_before_installing(self):
        script = os.path.join(ROOT, "tests", "installation_tests", "venv_test_runner.sh")
        with tempfile.TemporaryDirectory() as folder:
            # A stand-in environment (its interpreter is this one) and a stand-in wheel:
            # neither is used before the statuses under test.
            os.makedirs(os.path.join(folder, "env", "bin"))
            os.symlink(sys.executable, os.path.join(folder, "env", "bin", "python"))
            wheel = os.path.join(folder, "orvane-0-py3-none-any.whl")
            open(wheel, "w").close()
            env = dict(os.environ, ORVANE_WHEEL=wheel)
            venv = ["--venv-dir", os.path.join(folder, "env")]
            empty = ["--requirements-path", "requirements/empty.requirements.core.txt"]
            for arguments, status in (
                    (venv + ["--requirements-path", "requirements/torch_numpy_1_20.requirements.txt",
                             "--gpu-present", "--dont-install-orvane",
                             "--reinstall-requirements"], 100),
                    (empty, 2),
                    (venv, 2),
                    (venv + ["--requirements-path", "requirements/missing.txt"], 2),
                    (["--venv-dir", os.path.join(folder, "no_env")] + empty, 2),
                    (venv + empty + ["--cpu-only"], 2)):
                with self.subTest(arguments=arguments):
                    done = subprocess.run([script, *arguments], env=env, capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual(done.returncode, status, done.stdout + done.stderr)
