"""From an ONNX file to prediction, benchmark and profile through `orvane.load`,
and a real model viewer serving a loaded model on the loopback address."""
from product_tests.support.requires import requires

requires("onnx", "onnxruntime")

import contextlib
import io
import os
import socket
import tempfile
import time
import unittest
import urllib.request
from unittest import mock

import numpy as np

import orvane
from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.common.exceptions import ModelFrameworkDetectionError, OrvaneError
from tests.test_utils.model_writers import onnx as onnx_models
from tests.test_utils.temporary_files import temporary_folder
from product_tests.support.orvane_log import OrvaneLog


class TestOnnxThroughTheEntry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder(cls, prefix="orvane_e2e_")
        cls.path = onnx_models.write_fixed_batch_model(cls.folder, batch=2, dims=(3, 4, 4))

    def test_detected_model_predicts_and_benchmarks(self):
        out = io.StringIO()
        with OrvaneLog() as log, contextlib.redirect_stdout(out):
            model = orvane.load(self.path)
        self.assertTrue(out.getvalue().startswith("Detecting framework...\n"))
        self.assertEqual(log.lines(), [("INFO", f"Loading model {self.path} to the CPU"),
                                       ("INFO", f"Successfully loaded {self.path} to the CPU.")])
        self.assertEqual(str(model), f"<OnnxInferencer from {self.path}>")
        self.assertEqual(model.static_batch_size, 2)
        self.assertEqual(model.input_dims, [(3, 4, 4)])
        self.assertEqual(model.legend["model_path"], self.path)

        x = np.linspace(-1, 1, 96, dtype=np.float32).reshape(2, 3, 4, 4)
        for outputs in (model(x), model.predict(x)):
            np.testing.assert_array_equal(outputs[0], np.maximum(x, 0))
        with self.assertRaisesRegex(NotImplementedError, "Asynchronous prediction is not "
                                                         "supported for this model's framework"):
            model.predict_async(x)

        result = model.benchmark(2, repetitions=5, warmup_calls=2)
        self.assertIsInstance(result, ModelBenchmarks)
        self.assertEqual(result.batch_size, 2)
        self.assertEqual(result.framework_type, "onnx")

    def test_profiling_keyword_reaches_the_backend(self):
        # The runtime writes its profile files into the working folder.
        with contextlib.chdir(temporary_folder(self, prefix="orvane_profile_")):
            model = orvane.load(self.path, orvane.FrameworkType.ONNX, inference_hardware="cpu",
                                profiling=True)
            model(model.example_inputs)
            bottlenecks = model.get_bottlenecks(num_layers=3)
            del model
        self.assertLessEqual(len(bottlenecks), 3)
        self.assertEqual(list(bottlenecks["ms"]), sorted(bottlenecks["ms"], reverse=True))
        plain = orvane.load(self.path, "onnx")
        with self.assertRaises(AssertionError):
            plain.get_layers_profile_dataframe()

    def test_failed_loads_leave_no_temporary_files(self):
        garbage = onnx_models.write_garbage_file(temporary_folder(self, prefix="orvane_e2e_"))
        scratch = temporary_folder(self, prefix="orvane_tmp_")
        with mock.patch.object(tempfile, "tempdir", scratch):
            with self.assertRaises(OrvaneError) as caught:
                orvane.load(garbage, "onnx")
            self.assertIs(type(caught.exception), OrvaneError)
            self.assertIsNotNone(caught.exception.__cause__)
            with self.assertRaises(OrvaneError) as caught:
                orvane.load(self.path, "onnx", session_options=object(), unknown=1)
            self.assertIsInstance(caught.exception.__cause__, TypeError)
            with contextlib.redirect_stdout(io.StringIO()), \
                    self.assertRaises(ModelFrameworkDetectionError):
                orvane.load(garbage)
        self.assertEqual(os.listdir(scratch), [])

    def test_model_viewer_serves_the_checkpoint_on_loopback_and_stops(self):
        try:
            import netron
        except ImportError:
            self.skipTest("the optional model viewer is not installed")
        model = orvane.load(self.path, "onnx")
        served, pages = [], []
        real_start = netron.start

        def start(*args):
            served.append((args, real_start(*args)))

        def answer(prompt):
            (host, port) = served[0][1]
            with urllib.request.urlopen(f"http://{host}:{port}/", timeout=10) as page:
                pages.append(page.status)
            return ""

        with mock.patch.object(netron, "start", start), \
                mock.patch("webbrowser.open", return_value=True), \
                mock.patch("builtins.input", answer), \
                contextlib.redirect_stdout(io.StringIO()):
            model.open_in_netron()
        (args, (host, port)), = served
        self.assertEqual(args, (self.path,))
        self.assertEqual(socket.gethostbyname(host), "127.0.0.1")
        self.assertEqual(pages, [200])
        for _ in range(100):  # the server thread winds down after stop()
            if not netron.status():
                break
            time.sleep(0.1)
        self.assertFalse(netron.status())

if __name__ == "__main__":
    unittest.main()
