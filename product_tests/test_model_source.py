"""The local model source: serving, on-demand generation, and what the generated files hold.

Files are checked by loading them with their own framework (heavy frameworks in
child interpreters) and, for ONNX and OpenVINO, through the package's back-ends.
"""
from product_tests.support.requires import requires

requires("onnx", "onnxruntime", "openvino", "torch", "torchvision", "cv2", "PIL")

import contextlib
import importlib.util
import io
import os
import pickle
import unittest
from pathlib import Path
from unittest import mock
from urllib.error import HTTPError
from urllib.request import urlopen

import numpy as np
import torch

import orvane
from tests.test_utils.child_python import run_python
from tests.test_utils import model_source
from tests.test_utils.coco_utils import (COCO_DETECTION_CLASSES_DICT, non_max_suppression,
                                         plot_images, pre_process_image, sample_loader)
from tests.test_utils.downloads_helpers import download_temporary_test_file
from tests.test_utils.model_source import (RESEARCH_BUCKET, ModelSourceServer, ensure_group,
                                           group_folder, local_path, model_url,
                                           sample_image_urls)
from tests.test_utils.source_models.onnx_source import DECODER_INPUT_SHAPES
from tests.test_utils.temporary_files import remove_when_done, temporary_folder


def fetch(url: str) -> bytes:
    with urlopen(url, timeout=300) as response:
        return response.read()


class ServingTest(unittest.TestCase):
    def test_missing_files_are_generated_on_first_request(self):
        root = Path(temporary_folder(self))
        # Versions of the group built by other generator versions: an old one is
        # removed with the new build, one still in use stays.
        stale, in_use = root / "onnx-0000000000000000", root / "onnx-1111111111111111"
        stale.mkdir()
        in_use.mkdir()
        os.utime(stale, (0, 0))
        with ModelSourceServer(root) as server:
            identity = fetch(server.address + "/public/return_model_input.onnx")
            self.assertEqual((stale.exists(), in_use.exists()), (False, True))
            built = group_folder("onnx", root)
            self.assertEqual((built / "public" / "return_model_input.onnx").read_bytes(),
                             identity)
            # The whole group is built together, and nothing is left in staging.
            self.assertTrue((built / "research/models_for_platform_testing/segmentation_models"
                             "/onnx/decoder.onnx").is_file())
            self.assertEqual(list(root.glob(".staging-*")), [])
            with self.assertRaises(HTTPError) as raised:
                fetch(server.address + "/public/no_such_model.onnx")
            self.assertEqual(raised.exception.code, 404)
            address = server.address
        with self.assertRaises(OSError):
            fetch(address)

    def test_a_group_that_cannot_be_built_is_an_error_response(self):
        root = Path(temporary_folder(self))
        # A builder interpreter that fails at once.
        with mock.patch.object(model_source.sys, "executable", "/bin/false"), \
                ModelSourceServer(root) as server:
            with self.assertRaises(HTTPError) as raised:
                fetch(server.address + "/public/return_model_input.onnx")
        self.assertEqual(raised.exception.code, 503)
        self.assertFalse(group_folder("onnx", root).exists())

    def test_addresses_follow_the_setting(self):
        with mock.patch.dict(os.environ, {model_source.SOURCE_ENV: "http://models.example/"}):
            self.assertEqual(model_url("/yolov5m.onnx"), "http://models.example/public/yolov5m.onnx")
            self.assertEqual(
                model_url("models_for_platform_testing/segmentation_models/onnx/decoder.onnx",
                          bucket=RESEARCH_BUCKET),
                "http://models.example/research/models_for_platform_testing/"
                "segmentation_models/onnx/decoder.onnx")
            self.assertEqual(sample_image_urls()["person,potted plant"],
                             "http://models.example/images/person_potted_plant.jpg")
        self.assertTrue(model_url("cpu_optimized_models/resnet50_batch%3D64.zip").startswith(
            "http://127.0.0.1:"))

    def test_a_changed_model_writer_gives_a_new_group_folder(self):
        # The keras group converts its TFLite model through the shared writer.
        writer = Path(model_source.__file__).parent / "model_writers" / "tflite.py"
        read_bytes = Path.read_bytes
        before = group_folder("keras", Path("/cache"))
        edited = lambda path: read_bytes(path) + (b"#" if path == writer else b"")
        with mock.patch.object(Path, "read_bytes", edited):
            self.assertNotEqual(group_folder("keras", Path("/cache")), before)

    def test_cache_folder_must_belong_to_this_user(self):
        folder = temporary_folder(self)
        os.symlink(folder, folder + "-link")
        remove_when_done(self, folder + "-link")
        with mock.patch.dict(os.environ, {model_source.CACHE_ENV: folder + "-link"}):
            with self.assertRaises(model_source.ModelSourceError):
                model_source.cache_root()


