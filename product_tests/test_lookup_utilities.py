"""safe_lookup and cached_property."""
import threading
import unittest

from orvane.common.exceptions import MappingKeyError, OrvaneError
from orvane.common.utils import cached_property, safe_lookup

MEMORY_KEYS = {"used": "memoryUsed", "free": "memoryFree", "util": "memoryUtil",
               "total": "memoryTotal"}


class TestSafeLookup(unittest.TestCase):
    def test_failures_name_the_key_and_list_the_keys_in_order(self):
        cases = [
            ("peak", MEMORY_KEYS,
             "Keyword 'peak' did not correspond to possible keys: "
             "['used', 'free', 'util', 'total']"),
            ("Used", MEMORY_KEYS,
             "Keyword 'Used' did not correspond to possible keys: "
             "['used', 'free', 'util', 'total']"),
            ("total", {"used": 1, "total": None},
             "Keyword 'total' did not correspond to possible keys: ['used', 'total']"),
            ("used", {}, "Keyword 'used' did not correspond to possible keys: []"),
            (3, {1: "a", "b": 2}, "Keyword '3' did not correspond to possible keys: [1, 'b']"),
        ]
        for key, mapping, message in cases:
            with self.subTest(key=key):
                before = dict(mapping)
                with self.assertRaises(MappingKeyError) as caught:
                    safe_lookup(mapping, key)
                self.assertIsInstance(caught.exception, OrvaneError)
                self.assertEqual(caught.exception.args, (message,))
                self.assertEqual(mapping, before)

    def test_every_value_but_null_is_found_as_stored(self):
        stored = []
        for value in (0, False, "", stored, "memoryUsed"):
            with self.subTest(value=value):
                self.assertIs(safe_lookup({"k": value}, "k"), value)
        self.assertEqual(safe_lookup(MEMORY_KEYS, "total"), "memoryTotal")


class TestCachedProperty(unittest.TestCase):
    def make_class(self, compute):
        calls = []

        class Model:
            def __init__(self):
                self.size = 1

            @cached_property
            def value(self):
                calls.append(self)
                return compute(self)

        return Model, calls

    def test_computed_once_per_object_and_kept_on_it(self):
        Model, calls = self.make_class(lambda obj: [obj.size])
        first, second = Model(), Model()
        value = first.value
        first.size = 5
        self.assertIs(first.value, value)
        self.assertEqual(value, [1])
        self.assertEqual(second.value, [1])
        self.assertEqual(calls, [first, second])
        self.assertIsInstance(Model.value, cached_property)
        self.assertEqual((Model.value._attr_name, Model.value._method.__name__),
                         ("value", "value"))

    def test_null_and_empty_results_are_stored(self):
        for result in (None, []):
            with self.subTest(result=result):
                Model, calls = self.make_class(lambda obj: result)
                obj = Model()
                self.assertIs(obj.value, result)
                self.assertIs(obj.value, result)
                self.assertEqual(len(calls), 1)

    def test_failing_computation_is_retried_until_one_completes(self):
        attempts = []

        def compute(obj):
            attempts.append(1)
            if len(attempts) < 3:
                raise RuntimeError("not yet")
            return "done"

        Model, _ = self.make_class(compute)
        obj = Model()
        for _ in range(2):
            with self.assertRaisesRegex(RuntimeError, "not yet"):
                obj.value
        self.assertEqual([obj.value, obj.value], ["done", "done"])
        self.assertEqual(len(attempts), 3)

    def test_concurrent_first_reads_each_get_a_whole_value(self):
        Model, _ = self.make_class(lambda obj: object())
        obj, seen = Model(), []
        threads = [threading.Thread(target=lambda: seen.append(obj.value)) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(len(seen), 8)
        self.assertIn(obj.value, seen)


if __name__ == "__main__":
    unittest.main()
