"""Imports what must load before the frameworks in a process that mixes them.

Importing TensorFlow and then triton (loaded by torchvision and torch's compiler)
crashes the interpreter here; triton first does not. Every entry that may load
several frameworks (pytest's conftest, the suite runners) imports this module first.
"""
try:
    import triton  # noqa: F401
except ImportError:
    pass
