import gc
import math
from enum import Enum
from unittest import TestCase

import numpy as np
import pandas as pd
import torch

import orvane
from orvane import InferenceHardware, TRTBenchmarkMode
from orvane.common.exceptions import (DTypeError, InvalidInputDimensions,
                                      MaxBatchSizeExceededError)
from tests.test_utils.downloads_helpers import download_temporary_test_file, download_to_fixed_path
from tests.test_utils.model_source import RESEARCH_BUCKET, model_url
from tests.test_utils.temporary_files import remove_when_done
from tests.unit_tests.test_inferencers.detection_check import (drawn_labels, sample_batches,
                                                               suppressed)


class GPUType(str, Enum):
    """The GPU kinds the suite has prebuilt engines for."""

    A4000 = "a4000"
    RTX3070 = "rtx3070"
    T4 = "t4"
    JETSON_NANO = "jetson_nano"


# The ResNet-18 engine built for each GPU kind; the A4000 runs the RTX 3070's.
RESNET18_ENGINES = {
    GPUType.T4: "tarmel_imagenet_resnet18_TAVO.T4.pkl",
    GPUType.RTX3070: "tarmel_imagenet_resnet18_TAVO.RTX3070.pkl",
    GPUType.A4000: "tarmel_imagenet_resnet18_TAVO.RTX3070.pkl",
    GPUType.JETSON_NANO: "tarmel_imagenet_resnet18_TAVO.JETSON_NANO.pkl",
}
MULTI_INPUT_ENGINE = "models_for_platform_testing/segmentation/trt/decoder_rtx3070_fp16_bs1.pkl"
# A GPU that names itself so is a test-only stand-in: it computes right, but its
# timings say nothing about a real device.
STAND_IN_MARK = "stand-in"
# Outputs on the GPU and CUDA inputs are torch tensors on a CUDA device.
NO_TORCH_CUDA = "torch sees no CUDA device, so GPU outputs and CUDA inputs cannot be made"

try:
    from orvane.frameworks.trt_inferencer import TRTInferencer
except (OSError, ImportError, ModuleNotFoundError):
    class TestTRTInferencer(TestCase):
        """Without the TensorRT stack there is nothing to check."""
