"""The hardware record and the probe that runs once when orvane.inference.config
is first imported. Probes run in child processes whose path starts with a
folder of small fake libraries (jtop, GPUtil, tensorrt, pycuda) written here."""
import json
import os
import sys
import textwrap
import unittest

import psutil
import pydantic

from orvane.common.abstractions.schema import Schema
from orvane.inference import config
from orvane.inference.config import Config
from tests.test_utils.child_python import GPU_MACHINE, JETSON_BOARD, run_python
from tests.test_utils.temporary_files import temporary_folder

SUPPORTED = {(11, minor, 0) for minor in range(1, 8)}

PRINT_CONSTANTS = textwrap.dedent("""
    import json, orvane.inference.config as c
    print(json.dumps([c.NUM_OF_CPUS, c.NUM_OF_GPUS, c.RUNNING_ON_JETSON, c.GPU_PRESENT, c.TRT_VERSION,
                      c.CUDA_VERSION, sorted(c.SUPPORTED_TENSORRT_CUDA_VERSIONS)]))
""")

GPUTIL_TWO = "def getGPUs():\n    return ['gpu0', 'gpu1']\n"
GPUTIL_FAILS = "def getGPUs():\n    raise RuntimeError('no driver')\n"


def jtop_fake(ok="True", exit_body="return False", ok_body=None):
    ok_body = ok_body or f"return {ok}"
    return textwrap.dedent(f"""
        import datetime, sys
        class jtop:
            def __enter__(self):
                return self
            def __exit__(self, *error):
                sys.modules[__name__].exited = True
                {exit_body}
            def ok(self):
                {ok_body}
            stats = {{"uptime": datetime.timedelta(seconds=5), "GPU": 3, "CPU1": 7}}
    """)


class TestConfigRecord(unittest.TestCase):
    def test_defaults_and_gpu_present(self):
        record = Config()
        self.assertTrue(issubclass(Config, Schema))
        self.assertEqual(list(record.dict()), ["number_of_cpus", "number_of_gpus", "running_on_jetson",
                                               "supported_tensorrt_cuda_versions", "trt_version", "cuda_version"])
        self.assertEqual((record.number_of_cpus, record.number_of_gpus, record.running_on_jetson),
                         (0, 0, False))
        self.assertEqual(record.supported_tensorrt_cuda_versions, SUPPORTED)
        self.assertIsNone(record.trt_version)
        self.assertIsNone(record.cuda_version)
        self.assertEqual([Config(number_of_gpus=n).gpu_present for n in (0, 1, 2)], [False, True, True])

    def test_validation(self):
        for keywords in ({"number_of_cpus": None}, {"cuda_version": (11, 4)}, {"number_of_gpus": "many"}):
            with self.subTest(keywords), self.assertRaises(pydantic.ValidationError):
                Config(**keywords)
        self.assertEqual(Config(cuda_version=[11, 4, 0], trt_version=None).cuda_version, (11, 4, 0))

    def test_constants_of_this_machine_come_from_the_one_record(self):
        self.assertEqual(config.NUM_OF_CPUS, psutil.cpu_count(logical=False))
        self.assertEqual(config.NUM_OF_CPUS, config._config.number_of_cpus)
        self.assertEqual(config.NUM_OF_GPUS, config._config.number_of_gpus)
        self.assertIs(config.GPU_PRESENT, config._config.gpu_present)
        self.assertIs(config.SUPPORTED_TENSORRT_CUDA_VERSIONS, config._config.supported_tensorrt_cuda_versions)
        self.assertIn((11, 1, 0), config.SUPPORTED_TENSORRT_CUDA_VERSIONS)
        for outside in ((11, 0, 0), (11, 8, 0), (12, 0, 0), (11, 4, 1)):
            self.assertNotIn(outside, config.SUPPORTED_TENSORRT_CUDA_VERSIONS)


