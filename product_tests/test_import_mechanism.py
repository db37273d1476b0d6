"""Lazy submodules and classes built from C++ that Python code subclasses."""
import subprocess
import sys
import unittest

import orvane


class TestLazySubmodules(unittest.TestCase):
    def run_python(self, code: str) -> str:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def test_submodules_are_created_on_first_import_only(self):
        out = self.run_python(
            "import sys, orvane\n"
            "print('orvane._selftest' in sys.modules)\n"
            "import orvane._selftest\n"
            "print('orvane._selftest' in sys.modules)")
        # The first line is the package's import banner.
        self.assertEqual(out.splitlines()[1:], ["False", "True"])

    def test_unknown_module_fails_and_the_package_still_works(self):
        with self.assertRaises(ModuleNotFoundError):
            import orvane.frameworks.does_not_exist  # noqa: F401
        with self.assertRaises(ModuleNotFoundError):
            import orvane.common.nothing_here  # noqa: F401
        import orvane.version
        self.assertEqual(orvane.version.version, "3.9.0")

    def test_failing_module_leaves_nothing_behind_and_is_retried(self):
        import orvane._selftest as selftest
        before = selftest.failed_imports
        for _ in range(2):
            with self.assertRaises(ImportError):
                import orvane._selftest.failing  # noqa: F401
            self.assertNotIn("orvane._selftest.failing", sys.modules)
        self.assertEqual(selftest.failed_imports, before + 2)

    def test_packages_and_modules_have_specs(self):
        import orvane.common.enums.inference_hardware as module
        self.assertEqual(module.__spec__.name, "orvane.common.enums.inference_hardware")
        self.assertIsNone(module.__spec__.submodule_search_locations)
        self.assertEqual(sys.modules["orvane.common.enums"].__path__, [])
        self.assertEqual(orvane.__path__, [])


class TestClassesBuiltFromCpp(unittest.TestCase):
    def test_open_abstract_member_blocks_instantiation(self):
        from orvane._selftest import AbstractProbe

        class Incomplete(AbstractProbe):
            pass

        with self.assertRaisesRegex(TypeError, "value"):
            Incomplete()

    def test_override_is_reached_from_cpp_and_super_raises(self):
        from orvane._selftest import AbstractProbe

        class Probe(AbstractProbe):
            def value(self):
                return 42

        class Delegating(AbstractProbe):
            def value(self):
                return super().value()

        self.assertEqual(Probe().describe(), "value=42")
        self.assertEqual(AbstractProbe.__module__, "orvane._selftest")
        self.assertEqual(AbstractProbe.__qualname__, "AbstractProbe")
        with self.assertRaises(NotImplementedError):
            Delegating().describe()