class OnnxFilesTest(unittest.TestCase):
    def test_detector_finds_only_the_listed_classes(self):
        model_file = download_temporary_test_file(model_url("yolov5m.onnx"), "test-detection-")
        remove_when_done(self, model_file)
        model = orvane.load(model_file, framework_type="onnx", inference_hardware="cpu")
        output_image = temporary_folder(self) + "/output_image.jpg"
        for labels, url in sample_image_urls().items():
            with self.subTest(labels=labels):
                image_file = download_temporary_test_file(url, "test-")
                remove_when_done(self, image_file)
                image = sample_loader(image_file)
                batch = pre_process_image(image, model_image_size=320, batch_size=1)
                detections = model.predict(batch)[-1]
                self.assertEqual(detections.shape[::2], (1, 85))
                kept = non_max_suppression(torch.from_numpy(detections))
                _, found = plot_images(batch, kept[0], paths=None, fname=output_image,
                                       names=COCO_DETECTION_CLASSES_DICT, max_size=1200,
                                       max_subplots=16, print_label=False)
                self.assertEqual(found, set(labels.split(",")))
                # Channels in the wrong order show up as wrong or missing classes.
                swapped = model.predict(np.ascontiguousarray(batch[:, ::-1]))[-1]
                kept = non_max_suppression(torch.from_numpy(swapped))[0]
                wrong = set() if kept is None else \
                    {COCO_DETECTION_CLASSES_DICT[int(c)] for c in kept[:, 5]}
                self.assertNotEqual(wrong, set(labels.split(",")))

    def test_identity_and_decoder(self):
        from orvane.frameworks.onnx_inferencer import OnnxInferencer
        identity = OnnxInferencer(str(local_path("return_model_input.onnx")),
                                  inference_hardware="cpu")
        self.assertEqual([(m.name, m.shape[1:]) for m in identity.inputs_metadata +
                          identity.outputs_metadata], [("output", (3, 224, 224))] * 2)
        for batch in (1, 5, 8):
            x = np.random.default_rng(batch).random((batch, 3, 224, 224), dtype=np.float32)
            np.testing.assert_array_equal(identity.predict(x)[0], x)

        import onnxruntime
        options = onnxruntime.SessionOptions()
        options.profile_file_prefix = os.path.join(temporary_folder(self), "profile")
        decoder = OnnxInferencer(
            str(local_path("models_for_platform_testing/segmentation_models/onnx/decoder.onnx",
                           RESEARCH_BUCKET)), inference_hardware="cpu", profiling=True,
            session_options=options)
        self.assertEqual(decoder.fetch_model_input_dimensions(), list(DECODER_INPUT_SHAPES))
        self.assertGreaterEqual(len(decoder.get_layers_profile_dataframe()), 22)


class OpenVinoFilesTest(unittest.TestCase):
    def test_fixed_batch_checkpoints_predict_scores(self):
        root = ensure_group("openvino")
        for key, batch in [("resnet50_batchsize_1_mac_i5_openvino.pkl", 1),
                           ("cpu_optimized_models/resnext_101_32x4d_optimized_batch=16.pkl", 16),
                           ("cpu_optimized_models/resnet50_batch=64.zip", 64)]:
            with self.subTest(key=key):
                model = orvane.load(str(root / "public" / key), framework_type="openvino",
                                    static_batch_size=batch)
                self.assertEqual(model.input_dims, [(3, 224, 224)])
                outputs = model.predict(np.zeros((batch, 3, 224, 224), np.float32))
                self.assertEqual(outputs[0].shape, (batch, 1000))


class FrameworkDetectionTest(unittest.TestCase):
    def test_files_are_recognised_without_a_framework_type(self):
        from orvane.common.framework_detection import FrameworkDetector
        from orvane import FrameworkType
        for name, bucket, expected, needs in [
                ("return_model_input.onnx", "public", FrameworkType.ONNX, ()),
                ("yolov5m.onnx", "public", FrameworkType.ONNX, ()),
                ("models_for_platform_testing/segmentation_models/onnx/decoder.onnx",
                 RESEARCH_BUCKET, FrameworkType.ONNX, ()),
                ("resnet50_batchsize_1_mac_i5_openvino.pkl", "public", FrameworkType.OPENVINO,
                 ()),
                ("cpu_optimized_models/resnet50_batch=64.zip", "public", FrameworkType.OPENVINO,
                 ()),
                ("mobilenetv2.keras.h5", "public", FrameworkType.KERAS, ("tensorflow",)),
                ("mobilenet_v2_1.0_224.tflite", "public", FrameworkType.TFLITE, ("tensorflow",)),
                ("mobilenet_v2.pth", "public", FrameworkType.TORCHSCRIPT, ()),
                ("mobilenet_v2_bs1_fp32.mlmodel", "public", FrameworkType.COREML,
                 ("coremltools",))]:
            with self.subTest(name=name):
                if any(importlib.util.find_spec(module) is None for module in needs):
                    self.skipTest(f"needs {', '.join(needs)} to build the file")
                path = str(local_path(name, bucket))
                with contextlib.redirect_stdout(io.StringIO()):
                    detected = FrameworkDetector.detect_framework(path)
                self.assertEqual(detected, expected)


