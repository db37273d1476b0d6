"""pytest settings of the tests package."""
import inspect

# A run that mixes frameworks must never crash: load what has to come first.
import tests.test_utils.framework_import_order  # noqa: F401


# Classes pytest must not collect as suites of their own, by module and name.
_NOT_COLLECTED = {
    # The shared check suite is a base for the framework suites: its checks run only
    # through a derived suite that supplies a back-end. The framework suite modules
    # import it, so pytest would otherwise collect it from each of them.
    ("tests.unit_tests.test_inferencers.test_abstract_inferencer", "AbstractInferencerTest"),
    # The installation check runs through its runner, from the product tests of the
    # suite runners (test_suite_runners.py), once per test run.
    ("tests.installation_tests.test_orvane_installation", "TestOrvaneInstallation"),
}


def pytest_pycollect_makeitem(collector, name, obj):
    """Leaves out the classes of `_NOT_COLLECTED`."""
    if inspect.isclass(obj) and (obj.__module__, obj.__name__) in _NOT_COLLECTED:
        return []
    return None


# Run order: everything else, then the framework unit suites, then the end-to-end suite.
# The end-to-end suite benchmarks for the duration that the unit suites shorten (60 s
# otherwise), so it follows them in the same process.
_RUN_LAST = ("tests/unit_tests/", "tests/e2e_tests/")


def pytest_collection_modifyitems(session, config, items):
    """Puts the unit suites and then the end-to-end suite at the end of the run."""
    def rank(item) -> int:
        for position, prefix in enumerate(_RUN_LAST, start=1):
            if item.nodeid.startswith(prefix):
                return position
        return 0

    items.sort(key=rank)
