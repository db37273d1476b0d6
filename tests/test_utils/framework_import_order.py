"""Imports what must load before the frameworks in a process that mixes them, and sets
what they read when they load.

Importing TensorFlow and then triton (loaded by torchvision and torch's compiler)
crashes the interpreter here; triton first does not. Every entry that may load
several frameworks (pytest's conftest, the suite runners) imports this module first.
"""
import os

from tests.test_utils.model_source import cache_root

# A test run leaves the temporary folder as it found it, but two frameworks write there
# on their own when they load: onnxruntime's telemetry writes a session file, and
# torch's compiler (loaded with torchvision) makes its cache folder. The telemetry is
# turned off, and the compiler's cache joins the shared model cache, which is meant to
# outlast a run.
os.environ.setdefault("ORT_DISABLE_TELEMETRY", "1")
os.environ.setdefault("TORCHINDUCTOR_CACHE_DIR", str(cache_root() / "torchinductor"))

try:
    import triton  # noqa: F401
except ImportError:
    pass
