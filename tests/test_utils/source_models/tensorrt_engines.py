"""Stand-in TensorRT engines of the model source.

There is no TensorRT on these machines: the TensorRT suites run against the
project's own test-only `tensorrt` stand-in, whose engine files are a small
format of its own. This module asks that stand-in's engine writer for the
engines the suites fetch, when the writer can be imported; without it the
group is skipped and those files are not served.

The writer is the module named by STAND_IN_WRITER; it must offer
`write_engine(kind, path, pickled)`, writing an engine of one of the kinds
below either as a native engine file (`pickled` false) or in the pickled
checkpoint form {"engine", "compiler", "precision"}.
"""
import importlib
import os
from types import ModuleType
from typing import Optional

STAND_IN_WRITER = "tests.stand_ins.stand_in_engines"

# Relative path in the source -> (engine kind, pickled checkpoint form).
#   classifier:          one float32 input (batch 1..16, 3, 224, 224)
#   single_convolution:  an engine with several dynamic dimensions
#   detector:            input (1, 3, 320, 320), last output (1, candidates, 85)
#   decoder:             the five-input decoder of the ONNX source, batch 1
STAND_IN_ENGINES = {
    "public/tarmel_imagenet_resnet18_TAVO.T4.pkl": ("classifier", True),
    "public/tarmel_imagenet_resnet18_TAVO.RTX3070.pkl": ("classifier", True),
    "public/tarmel_imagenet_resnet18_TAVO.JETSON_NANO.pkl": ("classifier", True),
    "public/single_convolution_A4000.engine": ("single_convolution", False),
    "public/yolov5m.pkl": ("detector", True),
    "research/models_for_platform_testing/segmentation/trt/decoder_rtx3070_fp16_bs1.pkl":
        ("decoder", True),
}


class StandInWriterMissing(RuntimeError):
    """The TensorRT stand-in's engine writer is not available."""


def stand_in_writer() -> Optional[ModuleType]:
    """The stand-in engine writer, or None when it is not installed."""
    try:
        return importlib.import_module(STAND_IN_WRITER)
    except ImportError:
        return None


def build(root: str) -> None:
    writer = stand_in_writer()
    if writer is None:
        raise StandInWriterMissing(f"{STAND_IN_WRITER} is not available: stand-in TensorRT "
                                   "engines are skipped")
    for relative, (kind, pickled) in STAND_IN_ENGINES.items():
        writer.write_engine(kind, os.path.join(root, relative), pickled)
