from unittest import TestCase
from urllib.request import urlretrieve

import numpy as np
import pandas as pd
import torch

import orvane
from orvane import GPU_PRESENT, InferenceHardware
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.frameworks.onnx_inferencer import OnnxInferencer
from tests.test_utils.downloads_helpers import download_temporary_test_file
from tests.test_utils.model_source import RESEARCH_BUCKET, model_url
from tests.test_utils.temporary_files import remove_when_done
from tests.unit_tests.test_inferencers.detection_check import (drawn_labels, sample_batches,
                                                               suppressed)
from tests.unit_tests.test_inferencers.test_abstract_inferencer import (AbstractInferencerTest,
                                                                        own_suite_loader)


class TestOnnxInferencer(AbstractInferencerTest, TestCase):
    @classmethod
    def setUpClass(cls):
        cls.checkpoint_file = "/tmp/return_model_input.onnx"
        cls.checkpoint_multi_inputs_file = "/tmp/multi_input.onnx"
        urlretrieve(model_url("return_model_input.onnx"), cls.checkpoint_file)
        urlretrieve(model_url("models_for_platform_testing/segmentation_models/onnx/decoder.onnx",
                              bucket=RESEARCH_BUCKET), cls.checkpoint_multi_inputs_file)

    def setUp(self) -> None:
        AbstractInferencerTest.setUp(self)
        self.inferencer_type = OnnxInferencer
        self.input_dtype = np.float32
        self.input_dims = [(3, 224, 224)]
        self.input_names = ["output"]
        self.output_dtype = np.float32
        self.output_dims = [(3, 224, 224)]
        self.output_names = ["output"]
        self.test_keyword_arguments_inputs_for_inference = True
        self.predict_keyword_arguments = {
            "output": np.ones((1,) + self.input_dims[0]).astype(self.input_dtype)}

    def create_inferencer(self) -> BaseInferencer:
        inferencer = OnnxInferencer(checkpoint_file=self.checkpoint_file,
                                    inference_hardware=InferenceHardware.CPU,
                                    input_dims=self.input_dims)
        self.assertTrue(inferencer.inputs_metadata)
        self.assertTrue(inferencer.outputs_metadata)
        self.assertTrue(inferencer.legend)
        self.assertTrue(inferencer.example_inputs)
        return inferencer

    def _load_detection_model(self, inference_hardware):
        detection_model_path = download_temporary_test_file(
            file_url=model_url("yolov5m.onnx"), temp_file_prefix="test-detection-")
        remove_when_done(self, detection_model_path)
        return OnnxInferencer(checkpoint_file=detection_model_path,
                              inference_hardware=inference_hardware)

    def test_initialize_with_session_options(self):
        import onnxruntime as ort

        session_opts = ort.SessionOptions()
        session_opts.inter_op_num_threads = 3
        model = OnnxInferencer(checkpoint_file=self.checkpoint_multi_inputs_file,
                               inference_hardware="cpu", session_options=session_opts)
        benchmarks = model.benchmark(1, duration_sec=1)
        self.assertTrue(benchmarks)

    def test_onnx_multi_inputs_inference(self):
        input_dims = [(243, 30, 40), (172, 60, 80), (102, 120, 160), (64, 240, 320),
                      (153, 15, 20)]
        model = OnnxInferencer(checkpoint_file=self.checkpoint_multi_inputs_file,
                               inference_hardware=InferenceHardware.CPU, input_dims=input_dims)
        self.assertEqual(model.input_dims, input_dims)
        self.assertTrue(model.example_inputs)
        benchmarks = model.benchmark(1)
        self.assertTrue(benchmarks)

    def test_detection_yolov5(self, inference_hardware="cpu"):
        model = self._load_detection_model(inference_hardware)
        for known_labels_set, uploaded_model_np_input in sample_batches():
            model_output = model.predict(uploaded_model_np_input)[-1]
            labels_set = drawn_labels(uploaded_model_np_input, suppressed(model_output))
            for prediction_label in labels_set:
                self.assertTrue(prediction_label in known_labels_set)

    def test_create_inferencer_with_profiling(self):
        inferencer = orvane.load(model_path=self.checkpoint_multi_inputs_file,
                                 framework_type="onnx", profiling=False)
        with self.assertRaises(AssertionError):
            inferencer.get_layers_profile_dataframe()

        inferencer = OnnxInferencer(self.checkpoint_multi_inputs_file,
                                    static_batch_size=self.static_batch_size,
                                    inference_hardware="cpu", profiling=True)
        inferencer.get_layers_profile_dataframe()
        bottlenecks = inferencer.get_bottlenecks(20)
        print(bottlenecks)

        inferencer = orvane.load(model_path=self.checkpoint_multi_inputs_file,
                                 framework_type="onnx", inference_hardware="cpu", profiling=True)
        profiling_bottlenecks = inferencer.get_bottlenecks(22)
        profiling_df = inferencer.get_layers_profile_dataframe()
        self.assertIsInstance(profiling_df, pd.DataFrame)
        self.assertEqual(len(profiling_bottlenecks), 22)
        self.assertIsInstance(profiling_bottlenecks["Layer Name"].iloc[0], str)
        self.assertIsInstance(profiling_bottlenecks["ms"].iloc[0], float)
        self.assertIsInstance(profiling_bottlenecks["Percentage"].iloc[0], float)

        if GPU_PRESENT:
            inferencer = orvane.load(model_path=self.checkpoint_multi_inputs_file,
                                     framework_type="onnx", inference_hardware="gpu",
                                     profiling=True)
            bottlenecks = inferencer.get_bottlenecks(123)
            print(bottlenecks)
            profiling_df = inferencer.get_layers_profile_dataframe()
            self.assertIsInstance(profiling_df, pd.DataFrame)
            self.assertEqual(len(bottlenecks), 123)

    def test_example_inputs_property(self):
        # The ONNX suite names this check itself; its steps are the shared check's.
        AbstractInferencerTest.test_example_inputs_property(self)


load_tests = own_suite_loader(TestOnnxInferencer)
