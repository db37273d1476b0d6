"""PyTorch models of the model source: a torch.package archive and a TorchScript module.

Both are image classifiers with untrained weights (no hub is reachable), taking
(batch, 3, 224, 224) float32 and returning 1000 scores per sample. The suites
run hundreds of predictions on them, so they are small networks of torch's own
layers rather than the full architectures their names recall.
"""
import os

import torch
import torchvision

# The package and resource under which the PyTorch back-end finds the model.
PACKAGE_NAME = "ardel_user_model"
RESOURCE_NAME = "model.pkl"


def classifier(architecture: str) -> torch.nn.Module:
    torch.manual_seed(0)
    return getattr(torchvision.models, architecture)(weights=None).eval()


def small_classifier() -> torch.nn.Module:
    """A few cheap layers from (batch, 3, 224, 224) to 1000 scores."""
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 16, kernel_size=7, stride=4, padding=3), torch.nn.ReLU(),
        torch.nn.Conv2d(16, 32, kernel_size=3, stride=2, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(4), torch.nn.Flatten(), torch.nn.Linear(512, 1000)).eval()


def write_torch_package(path: str, model: torch.nn.Module) -> str:
    from torch.package import PackageExporter
    with PackageExporter(path) as exporter:
        # The model's code comes from the installed libraries when it is loaded.
        exporter.extern(["torchvision.**", "numpy.**", "PIL.**"])
        exporter.save_pickle(PACKAGE_NAME, RESOURCE_NAME, model)
    return path


def write_torchscript(path: str, model: torch.nn.Module) -> str:
    # Scripting is much quicker than tracing here and keeps the batch axis free.
    torch.jit.script(model).save(path)
    return path


def build(root: str) -> None:
    write_torch_package(os.path.join(root, "public", "resnet18.pt"), small_classifier())
    write_torchscript(os.path.join(root, "public", "mobilenet_v2.pth"), small_classifier())
