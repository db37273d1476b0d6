from unittest import TestCase

import numpy as np

from orvane import InferenceHardware
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.torchscript_inferencer import TorchScriptInferencer
from tests.test_utils.downloads_helpers import download_to_fixed_path
from tests.test_utils.model_source import model_url
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (AbstractInferencerTest,
                                                                        own_suite_loader)


class TestTorchScriptInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkpoint_file = "/tmp/torchscript_model.pth"
        # A file already there is reused only when it is a regular file of this user.
        download_to_fixed_path(model_url("mobilenet_v2.pth"), cls.checkpoint_file)

    def setUp(self) -> None:
        AbstractInferencerTest.setUp(self)
        self.inferencer_type = TorchScriptInferencer
        self.input_dtype = np.float32
        self.input_dims = [(3, 224, 224)]
        self.try_fetch_input_dimensions = False

    def create_inferencer(self) -> BaseInferencer:
        return TorchScriptInferencer(checkpoint_file=self.checkpoint_file,
                                     inference_hardware=InferenceHardware.CPU,
                                     input_dims=self.input_dims)


load_tests = own_suite_loader(TestTorchScriptInferencer)
