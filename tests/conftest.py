"""pytest settings of the tests package."""
import inspect


def pytest_pycollect_makeitem(collector, name, obj):
    """The shared check suite is a base for the framework suites, not a suite of its own:
    its checks run only through a derived suite that supplies a back-end. The framework
    suite modules import it, so pytest would otherwise collect it from each of them."""
    if inspect.isclass(obj) and obj.__name__ == "AbstractInferencerTest" and obj.__module__ == (
            "tests.unit_tests.test_inferencers.test_abstract_inferencer"):
        return []
    return None