else:
    from orvane.frameworks.base_inferencer import BaseInferencer
    from tests.unit_tests.test_inferencers.test_abstract_inferencer import (
        AbstractInferencerTest, own_suite_loader)

    class TestTRTInferencer(AbstractInferencerTest, TestCase):
        @classmethod
        def setUpClass(cls):
            cls.input_dtype = np.float32
            super().setUpClass()
            cls.gpu_type = TestTRTInferencer.get_gpu_type()
            cls.gpu_is_stand_in = STAND_IN_MARK in TestTRTInferencer._first_gpu_name()
            if cls.gpu_type not in RESNET18_ENGINES:
                raise ValueError("No ResNet18 model available for the current GPU")
            engine_file = RESNET18_ENGINES[cls.gpu_type]
            cls.trt_filename = cls.checkpoint_file = "/tmp/" + engine_file
            # A file already there is reused only when it is a regular file of this user.
            download_to_fixed_path(model_url(engine_file), cls.checkpoint_file)
            cls.checkpoint_multi_inputs_file = "/tmp/trt_multi_input_model.pkl"
            download_to_fixed_path(model_url(MULTI_INPUT_ENGINE, bucket=RESEARCH_BUCKET),
                                   cls.checkpoint_multi_inputs_file)

        def tearDown(self) -> None:
            super().tearDown()
            self._delete_instantiated_inferencers()
            gc.collect()
            gc.garbage.clear()
            gc.collect()

        def setUp(self) -> None:
            AbstractInferencerTest.setUp(self)
            self.inferencer_type = TRTInferencer
            self.input_dtype = np.float32
            self.input_dims = [(3, 224, 224)]
            self.input_names = ["input"]
            self.try_fetch_input_dimensions = True
            self.try_fetch_static_batch_size = True
            self.forward_pass_supported = True
            self._num_bindings = 4

        def create_inferencer(self) -> BaseInferencer:
            self._inferencer = TRTInferencer(self.checkpoint_file,
                                             static_batch_size=self.try_fetch_static_batch_size,
                                             device=0, inference_dtype=self.input_dtype)
            return self._inferencer

        def _delete_instantiated_inferencers(self):
            for name in ("_inferencer", "_async_inferencer_cpu", "_async_inferencer_gpu"):
                if hasattr(self, name):
                    delattr(self, name)

        def create_async_inferencer(self, output_device="cpu") -> BaseInferencer:
            arguments = dict(static_batch_size=self.try_fetch_static_batch_size, device=0,
                             inference_dtype=self.input_dtype, output_device=output_device,
                             concurrency=self._num_bindings)
            if str(output_device).lower() == "cpu":
                self._async_inferencer_cpu = TRTInferencer(self.checkpoint_file, **arguments)
                return self._async_inferencer_cpu
            if str(output_device).lower() == "gpu":
                self._async_inferencer_gpu = TRTInferencer(self.checkpoint_file, **arguments)
                return self._async_inferencer_gpu
            raise NotImplementedError(f"invalid output device: {output_device}")

        def _require_torch_cuda(self):
            if not torch.cuda.is_available():
                self.skipTest(NO_TORCH_CUDA)

        def _profiling_inferencer(self):
            return TRTInferencer(self.checkpoint_file,
                                 static_batch_size=self.try_fetch_static_batch_size, device=0,
                                 inference_dtype=self.input_dtype, profiling=True)

        def test_initialize_with_custom_dtype(self):
            inferencer = TRTInferencer(self.checkpoint_file, inference_dtype=np.int64)
            self.assertEqual(inferencer.inference_dtype, np.int64)

        def test_predict_with_explicit_output_device_returns_consistent_outputs(self):
            if self.gpu_type == GPUType.T4:
                self.skipTest("Not testing on T4 - we hit OOM in the CI.")
            inferencer = self.create_inferencer()
            x = inferencer._build_dummy_inputs(self.input_dims)
            comparison_dtype = np.float32
            cpu_output1 = inferencer.predict(x, output_device=InferenceHardware.CPU)[0]
            cpu_output2 = inferencer.predict(x, output_device="cpu")[0]
            np.testing.assert_allclose(cpu_output1.astype(comparison_dtype),
                                       cpu_output2.astype(comparison_dtype))

        def test_trt_multi_inputs_inference(self):
            if self.gpu_type != GPUType.A4000:
                return
            input_dims = [(243, 30, 40), (172, 60, 80), (102, 120, 160), (64, 240, 320),
                          (153, 15, 20)]
            for _ in InferenceHardware:
                if _ == InferenceHardware.GPU:
                    self._require_torch_cuda()
                model = TRTInferencer(checkpoint_file=self.checkpoint_multi_inputs_file,
                                      inference_hardware=InferenceHardware.GPU, output_device=_,
                                      input_dims=input_dims)
                self.assertEqual(model.input_dims, input_dims)
                self.assertEqual(model.fetch_model_batch_size(), 1)
                self.assertEqual(model.fetch_model_input_dimensions(), input_dims)
                benchmarks = model.benchmark(1)
                self.assertTrue(benchmarks)

        def _check_copy_time_fields(self, include_io):
            inferencer = self.create_inferencer()
            # The fixture's static batch size is the flag true; the benchmark takes
            # integer batch sizes only, so it gets the 1 that true stands for.
            benchmark_results = inferencer.benchmark(int(self._inferencer.static_batch_size),
                                                     include_io=include_io)
            fields = ("h_to_d_mean", "d_to_h_mean", "h_to_d_variance", "d_to_h_variance")
            for field in fields:
                self.assertIn(field, benchmark_results.dict())
            for field in fields:
                if include_io:
                    self.assertIsNotNone(benchmark_results.dict()[field])
                else:
                    self.assertIsNone(benchmark_results.dict()[field])

        def test_predict_benchmark_contains_trt_specific_fields_with_include_io(self):
            self._check_copy_time_fields(include_io=True)

        def test_predict_benchmark_contains_trt_specific_fields_without_include_io(self):
            self._check_copy_time_fields(include_io=False)

        def test_create_inferencer_with_profiling(self):
            inferencer = self._profiling_inferencer()
            b1 = inferencer.benchmark(batch_size=1)
            self.assertTrue(b1)
            inferencer.get_layers_profile_dataframe()
            bottlenecks = inferencer.get_bottlenecks(20)
            print(bottlenecks)
            del inferencer

            inferencer = orvane.load(model_path=self.checkpoint_file, framework_type="trt",
                                     profiling=True)
            b2 = inferencer.benchmark(1)
            self.assertTrue(b2)
            profiling_bottlenecks = inferencer.get_bottlenecks(22)
            profiling_df = inferencer.get_layers_profile_dataframe()
            self.assertIsInstance(profiling_df, pd.DataFrame)
            self.assertEqual(len(profiling_bottlenecks), 22)
            self.assertIsInstance(profiling_bottlenecks["Layer Name"].iloc[0], str)
            self.assertIsInstance(profiling_bottlenecks["ms"].iloc[0], float)
            self.assertIsInstance(profiling_bottlenecks["Percentage"].iloc[0], float)

            inferencer = orvane.load(model_path=self.checkpoint_file, framework_type="trt",
                                     profiling=False)
            with self.assertRaises(AssertionError):
                inferencer.get_layers_profile_dataframe()

        def test_benchmark_method_single_context_async(self):
            if self.gpu_is_stand_in:
                self.skipTest("the GPU is a test stand-in: its timings say nothing about the "
                              "asynchronous mode's speed-up on a real device")
            try:
                import nvtx
                inferencer = self.create_inferencer()
                batch_size = 16
                with nvtx.annotate("Benchmark Mode: SINGLE_CONTEXT_SYNCED"):
                    bm_classic = inferencer.benchmark(
                        batch_size=batch_size,
                        benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_SYNCED)
                self.assertTrue(bm_classic)
                print(bm_classic)
                with nvtx.annotate("Benchmark Mode: SINGLE_CONTEXT_ASYNC"):
                    bm_async = inferencer.benchmark(
                        batch_size=batch_size, benchmark_mode=TRTBenchmarkMode.SINGLE_CONTEXT_ASYNC)
                self.assertTrue(bm_async)
                print(bm_async)
                self.assertGreaterEqual(bm_async.throughput, 1.1 * bm_classic.throughput)
            except ImportError:
                print("nvtx is not installed - skipping test")

        def test_get_model_legend(self):
            inferencer = self.create_inferencer()
            _legend = inferencer.legend
            print(_legend)
            self.assertTrue(_legend)
            self.assertNotIn("layers_dataframe", _legend)

        def test_get_model_legend_with_profiling(self):
            inferencer = self._profiling_inferencer()
            _legend = inferencer.legend
            self.assertIn("layers_dataframe", _legend)

        def test_verify_inputs_dtype_mismatch(self):
            inferencer = self.create_inferencer()
            x = inferencer._build_dummy_inputs(self.input_dims, dtype=[np.float64])
            with self.assertRaises(DTypeError):
                inferencer.verify_inputs(x)

        def test_verify_inputs_max_batch_size(self):
            inferencer = self.create_inferencer()
            x = inferencer._build_dummy_inputs(self.input_dims)
            x = inferencer._build_dummy_batch(x, batch_size=inferencer.max_batch_size + 1)
            with self.assertRaises(MaxBatchSizeExceededError):
                inferencer.verify_inputs(x)

        def test_verify_inputs_shape_mismatch(self):
            inferencer = self.create_inferencer()
            x = inferencer._build_dummy_inputs([(3, 225, 224)])
            with self.assertRaises(InvalidInputDimensions):
                inferencer.verify_inputs(x)

        def _test_that_we_can_use_engine_with_multiple_dynamic_dims_internal(
                self, output_device: InferenceHardware):
            if self.gpu_type != GPUType.RTX3070 and self.gpu_type != GPUType.A4000:
                print("Skipping multi-dynamic-axes test. No engine compiled for this machine.")
                return
            multi_dynamic_axes_engine_path = download_temporary_test_file(
                file_url=model_url("single_convolution_A4000.engine"),
                temp_file_prefix="test-multi-dynamic-")
            remove_when_done(self, multi_dynamic_axes_engine_path)
            inferencer = orvane.load(multi_dynamic_axes_engine_path, "trt",
                                     output_device=output_device)
            small_random_inputs = np.random.random((1, 1, 3, 3)).astype(np.float32)
            med_random_inputs = np.random.random((32, 1, 320, 320)).astype(np.float32)
            large_random_inputs = np.random.random((64, 1, 640, 640)).astype(np.float32)
            self.assertEqual(inferencer.predict(small_random_inputs)[0].shape,
                             torch.Size((1, 1, 1, 1)))
            self.assertEqual(inferencer.predict(med_random_inputs)[0].shape,
                             torch.Size((32, 1, 318, 318)))
            self.assertEqual(inferencer.predict(large_random_inputs)[0].shape,
                             torch.Size((64, 1, 638, 638)))

        def test_that_we_can_use_engine_with_multiple_dynamic_dims_with_gpu_output(self):
            self._require_torch_cuda()
            self._test_that_we_can_use_engine_with_multiple_dynamic_dims_internal(
                output_device=InferenceHardware.GPU)

        def test_that_we_can_use_engine_with_multiple_dynamic_dims_with_cpu_output(self):
            self._test_that_we_can_use_engine_with_multiple_dynamic_dims_internal(
                output_device=InferenceHardware.CPU)

        def test_predict_async_and_sync_results_with_cpu_inputs_inferencer_return_same_results_as_gpu_async_inferencer(  # noqa: E501
                self):
            self._require_torch_cuda()
            num_inputs_to_test = 100
            inferencer = self.create_async_inferencer()
            gpu_outputs_inferencer = self.create_async_inferencer(output_device="gpu")
            inputs = [inferencer._build_dummy_inputs([(3, 224, 224)])
                      for _ in range(num_inputs_to_test)]
            self.assertFalse((inputs[0][0] == inputs[1][0]).all())
            predict_sync_outputs = [np.copy(inferencer.predict(x)) for x in inputs]
            predict_async_outputs_cpu, predict_async_outputs_gpu = [], []
            predict_async_handles_cpu = [inferencer.predict_async(inputs[i])
                                         for i in range(self._num_bindings)]
            predict_async_handles_gpu = [
                gpu_outputs_inferencer.predict_async(torch.from_numpy(inputs[i][0]))
                for i in range(self._num_bindings)]
            for input_index in range(self._num_bindings, self._num_bindings + num_inputs_to_test):
                predict_async_outputs_cpu.append(np.copy(predict_async_handles_cpu.pop(0).get()))
                gpu_output = predict_async_handles_gpu.pop(0).get()[0]
                predict_async_outputs_gpu.append(np.copy(gpu_output.cpu().numpy()))
                if input_index < num_inputs_to_test:
                    predict_async_handles_cpu.append(inferencer.predict_async(inputs[input_index]))
                    predict_async_handles_gpu.append(
                        gpu_outputs_inferencer.predict_async(inputs[input_index]))
            self.assertEqual(len(predict_sync_outputs), len(predict_async_outputs_cpu))
            self.assertEqual(len(predict_async_outputs_cpu), len(predict_async_outputs_gpu))
            for async_output_cpu, sync_output_cpu, async_outputs_gpu in zip(
                    predict_async_outputs_cpu, predict_sync_outputs, predict_async_outputs_gpu):
                self.assertTrue((async_output_cpu[0] == sync_output_cpu[0]).all())
                self.assertTrue((async_outputs_gpu == sync_output_cpu[0]).all())

        def test_predict_with_torch_inputs_returns_same_results_as_np_inputs(self):
            self._require_torch_cuda()
            inferencer = self.create_async_inferencer()
            gpu_output_inferencer = self.create_async_inferencer(output_device="gpu")
            comparison_dtype = np.float32
            x_cpu_inputs = [inferencer._build_dummy_inputs(self.input_dims)
                            for _ in range(self._num_bindings)]
            x_gpu_inputs = [[torch.from_numpy(array).to("cuda") for array in _cpu_input]
                            for _cpu_input in x_cpu_inputs]
            for x_cpu, x_gpu in zip(x_cpu_inputs, x_gpu_inputs):
                cpu_output1 = np.copy(inferencer.predict(x_cpu)[0])
                self.assertIsInstance(x_gpu[0], torch.Tensor)
                cpu_output2 = inferencer.predict(x_gpu)[0]
                np.testing.assert_allclose(cpu_output1.astype(comparison_dtype),
                                           cpu_output2.astype(comparison_dtype))
                gpu_outputs1 = gpu_output_inferencer.predict(x_cpu)[0].cpu().numpy()
                gpu_outputs2 = gpu_output_inferencer.predict(x_gpu)[0].cpu().numpy()
                np.testing.assert_allclose(gpu_outputs1.astype(comparison_dtype),
                                           gpu_outputs2.astype(comparison_dtype))

        def test_predict_async_with_explicit_gpu_outputs_matches_cpu_outputs(self):
            self._require_torch_cuda()
            arguments = dict(static_batch_size=self.try_fetch_static_batch_size, device=0,
                             inference_dtype=self.input_dtype, num_bindings=4)
            inferencer_cpu = TRTInferencer(self.checkpoint_file, **arguments,
                                           output_device=InferenceHardware.CPU)
            inferencer_gpu = TRTInferencer(self.checkpoint_file, **arguments,
                                           output_device=InferenceHardware.GPU)
            comparison_dtype = np.float32
            cpu_outputs, gpu_outputs_handles = [], []
            for _ in range(self._num_bindings * 3):
                x = inferencer_cpu.example_inputs
                cpu_outputs.append(inferencer_cpu.predict(x))
                gpu_outputs_handles.append(inferencer_gpu.predict_async(x))
            gpu_async_results = [handle.get() for handle in gpu_outputs_handles]
            self.assertTrue(gpu_async_results)
            for o_cpu, o_gpu in zip(cpu_outputs, gpu_async_results):
                gpu_output_tensor, cpu_output_tensor = o_gpu[0], o_cpu[0]
                self.assertIsInstance(o_gpu[0], torch.Tensor)
                gpu_output_on_cpu = gpu_output_tensor.cpu().numpy().astype(comparison_dtype)
                np.testing.assert_allclose(cpu_output_tensor.astype(comparison_dtype),
                                           gpu_output_on_cpu)
                print("outputs match!")

            inferencer_cpu.predict(inferencer_cpu.example_inputs)
            cpu_benchmarks = inferencer_cpu.benchmark(16, duration_sec=2)
            inferencer_gpu.predict(inferencer_gpu.example_inputs)
            gpu_benchmarks = inferencer_gpu.benchmark(16, duration_sec=2)
            print("Copy inputs diff:", _ratio(gpu_benchmarks.h_to_d_mean,
                                              cpu_benchmarks.h_to_d_mean))
            print("Copy outputs diff:", _ratio(gpu_benchmarks.d_to_h_mean,
                                               cpu_benchmarks.d_to_h_mean))

            for inferencer in (inferencer_cpu, inferencer_gpu):
                inferencer.predict(inferencer.example_inputs)
                for batch_size in range(1, 16):
                    inferencer.predict_async(
                        np.random.random((batch_size, 3, 224, 224)).astype("float32")).get()
            inferencer_gpu.benchmark(1, duration_sec=1)

        def _test_gpu_output_type_with_example_inputs(self, output_device, output_type):
            model = orvane.load(self.checkpoint_file, "trt", output_device=output_device)
            outputs = model.predict(model.example_inputs)
            self.assertIsInstance(outputs[0], output_type)

        def test_gpu_output_device_with_example_inputs(self):
            self._require_torch_cuda()
            self._test_gpu_output_type_with_example_inputs(InferenceHardware.GPU, torch.Tensor)

        def test_cpu_output_device_with_example_inputs(self):
            self._test_gpu_output_type_with_example_inputs(InferenceHardware.CPU, np.ndarray)

        def _load_detection_model(self):
            detection_model_path = download_temporary_test_file(
                file_url=model_url("yolov5m.pkl"), temp_file_prefix="test-detection-")
            remove_when_done(self, detection_model_path)
            return orvane.load(detection_model_path, "trt", logging_verbosity="DEBUG",
                               concurrency=4)

        def test_detection_yolov5(self):
            if self.gpu_type != GPUType.RTX3070 and self.gpu_type != GPUType.A4000:
                print("Skipping YOLOv5 Test, unsupported model on this machine")
                return
            model = self._load_detection_model()
            for known_labels_set, uploaded_model_np_input in sample_batches():
                # As many predictions of the batch in flight as the model has binding sets.
                concurrency = 4
                outputs_handles = [model.predict_async(uploaded_model_np_input)
                                   for _ in range(concurrency)]
                for async_handle in outputs_handles:
                    detections = suppressed(async_handle.get()[-1])
                    if detections is None:
                        continue
                    for prediction_label in drawn_labels(uploaded_model_np_input, detections):
                        self.assertTrue(prediction_label in known_labels_set)

        @staticmethod
        def _first_gpu_name() -> str:
            try:
                import GPUtil
                return GPUtil.getGPUs()[0].name.lower()
            except Exception:
                return ""

        @staticmethod
        def get_gpu_type() -> GPUType:
            try:
                import platform
                if "tegra" in platform.platform().lower():
                    return GPUType.JETSON_NANO
                import GPUtil
                gpu_name = GPUtil.getGPUs()[0].name.lower()
                if "t4" in gpu_name:
                    return GPUType.T4
                if "3070" in gpu_name:
                    return GPUType.RTX3070
                if "a4000" in gpu_name:
                    return GPUType.A4000
                raise ValueError(f"Could not get GPU type from name: {gpu_name}.")
            except Exception:
                raise EnvironmentError(
                    "Could not infer the type of GPU being used. This is not implemented for "
                    "Jetson")

    load_tests = own_suite_loader(TestTRTInferencer)


def _ratio(first: float, second: float) -> float:
    """The larger of two copy times over the smaller; nan when either is zero."""
    larger, smaller = max(first, second), min(first, second)
    return larger / smaller if smaller else math.nan
