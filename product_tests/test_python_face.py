"""What Python tools see of the members made in C++: signatures, one-line
docstrings, reprs and help() texts like those of Python functions, and the
shipped type stubs, kept in step with the runtime."""
import ast
import importlib
import importlib.util
import inspect
import pydoc
import re
import types
import unittest
from pathlib import Path

import orvane
from orvane.common.enums.framework_type import FrameworkType
from orvane.common.exceptions import OrvaneError, PluginDependencyError
from orvane.frameworks.base_inferencer import BaseInferencer
from orvane.inference.inferencer_factory import InferencerFactory
from orvane.inference.orvane_manager import LoadedModel, Orvane
from tests.test_utils.child_python import GPU_MACHINE, run_python

ROOT = Path(__file__).resolve().parents[1]
GENERATOR = ROOT / "scripts" / "generate_stubs.py"


def load_generator():
    spec = importlib.util.spec_from_file_location("generate_stubs", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def public_members():
    """(name, callable, documented object) of every public class member and
    function defined in the package's importable public modules."""
    for module_name in load_generator().public_modules():
        try:
            module = importlib.import_module(module_name)
        except (ImportError, PluginDependencyError):
            continue  # its framework (or CUDA) is not installed here
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", None) != module_name:
                continue
            if not isinstance(value, type):
                if callable(value):
                    yield f"{module_name}.{name}", value, value
                continue
            for member, entry in vars(value).items():
                if member.startswith("_") and member not in ("__init__", "__call__"):
                    continue
                if isinstance(entry, (staticmethod, classmethod)):
                    yield f"{value.__qualname__}.{member}", entry.__func__, entry.__func__
                elif isinstance(entry, property):
                    yield f"{value.__qualname__}.{member}", entry.fget, entry
                elif callable(entry) and not isinstance(entry, type):
                    yield f"{value.__qualname__}.{member}", entry, entry


class TestSignaturesAndDocstrings(unittest.TestCase):
    def test_every_public_member_has_named_parameters_and_a_docstring(self):
        faults = []
        for name, function, documented in public_members():
            try:
                parameters = inspect.signature(function).parameters
            except (TypeError, ValueError) as error:
                faults.append(f"{name}: no signature ({error})")
                continue
            unnamed = [p for p in parameters if re.fullmatch(r"arg\d+", p)]
            if unnamed:
                faults.append(f"{name}: unnamed parameters {unnamed}")
            if not (documented.__doc__ or "").strip():
                faults.append(f"{name}: no docstring")
            if "pybind11" in repr(function):
                faults.append(f"{name}: {function!r}")
        self.assertEqual(faults, [])

    def test_entry_points_show_their_parameters(self):
        cases = [
            (orvane.load, "(model_path, framework_type=None, inference_hardware=None, "
                          "static_batch_size=None, input_dims=None, inference_dtype=None, "
                          "logging_verbosity=None, **kwargs)"),
            (LoadedModel.benchmark, "(self, batch_size, input_dims=None, duration_sec=None, "
                                    "repetitions=None, warmup_calls=100, include_io=True, "
                                    "dtype=None, **kwargs)"),
            (BaseInferencer.benchmark, "(self, batch_size=None, input_dimensions=None, "
                                       "duration_sec=None, repetitions=None, warmup_calls=100, "
                                       "dtype=None, include_io=True, telemetry_dict=None, "
                                       "benchmark_mode=None, **predict_args)"),
            (BaseInferencer._benchmark_loop, "(self, *, benchmark_iter, include_io=True, "
                                             "benchmark_mode=None, **predict_args)"),
            (LoadedModel.predict, "(self, /, x=None, x_preprocess_function=None, "
                                  "x_postprocess_function=None, **kwargs)"),
        ]
        for function, expected in cases:
            with self.subTest(function=function.__qualname__):
                self.assertEqual(str(inspect.signature(function)), expected)

    def test_reprs_and_help_read_like_python_functions(self):
        self.assertIs(Orvane.load, orvane.load)
        for function, text in [(LoadedModel.benchmark, "<function LoadedModel.benchmark>"),
                               (LoadedModel.predict, "<function LoadedModel.predict>"),
                               (Orvane.load, "<function Orvane.load>")]:
            self.assertEqual(repr(function), text)
        model = LoadedModel.__new__(LoadedModel)
        model._LoadedModel__inferencer = types.SimpleNamespace(_checkpoint_file="m.onnx")
        bound = model.benchmark
        self.assertTrue(repr(bound).startswith("<bound method LoadedModel.benchmark of "))
        self.assertEqual(list(inspect.signature(bound).parameters)[0], "batch_size")

        page = pydoc.render_doc(orvane.load, renderer=pydoc.plaintext)
        self.assertIn("load(model_path, framework_type=None", page)
        self.assertIn("returns a LoadedModel", page)
        page = pydoc.render_doc(LoadedModel, renderer=pydoc.plaintext)
        self.assertIn("benchmark(self, batch_size, input_dims=None", page)
        self.assertNotIn("pybind11", page)

    def test_failed_load_names_the_factory_plainly(self):
        initializer = InferencerFactory.create_inferencer_factory(
            framework=FrameworkType.ONNX, model_checkpoint_file_path="/nonexistent/model.onnx")
        with self.assertRaises(OrvaneError) as caught:
            LoadedModel(initializer)
        self.assertIn("functools.partial(<function InferencerFactory.get_inferencer_for_framework>",
                      str(caught.exception))
        self.assertNotIn("pybind11", str(caught.exception))


class TestTypeStubs(unittest.TestCase):
    def test_stubs_match_the_runtime(self):
        # A fresh interpreter with the GPU stand-ins, so that every public
        # module (the CUDA wrapper's too) imports.
        done = run_python(f"import runpy, sys\nsys.argv = ['generate_stubs', '--check']\n"
                          f"runpy.run_path({str(GENERATOR)!r}, run_name='__main__')",
                          stand_ins=True, env=GPU_MACHINE, check=False, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_stubs_are_valid_python_and_the_package_is_marked_typed(self):
        stubs = ROOT / "stubs" / "orvane"
        self.assertTrue((stubs / "py.typed").is_file())
        files = list(stubs.rglob("*.pyi"))
        self.assertIn(stubs / "__init__.pyi", files)
        for path in files:
            with self.subTest(stub=str(path.relative_to(stubs))):
                ast.parse(path.read_text(encoding="utf8"), filename=str(path))


if __name__ == "__main__":
    unittest.main()
