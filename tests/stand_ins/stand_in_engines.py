"""Writes engine files for the tensorrt stand-in, in its native form (the
serialised engine alone) and in the pickled container form
{"engine": ..., "compiler": "trt", "precision": ...} (pickle protocol 3).

Importable without the stand-ins on the path, so test processes write
engines that their child processes load."""
import json
import pickle
from typing import Dict, List, Optional, Sequence

ENGINE_MAGIC = b"ptrt+orvane-stand-in-engine\n"
TRT_VERSION = "8.6.1"
GPU_NAME = "Stand-in GPU"
# The device the model source's engines are built for: a stand-in GPU of one of
# the kinds the TensorRT unit suite has engines for.
SUITE_GPU_NAME = "NVIDIA RTX A4000 (stand-in)"


def tensor(name: str, shape: Sequence[int], dtype: str = "FLOAT", *, op: Optional[str] = None,
           input: int = 0, factor: float = 1.0) -> Dict:
    """One binding: an input when `op` is None, else an output computed by
    "identity", "scale" or "sum" from input number `input`."""
    binding = {"name": name, "shape": list(shape), "dtype": dtype, "is_input": op is None}
    if op is not None:
        binding.update(op=op, input=input, factor=factor)
    return binding


def engine_bytes(bindings: List[Dict], *, name: str = "stand-in engine",
                 profiles: Optional[List[Dict[int, Sequence[Sequence[int]]]]] = None,
                 layers: Optional[List[str]] = None, trt_version: str = TRT_VERSION,
                 device: str = GPU_NAME, max_batch_size: int = 1,
                 device_memory_size: int = 1048576, fail_on_negative: bool = False) -> bytes:
    """A serialised engine. `profiles` maps, per optimisation profile, the
    position of each dynamic input to its (min, opt, max) shapes; with
    `fail_on_negative` an execution on a negative input reports an error."""
    profiles = profiles or [{}]
    description = {
        "name": name, "trt_version": trt_version, "device": device,
        "max_batch_size": max_batch_size, "device_memory_size": device_memory_size,
        "bindings": bindings,
        "profiles": [{str(k): [list(s) for s in v] for k, v in p.items()} for p in profiles],
        "layers": layers if layers is not None else [f"layer_{i}" for i in range(3)],
        "fail_on_negative": fail_on_negative,
    }
    return ENGINE_MAGIC + json.dumps(description).encode()


def write_native(path: str, serialized: bytes) -> str:
    with open(path, "wb") as file:
        file.write(serialized)
    return path


def write_pickled(path: str, serialized: bytes, precision: str = "FP32") -> str:
    with open(path, "wb") as file:
        pickle.dump({"engine": serialized, "compiler": "trt", "precision": precision}, file,
                    protocol=3)
    return path


# Engines the suites share.

def scale_engine(batch: int = 2, features: Sequence[int] = (3, 4), factor: float = 2.0,
                 **options) -> bytes:
    """One float32 input "input", one output "output" = input * factor;
    `options` as for engine_bytes."""
    shape = [batch, *features]
    return engine_bytes([tensor("input", shape), tensor("output", shape, op="scale", factor=factor)],
                        **{"max_batch_size": batch, **options})


def two_input_engine(batch: int = 2) -> bytes:
    """Inputs "a" (float32, batch x 4) and "b" (int32, batch x 4), interleaved
    with the outputs: a, "sum" = a + b, b, "copy_b" = b."""
    return engine_bytes([tensor("a", [batch, 4]), tensor("sum", [batch, 4], op="sum"),
                         tensor("b", [batch, 4], "INT32"),
                         tensor("copy_b", [batch, 4], "INT32", op="identity", input=1)],
                        max_batch_size=batch)


def dynamic_engine(min_batch: int = 1, opt_batch: int = 4, max_batch: int = 16,
                   features: Sequence[int] = (3,), profiles: int = 1) -> bytes:
    """A dynamic batch: input "input" (-1 x features), output "output" = input * 3."""
    limits = {0: [[min_batch, *features], [opt_batch, *features], [max_batch, *features]]}
    return engine_bytes([tensor("input", [-1, *features]),
                         tensor("output", [-1, *features], op="scale", factor=3.0)],
                        profiles=[limits] * profiles, max_batch_size=max_batch)


def deep_engine(layers: int = 22) -> bytes:
    """The scale engine with `layers` named layers, for layer profiles."""
    return engine_bytes([tensor("input", [1, 8]), tensor("output", [1, 8], op="identity")],
                        layers=[f"block_{i}/conv" for i in range(layers)])


# Engines of the model source (tests.test_utils.source_models.tensorrt_engines).

CLASSIFIER_SHAPE = (3, 224, 224)
CLASSIFIER_MAX_BATCH = 16
DECODER_INPUTS = [(243, 30, 40), (172, 60, 80), (102, 120, 160), (64, 240, 320), (153, 15, 20)]


def _classifier() -> bytes:
    """A ResNet-18-sized stand-in: input "input" (1..16, 3, 224, 224), the optimum
    batch 16, output "output" = input * 2, 24 layers for the layer profile."""
    limits = {0: [[1, *CLASSIFIER_SHAPE], [CLASSIFIER_MAX_BATCH, *CLASSIFIER_SHAPE],
                  [CLASSIFIER_MAX_BATCH, *CLASSIFIER_SHAPE]]}
    return engine_bytes([tensor("input", [-1, *CLASSIFIER_SHAPE]),
                         tensor("output", [-1, *CLASSIFIER_SHAPE], op="scale", factor=2.0)],
                        name="resnet18", profiles=[limits], max_batch_size=CLASSIFIER_MAX_BATCH,
                        layers=[f"resnet18/layer_{i}/conv" for i in range(24)],
                        device=SUITE_GPU_NAME)


def _single_convolution() -> bytes:
    """Input (N, 1, H, W) with N, H and W dynamic, output (N, 1, H - 2, W - 2)."""
    limits = {0: [[1, 1, 3, 3], [64, 1, 320, 320], [64, 1, 640, 640]]}
    return engine_bytes([tensor("input", [-1, 1, -1, -1]),
                         tensor("output", [-1, 1, -1, -1], op="valid_conv")],
                        name="single_convolution", profiles=[limits], max_batch_size=64,
                        device=SUITE_GPU_NAME)


def _detector() -> bytes:
    """Images (1, 3, 320, 320) -> detections (1, 100, 85), computed by the model
    source's synthetic detector."""
    output = tensor("detections", [1, 100, 85], op="function")
    output["function"] = "tests.test_utils.source_models.detection:detections"
    return engine_bytes([tensor("images", [1, 3, 320, 320]), output], name="detector",
                        device=SUITE_GPU_NAME)


def _decoder() -> bytes:
    """Five inputs of batch 1 (DECODER_INPUTS), one output: a copy of the first."""
    inputs = [tensor(f"input_{i}", [1, *shape]) for i, shape in enumerate(DECODER_INPUTS)]
    return engine_bytes(inputs + [tensor("output", [1, *DECODER_INPUTS[0]], op="identity")],
                        name="decoder", device=SUITE_GPU_NAME)


ENGINE_KINDS = {"classifier": _classifier, "single_convolution": _single_convolution,
                "detector": _detector, "decoder": _decoder}


def write_engine(kind: str, path: str, pickled: bool) -> str:
    """Writes the source engine `kind` to `path`, natively or pickled."""
    serialized = ENGINE_KINDS[kind]()
    return write_pickled(path, serialized) if pickled else write_native(path, serialized)