class FrameworkFilesTest(unittest.TestCase):
    """Each framework's files, loaded by that framework in a child interpreter."""

    def check_in_child(self, group: str, code: str, *modules: str) -> str:
        missing = [name for name in modules if importlib.util.find_spec(name) is None]
        if missing:
            self.skipTest(f"needs {', '.join(missing)}, which is not installed")
        root = ensure_group(group)
        return run_python(f"ROOT = {str(root / 'public')!r}\n" + code, timeout=300).stdout

    def test_torch_files(self):
        printed = self.check_in_child("torch", """
import torch
from torch.package import PackageImporter
packaged = PackageImporter(ROOT + "/resnet18.pt").load_pickle("ardel_user_model", "model.pkl")
scripted = torch.jit.load(ROOT + "/mobilenet_v2.pth")
for model in (packaged, scripted):
    print(tuple(model.eval()(torch.zeros(2, 3, 224, 224)).shape))
""", "torch")
        self.assertEqual(printed.split(), ["(2,", "1000)"] * 2)

    def test_keras_and_tflite_files(self):
        printed = self.check_in_child("keras", """
import numpy as np, keras
from ai_edge_litert.interpreter import Interpreter
model = keras.models.load_model(ROOT + "/mobilenetv2.keras.h5")
print(model.inputs[0].name, model.layers[-1].name, model.predict(np.zeros((2, 224, 224, 3)), verbose=0).shape)
details = Interpreter(ROOT + "/mobilenet_v2_1.0_224.tflite").get_input_details()
print(len(details), details[0]["name"], details[0]["shape"].tolist(), details[0]["dtype"].__name__)
""", "tensorflow", "keras", "ai_edge_litert")
        self.assertEqual(printed.splitlines()[-2:], ["input_2 Logits (2, 1000)",
                                                     "1 input [1, 224, 224, 3] float32"])

    def test_saved_model_archives(self):
        printed = self.check_in_child("saved_models", """
import shutil, tempfile, numpy as np, tensorflow as tf
for name in ("mobilenet_v2.zip", "mobilenet_v2.tar.gz", "efficientnet_b0.zip", "resnet50.zip"):
    with tempfile.TemporaryDirectory() as folder:
        shutil.unpack_archive(ROOT + "/" + name, folder)
        loaded = tf.saved_model.load(folder + "/" + name.split(".")[0])
        serving = loaded.signatures["serving_default"]
        inputs = serving.structured_input_signature[1]
        result = serving(input_3=tf.zeros((2, 224, 224, 3)))
        print(name, list(inputs), inputs["input_3"].shape, {k: tuple(v.shape) for k, v in result.items()},
              tuple(loaded(tf.zeros((3, 224, 224, 3))).shape))
""", "tensorflow")
        lines = printed.splitlines()[-4:]
        for name, line in zip(("mobilenet_v2.zip", "mobilenet_v2.tar.gz", "efficientnet_b0.zip",
                               "resnet50.zip"), lines):
            self.assertEqual(line, f"{name} ['input_3'] (None, 224, 224, 3) "
                                   "{'predictions': (2, 1000)} (3, 1000)")

    def test_coreml_file(self):
        # coremltools loads TensorFlow and torch; in another order than this one
        # the interpreter crashes on import here.
        printed = self.check_in_child("coreml", """
import torch, torchvision
import coremltools as ct
spec = ct.utils.load_spec(ROOT + "/mobilenet_v2_bs1_fp32.mlmodel")
array = spec.description.input[0].type.multiArrayType
print(spec.description.input[0].name, list(array.shape), array.dataType == array.FLOAT32)
""", "coremltools")
        self.assertEqual(printed.splitlines()[-1], "input [1, 3, 224, 224] True")


    def test_stand_in_tensorrt_engines(self):
        from tests.test_utils.source_models.tensorrt_engines import (STAND_IN_ENGINES,
                                                                     stand_in_writer)
        if stand_in_writer() is None:
            self.skipTest("the TensorRT stand-in's engine writer is not installed")
        folder = ensure_group("tensorrt")
        for relative in STAND_IN_ENGINES:
            content = (folder / relative).read_bytes()
            if relative.endswith(".pkl"):
                checkpoint = pickle.loads(content)
                self.assertEqual((list(checkpoint), checkpoint["compiler"]),
                                 (["engine", "compiler", "precision"], "trt"))


if __name__ == "__main__":
    unittest.main()
