import unittest
from unittest import TestCase

import numpy as np

import orvane
from orvane import FrameworkType, InferenceHardware
from orvane.common.exceptions import OrvaneError
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.openvino_inferencer import OpenVinoInferencer
from tests.test_utils.downloads_helpers import download_to_fixed_path
from tests.test_utils.model_source import model_url
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (AbstractInferencerTest,
                                                                        own_suite_loader)


class TestOpenVinoInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkpoint_file = "/tmp/openvino_model_mac_batchsize_1.pkl"
        # A file already there is reused only when it is a regular file of this user.
        download_to_fixed_path(model_url("resnet50_batchsize_1_mac_i5_openvino.pkl"),
                               cls.checkpoint_file)

    def setUp(self) -> None:
        AbstractInferencerTest.setUp(self)
        self.inferencer_type = OpenVinoInferencer
        self.input_dtype = np.float32
        self.input_dims = [(3, 224, 224)]
        self.try_fetch_input_dimensions = True
        self.static_batch_size = 1
        self.test_keyword_arguments_inputs_for_inference = True
        self.predict_keyword_arguments = {
            "input": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}

    def create_inferencer(self) -> BaseInferencer:
        return OpenVinoInferencer(checkpoint_file=self.checkpoint_file)

    def test_openvino_implicit_benchmark_with_only_batch_size_provided(self):
        inferencer = self.create_inferencer()
        implicit_benchmarks = inferencer.benchmark(batch_size=self.static_batch_size)
        self.assertTrue(implicit_benchmarks)

    def test_that_we_error_out_when_trying_to_load_openvino_model_to_gpu(self):
        with self.assertRaises(OrvaneError):
            orvane.load(model_path=self.checkpoint_file, framework_type=FrameworkType.OPENVINO,
                        inference_hardware=InferenceHardware.GPU)

    def test_that_we_can_load_openvino_model_when_gpu_is_present(self):
        model = orvane.load(model_path=self.checkpoint_file,
                            framework_type=FrameworkType.OPENVINO)
        self.assertIsNotNone(model)
        benchmark_results = model.benchmark(batch_size=self.static_batch_size)
        self.assertIsNotNone(benchmark_results)


load_tests = own_suite_loader(TestOpenVinoInferencer)

if __name__ == "__main__":
    unittest.main()
