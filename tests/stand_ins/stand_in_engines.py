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
                 device_memory_size: int = 1048576) -> bytes:
    """A serialised engine. `profiles` maps, per optimisation profile, the
    position of each dynamic input to its (min, opt, max) shapes."""
    profiles = profiles or [{}]
    description = {
        "name": name, "trt_version": trt_version, "device": device,
        "max_batch_size": max_batch_size, "device_memory_size": device_memory_size,
        "bindings": bindings,
        "profiles": [{str(k): [list(s) for s in v] for k, v in p.items()} for p in profiles],
        "layers": layers if layers is not None else [f"layer_{i}" for i in range(3)],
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
