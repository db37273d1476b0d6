"""`requires("onnxruntime")` at the top of a test module, before the imports
that need the library: without it installed, the module is skipped with the
reason, instead of failing to import. CI installs every framework, so nothing
is skipped there; a base install still runs every other module."""
import importlib.util
import unittest


def requires(*modules: str) -> None:
    """Skips the calling test module unless every one of `modules` can be
    imported."""
    missing = [name for name in modules if importlib.util.find_spec(name) is None]
    if missing:
        raise unittest.SkipTest(f"needs {', '.join(missing)}, which is not installed")
