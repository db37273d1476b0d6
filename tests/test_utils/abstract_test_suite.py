"""The base of the suite runners: a unit suite and an end-to-end suite, filled once
when the runner is built and run by name with a text runner on standard output.

Every runner module is also a program (``python -m tests.<runner module>``); its
entry is `run_as_program`, which ends the process with a failing status when a
check failed or erred, so a broken run is never reported as a success.
"""
import sys
import unittest
from typing import Callable, Dict, List, Mapping, NoReturn

# Runner modules import this module before their suites, which load the frameworks.
import tests.test_utils.framework_import_order  # noqa: F401


class SuitesRunOnce:
    """Remembers which suites of one runner have run. A suite lets go of each check as
    it runs it, so a second run of the same suite would run nothing (or fail inside the
    test framework): it is refused with an error naming the suite instead."""

    def __init__(self) -> None:
        self._names_run = set()

    def claim(self, name: str) -> None:
        """Marks the suite `name` as run; raises `RuntimeError` when it already ran."""
        if name in self._names_run:
            raise RuntimeError(f"The suite {name!r} has already run on this runner; a suite "
                               f"runs once per runner: build a new runner to run it again")
        self._names_run.add(name)


class AbstractTestSuiteRunner:
    """A unit suite and an end-to-end suite, filled by the two hooks at construction."""

    def __init__(self, failfast: bool = False) -> None:
        self.test_loader = unittest.TestLoader()
        self.test_runner = unittest.TextTestRunner(verbosity=3, stream=sys.stdout,
                                                   failfast=failfast)
        self.unit_tests_suite = unittest.TestSuite()
        self.end_to_end_tests_suite = unittest.TestSuite()
        self._suites_run = SuitesRunOnce()
        self.add_modules_to_unit_tests_suite()
        self.add_modules_to_end_to_end_tests_suite()

    def run(self, *suites: List[str], all_suites: bool = False) -> Dict[str, unittest.TestResult]:
        """Runs the named suites (both with `all_suites`) and returns their results by name."""
        if all_suites:
            suites = ["unit_tests_suite", "end_to_end_tests_suite"]
        results = {}
        for suite_name in suites:
            suite = getattr(self, suite_name)
            self._suites_run.claim(suite_name)
            results[suite_name] = self.test_runner.run(suite)
        return results

    def add_modules_to_unit_tests_suite(self) -> None:
        """Adds the unit checks to `unit_tests_suite`; every runner overrides it."""
        raise NotImplementedError

    def add_modules_to_end_to_end_tests_suite(self) -> None:
        """Adds the end-to-end checks to `end_to_end_tests_suite`; every runner overrides it."""
        raise NotImplementedError

    def _add_test_case_classes(self, suite: unittest.TestSuite, *test_case_classes: type) -> None:
        """Adds every check of each class to `suite`, one entry per class, in the given order."""
        for test_case_class in test_case_classes:
            suite.addTest(self.test_loader.loadTestsFromTestCase(test_case_class))

    def _add_end_to_end_checks(self, *method_names: str) -> None:
        """Adds the named checks of the end-to-end suite, in the given order."""
        # Imported here: the end-to-end module loads when the first runner is built.
        from tests.e2e_tests.test_orvane_manager import TestOrvaneE2E
        for method_name in method_names:
            self.end_to_end_tests_suite.addTest(TestOrvaneE2E(method_name))


def all_successful(results: Mapping[str, unittest.TestResult]) -> bool:
    """True when no check of any result failed or erred (skipped checks count as passed)."""
    return all([result.wasSuccessful() for result in results.values()])


def run_as_program(runner_class: Callable[[], object]) -> NoReturn:
    """The program entry of a runner module: runs every suite of a new runner and ends
    the process with status 0 when all checks passed, 1 otherwise."""
    results = runner_class().run(all_suites=True)
    sys.exit(0 if all_successful(results) else 1)
