"""pytest settings of the tests package."""
import inspect

# Importing TensorFlow and then triton (loaded by torchvision and torch's compiler)
# crashes the interpreter here; triton first does not. A run that mixes frameworks
# must never crash, so triton goes first when it is installed.
try:
    import triton  # noqa: F401
except ImportError:
    pass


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
