"""Torch back-ends: predict of PytorchInferencer and TorchScriptInferencer
against calling the same module directly with the same numpy conversion
(torch.from_numpy in, Tensor.numpy() out, gradients off; on the tiny model
also under torch's inference mode, its fastest call), and whether the module
receives the caller's buffer."""
from __future__ import annotations

import os
import sys
import tempfile
import warnings
from typing import List

import numpy as np

from harness import Row, compare, optional_import, skipped

# The test models are written by the tests package at the repository root.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def prediction(quick: bool) -> List[Row]:
    pytorch = optional_import("orvane.frameworks.pytorch_inferencer")
    torchscript = optional_import("orvane.frameworks.torchscript_inferencer")
    if pytorch is None or torchscript is None:
        return [skipped("torch predict", "the Torch back-ends are not available")]
    import torch

    from tests.test_utils.model_writers import torch as models

    warnings.simplefilter("ignore", FutureWarning)  # torch.jit's deprecation notices
    # One intra-op thread: both sides run the same kernels, and on a shared
    # machine a full thread pool mostly measures the neighbours.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return measure(torch, models, pytorch.PytorchInferencer,
                       torchscript.TorchScriptInferencer, quick)
    finally:
        torch.set_num_threads(threads)


def measure(torch, models, pytorch_back_end, torchscript_back_end, quick: bool) -> List[Row]:
    rows = []
    with tempfile.TemporaryDirectory(prefix="orvane_bench_") as folder:
        cases = [("tiny Linear+ReLU", models.TinyNet, np.ones((1, 4), np.float32), 5000),
                 ("ResNet-style 3x64x64", models.ResNetStyle,
                  np.ones((1, 3, 64, 64), np.float32), 20 if quick else 50)]
        for label, model_class, x, number in cases:
            module = models.seeded(model_class)
            script = models.write_script(os.path.join(folder, "script.pt"), module)
            for back_end, checkpoint in [(pytorch_back_end, module),
                                         (torchscript_back_end, script)]:
                inferencer = back_end(checkpoint, inference_hardware="cpu")
                model = inferencer.model

                def direct(model=model):
                    with torch.no_grad():
                        return [model(torch.from_numpy(x)).numpy()]

                rows.append(compare("torch predict", f"{back_end.__name__}.predict ({label})",
                                    lambda inferencer=inferencer: inferencer.predict(x),
                                    "module call, same conversion", direct, number=number))
                if model_class is models.TinyNet:
                    def fastest(model=model):
                        with torch.inference_mode():
                            return [model(torch.from_numpy(x)).numpy()]

                    rows.append(compare("torch predict", f"{back_end.__name__}.predict ({label})",
                                        lambda inferencer=inferencer: inferencer.predict(x),
                                        "module call under inference_mode, same conversion",
                                        fastest, number=number))
        rows.append(zero_copy(pytorch_back_end, torch))
    return rows


def zero_copy(back_end, torch) -> Row:
    """Does the module get the caller's buffer, and the caller the module's?"""
    seen = {}

    class Echo(torch.nn.Module):
        def forward(self, x):
            seen["input"] = x.data_ptr()
            seen["output"] = x.data_ptr()
            return x

    x = np.ones((8, 3, 64, 64), np.float32)
    (output,) = back_end(Echo(), inference_hardware="cpu", input_dims=[(3, 64, 64)]).predict(x)
    address = x.__array_interface__["data"][0]
    same = seen["input"] == address and output.__array_interface__["data"][0] == seen["output"]
    return Row("torch predict", "array handed to the module and back", "caller's array",
               1.0 if same else float("nan"), "", float("nan"), float("nan"),
               "same buffer both ways: no copy" if same else "COPIED")
