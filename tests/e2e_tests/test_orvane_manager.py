import os
from unittest import TestCase
from urllib.request import urlcleanup, urlretrieve

import numpy as np

from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.common.data_interface.files_data_interface import FilesDataInterface
from orvane.common.enums.framework_type import FrameworkType
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import (CheckpointFileDoesNotExistError, EmptyInputValue,
                                      FrameworkNotSupportedError, InvalidInputDimensions,
                                      InvalidLoggingLevel, InvalidStaticBatchSize)
from orvane.common.logger_factory import LoggerManager
from orvane.inference.config import GPU_PRESENT
from orvane.inference.orvane_manager import LoadedModel, Orvane
from tests.test_utils.model_source import bucket_address
from tests.test_utils.temporary_files import temporary_folder, use_private_temporary_location

# The public model bucket: the tests' own local model source unless another
# source is configured (see tests.test_utils.model_source).
s3_public_tavo_bucket = bucket_address()


class TestOrvaneE2E(TestCase):
    """
    Tests The Orvane Manager And Packge E2E - load though the high-level API.
    These test are not a replacement for Inferencers Unit Tests, which should be written accordingly in unit_tests.
    The purpose of this class is to make sure the OrvaneManager and BaseInferencer objects load models successfully using each other,
    and share the same API and arguments for the required calls.
    """

    @classmethod
    def setUpClass(cls):
        # The logging checks empty and remove the log folder under the user's home: point
        # the home at a folder of the suite's own while the class runs, so a user's real
        # log folder is never touched.
        cls._user_home = os.environ.get("HOME")
        cls._suite_home = temporary_folder(cls, prefix="orvane-e2e-home-")
        os.environ["HOME"] = cls._suite_home
        print("Preparing the models for tests, downloading...")
        cls.onnx_dummy_input_dims = (3, 224, 224)
        urlretrieve(s3_public_tavo_bucket + "/return_model_input.onnx",
                    "/tmp/return_model_input.onnx")
        cls.onnx_filename = "/tmp/return_model_input.onnx"
        print("The models were configured successfully.")

    @classmethod
    def tearDownClass(cls) -> None:
        urlcleanup()
        if cls._user_home is None:
            os.environ.pop("HOME", None)
        else:
            os.environ["HOME"] = cls._user_home

    def setUp(self) -> None:
        # A load of a TensorFlow 2 archive unpacks it into a new folder that the back-end
        # keeps (its checkpoint path points there): such folders go to a temporary
        # location of the check's own, removed when the check ends.
        use_private_temporary_location(self)

    def test_load_model_without_explicit_inference_hardware_chooses_default(self):
        loaded_model = Orvane.load(self.onnx_filename, FrameworkType.ONNX)
        self.assertIsInstance(loaded_model, LoadedModel)
        self.assertIsInstance(loaded_model.benchmark(batch_size=1, input_dims=[(3, 224, 224)]),
                              ModelBenchmarks)

    def test_load_with_invalid_params_raises_indicative_exceptions(self):
        with self.assertRaises(EmptyInputValue):
            Orvane.load(model_path=[], framework_type=FrameworkType.ONNX,
                        inference_hardware=InferenceHardware.GPU)
        with self.assertRaises(InvalidInputDimensions):
            Orvane.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX,
                        inference_hardware=InferenceHardware.CPU, input_dims=())
        with self.assertRaises(InvalidStaticBatchSize):
            Orvane.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX,
                        inference_hardware=InferenceHardware.CPU, static_batch_size=-2)
        with self.assertRaises(InvalidStaticBatchSize):
            Orvane.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX,
                        inference_hardware=InferenceHardware.CPU, static_batch_size="N")
        with self.assertRaises(EmptyInputValue):
            Orvane.load(model_path=self.onnx_filename, framework_type="",
                        inference_hardware=InferenceHardware.GPU)
        with self.assertRaises(FrameworkNotSupportedError):
            Orvane.load(model_path=self.onnx_filename, framework_type=2,
                        inference_hardware=InferenceHardware.GPU)
        with self.assertRaises(FrameworkNotSupportedError):
            Orvane.load(model_path=self.onnx_filename, framework_type="test_framework",
                        inference_hardware=InferenceHardware.GPU)
        with self.assertRaises(EmptyInputValue):
            Orvane.load(model_path=self.onnx_filename, framework_type={})
        with self.assertRaises(InvalidInputDimensions):
            Orvane.load(model_path=self.onnx_filename, framework_type="onnx", input_dims=1)
        with self.assertRaises(InvalidInputDimensions):
            Orvane.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX,
                        inference_hardware=InferenceHardware.CPU,
                        input_dims={"a": 3, "b": 224, "c": 244})
        with self.assertRaises(InvalidInputDimensions):
            Orvane.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX,
                        inference_hardware=InferenceHardware.CPU, input_dims=100)
        with self.assertRaises(CheckpointFileDoesNotExistError):
            Orvane.load(model_path="nonexisting file name", framework_type=FrameworkType.ONNX,
                        inference_hardware=InferenceHardware.CPU)
        if GPU_PRESENT:
            with self.assertRaises(Exception):
                Orvane.load(model_path=self.onnx_filename, framework_type=FrameworkType.TENSORRT,
                            inference_hardware=InferenceHardware.GPU)

    def test_benchmark_cpu_loaded_onnx_model_latencies_for_different_batch_sizes(self):
        """
        The purpose of this test is the make sure that measure on CPU, with increaseing batch sizes, don't increase the performance.
        This is not possible in onnx as batch sizes hurt memory-wise.
        :return:
        """
        onnx_model = Orvane.load(framework_type=FrameworkType.ONNX,
                                 inference_hardware=InferenceHardware.CPU,
                                 model_path=self.onnx_filename)
        previous_result_sample_inf_time = 0
        for batch_size in (1, 5, 8):
            measure_results = onnx_model.benchmark(input_dims=[(3, 224, 224)],
                                                   batch_size=batch_size)
            if previous_result_sample_inf_time == 0:
                previous_result_sample_inf_time = measure_results.sample_inf_time
            else:
                sample_inference_time_diff = (measure_results.sample_inf_time
                                              - previous_result_sample_inf_time)
                print("Batch size " + str(batch_size) + " added "
                      + f"{sample_inference_time_diff:.2f}" + " latency on CPU")
                previous_result_sample_inf_time = measure_results.sample_inf_time
            print("Batch size " + str(batch_size) + " results: " + str(measure_results))
            self.assertIsInstance(measure_results, ModelBenchmarks)
            self.assertTrue(measure_results)

    def _test_load_and_benchmark_model(self, model_path, framework_type, inference_hardware,
                                       input_dims, static_batch_size, benchmark_repititions=5,
                                       num_warmup_calls=1):
        loaded_model = Orvane.load(model_path=model_path, framework_type=framework_type,
                                   inference_hardware=inference_hardware, input_dims=input_dims,
                                   static_batch_size=static_batch_size)
        print("Loaded for test: ", loaded_model)
        if static_batch_size is not None:
            self.assertEqual(loaded_model.static_batch_size, static_batch_size)
            batch_size = static_batch_size
        elif framework_type == FrameworkType.TENSORRT:
            batch_size = loaded_model.static_batch_size
        else:
            batch_size = 1
        if isinstance(input_dims, list):
            input_dims = input_dims[0]
        try:
            inputs = loaded_model.example_inputs
        except NotImplementedError:
            inputs = np.random.random((batch_size, *input_dims)).astype(np.float32)
        sync_inference_result = loaded_model.predict(x=inputs)
        self.assertIsInstance(sync_inference_result, list)
        self.assertIsInstance(sync_inference_result[0], np.ndarray)
        self.assertTrue(len(sync_inference_result[0]) in [batch_size, 1000])
        benchmarks = loaded_model.benchmark(batch_size=batch_size, input_dims=input_dims,
                                            repetitions=benchmark_repititions,
                                            warmup_calls=num_warmup_calls)
        self.assertIsInstance(benchmarks, ModelBenchmarks)

    def test_load_and_predict_onnx_model(self):
        self._test_load_and_benchmark_model(framework_type="onnx",
                                            inference_hardware=InferenceHardware.CPU,
                                            model_path=self.onnx_filename,
                                            input_dims=self.onnx_dummy_input_dims,
                                            static_batch_size=None)

    def test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_1(self):
        self.openvino_dummy_input_dims = [(3, 224, 224)]
        urlretrieve(s3_public_tavo_bucket + "/resnet50_batchsize_1_mac_i5_openvino.pkl",
                    "/tmp/openvino_model_mac_batchsize_1.pkl")
        self.openvino_filename = "/tmp/openvino_model_mac_batchsize_1.pkl"
        self._test_load_and_benchmark_model(framework_type="openvino", inference_hardware="cpu",
                                            model_path=self.openvino_filename,
                                            input_dims=self.openvino_dummy_input_dims,
                                            static_batch_size=1)

    def test_load_and_predict_openvino_model_from_pickled_checkpoint_batchsize_16(self):
        self.openvino_dummy_input_dims = [(3, 224, 224)]
        urlretrieve(s3_public_tavo_bucket
                    + "/cpu_optimized_models/resnext_101_32x4d_optimized_batch%3D16.pkl",
                    "/tmp/test_openvino_resnext_101_32x4d_optimized_batch_16.pkl")
        self.openvino_filename = "/tmp/test_openvino_resnext_101_32x4d_optimized_batch_16.pkl"
        self._test_load_and_benchmark_model(framework_type="openvino", inference_hardware="cpu",
                                            model_path=self.openvino_filename,
                                            input_dims=self.openvino_dummy_input_dims,
                                            static_batch_size=16)

    def test_load_and_predict_openvino_model_from_zipped_resnet_50_batchsize_64(self):
        self.openvino_dummy_input_dims = [(3, 224, 224)]
        urlretrieve(s3_public_tavo_bucket + "/cpu_optimized_models/resnet50_batch%3D64.zip",
                    "/tmp/test_openvino_resnet50_batch64.zip")
        self.openvino_filename = "/tmp/test_openvino_resnet50_batch64.zip"
        self._test_load_and_benchmark_model(framework_type="openvino", inference_hardware="cpu",
                                            model_path=self.openvino_filename,
                                            input_dims=self.openvino_dummy_input_dims,
                                            static_batch_size=64)

    def test_load_and_predict_trt_model(self):
        if not GPU_PRESENT > 0:
            print("Skipping TensorRT load test, no GPU found")
            return
        self.trt_dummy_input_dims = [(3, 224, 224)]
        urlretrieve(s3_public_tavo_bucket + "/tarmel_imagenet_resnet18_TAVO.RTX3070.pkl",
                    "/tmp/mobilenet_v2_trt_8_0.pkl")
        self.trt_filename = "/tmp/mobilenet_v2_trt_8_0.pkl"
        self._test_load_and_benchmark_model(framework_type="trt",
                                            inference_hardware=InferenceHardware.GPU,
                                            model_path=self.trt_filename,
                                            input_dims=self.trt_dummy_input_dims,
                                            static_batch_size=None)

    def test_load_and_predict_tf2_models_from_zip_file(self):
        for name in ["mobilenet_v2", "efficientnet_b0", "mobilenet_v2", "resnet50"]:
            local_file = "/tmp/test_" + name + ".zip"
            urlretrieve(s3_public_tavo_bucket + "/" + name + ".zip", local_file)
            self.tf2_filename = local_file
            self.tf2_dummy_input_dims = [(224, 224, 3)]
            self._test_load_and_benchmark_model(framework_type="tf2",
                                                inference_hardware=InferenceHardware.CPU,
                                                model_path=self.tf2_filename,
                                                input_dims=self.tf2_dummy_input_dims,
                                                static_batch_size=None)

    def test_load_and_predict_tf2_models_from_tar_file(self):
        urlretrieve(url=s3_public_tavo_bucket + "/mobilenet_v2.tar.gz",
                    filename="/tmp/test_mobilenet_v2.tar.gz")
        self._test_load_and_benchmark_model(framework_type="tf2",
                                            inference_hardware=InferenceHardware.CPU,
                                            model_path="/tmp/test_mobilenet_v2.tar.gz",
                                            input_dims=[(224, 224, 3)], static_batch_size=None)

    def test_load_and_predict_tf2_zip_local_model(self):
        urlretrieve(s3_public_tavo_bucket + "/mobilenet_v2.zip",
                    "/tmp/test_extracted_model_loading.zip")
        extracted_model_folder = FilesDataInterface.extract_and_ensure_folder_structure(
            source_path="/tmp/test_extracted_model_loading.zip")
        self.tf2_dummy_input_dims = [(224, 224, 3)]
        self._test_load_and_benchmark_model(framework_type="tf2",
                                            inference_hardware=InferenceHardware.CPU,
                                            model_path=extracted_model_folder,
                                            input_dims=self.tf2_dummy_input_dims,
                                            static_batch_size=None)

    def test_load_and_predict_tf2_tar_local_model(self):
        urlretrieve(s3_public_tavo_bucket + "/mobilenet_v2.tar.gz",
                    "/tmp/test_extracted_model_loading.tar.gz")
        extracted_model_folder = FilesDataInterface.extract_and_ensure_folder_structure(
            source_path="/tmp/test_extracted_model_loading.tar.gz")
        self._test_load_and_benchmark_model(framework_type="tf2",
                                            inference_hardware=InferenceHardware.CPU,
                                            model_path=extracted_model_folder,
                                            input_dims=[(224, 224, 3)], static_batch_size=None)

    def test_load_and_predict_keras_model(self):
        urlretrieve(s3_public_tavo_bucket + "/mobilenetv2.keras.h5", "/tmp/keras_mobilenetv2.h5")
        self.keras_filename = "/tmp/keras_mobilenetv2.h5"
        self.keras_dummy_input_dims = [(224, 224, 3)]
        self._test_load_and_benchmark_model(framework_type="keras",
                                            inference_hardware=InferenceHardware.CPU,
                                            model_path=self.keras_filename,
                                            input_dims=self.keras_dummy_input_dims,
                                            static_batch_size=None)

    def test_load_and_predict_torchscript_model(self):
        urlretrieve(s3_public_tavo_bucket + "/mobilenet_v2.pth",
                    "/tmp/torchscript_mobilenet_v2.pth")
        self.torchscript_filename = "/tmp/torchscript_mobilenet_v2.pth"
        self.torchscript_dummy_input_dims = [(3, 224, 224)]
        self._test_load_and_benchmark_model(framework_type="torchscript",
                                            inference_hardware=InferenceHardware.CPU,
                                            model_path=self.torchscript_filename,
                                            input_dims=self.torchscript_dummy_input_dims,
                                            static_batch_size=None)

    def test_that_we_log_info_level_when_passing_debug_verbosity(self):
        log_dir = self._clean_log_directory()
        Orvane.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX,
                    logging_verbosity="DEBUG")
        with open(log_dir + "/Orvane.log", "r") as log_file:
            log_text = "".join(log_file.readlines())
            self.assertIn("- INFO -", log_text)

    def test_that_we_dont_log_info_level_when_passing_warning_verbosity(self):
        log_dir = self._clean_log_directory()
        Orvane.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX,
                    logging_verbosity="WARNING")
        with open(log_dir + "/Orvane.log", "r") as log_file:
            log_text = "".join(log_file.readlines())
            self.assertNotIn("- INFO -", log_text)

    def test_that_we_create_log_directory_if_it_doesnt_exist(self):
        log_dir = self._clean_log_directory()
        os.rmdir(log_dir)
        self.assertFalse(os.path.exists(log_dir))
        Orvane.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX,
                    logging_verbosity="INFO")
        self.assertTrue(os.path.exists(log_dir))

    def test_that_we_get_expected_error_when_passing_invalid_verbosity(self):
        with self.assertRaises(InvalidLoggingLevel):
            Orvane.load(model_path=self.onnx_filename, framework_type=FrameworkType.ONNX,
                        logging_verbosity="ABC")

    def test_load_pytorch_inferencer_with_pretrained_nn_module(self):
        import torch
        import torchvision

        # No model hub can be reached here: the same architecture, built locally with
        # its weights initialised at random, stands in for the pretrained download.
        pytorch_model = torchvision.models.mobilenet_v2(weights=None).float()
        pytorch_model.eval()
        loaded_model = Orvane.load(pytorch_model, "pytorch", inference_hardware="cpu",
                                   input_dims=[(3, 512, 512)])
        x = loaded_model.example_inputs
        loaded_model_output = loaded_model(x)
        nn_module_output = pytorch_model(*[torch.Tensor(_x) for _x in x])
        print(loaded_model.benchmark(1, duration_sec=1))
        self.assertTrue(torch.allclose(torch.Tensor(loaded_model_output[0]), nn_module_output[0]))

    def _clean_log_directory(self) -> str:
        log_dir = LoggerManager._get_existing_log_dir_path()
        for entry in os.listdir(log_dir):
            os.remove(log_dir + "/" + entry)
        return log_dir
