"""GPU and Jetson memory readers, with and without their libraries."""
import types
import unittest

from orvane.common.exceptions import MappingKeyError
from orvane.common.utils import GPUtilWrapper, jtopWrapper
from tests.test_utils.child_python import GPU_MACHINE, JETSON_BOARD, run_python

GPU_KEYS = "['used', 'free', 'util', 'total']"
JETSON_KEYS = "['used', 'shared', 'unit', 'total']"


class TestWithoutTheLibraries(unittest.TestCase):
    """This machine has neither GPUtil nor jtop installed."""

    def test_readers_fail_with_the_name_error_only_when_called(self):
        with self.assertRaisesRegex(NameError, r"^name 'GPUtil' is not defined$"):
            GPUtilWrapper.getGPUs()
        with self.assertRaisesRegex(NameError, r"^name 'jtop' is not defined$"):
            jtopWrapper.get_memory("used")

    def test_attribute_names_are_checked_first_and_records_read_without_the_library(self):
        record = types.SimpleNamespace(memoryUsed=812.0, memoryFree=1.0, memoryUtil=0.5,
                                       memoryTotal=4096.0)
        self.assertEqual(GPUtilWrapper.get_memory(record), 812.0)
        self.assertEqual(GPUtilWrapper.get_memory(record, "total"), 4096.0)
        for reader, attr, keys in ((lambda a: GPUtilWrapper.get_memory(record, a), "Used",
                                    GPU_KEYS),
                                   (lambda a: GPUtilWrapper.get_memory(record, a), "shared",
                                    GPU_KEYS),
                                   (jtopWrapper.get_memory, "free", JETSON_KEYS)):
            with self.subTest(attr=attr):
                with self.assertRaises(MappingKeyError) as caught:
                    reader(attr)
                self.assertEqual(str(caught.exception),
                                 f"Keyword '{attr}' did not correspond to possible keys: {keys}")
        self.assertEqual(list(GPUtilWrapper.ATTR_MAP.values()),
                         ["memoryUsed", "memoryFree", "memoryUtil", "memoryTotal"])
        self.assertEqual(list(jtopWrapper.ATTR_MAP.values()), ["use", "shared", "unit", "tot"])


class TestWithStandIns(unittest.TestCase):
    def test_figures_come_from_the_libraries(self):
        out = run_python("""
            import jtop
            from orvane.common.utils import GPUtilWrapper as G, jtopWrapper as J
            gpus = G.getGPUs()
            print(len(gpus), G.get_memory(gpus[1]), G.get_memory(gpus[0], 'total'))
            print(J.get_memory(), J.get_memory('total'), J.get_memory('shared'), jtop.open_clients)
        """, stand_ins=True, env={**JETSON_BOARD, "ORVANE_STANDIN_GPU_COUNT": "2",
                                  "ORVANE_STANDIN_GPU_USED_MB": "812",
                                  "ORVANE_STANDIN_JTOP_RAM_USE": "2048",
                                  "ORVANE_STANDIN_JTOP_RAM_TOT": "0"}).stdout.split()
        self.assertEqual(out, ["2", "812.0", "8192.0", "2.0", "0.0", "0.0", "0"])

    def test_empty_gpu_list_and_failing_client_is_closed(self):
        out = run_python("""
            import jtop
            from orvane.common.utils import GPUtilWrapper as G, jtopWrapper as J
            print(G.getGPUs())
            jtop.jtop.ram = property(lambda self: {})
            try:
                J.get_memory('used')
            except KeyError as error:
                print('KeyError', error, jtop.open_clients)
        """, stand_ins=True, env={**JETSON_BOARD, "ORVANE_STANDIN_GPU_COUNT": "0"}).stdout.splitlines()
        self.assertEqual(out, ["[]", "KeyError 'use' 0"])

    def test_missing_libraries_and_libraries_that_fail_to_load(self):
        code = """
            from orvane.common.utils import GPUtilWrapper as G, jtopWrapper as J
            for read in (G.getGPUs, J.get_memory):
                try:
                    print(len(read()) if read is G.getGPUs else read())
                except NameError as error:
                    print(error)
        """
        # A GPU machine has no Jetson library; on a Jetson board whose
        # libraries fail while loading, both readers count them as missing.
        cases = {"GPU machine": (GPU_MACHINE, ["1", "name 'jtop' is not defined"]),
                 "broken libraries": ({**JETSON_BOARD, "ORVANE_STANDIN_BROKEN": "GPUtil,jtop"},
                                      ["name 'GPUtil' is not defined",
                                       "name 'jtop' is not defined"])}
        for name, (env, expected) in cases.items():
            with self.subTest(name):
                out = run_python(code, stand_ins=True, env=env).stdout.splitlines()
                self.assertEqual(out, expected)


if __name__ == "__main__":
    unittest.main()
