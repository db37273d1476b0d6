"""The skip helper of framework-dependent test modules."""
import unittest

from product_tests.support.requires import requires


class TestRequires(unittest.TestCase):
    def test_installed_modules_pass_and_missing_ones_skip_with_their_names(self):
        self.assertIsNone(requires("json", "numpy"))
        with self.assertRaises(unittest.SkipTest) as caught:
            requires("json", "orvane_absent_one", "orvane_absent_two")
        self.assertEqual(str(caught.exception),
                         "needs orvane_absent_one, orvane_absent_two, which is not installed")
