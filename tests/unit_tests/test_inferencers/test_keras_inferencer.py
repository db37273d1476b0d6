from unittest import TestCase

import numpy as np

from orvane import InferenceHardware
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.keras_inferencer import KerasInferencer
from tests.test_utils.downloads_helpers import download_to_fixed_path
from tests.test_utils.model_source import model_url
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (AbstractInferencerTest,
                                                                        own_suite_loader)


class TestKerasInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkpoint_file = "/tmp/mobilenetv2.keras.h5"
        # A file already there is reused only when it is a regular file of this user.
        download_to_fixed_path(model_url("mobilenetv2.keras.h5"), cls.checkpoint_file)

    def setUp(self) -> None:
        AbstractInferencerTest.setUp(self)
        self.inferencer_type = KerasInferencer
        self.input_dtype = np.float32
        self.input_dims = [(224, 224, 3)]
        self.input_names = ["input_2"]
        self.output_dtype = np.float32
        self.output_dims = [(1000,)]
        self.output_names = ["Logits"]
        self.test_keyword_arguments_inputs_for_inference = True
        self.predict_keyword_arguments = {
            "input_2": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}

    def create_inferencer(self) -> BaseInferencer:
        inferencer = KerasInferencer(checkpoint_file=self.checkpoint_file,
                                     inference_hardware=InferenceHardware.CPU,
                                     input_dims=self.input_dims)
        self.assertTrue(inferencer.inputs_metadata)
        self.assertTrue(inferencer.outputs_metadata)
        return inferencer


load_tests = own_suite_loader(TestKerasInferencer)
