"""Torch models written at test time: module classes, torch.package archives
and TorchScript files (scripted and traced). The classes live in this
importable module so that an archive can intern them."""
import warnings
from typing import Any, Optional, Sequence

import torch
from torch import nn

PACKAGE_NAME = "ardel_user_model"
RESOURCE_NAME = "model.pkl"


class TinyNet(nn.Module):
    """One linear layer and a ReLU: the call overhead dominates its run time."""

    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(4, 3)

    def forward(self, x):
        return torch.relu(self.linear(x))


class TwoInputs(nn.Module):
    """Two positional inputs of different widths."""

    def __init__(self):
        super().__init__()
        self.left = nn.Linear(4, 2)
        self.right = nn.Linear(3, 2)

    def forward(self, a, b):
        return self.left(a) - self.right(b)


class NestedOutputs(nn.Module):
    """A tensor and a list of two tensors."""

    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(4, 2)

    def forward(self, x):
        y = self.linear(x)
        return y, [y + 1, y * 2]


class NoParameters(nn.Module):
    def forward(self, x):
        return x * 2


class NeedsWidth(nn.Module):
    """A module class that cannot be built without arguments."""

    def __init__(self, width):
        super().__init__()
        self.linear = nn.Linear(width, width)

    def forward(self, x):
        return self.linear(x)


class MixedPrecision(nn.Module):
    """Parameters of the given element types, in order (shapes 2x3, 4, 5, ...)."""

    def __init__(self, dtypes: Sequence[torch.dtype] = (torch.float16, torch.float16,
                                                        torch.float32)):
        super().__init__()
        self.weights = nn.ParameterList(
            nn.Parameter(torch.zeros(*shape, dtype=dtype))
            for shape, dtype in zip([(2, 3), (4,), (5,), (6,), (7,)], dtypes))

    def forward(self, x):
        return x


class ResidualBlock(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.conv1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(channels)

    def forward(self, x):
        y = torch.relu(self.bn1(self.conv1(x)))
        return torch.relu(x + self.bn2(self.conv2(y)))


class ResNetStyle(nn.Module):
    """A small residual network for 3x64x64 images (untrained weights)."""

    def __init__(self, channels=32, blocks=4, classes=10):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(3, channels, 7, stride=2, padding=3, bias=False),
                                  nn.BatchNorm2d(channels), nn.ReLU())
        self.blocks = nn.Sequential(*(ResidualBlock(channels) for _ in range(blocks)))
        self.head = nn.Linear(channels, classes)

    def forward(self, x):
        y = self.blocks(self.stem(x))
        return self.head(torch.flatten(nn.functional.adaptive_avg_pool2d(y, 1), 1))


def write_package(path: str, obj: Any, package: str = PACKAGE_NAME,
                  resource: str = RESOURCE_NAME) -> str:
    """A torch.package archive holding `obj` pickled as `resource` of `package`;
    this module is interned, torch stays outside."""
    with warnings.catch_warnings(), torch.package.PackageExporter(path) as exporter:
        warnings.simplefilter("ignore", UserWarning)  # torch's own TypedStorage notice
        exporter.extern(["torch.**", "typing"])
        exporter.intern(__name__)
        exporter.save_pickle(package, resource, obj)
    return path


def write_script(path: str, model: nn.Module) -> str:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        torch.jit.script(model.eval()).save(path)
    return path


def write_traced(path: str, model: nn.Module, *example: torch.Tensor) -> str:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        torch.jit.trace(model.eval(), example).save(path)
    return path


def seeded(model_class: type, seed: Optional[int] = 0, **kwargs) -> nn.Module:
    """An instance whose untrained weights are the same on every call."""
    torch.manual_seed(seed)
    return model_class(**kwargs).eval()
