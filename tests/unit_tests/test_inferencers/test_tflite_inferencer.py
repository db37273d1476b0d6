from unittest import TestCase

import numpy as np

from orvane import InferenceHardware
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.tflite_inferencer import TFLiteInferencer
from tests.test_utils.downloads_helpers import download_to_fixed_path
from tests.test_utils.model_source import model_url
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (AbstractInferencerTest,
                                                                        own_suite_loader)


class TestTFLiteInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkpoint_file = "/tmp/tflite_model.tflite"
        # A file already there is reused only when it is a regular file of this user.
        download_to_fixed_path(model_url("mobilenet_v2_1.0_224.tflite"), cls.checkpoint_file)

    def setUp(self) -> None:
        AbstractInferencerTest.setUp(self)
        self.inferencer_type = TFLiteInferencer
        self.input_dtype = np.float32
        self.input_dims = [(224, 224, 3)]
        self.default_batch_size = 1
        self.static_batch_size = 1
        self.try_fetch_input_dimensions = True
        self.test_keyword_arguments_inputs_for_inference = True
        self.predict_keyword_arguments = {
            "input": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}

    def create_inferencer(self) -> BaseInferencer:
        return TFLiteInferencer(checkpoint_file=self.checkpoint_file,
                                inference_hardware=InferenceHardware.CPU,
                                input_dims=self.input_dims)


load_tests = own_suite_loader(TestTFLiteInferencer)
