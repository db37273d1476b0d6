"""One loaded model shared by several threads: every caller gets the answer to
its own input, and nothing fails because another call is running."""
from product_tests.support.requires import requires

requires("onnx", "openvino", "onnxruntime")

import unittest

import numpy as np

from tests.test_utils.model_writers import openvino as models
from tests.test_utils.temporary_files import temporary_folder
from product_tests.support.concurrency import (THREADS, benchmark_while_predicting,
                                               distinct_inputs, predict_together)


class TestConcurrentPrediction(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = temporary_folder(cls)
        cls.onnx_path = models.write_single_input_onnx(cls.folder)

    def assert_own_answers(self, predict, seconds):
        inputs = distinct_inputs(models.SINGLE_INPUT_SHAPE)
        calls, wrong, errors = predict_together(predict, inputs, seconds)
        self.assertEqual(errors, [])
        self.assertEqual(wrong, 0, f"{wrong} of {calls} calls got another thread's answer")
        self.assertGreater(calls, THREADS)

    def test_openvino_model(self):
        from orvane.frameworks.openvino_inferencer import OpenVinoInferencer
        model = OpenVinoInferencer(models.write_ir(self.onnx_path, self.folder))
        self.assert_own_answers(lambda x: model.predict(x)[0], seconds=10.0)
        # The benchmark on one thread while others predict.
        failures = benchmark_while_predicting(model, np.ones(models.SINGLE_INPUT_SHAPE, np.float32),
                                              batch_size=1, repetitions=300, warmup_calls=10)
        self.assertEqual(failures, [])

    def test_onnx_model(self):
        from orvane.frameworks.onnx_inferencer import OnnxInferencer
        model = OnnxInferencer(self.onnx_path, inference_hardware="cpu")
        self.assert_own_answers(lambda x: model.predict([x])[0], seconds=3.0)


if __name__ == "__main__":
    unittest.main()
