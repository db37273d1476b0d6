"""What tests make in the temporary folder goes when they end, whether they pass or fail:
the folders of the shared helpers, and a child interpreter's home and temporary folder."""
import os
import subprocess
import unittest

from tests.test_utils.child_python import run_python
from tests.test_utils.temporary_files import (remove_when_done, temporary_folder,
                                              use_private_temporary_location)

# Makes a folder in the child's temporary folder and a file in its home, says where.
LITTERING_CHILD = """
import os, sys, tempfile
folder = tempfile.mkdtemp()
open(os.path.join(os.path.expanduser("~"), "made"), "w").close()
print(folder, os.path.expanduser("~"), flush=True)
{ending}
"""


class ChildFoldersTest(unittest.TestCase):
    def test_a_childs_home_and_temporary_folder_go_when_it_ends(self):
        temporary = use_private_temporary_location(self)
        for ending, check in (("", True), ("sys.exit(3)", False)):
            with self.subTest(ending=ending):
                done = run_python(LITTERING_CHILD.format(ending=ending), check=check)
                folder, home = done.stdout.split()
                self.assertNotEqual(os.path.dirname(folder), temporary)
                self.assertFalse(os.path.exists(folder) or os.path.exists(home))
                self.assertEqual(os.listdir(temporary), [])
        with self.assertRaises(subprocess.TimeoutExpired):
            run_python(LITTERING_CHILD.format(ending="import time; time.sleep(60)"), timeout=3)
        self.assertEqual(os.listdir(temporary), [])

    def test_a_given_home_is_kept(self):
        home = temporary_folder(self)
        run_python(LITTERING_CHILD.format(ending=""), home=home)
        self.assertEqual(os.listdir(home), ["made"])


class HelperFoldersTest(unittest.TestCase):
    def run_case(self, case: type) -> unittest.TestResult:
        result = unittest.TestResult()
        unittest.TestLoader().loadTestsFromTestCase(case).run(result)
        return result

    def test_folders_go_after_failing_tests_and_failing_class_set_ups(self):
        temporary = use_private_temporary_location(self)
        made = []

        class FailingSetUp(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                made.append(temporary_folder(cls))
                raise RuntimeError("set-up fails")

            def test_nothing(self):
                pass

        class FailingTest(unittest.TestCase):
            def test_fails(self):
                made.append(temporary_folder(self))
                path = os.path.join(made[-1], "file")
                open(path, "w").close()
                remove_when_done(self, path, path + "-never-made")
                self.fail("fails")

        for case in (FailingSetUp, FailingTest):
            with self.subTest(case=case.__name__):
                result = self.run_case(case)
                self.assertEqual(len(result.errors + result.failures), 1)
        self.assertEqual(len(made), 2)
        self.assertEqual(os.listdir(temporary), [])


if __name__ == "__main__":
    unittest.main()
