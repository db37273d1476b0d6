"""Scopes that C++ code opens around work (capture windows, context managers,
locks, files) and leaves the way a `with` statement does, through the binding
mechanism's fixtures: the exit runs once on every way out, C++ exceptions
included, and an exit that raises is not run again."""
import unittest

from orvane import _selftest


class Manager:
    """Records the exception type of each exit; answers `swallow`, or raises
    `failure` from its exit."""

    def __init__(self, swallow=False, failure=None):
        self.exits = []
        self.swallow = swallow
        self.failure = failure

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        self.exits.append(kind and kind.__name__)
        if self.failure:
            raise self.failure
        return self.swallow


def outcome(call):
    try:
        return repr(call())
    except Exception as error:
        return type(error).__name__


class TestLeavingScopes(unittest.TestCase):
    # How the work ends -> what the exit sees and what the caller gets.
    ENDINGS = {
        "return": (None, "'done'"),
        "python error": ("ValueError", "ValueError"),
        "cast error": ("RuntimeError", "RuntimeError"),
        "bad_alloc": ("MemoryError", "MemoryError"),
    }

    def test_exit_runs_once_on_every_ending(self):
        for ending, (seen, result) in self.ENDINGS.items():
            for swallow in (False, True):
                with self.subTest(ending=ending, swallow=swallow):
                    manager = Manager(swallow)
                    # `leaving` never swallows; the statement does when its exit says so.
                    self.assertEqual(outcome(lambda: _selftest.leaving(manager, ending)), result)
                    self.assertEqual(manager.exits, [seen])
                    manager = Manager(swallow)
                    statement = outcome(lambda: _selftest.with_statement(manager, ending))
                    swallowed = swallow or ending == "return"
                    self.assertEqual(statement, "None" if swallowed else result)
                    self.assertEqual(manager.exits, [seen])

    def test_the_exit_error_replaces_the_work_error_once(self):
        for fixture in (_selftest.leaving, _selftest.with_statement):
            for ending in self.ENDINGS:
                with self.subTest(fixture=fixture.__name__, ending=ending):
                    manager = Manager(failure=KeyError("exit failed"))
                    with self.assertRaises(KeyError) as raised:
                        fixture(manager, ending)
                    self.assertEqual(len(manager.exits), 1)
                    # As in Python: the exit's error shows the error it was leaving for.
                    context = raised.exception.__context__
                    self.assertEqual(context and type(context).__name__,
                                     self.ENDINGS[ending][0])


if __name__ == "__main__":
    unittest.main()
