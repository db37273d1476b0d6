"""Helpers of the project's own tests: skips, doubles, log capture, tool and TensorRT drivers."""
