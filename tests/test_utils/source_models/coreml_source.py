"""Core ML model of the model source: a MobileNetV2 classifier, batch 1, float32."""
import os

# torch and torchvision before coremltools: coremltools loads TensorFlow and
# torch when they are installed, and in another order the interpreter crashes
# on import here.
import torch
from tests.test_utils.source_models.torch_source import classifier

import coremltools as ct  # noqa: E402


def write_mlmodel(path: str) -> str:
    """A neural-network ".mlmodel" with input "input" (1, 3, 224, 224) and output "output"."""
    with torch.no_grad():
        traced = torch.jit.trace(classifier("mobilenet_v2"), torch.zeros(1, 3, 224, 224),
                                 check_trace=False)
    converted = ct.convert(traced, inputs=[ct.TensorType(name="input", shape=(1, 3, 224, 224))],
                           outputs=[ct.TensorType(name="output")], convert_to="neuralnetwork",
                           minimum_deployment_target=ct.target.iOS14)
    converted.save(path)
    return path


def build(root: str) -> None:
    """Writes the Core ML model under `root`."""
    write_mlmodel(os.path.join(root, "public", "mobilenet_v2_bs1_fp32.mlmodel"))
