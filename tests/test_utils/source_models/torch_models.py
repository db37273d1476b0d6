"""PyTorch models of the model source: a torch.package archive and a TorchScript module.

Both are torchvision classifiers with untrained weights (no hub is reachable),
taking (batch, 3, 224, 224) float32 and returning 1000 scores per sample.
"""
import os

import torch
import torchvision

# The package and resource under which the PyTorch back-end finds the model.
PACKAGE_NAME = "ardel_user_model"
RESOURCE_NAME = "model.pkl"


def classifier(architecture: str) -> torch.nn.Module:
    """A torchvision classifier with seeded untrained weights, in evaluation mode."""
    torch.manual_seed(0)
    return getattr(torchvision.models, architecture)(weights=None).eval()


def write_torch_package(path: str, model: torch.nn.Module) -> str:
    """Writes `model` as a torch.package archive under the back-end's package and resource."""
    from torch.package import PackageExporter
    with PackageExporter(path) as exporter:
        # The model's code comes from the installed libraries when it is loaded.
        exporter.extern(["torchvision.**", "numpy.**", "PIL.**"])
        exporter.save_pickle(PACKAGE_NAME, RESOURCE_NAME, model)
    return path


def write_torchscript(path: str, model: torch.nn.Module) -> str:
    """Writes `model` as a TorchScript module file."""
    # Scripting is much quicker than tracing here and keeps the batch axis free.
    torch.jit.script(model).save(path)
    return path


def build(root: str) -> None:
    """Writes the torch.package archive and the TorchScript file under `root`."""
    write_torch_package(os.path.join(root, "public", "resnet18.pt"), classifier("resnet18"))
    write_torchscript(os.path.join(root, "public", "mobilenet_v2.pth"),
                      classifier("mobilenet_v2"))
