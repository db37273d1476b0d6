"""Special files given as checkpoints with the framework named: every
back-end refuses a FIFO without a writer (which a framework's reader would
wait on for good), a device that reads without end and a model folder holding
either, with its load error and at once, before its framework opens them."""
import importlib.util
import json
import os
import unittest

from tests.test_utils.child_python import GPU_MACHINE, QUIET_TENSORFLOW, run_python
from tests.test_utils.temporary_files import temporary_folder

# Seconds a load may take. Past them the child gives its FIFOs a writer that
# closes at once, again and again, so that a reader waiting on one sees the
# end and the child reports instead of hanging.
LIMIT = 10

CHILD = """
import importlib, json, os, sys, threading, time
import tests.test_utils.framework_import_order
import orvane

def release(fifos, done):
    while not done.wait(0.2):
        for fifo in fifos:
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass  # nobody reads it

def chain_of(error):
    names = []
    while error is not None:
        names.append(type(error).__name__)
        error = error.__cause__ or error.__context__
    return names

limit, modules, cases = json.loads(sys.argv[1])
# The frameworks are imported before any clock starts: a first import takes
# seconds (coremltools brings torch and TensorFlow), a refusal must not.
for module in modules:
    importlib.import_module(module)
for framework, path, fifos in cases:
    done = threading.Event()
    timer = threading.Timer(limit, release, (fifos, done))
    timer.daemon = True
    timer.start()
    start = time.monotonic()
    try:
        orvane.load(path, framework_type=framework)
        chain = ["loaded"]
    except Exception as error:
        chain = chain_of(error)
    done.set()
    timer.cancel()
    print("::", json.dumps([framework, path, time.monotonic() - start, chain]), flush=True)
"""

# The frameworks of one child: the modules they need, the child's settings,
# and whether it runs with the GPU stand-ins on its path.
GROUPS = {
    "onnx": (("onnxruntime",), {}, False),
    "openvino": (("openvino",), {}, False),
    "torch": (("torch",), {}, False),
    "tensorflow": (("tensorflow",), QUIET_TENSORFLOW, False),
    "coreml": (("coremltools", "torch"), QUIET_TENSORFLOW, False),
    "trt": ((), GPU_MACHINE, True),
}


def installed(modules):
    return all(importlib.util.find_spec(module) for module in modules)


class TestSpecialFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder(cls, prefix="orvane_special_")

    def fifo(self, *parts):
        path = os.path.join(self.folder, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path)
        return path

    def cases(self):
        """(group, framework, path, FIFOs the load may wait on, the error expected)."""
        fifo, package = self.fifo, os.path.join(self.folder, "model.mlpackage")
        saved_model = os.path.join(self.folder, "saved_model")
        fifo("saved_model", "saved_model.pb")
        fifo("model.mlpackage", "Data", "com.apple.CoreML", "model.mlmodel")
        with open(os.path.join(package, "Manifest.json"), "w") as manifest:
            json.dump({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "root",
                       "itemInfoEntries": {"root": {"path": "com.apple.CoreML/model.mlmodel",
                                                    "name": "model.mlmodel"}}}, manifest)
        load_error = "FailedToLoadCheckpointError"
        rows = []
        for group, framework, suffix in [("onnx", "onnx", "onnx"), ("openvino", "openvino", "xml"),
                                         ("torch", "pytorch", "pt"),
                                         ("torch", "torchscript", "pt"),
                                         ("tensorflow", "tflite", "tflite"),
                                         ("tensorflow", "keras", "keras"),
                                         ("coreml", "coreml", "mlmodel"), ("trt", "trt", "trt")]:
            path = fifo(f"{framework}.{suffix}")
            rows.append((group, framework, path, [path], load_error))
            rows.append((group, framework, "/dev/zero", [], load_error))
        # A path that is neither a file nor a folder is no SavedModel.
        rows.append(("tensorflow", "tf2", fifo("tf2_model"), [], "BadSavedModelZipError"))
        rows.append(("tensorflow", "tf2", saved_model,
                     [os.path.join(saved_model, "saved_model.pb")], load_error))
        rows.append(("coreml", "coreml", package,
                     [os.path.join(package, "Data", "com.apple.CoreML", "model.mlmodel")],
                     load_error))
        return rows

    def test_every_backend_refuses_special_files_at_once(self):
        cases = self.cases()
        for group, (modules, env, stand_ins) in GROUPS.items():
            rows = [row for row in cases if row[0] == group]
            with self.subTest(group):
                if not installed(modules):
                    self.skipTest(f"needs {', '.join(modules)}")
                argument = json.dumps([LIMIT, modules, [row[1:4] for row in rows]])
                out = run_python(CHILD, env=env, stand_ins=stand_ins, argv=[argument],
                                 timeout=LIMIT * len(rows) + 120).stdout
                reports = [json.loads(line[3:]) for line in out.splitlines()
                           if line.startswith(":: ")]
                self.assertEqual(len(reports), len(rows), out)
                for (_, framework, path, _, error), (_, _, seconds, chain) in zip(rows, reports):
                    with self.subTest(framework=framework, path=path):
                        self.assertLess(seconds, LIMIT)
                        # orvane.load reports a failed construction as OrvaneError, from the cause.
                        self.assertEqual(chain[:2], ["OrvaneError", error])


if __name__ == "__main__":
    unittest.main()
