"""What the local model source holds, in groups that are built together.

Each group names the module and function that write its files and the files
(relative to the source's root: "public/...", "research/...", "images/...")
that it must produce. A group's builder imports only its own framework, so a
suite that needs ONNX models never waits for TensorFlow.
"""
from typing import Dict, NamedTuple, Tuple

from tests.test_utils.source_models.tensorrt_engines import STAND_IN_ENGINES


class Group(NamedTuple):
    """One group: its builder (module and function), its files and the modules it uses."""

    module: str
    function: str
    files: Tuple[str, ...]
    # Other modules of this package whose code the builder runs.
    uses: Tuple[str, ...] = ()


GROUPS: Dict[str, Group] = {
    "onnx": Group("onnx_source", "build", (
        "public/return_model_input.onnx",
        "research/models_for_platform_testing/segmentation_models/onnx/decoder.onnx")),
    "detection": Group("detection", "build", (
        "public/yolov5m.onnx", "images/cat.jpg", "images/person_potted_plant.jpg",
        "images/dog.jpg"), uses=("onnx_source",)),
    "openvino": Group("openvino_source", "build", (
        "public/resnet50_batchsize_1_mac_i5_openvino.pkl",
        "public/cpu_optimized_models/resnext_101_32x4d_optimized_batch=16.pkl",
        "public/cpu_optimized_models/resnet50_batch=64.zip")),
    "torch": Group("torch_source", "build", ("public/resnet18.pt", "public/mobilenet_v2.pth")),
    "coreml": Group("coreml_source", "build", ("public/mobilenet_v2_bs1_fp32.mlmodel",),
                    uses=("torch_source",)),
    "keras": Group("keras_source", "build_keras", (
        "public/mobilenetv2.keras.h5", "public/mobilenet_v2_1.0_224.tflite")),
    "saved_models": Group("keras_source", "build_saved_models", (
        "public/mobilenet_v2.zip", "public/mobilenet_v2.tar.gz", "public/efficientnet_b0.zip",
        "public/resnet50.zip")),
    "tensorrt": Group("tensorrt_engines", "build", STAND_IN_ENGINES, uses=("onnx_source",)),
}

# Relative file path -> the group that writes it.
FILE_GROUPS: Dict[str, str] = {
    path: name for name, group in GROUPS.items() for path in group.files}
