import math
from unittest import TestCase

import numpy as np
import torch
from torch import nn

from orvane import InferenceHardware
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.pytorch_inferencer import PytorchInferencer
from tests.test_utils.downloads_helpers import download_to_fixed_path
from tests.test_utils.model_source import model_url
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (AbstractInferencerTest,
                                                                        own_suite_loader)


class TestPytorchInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkpoint_file = "/tmp/pytorch_packed_model.pt"
        # A file already there is reused only when it is a regular file of this user.
        download_to_fixed_path(model_url("resnet18.pt"), cls.checkpoint_file)

    def setUp(self) -> None:
        AbstractInferencerTest.setUp(self)
        self.inferencer_type = PytorchInferencer
        self.input_dtype = np.float32
        self.input_dims = [(3, 224, 224)]
        self.try_fetch_input_dimensions = False

    def create_inferencer(self) -> BaseInferencer:
        return PytorchInferencer(checkpoint_file=self.checkpoint_file,
                                 inference_hardware=InferenceHardware.CPU,
                                 input_dims=self.input_dims)

    def test_create_inferencer_with_nn_module_class_and_instance(self):
        STEPS = 2000
        INPUT_SIZE = (STEPS,)
        REPETITIONS, CALLS_PER_REPETITION = 5, 20

        class Polynomial3(nn.Module):
            def __init__(self):
                super().__init__()
                self.a = nn.Parameter(torch.full(INPUT_SIZE, 3.141592))
                self.b = nn.Parameter(torch.full(INPUT_SIZE, 2.0))
                self.c = nn.Parameter(torch.full(INPUT_SIZE, 3.0))
                self.d = nn.Parameter(torch.full(INPUT_SIZE, 4.0))

            def forward(self, x):
                return self.a + self.b * x + self.c * x ** 2 + self.d * x ** 3

        inferencer_arguments = [Polynomial3(), Polynomial3]
        for argument in inferencer_arguments:
            working_module = Polynomial3()
            inferencer = PytorchInferencer(argument, inference_hardware="cpu",
                                           input_dims=[INPUT_SIZE], static_batch_size=1)
            print(inferencer.benchmark(1, duration_sec=3))
            # The input is the same every time: a few repeated calls show that
            # predictions stay equal, further ones only cost time.
            for repetition in range(REPETITIONS):
                for t in range(CALLS_PER_REPETITION):
                    x = torch.linspace(-math.pi, math.pi, STEPS)
                    module_output = working_module(x)
                    inferencer_output = inferencer(x)
                    self.assertTrue(torch.allclose(module_output,
                                                   torch.Tensor(inferencer_output[0])))


load_tests = own_suite_loader(TestPytorchInferencer)
