"""Configuration of the GPU stand-ins, read from the environment at each use
so that a test can change a figure between calls.

ORVANE_STANDIN_GPU_COUNT       CUDA devices / GPUtil GPUs (default 1; 0 allowed)
ORVANE_STANDIN_GPU_MEMORY_MB   total memory of each GPU in MB (default 8192)
ORVANE_STANDIN_GPU_USED_MB     GPUtil memoryUsed of each GPU in MB (default 1024)
ORVANE_STANDIN_CUDA_VERSION    version triple of pycuda.driver.get_version (default 11.4.0)
ORVANE_STANDIN_JETSON          1/0: whether the machine is a Jetson board (default 0). At 0
                               importing jtop fails with ModuleNotFoundError, as on a machine
                               without the Jetson statistics library; read when jtop is imported
ORVANE_STANDIN_JTOP_OK         1/0: on a Jetson board, what the client's ok() answers (default 1)
ORVANE_STANDIN_JTOP_RAM_USE    Jetson RAM in use, kB (default 2097152)
ORVANE_STANDIN_JTOP_RAM_SHARED Jetson shared RAM, kB (default 0)
ORVANE_STANDIN_JTOP_RAM_TOT    Jetson total RAM, kB (default 8388608)
ORVANE_STANDIN_BROKEN          comma-separated stand-ins whose import raises RuntimeError
                               (GPUtil, jtop, pycuda, tensorrt)

The tensorrt stand-in's own variables (release, plugins, device, execution
failures) are listed in its docstring.
"""
import os


def number(name: str, default: float) -> float:
    return float(os.environ.get(name, default))


def integer(name: str, default: int) -> int:
    return int(os.environ.get(name, default))


def flag(name: str, default: bool) -> bool:
    return integer(name, int(default)) == 1


def fail_import_if_broken(library: str) -> None:
    if library in os.environ.get("ORVANE_STANDIN_BROKEN", "").split(","):
        raise RuntimeError(f"{library} stand-in is configured to fail on import")