class TestProbe(unittest.TestCase):
    def run_probe(self, fakes, script=PRINT_CONSTANTS, check=True, keep_import_lines=False):
        """Imports the config module in a child whose path starts with `fakes`."""
        folder = temporary_folder(self)
        for name, source in fakes.items():
            path = os.path.join(folder, *name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as module:
                module.write(source)
        path = os.pathsep.join([folder] + [p for p in sys.path if p])
        result = run_python(script, env={"PYTHONPATH": path}, timeout=120, check=False,
                            keep_import_lines=keep_import_lines)
        if check:
            self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def constants(self, fakes):
        lines = self.run_probe(fakes).stdout.splitlines()
        return lines[:-1], json.loads(lines[-1])

    def test_no_gpu_libraries(self):
        printed, values = self.constants({})
        self.assertEqual(printed, [])
        self.assertEqual(values[1:6], [0, False, False, None, None])
        self.assertEqual(values[0], psutil.cpu_count(logical=False))

    def test_unknown_physical_core_count_falls_back_to_logical_cores(self):
        # Some virtual machines report no physical cores; the package still imports.
        fake_psutil = "def cpu_count(logical=True):\n    return 6 if logical else None\n"
        self.assertEqual(self.constants({"psutil.py": fake_psutil})[1][0], 6)

    def test_two_gpus_listed_by_gputil(self):
        printed, values = self.constants({"GPUtil.py": GPUTIL_TWO})
        self.assertEqual(printed, [])
        self.assertEqual(values[1:4], [2, False, True])

    def test_a_jetson_board_prints_its_stats_once_and_skips_gputil(self):
        result = self.run_probe(
            {"jtop.py": jtop_fake(), "GPUtil.py": "raise AssertionError('GPUtil imported')\n"},
            script="import orvane.inference.config, importlib\n"
                   "importlib.import_module('orvane.inference.config')\n" + PRINT_CONSTANTS,
            keep_import_lines=True)
        values = json.loads(result.stdout.splitlines()[-1])
        self.assertEqual(values[1:4], [1, True, True])
        stats = json.dumps({"uptime": "0:00:05", "GPU": 3, "CPU1": 7}, indent=4, sort_keys=True)
        self.assertEqual(result.stdout.count("Jetson stats: "), 1)
        self.assertTrue(result.stdout.startswith("Jetson stats: " + stats + "\n"))

    def test_a_board_that_is_not_ok_counts_no_gpu_and_is_still_exited(self):
        result = self.run_probe({"jtop.py": jtop_fake(ok="False"), "GPUtil.py": GPUTIL_TWO},
                                script=PRINT_CONSTANTS + "import jtop; print(jtop.exited)")
        lines = result.stdout.splitlines()
        self.assertEqual(json.loads(lines[0])[1:4], [0, False, False])
        self.assertEqual(lines[1], "True")

    def test_failures_of_the_board_fall_back_to_gputil(self):
        cases = {
            "ok raises": ({"jtop.py": jtop_fake(ok_body="raise RuntimeError('service down')"),
                           "GPUtil.py": GPUTIL_TWO}, [2, False, True]),
            "exit raises after reading": ({"jtop.py": jtop_fake(exit_body="raise RuntimeError('exit')"),
                                           "GPUtil.py": GPUTIL_TWO}, [2, True, True]),
            "exit raises, no gputil": ({"jtop.py": jtop_fake(exit_body="raise RuntimeError('exit')")},
                                       [1, True, True]),
            "exit suppresses": ({"jtop.py": jtop_fake(ok_body="raise RuntimeError('x')", exit_body="return True"),
                                 "GPUtil.py": GPUTIL_TWO}, [0, False, False]),
            "getGPUs raises": ({"GPUtil.py": GPUTIL_FAILS}, [0, False, False]),
        }
        for name, (fakes, expected) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.constants(fakes)[1][1:4], expected)

    def test_library_versions(self):
        fakes = {"tensorrt.py": "__version__ = '8.4.1.5'\n", "pycuda/__init__.py": "",
                 "pycuda/driver.py": "def get_version():\n    return (11, 4, 0)\n"}
        self.assertEqual(self.constants(fakes)[1][4:6], ["8.4.1.5", [11, 4, 0]])
        del fakes["tensorrt.py"]
        self.assertEqual(self.constants(fakes)[1][4:6], [None, [11, 4, 0]])
        self.assertEqual(self.constants({"tensorrt.py": "raise NameError('x')\n"})[1][4:6], [None, None])

    def test_faults_that_are_not_import_errors_fail_the_import(self):
        cases = {
            "tensorrt without a version": ({"tensorrt.py": ""}, "AttributeError"),
            "interrupt inside the board probe": (
                {"jtop.py": jtop_fake(ok_body="raise KeyboardInterrupt"), "GPUtil.py": GPUTIL_TWO},
                "KeyboardInterrupt"),
            "exit during the fallback": ({"GPUtil.py": "import sys\nsys.exit(3)\n"}, None),
        }
        for name, (fakes, error) in cases.items():
            with self.subTest(name):
                result = self.run_probe(fakes, check=False)
                self.assertNotEqual(result.returncode, 0)
                if error:
                    self.assertIn(error, result.stderr)
                else:
                    self.assertEqual(result.returncode, 3)


class TestProbeOnTheStandIns(unittest.TestCase):
    """The shared GPU stand-ins describe the machine each test names: other
    tests rely on the probe seeing exactly that machine."""

    def test_gpu_machine_and_jetson_boards(self):
        script = PRINT_CONSTANTS + "import sys; print('jtop' in sys.modules and sys.modules['jtop'].open_clients)"
        cases = {"GPU machine": (GPU_MACHINE, False, [3, False, True]),
                 "Jetson board": (JETSON_BOARD, True, [1, True, True]),
                 "Jetson board not ok": ({**JETSON_BOARD, "ORVANE_STANDIN_JTOP_OK": "0"}, False,
                                         [0, False, False])}
        for name, (machine, prints, expected) in cases.items():
            with self.subTest(name):
                out = run_python(script, stand_ins=True,
                                 env={**machine, "ORVANE_STANDIN_GPU_COUNT": "3"},
                                 keep_import_lines=True).stdout
                lines = out.splitlines()
                self.assertEqual(out.startswith("Jetson stats: {"), prints)
                self.assertEqual(json.loads(lines[-2])[1:4], expected)
                # Every client the probe entered was closed again.
                self.assertEqual(lines[-1], "False" if machine is GPU_MACHINE else "0")


if __name__ == "__main__":
    unittest.main()
