"""Test-only stand-in for the GPU-utilisation library GPUtil: `getGPUs` lists
GPU records with configurable memory figures (see stand_in_knobs), named after
ORVANE_STANDIN_GPU_NAME (default "Stand-in GPU") and their number."""
import os

import stand_in_knobs as _knobs

_knobs.fail_import_if_broken("GPUtil")


class GPU:
    def __init__(self, ID: int, memoryTotal: float, memoryUsed: float):
        self.id = ID
        self.name = f"{os.environ.get('ORVANE_STANDIN_GPU_NAME', 'Stand-in GPU')} {ID}"
        self.memoryTotal = float(memoryTotal)
        self.memoryUsed = float(memoryUsed)
        self.memoryFree = self.memoryTotal - self.memoryUsed
        self.memoryUtil = self.memoryUsed / self.memoryTotal if self.memoryTotal else 0.0


def getGPUs():
    total = _knobs.number("ORVANE_STANDIN_GPU_MEMORY_MB", 8192)
    used = _knobs.number("ORVANE_STANDIN_GPU_USED_MB", 1024)
    return [GPU(i, total, used) for i in range(_knobs.integer("ORVANE_STANDIN_GPU_COUNT", 1))]
