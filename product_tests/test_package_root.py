"""The package root's import sequence: probe, version, the TensorRT attempt on
GPU machines, enumerations, the manager and its logger, the banner and the
public names. Each case imports the package in a fresh interpreter."""
import os
import unittest

from tests.test_utils.child_python import GPU_MACHINE, STAND_INS, run_python
from tests.test_utils.temporary_files import temporary_folder

BANNER = "Orvane was successfully imported with {} CPUS and {} GPUS."
TRT_NOTICE = ("GPU initialization: TensorRT is not installed. CUDA will not be initialized for "
              "the current Orvane session.")
PUBLIC = ["Orvane", "load", "FrameworkType", "InferenceHardware", "BenchmarkMode",
          "TRTBenchmarkMode", "__version__", "LoadedModel"]


def log_lines(home: str):
    with open(os.path.join(home, "ardel_logs", "Orvane.log"), encoding="utf8") as log:
        return [line.split(" - ", 1)[1] for line in log.read().splitlines()]


class TestImportSequence(unittest.TestCase):
    def setUp(self):
        self.home = temporary_folder(self, prefix="orvane_home_")

    def test_public_names_version_banner_and_no_framework_imports(self):
        out = run_python("""
            import sys, orvane, psutil
            print(orvane.__all__, orvane.__version__, orvane.load is orvane.Orvane.load)
            print([m for m in ("onnxruntime", "torch", "pandas", "tensorrt") if m in sys.modules])
            print(orvane.__version__ is orvane.orvane_version, orvane.version.version,
                  orvane.__doc__, hasattr(orvane, "trt"), orvane.GPU_PRESENT,
                  orvane.NUM_OF_CPUS == psutil.cpu_count(logical=False))
            print(orvane.orvane_logger.name, orvane.orvane_logger.level)
            namespace = {}
            exec("from orvane import *", namespace)
            print(sorted(k for k in namespace if k != "__builtins__"))
            import orvane.inference.orvane_manager as manager
            print(manager.load is orvane.load, manager.orvane_logger is orvane.orvane_logger)
        """, home=self.home, keep_import_lines=True).stdout.splitlines()
        cpus = int(out[0].split(" with ")[1].split()[0])
        self.assertEqual(out[0], "<string> -INFO- " + BANNER.format(cpus, 0))
        self.assertEqual(out[1], f"{PUBLIC} 3.9.0 True")
        self.assertEqual(out[2], "[]")
        self.assertEqual(out[3], "True 3.9.0 None False False True")
        self.assertEqual(out[4], "Orvane 10")
        self.assertEqual(out[5], str(sorted(PUBLIC)))
        self.assertEqual(out[6], "True True")
        self.assertEqual(log_lines(self.home), ["Orvane - INFO - " + BANNER.format(cpus, 0)])

    def test_importing_the_manager_first_runs_the_root_once(self):
        out = run_python("""
            import orvane.inference.orvane_manager
            import orvane, importlib
            importlib.import_module("orvane")
            print(orvane.LoadedModel is orvane.inference.orvane_manager.LoadedModel)
        """, home=self.home, keep_import_lines=True).stdout.splitlines()
        self.assertEqual(len(out), 2)
        self.assertIn("Orvane was successfully imported with", out[0])
        self.assertEqual(out[1], "True")
        self.assertEqual(len(log_lines(self.home)), 1)

    def test_gpu_machine_tries_tensorrt_once(self):
        fakes = temporary_folder(self, prefix="fake_tensorrt_")
        cases = {"fails to load": ("raise ImportError('libnvinfer.so.8: cannot open')", True),
                 "installed": ("__version__ = '8.6.1'", False)}
        for name, (body, notice) in cases.items():
            with self.subTest(name):
                with open(os.path.join(fakes, "tensorrt.py"), "w") as module:
                    module.write(body + "\n")
                path = os.pathsep.join([fakes, STAND_INS, os.environ.get("PYTHONPATH", "")])
                out = run_python("""
                    import orvane
                    import orvane
                    print(orvane.GPU_PRESENT, getattr(orvane, "trt", None).__class__.__name__)
                """, env={**GPU_MACHINE, "PYTHONPATH": path},
                    keep_import_lines=True).stdout.splitlines()
                expected = [TRT_NOTICE] if notice else []
                self.assertEqual(out[:len(expected)], expected)
                self.assertEqual(out[len(expected)].split("-INFO- ")[1], BANNER.format(
                    out[len(expected)].split(" with ")[1].split()[0], 1))
                self.assertEqual(out[-1], "True NoneType" if notice else "True module")
                self.assertEqual(len(out), len(expected) + 2)


if __name__ == "__main__":
    unittest.main()
