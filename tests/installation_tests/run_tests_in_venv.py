"""Runs the end-to-end suite against the product installed in the running environment.

Started inside an environment prepared by venv_test_runner.sh: the working directory
is taken off the module search path and the `tests` package is reached through a
link in a fresh temporary folder, so the product comes from the environment alone.
"""
from pathlib import Path
import sys
import tempfile


def main() -> None:
    """Runs the full runner's end-to-end suite; raises when a check failed or erred."""
    # An empty entry stands for the working directory: look nothing up there.
    sys.path = [entry for entry in sys.path if entry != ""]
    tmp_python_path_dir = tempfile.TemporaryDirectory(prefix="tests_python_path_dir_")
    orvane_tests_dir = Path(__file__).parents[1].resolve()
    tests_symlink_path = Path(tmp_python_path_dir.name) / "tests"
    tests_symlink_path.symlink_to(orvane_tests_dir)
    sys.path.insert(0, tmp_python_path_dir.name)

    from tests.orvane_test_suite import OrvaneTestSuiteRunner
    from tests.test_utils.abstract_test_suite import all_successful
    test_results = OrvaneTestSuiteRunner().run("end_to_end_tests_suite")
    if not all_successful(test_results):
        raise Exception("SOME TESTS FAILED AFTER INSTALLING ORVANE IN THE NEW ENV")


if __name__ == "__main__":
    main()
