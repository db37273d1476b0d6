"""The shared check suite that every framework back-end must pass.

A framework unit suite derives from `AbstractInferencerTest`, describes its model
through the expectation attributes in its own `setUp` (after running this one) and
hands the back-end under test to the checks through `create_inferencer`.
"""
import time
from abc import ABC
from contextlib import contextmanager
from enum import Enum
from typing import List, Tuple
from unittest import TestCase
from urllib.request import urlcleanup

import numpy as np

import orvane.frameworks.base_inferencer as base_inferencer_module
from orvane.common.data_classes.tensor_metadata import TensorMetadata
from orvane.common.exceptions import (ForwardPassNotImplemented, InputDimensionsNotSpecifiedError,
                                      OrvaneError)
from orvane.frameworks.base_inferencer import BaseInferencer


@contextmanager
def with_input_dims(inferencer, new_dims):
    """Gives `inferencer` the input dimensions `new_dims` for the duration of the block."""
    old_dims = inferencer.input_dims
    inferencer.input_dims = new_dims
    yield
    # Only a block that completes puts the old dimensions back.
    inferencer.input_dims = old_dims


class OutputType(str, Enum):
    """How a back-end's `predict` hands back its outputs."""

    ORDERED = "ordered"
    DICT = "dict"


class AbstractInferencerTest(TestCase, ABC):
    """Checks that every framework back-end inherits; see the module docstring."""

    def setUp(self) -> None:
        self.default_batch_size = 3
        self.input_dtype = None
        self.input_dims: List[Tuple] = None
        self.input_names = None
        self.output_dtype = None
        self.output_dims = None
        self.output_names = None
        self.static_batch_size = None
        self.try_fetch_input_dimensions = True
        self.test_keyword_arguments_inputs_for_inference = False
        self.predict_keyword_arguments = {}
        self.try_fetch_static_batch_size = True
        self.output_type = OutputType.ORDERED
        self.forward_pass_supported = False
        self.test_infer_framework_from_checkpoint = True
        # Short enough for a suite run, long enough to time something; read anew by every
        # benchmark of the process.
        base_inferencer_module.BENCHMARK_DURATION = 5.0

    @classmethod
    def tearDownClass(cls) -> None:
        urlcleanup()

    def create_inferencer(self) -> BaseInferencer:
        """
        This method should be implemented per inferencer test.
        :return: An initialized inferencer to run the tests on.
        """
        raise NotImplementedError(
            "Please implement a create_inferencer method for your inferencer test. "
            "AbstractInferencerTest cannot be tested without the derived class implementation.")

    def validate_outputs(self, outputs, expected_outputs=None) -> None:
        """Fails the running check unless the two prediction results agree."""
        if self.output_type == OutputType.ORDERED:
            self.assertIsInstance(outputs, list)
            self.assertIsInstance(expected_outputs, list)
            for expected, output in zip(expected_outputs, outputs):
                self.assertIsInstance(output, np.ndarray)
                self.assertIsInstance(expected, np.ndarray)
                np.testing.assert_allclose(output, expected, atol=1e-4)
        elif self.output_type == OutputType.DICT:
            self.assertIsInstance(outputs, dict)
            for name, output in outputs.items():
                self.assertIsInstance(output, np.ndarray)
                if expected_outputs is None:
                    continue
                self.assertTrue(name in expected_outputs)
                expected = expected_outputs[name]
                self.assertIsInstance(expected, np.ndarray)
                np.testing.assert_allclose(output, expected, atol=1e-4)

    def test_initialize_without_framework_type(self):
        if not self.test_infer_framework_from_checkpoint:
            return
        self.inferencer_type(self.checkpoint_file)

    def test_initialization_with_default_api(self):
        """
        Checks that the inference can be initialized using the default orvane API, passing only
        mandatory values to __init__.
        """
        assert self.inferencer_type, "The test did not define an inferencer class."
        inferencer = self.inferencer_type(checkpoint_file=self.checkpoint_file,
                                          input_dims=self.input_dims)
        self.assertIsInstance(inferencer, BaseInferencer)

    def _test_fetch_input_dims(self, inferencer, can_fetch=True, batch_size=1):
        expected_input_dims = inferencer.input_dims
        with with_input_dims(inferencer, None):
            with self.assertRaises(Exception):
                inferencer.benchmark(batch_size=batch_size, duration_sec=3)
            fetched_input_dims = inferencer.fetch_model_input_dimensions()
            if not can_fetch:
                self.assertIsNone(fetched_input_dims)
                return None
            self.assertIsNotNone(fetched_input_dims)
            self.assertEqual(fetched_input_dims, expected_input_dims)
            inferencer.input_dims = fetched_input_dims
            benchmarks = inferencer.benchmark(batch_size=batch_size, duration_sec=3)
            return benchmarks

    def test_inputs_metadata_property(self):
        inferencer = self.create_inferencer()
        metadata = inferencer.inputs_metadata
        if not metadata:
            return
        self.assertEqual(len(metadata), len(self.input_dims))
        for entry, shape, name in zip(metadata, self.input_dims, self.input_names):
            self.assertIsInstance(entry, TensorMetadata)
            self.assertEqual(entry.datatype, self.input_dtype)
            self.assertEqual(entry.name, name)
            self.assertEqual(tuple(entry.shape[1:]), tuple(shape))
            if self.static_batch_size is not None:
                self.assertEqual(entry.shape[0], self.static_batch_size)

    def test_outputs_metadata_property(self):
        inferencer = self.create_inferencer()
        metadata = inferencer.outputs_metadata
        if not metadata or not self.output_dims:
            return
        self.assertEqual(len(metadata), len(self.output_dims))
        for entry, shape, name in zip(metadata, self.output_dims, self.output_names):
            self.assertIsInstance(entry, TensorMetadata)
            self.assertEqual(entry.datatype, self.output_dtype)
            self.assertEqual(entry.name, name)
            self.assertEqual(tuple(entry.shape[1:]), tuple(shape))
            if self.static_batch_size is not None:
                self.assertEqual(entry.shape[0], self.static_batch_size)

    def test_example_inputs_property(self):
        if not self.try_fetch_input_dimensions:
            print("Skipping example inputs property test - try_fetch_input_dimensions is False")
            return
        inferencer = self.create_inferencer()
        example_inputs = inferencer.example_inputs
        inf_res = inferencer.predict(example_inputs)
        self.assertIsNotNone(inf_res)
        dims = inferencer.input_dims
        dtypes = inferencer.fetch_model_input_dtype()
        default_bs = inferencer.fetch_model_batch_size() or 1
        for x, dim, dtype in zip(example_inputs, dims, dtypes):
            self.assertIsInstance(x, np.ndarray)
            self.assertEqual(x.shape[0], default_bs)
            self.assertEqual(tuple(x.shape[1:]), dim)
            self.assertEqual(x.dtype, dtype)

    def test_benchmark_with_none_input_dimensions_raises_error(self):
        """Test that None as input dimensions raises an error"""
        batch_size_for_test = (self.static_batch_size if self.static_batch_size
                               else self.default_batch_size)
        with self.assertRaises(InputDimensionsNotSpecifiedError):
            inferencer = self.create_inferencer()
            inferencer._input_dims = None
            inferencer.benchmark(batch_size=batch_size_for_test, input_dimensions=None,
                                 duration_sec=3)
        inferencer = self.create_inferencer()
        benchmarks = inferencer.benchmark(batch_size=batch_size_for_test,
                                          input_dimensions=self.input_dims, duration_sec=3)
        self.assertTrue(benchmarks)

    def test_benchmark_with_warmup_calls(self):
        """Tests the benchmark with warmup_calls argument"""
        batch_size_for_test = (self.static_batch_size if self.static_batch_size
                               else self.default_batch_size)
        inferencer = self.create_inferencer()
        inferencer.benchmark(batch_size=batch_size_for_test, input_dimensions=self.input_dims,
                             repetitions=20, warmup_calls=10)
        inferencer = self.create_inferencer()
        benchmarks = inferencer.benchmark(batch_size=batch_size_for_test,
                                          input_dimensions=self.input_dims, duration_sec=3)
        self.assertTrue(benchmarks)

    def test_predict_with_invalid_input_dimensions_raises_exception(self):
        inferencer = self.create_inferencer()
        invalid_shaped_input = np.ones((2, 1, 1, 4, 1, 23, 423))
        with self.assertRaises(Exception):
            inferencer.predict(invalid_shaped_input)

    def test_e2e_load_predict_benchmark(self):
        """
        Loads a model, and then runs predict() and benchmark() with the autofetched input
        dimensions and batch size.
        """
        inferencer = self.create_inferencer()
        if self.try_fetch_input_dimensions:
            fetched_input_dimensions = self._test_fetch_input_dims(
                inferencer, can_fetch=self.try_fetch_input_dimensions, batch_size=1)
            self.assertTrue(fetched_input_dimensions)
            legend = inferencer.legend
            self.assertIsNotNone(legend)
            inputs = inferencer.example_inputs
        else:
            inputs = [_input.astype(self.input_dtype)
                      for _input in inferencer._build_dummy_inputs(self.input_dims)]
        forward_passes = 5
        for _ in range(forward_passes):
            inferencer.predict(inputs)
        start = time.time()
        outputs = inferencer.predict(inputs)
        end = time.time()
        # The time of the kept prediction, in milliseconds.
        print(f"{forward_passes} forward passes took {(end - start) * 1000:.3f}ms")
        print(f"Outputs: {outputs}")
        print("Testing timed predict...")
        timed_predict_outputs, timed_predict_inf_time_ms = inferencer.timed_predict(inputs)
        self.assertTrue(timed_predict_outputs)
        self.assertTrue(timed_predict_inf_time_ms)
        self.assertIsInstance(timed_predict_inf_time_ms, float)
        print("Timed predict passed")
        self.validate_outputs(outputs, timed_predict_outputs)
        if self.static_batch_size:
            print(inferencer.benchmark(batch_size=self.static_batch_size, duration_sec=3))
        else:
            print(inferencer.benchmark(batch_size=self.default_batch_size, duration_sec=3))

    def test_changing_inputs_dimensions_returns_consistent_outputs(self):
        """
        Checks that inference with dynamic batch size works with consistent outputs for the same
        inputs, over time.
        """
        if self.static_batch_size is not None:
            print("The inferencer has defined static_batch_size, skipping the dynamic batch size "
                  "test.")
            return
        inferencer = self.create_inferencer()
        NUMBER_OF_BATCH_SIZE_SWAPS = 23
        sample_shape = tuple(self.input_dims[0])
        inputs1 = np.zeros((1,) + sample_shape).astype(self.input_dtype)
        inputs2 = np.ones((5,) + sample_shape).astype(self.input_dtype)
        inputs3 = np.random.random((8,) + sample_shape).astype(self.input_dtype)
        outputs1, outputs2, outputs3 = [], [], []
        for _ in range(NUMBER_OF_BATCH_SIZE_SWAPS):
            outputs1.append(inferencer.predict(inputs1))
            outputs2.append(inferencer.predict(inputs2))
            outputs3.append(inferencer.predict(inputs3))
        self.assertTrue(outputs1 and outputs2 and outputs3)
        for i in range(1, NUMBER_OF_BATCH_SIZE_SWAPS):
            curr_outputs_1, curr_outputs_2, curr_outputs_3 = outputs1[i], outputs2[i], outputs3[i]
            prev_outputs_1, prev_outputs_2, prev_outputs_3 = (outputs1[i - 1], outputs2[i - 1],
                                                              outputs3[i - 1])
            self.validate_outputs(curr_outputs_1, prev_outputs_1)
            self.validate_outputs(curr_outputs_2, prev_outputs_2)
            self.validate_outputs(curr_outputs_3, prev_outputs_3)
        print("Passed.")

    def test_get_batch_size(self):
        inferencer = self.create_inferencer()
        if self.try_fetch_static_batch_size and self.static_batch_size is not None:
            self.assertEqual(inferencer.fetch_model_batch_size(), self.static_batch_size)
        else:
            bs = inferencer.fetch_model_batch_size()
            self.assertTrue(not bs or isinstance(bs, str) or isinstance(bs, int))

    def test_fetch_input_dtype(self):
        inferencer = self.create_inferencer()
        try:
            input_types = inferencer.fetch_model_input_dtype()
            for input_dtype in input_types:
                assert input_dtype == self.input_dtype
        except NotImplementedError:
            pass

    def test_forward_pass(self):
        inferencer = self.create_inferencer()
        inputs1 = np.zeros((self.default_batch_size,) + self.input_dims[0]).astype(
            self.input_dtype)
        if not self.forward_pass_supported:
            with self.assertRaises(ForwardPassNotImplemented):
                inferencer._forward_pass(inputs1)
        else:
            inferencer._forward_pass(inputs1)

    def test_inference_with_keyword_arguments(self):
        inferencer = self.create_inferencer()
        x_arg_input = np.zeros((1,) + self.input_dims[0]).astype(self.input_dtype)
        if not self.test_keyword_arguments_inputs_for_inference:
            return
        inferencer.predict(**self.predict_keyword_arguments)
        outputs = inferencer.predict(**self.predict_keyword_arguments)
        self.assertTrue(outputs)
        with self.assertRaises(ValueError):
            inferencer.predict(x_arg_input, **self.predict_keyword_arguments)

    def test_benchmark_with_keyword_arguments(self):
        inferencer = self.create_inferencer()
        if not self.test_keyword_arguments_inputs_for_inference:
            return
        batch_size_for_test = (self.static_batch_size if self.static_batch_size
                               else self.default_batch_size)
        self.assertTrue(inferencer.benchmark(batch_size=batch_size_for_test,
                                             input_dimensions=self.input_dims, duration_sec=3,
                                             **self.predict_keyword_arguments))

    def test_predict_output_equals_call(self):
        inferencer = self.create_inferencer()
        x = np.random.random((1,) + self.input_dims[0]).astype(self.input_dtype)
        assert np.array_equal(inferencer(x), inferencer.predict(x))
