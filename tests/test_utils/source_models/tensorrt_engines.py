"""Stand-in TensorRT engines of the model source.

There is no TensorRT on these machines: the TensorRT suites run against the
project's own test-only `tensorrt` stand-in, whose engines are a small format
of its own that computes outputs from inputs with simple operations. This
module writes the engines the suites fetch with that stand-in's engine writer
(`tests.stand_ins.stand_in_engines`) when it can be imported; without it the
group is skipped and those files are not served.

The engines keep the interfaces the suites rely on (names, shapes, dtypes,
dynamic batch ranges); their outputs are the stand-in's arithmetic, not a
network's. A detection engine is not among them: the stand-in cannot compute
detections, so a detection check against it would prove nothing.
"""
import importlib
import os
from types import ModuleType
from typing import Optional

STAND_IN_WRITER = "tests.stand_ins.stand_in_engines"

# The classifier engines, one per GPU kind the TensorRT suite knows.
CLASSIFIER_ENGINES = ("public/tarmel_imagenet_resnet18_TAVO.T4.pkl",
                      "public/tarmel_imagenet_resnet18_TAVO.RTX3070.pkl",
                      "public/tarmel_imagenet_resnet18_TAVO.JETSON_NANO.pkl")
MULTI_DYNAMIC_ENGINE = "public/single_convolution_A4000.engine"
DECODER_ENGINE = \
    "research/models_for_platform_testing/segmentation/trt/decoder_rtx3070_fp16_bs1.pkl"
STAND_IN_ENGINES = (*CLASSIFIER_ENGINES, MULTI_DYNAMIC_ENGINE, DECODER_ENGINE)

CLASSIFIER_MAX_BATCH = 16
DECODER_LAYERS = 123


class StandInWriterMissing(RuntimeError):
    """The TensorRT stand-in's engine writer is not available."""


def stand_in_writer() -> Optional[ModuleType]:
    """The stand-in engine writer, or None when it is not installed."""
    try:
        return importlib.import_module(STAND_IN_WRITER)
    except ImportError:
        return None


def build(root: str) -> None:
    """Writes the stand-in engines under `root`."""
    writer = stand_in_writer()
    if writer is None:
        raise StandInWriterMissing(f"{STAND_IN_WRITER} is not available: stand-in TensorRT "
                                   "engines are skipped")
    from tests.test_utils.source_models.onnx_models import DECODER_INPUT_SHAPES
    tensor = writer.tensor

    # float32 (batch 1..16, 3, 224, 224); the output keeps the batch axis first.
    image = (3, 224, 224)
    classifier = writer.engine_bytes(
        [tensor("input", (-1, *image)), tensor("output", (-1, *image), op="scale", factor=0.5)],
        profiles=[{0: [(1, *image), (CLASSIFIER_MAX_BATCH, *image),
                       (CLASSIFIER_MAX_BATCH, *image)]}],
        max_batch_size=CLASSIFIER_MAX_BATCH, name="classifier")
    for relative in CLASSIFIER_ENGINES:
        writer.write_pickled(os.path.join(root, relative), classifier, precision="FP16")

    # Batch, height and width all dynamic.
    writer.write_native(os.path.join(root, MULTI_DYNAMIC_ENGINE), writer.engine_bytes(
        [tensor("input", (-1, 1, -1, -1)), tensor("output", (-1, 1, -1, -1), op="identity")],
        profiles=[{0: [(1, 1, 8, 8), (4, 1, 64, 64), (8, 1, 256, 256)]}],
        max_batch_size=8, name="single_convolution"))

    # The five decoder inputs at batch 1, with a deep layer list for profiles.
    inputs = [tensor(f"features_{i}", (1, *shape)) for i, shape in enumerate(DECODER_INPUT_SHAPES)]
    writer.write_pickled(os.path.join(root, DECODER_ENGINE), writer.engine_bytes(
        inputs + [tensor("mask", (1, *DECODER_INPUT_SHAPES[3]), op="identity", input=3)],
        layers=[f"decoder/block_{i}" for i in range(DECODER_LAYERS)], name="decoder"),
        precision="FP16")
