import os.path
import sys
from tempfile import TemporaryDirectory
from unittest import TestCase
from urllib.request import urlretrieve

import numpy as np

from orvane import InferenceHardware
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.coreml_inferencer import CoreMLInferencer
from tests.test_utils.model_source import model_url
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (AbstractInferencerTest,
                                                                        OutputType,
                                                                        own_suite_loader)

# Core ML runs models only on macOS; elsewhere a model loads and describes itself,
# but cannot predict.
ON_MACOS = sys.platform == "darwin"
NEEDS_MACOS = "Core ML predicts only on macOS"
# The shared checks that predict or benchmark.
PREDICTING_CHECKS = (
    "test_benchmark_with_none_input_dimensions_raises_error",
    "test_benchmark_with_warmup_calls",
    "test_benchmark_with_keyword_arguments",
    "test_e2e_load_predict_benchmark",
    "test_predict_output_equals_call",
    "test_predict_with_invalid_input_dimensions_raises_exception",
    "test_inference_with_keyword_arguments",
    "test_changing_inputs_dimensions_returns_consistent_outputs",
)


class TestCoreMLInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmpdir = TemporaryDirectory(prefix="orvane_coreml_")
        cls.checkpoint_file = cls.tmpdir.name + "/mobilenet_v2_bs1_fp32.mlmodel"
        if not os.path.exists(cls.checkpoint_file):
            urlretrieve(model_url("mobilenet_v2_bs1_fp32.mlmodel"), cls.checkpoint_file)

    def setUp(self) -> None:
        if not ON_MACOS and self._testMethodName in PREDICTING_CHECKS:
            self.skipTest(NEEDS_MACOS)
        super().setUp()
        self.inferencer_type = CoreMLInferencer
        self.input_dtype = np.float32
        self.input_dims = [(3, 224, 224)]
        self.default_batch_size = 1
        self.static_batch_size = 1
        self.try_fetch_input_dimensions = False
        self.try_fetch_static_batch_size = False
        self.output_type = OutputType.DICT

    def create_inferencer(self) -> BaseInferencer:
        inferencer = CoreMLInferencer(checkpoint_file=self.checkpoint_file,
                                      inference_hardware=InferenceHardware.CPU,
                                      input_dims=self.input_dims)
        return inferencer


load_tests = own_suite_loader(TestCoreMLInferencer)
