"""One loaded model shared by several threads: every caller gets the answer to
its own input, and nothing fails because another call is running."""
from product_tests.support.requires import requires

requires("onnx", "openvino", "onnxruntime")

import shutil
import tempfile
import threading
import time
import unittest

import numpy as np

from tests.test_utils.model_writers import openvino as models

THREADS = 8


def predict_together(predict, seconds: float):
    """Runs `predict` on THREADS threads for `seconds`, each with its own input;
    returns (calls, wrong answers, errors)."""
    inputs = [np.full(models.SINGLE_INPUT_SHAPE, 0.25 * (i + 1), np.float32)
              + np.arange(12, dtype=np.float32).reshape(models.SINGLE_INPUT_SHAPE) / 10
              for i in range(THREADS)]
    expected = [predict(x) for x in inputs]
    for i in range(1, THREADS):
        assert not np.allclose(expected[i], expected[0]), "inputs must give distinct outputs"
    counts = [[0, 0] for _ in range(THREADS)]
    errors = []
    start = threading.Barrier(THREADS)
    deadline = time.monotonic() + seconds

    def worker(i):
        start.wait()
        try:
            while time.monotonic() < deadline:
                counts[i][0] += 1
                if not np.array_equal(predict(inputs[i]), expected[i]):
                    counts[i][1] += 1
        except Exception as error:  # noqa: BLE001 - reported by the test
            errors.append(repr(error))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sum(c[0] for c in counts), sum(c[1] for c in counts), errors


class TestConcurrentPrediction(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.onnx_path = models.write_single_input_onnx(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def assert_own_answers(self, predict, seconds):
        calls, wrong, errors = predict_together(predict, seconds)
        self.assertEqual(errors, [])
        self.assertEqual(wrong, 0, f"{wrong} of {calls} calls got another thread's answer")
        self.assertGreater(calls, THREADS)

    def test_openvino_model(self):
        from orvane.frameworks.openvino_inferencer import OpenVinoInferencer
        model = OpenVinoInferencer(models.write_ir(self.onnx_path, self.folder))
        self.assert_own_answers(lambda x: model.predict(x)[0], seconds=10.0)
        # The benchmark on one thread while others predict.
        stop = threading.Event()
        failures = []

        def keep_predicting():
            while not stop.is_set():
                try:
                    model.predict(np.ones(models.SINGLE_INPUT_SHAPE, np.float32))
                except Exception as error:  # noqa: BLE001 - reported by the test
                    failures.append(repr(error))
                    return

        others = [threading.Thread(target=keep_predicting) for _ in range(3)]
        for thread in others:
            thread.start()
        try:
            model.benchmark(batch_size=1, repetitions=300, warmup_calls=10)
        finally:
            stop.set()
            for thread in others:
                thread.join()
        self.assertEqual(failures, [])

    def test_onnx_model(self):
        from orvane.frameworks.onnx_inferencer import OnnxInferencer
        model = OnnxInferencer(self.onnx_path, inference_hardware="cpu")
        self.assert_own_answers(lambda x: model.predict([x])[0], seconds=3.0)


if __name__ == "__main__":
    unittest.main()
