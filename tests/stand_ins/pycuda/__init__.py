"""Test-only stand-in for PyCUDA (see pycuda.driver)."""
