"""BaseInferencer: declaration, construction and release, settings, metadata,
legend, prediction entry points, memory readings and model size."""
import contextlib
import gc
import io
import logging
import os
import types
import unittest
from contextlib import redirect_stdout
from unittest import mock

import numpy as np

import orvane.frameworks.base_inferencer as base_module
from orvane.common.data_classes.tensor_metadata import TensorMetadata
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import (FailedToLoadCheckpointError, ForwardPassNotImplemented,
                                      InvalidInferenceHardware, InvalidInputDimensions,
                                      OrvaneError)
from orvane.common.utils import CPUTimer, GPUtilWrapper, jtopWrapper
from orvane.frameworks.base_inferencer import BaseInferencer
from tests.test_utils.child_python import GPU_MACHINE, JETSON_BOARD, run_python
from tests.test_utils.temporary_files import temporary_folder
from product_tests.support.doubles import DescribedInferencer, NumpyInferencer

LOGGER = "product_tests.support.doubles"
ABSTRACT = ["_assert_loaded_successfully", "_dispose_all_resources", "_load_model",
            "framework_type", "framework_version", "predict"]


@contextlib.contextmanager
def logged(name: str = LOGGER, level: int = logging.DEBUG):
    """Collects "LEVEL:message" of the records that the logger `name` handles.
    Construction re-applies the logging configuration, which would drop a
    handler attached beforehand, so records are taken where loggers hand them
    to their handlers."""
    lines = []
    original = logging.Logger.handle

    def handle(logger, record):
        if logger.name == name and record.levelno >= level:
            lines.append(f"{record.levelname}:{record.getMessage()}")
        return original(logger, record)

    with mock.patch.object(logging.Logger, "handle", handle):
        yield lines


class CheckpointFixture(unittest.TestCase):
    """A one-megabyte checkpoint file in a fresh folder."""

    def setUp(self):
        self.folder = temporary_folder(self, prefix="base_inferencer_")
        self.checkpoint = os.path.join(self.folder, "model.bin")
        with open(self.checkpoint, "wb") as out:
            out.write(b"\0" * 1048576)

    def make(self, cls=NumpyInferencer, **kwargs):
        kwargs.setdefault("inference_hardware", InferenceHardware.CPU)
        return cls(self.checkpoint, **kwargs)


class TestDeclaration(unittest.TestCase):
    def test_module_constants_and_bindings(self):
        self.assertEqual(sorted(BaseInferencer.__abstractmethods__), ABSTRACT)
        self.assertIsInstance(base_module.BENCHMARK_DURATION, float)
        self.assertEqual(base_module.BENCHMARK_DURATION, 60.0)
        self.assertEqual(base_module.BENCHMARK_WARMUP_CALLS, 100)
        self.assertEqual(base_module.DYNAMIC_BATCH_SIZE_INDICATORS, [-1, 0, "N", None, False])
        self.assertIs(BaseInferencer._dynamic_batch_size_indicators,
                      base_module.DYNAMIC_BATCH_SIZE_INDICATORS)
        self.assertIn(0.0, BaseInferencer._dynamic_batch_size_indicators)
        self.assertIs(base_module.GPUtil, GPUtilWrapper)
        self.assertIs(base_module.jtop, jtopWrapper)
        from orvane.common.logger_factory import ILogger
        self.assertEqual(BaseInferencer.__mro__[1:], (ILogger, base_module.ABC, object))
        self.assertEqual(BaseInferencer.__module__, "orvane.frameworks.base_inferencer")
        self.assertIsNone(BaseInferencer.__doc__)
        self.assertFalse(hasattr(BaseInferencer, "__verify_input_dims"))
        self.assertTrue(hasattr(BaseInferencer, "_BaseInferencer__verify_input_dims"))
        self.assertTrue(BaseInferencer.framework_type.__isabstractmethod__)

    def test_open_abstract_members_refuse_construction_before_any_code_runs(self):
        with self.assertRaises(TypeError):
            BaseInferencer("x")
        for missing in ABSTRACT:
            with self.subTest(missing=missing):
                namespace = {name: getattr(NumpyInferencer, name) for name in ABSTRACT
                             if name != missing}
                namespace["__init__"] = NumpyInferencer.__init__
                incomplete = type("Incomplete", (BaseInferencer,), namespace)
                with self.assertRaisesRegex(TypeError, missing):
                    incomplete("x", function=None)

    def test_warmup_default_is_taken_when_the_class_is_made(self):
        double = types.SimpleNamespace()
        with mock.patch.object(base_module, "BENCHMARK_WARMUP_CALLS", 5):
            calls = []

            class Probe(NumpyInferencer):
                def predict(self, x=None, **kwargs):
                    calls.append(1)
                    return [1]

            folder = temporary_folder(self)
            path = os.path.join(folder, "m")
            open(path, "wb").close()
            double = Probe(path, inference_hardware="cpu", input_dims=(1,))
            double.benchmark(1, repetitions=1)
        self.assertEqual(len(calls), 101)

    def test_bare_hooks_and_signatures(self):
        self.assertIs(BaseInferencer._is_batch_size_static([[8, 3]]), 8)
        with self.assertRaises(TypeError):
            BaseInferencer._benchmark_loop(None, range(1))


class TestConstruction(CheckpointFixture):
    def setUp(self):
        super().setUp()
        NumpyInferencer.disposed.clear()

    def test_default_hardware_follows_gpu_present_and_given_values_stay(self):
        for present, expected in ((False, InferenceHardware.CPU), (True, InferenceHardware.GPU)):
            with self.subTest(present=present), \
                    mock.patch.object(base_module, "GPU_PRESENT", present), \
                    mock.patch.object(BaseInferencer, "_get_memory", lambda self, *a: None):
                self.assertIs(self.make(inference_hardware=None).inference_hardware, expected)
        with mock.patch.object(base_module, "GPU_PRESENT", True):
            double = self.make(inference_hardware="cpu")
        self.assertEqual(type(double.inference_hardware), str)
        self.assertEqual(double.inference_hardware, InferenceHardware.CPU)

    def test_order_of_the_settings_filled_after_loading(self):
        double = self.make(DescribedInferencer, input_dims=(3, 4), model_batch=8,
                           model_dtype=[np.int8])
        self.assertEqual(double.input_dims, [(3, 4)])
        self.assertEqual(double.hook_calls, ["dtype", "batch"])
        self.assertEqual(double.inference_dtype, [np.int8])
        self.assertEqual(double.static_batch_size, 8)
        # Given values, even falsy ones, are never replaced.
        double = self.make(DescribedInferencer, input_dims=[(1,)], inference_dtype=np.float16,
                           static_batch_size=0, model_batch=8)
        self.assertEqual(double.hook_calls, [])
        self.assertEqual((double.inference_dtype, double.static_batch_size), (np.float16, 0))
        self.assertEqual(double.checkpoint_file, self.checkpoint)

    def test_fetched_dims_bypass_validation_and_dtype_fallbacks(self):
        double = self.make(DescribedInferencer, model_dims=[[3, 224]])
        self.assertEqual(double.input_dims, [[3, 224]])
        self.assertIsNone(double.inference_dtype)
        double = self.make(DescribedInferencer, model_dtype=NotImplementedError())
        self.assertEqual(double.inference_dtype, [np.float32])
        with self.assertRaises(ValueError):
            self.make(DescribedInferencer, model_dtype=ValueError("boom"))

    def test_missing_dimensions_log_one_warning(self):
        with logged(level=logging.WARNING) as logs:
            double = self.make()
        self.assertIsNone(double.input_dims)
        self.assertEqual(logs, [
            "WARNING:The input dimensions for the model were not specified, and they "
            f"could not be fetched automatically from {self.checkpoint}. Please specify the "
            "input dimensions upon benchmark() call."])

    def test_invalid_dimensions_fail_before_loading_and_the_object_is_still_released(self):
        loads = []

        class Watched(NumpyInferencer):
            def _load_model(self):
                loads.append(1)
                super()._load_model()

        with self.assertRaisesRegex(AssertionError, "input_dims must be a list"):
            self.make(Watched, input_dims="abc", tag="invalid")
        gc.collect()
        self.assertEqual(loads, [])
        self.assertEqual(NumpyInferencer.disposed, ["invalid"])

    def test_failed_load_check_raises_its_message_and_releases_once(self):
        with self.assertRaises(FailedToLoadCheckpointError) as caught:
            self.make(function=None, tag="broken")
        self.assertEqual(str(caught.exception), "The numpy model was not loaded")
        del caught
        gc.collect()
        self.assertEqual(NumpyInferencer.disposed, ["broken"])

    def test_dropping_a_double_disposes_it_exactly_once(self):
        double = self.make(tag="one")
        double._dispose_all_resources()
        self.assertFalse(hasattr(double, "model"))
        del double
        gc.collect()
        self.assertEqual(NumpyInferencer.disposed, ["one", "one"])  # explicit, then finaliser
        double = self.make(tag="two")
        del double
        gc.collect()
        self.assertEqual(NumpyInferencer.disposed.count("two"), 1)

    def test_component_check_and_resource_deleter(self):
        double = self.make()
        for falsy in (None, False, 0, "", []):
            with self.subTest(value=falsy):
                with self.assertRaises(FailedToLoadCheckpointError) as caught:
                    double._assert_checkpoint_component(falsy, "missing session")
                self.assertEqual(caught.exception.args, ("missing session",))
        self.assertIsNone(double._assert_checkpoint_component(1, "x"))
        double.resource = object()
        double._delete_instance_resource("resource")
        self.assertFalse(hasattr(double, "resource"))
        double._delete_instance_resource("resource")
        double._delete_instance_resource("never_there")
        with self.assertRaises(AttributeError):
            double._delete_instance_resource("framework_type")  # a class property

    def test_base_bodies_and_read_only_properties(self):
        double = self.make()
        with self.assertRaisesRegex(NotImplementedError,
                                    "^Please implement a __dispose_all_resources method for "
                                    "NumpyInferencer$"):
            BaseInferencer._dispose_all_resources(double)
        for call in (BaseInferencer._load_model, BaseInferencer._assert_loaded_successfully,
                     lambda d: BaseInferencer.predict(d, 1)):
            with self.assertRaises(NotImplementedError) as caught:
                call(double)
            self.assertEqual(str(caught.exception), "")
        for name in ("checkpoint_file", "inference_dtype", "inference_hardware",
                     "framework_type", "framework_version"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(double, name, "other")

    def test_logger_level_is_shared_by_the_objects_of_one_module(self):
        first = self.make(logging_verbosity=10)
        self.assertEqual(first._logger.name, LOGGER)
        self.make(logging_verbosity=30)
        self.assertEqual(first._logger.level, 30)


class TestSettings(CheckpointFixture):
    def test_input_dims_setter(self):
        double = self.make()
        double.input_dims = (3, 224, 224)
        self.assertEqual(double.input_dims, [(3, 224, 224)])
        dims = [(3,)]
        double.input_dims = dims
        dims.append((5,))
        self.assertIs(double.input_dims, dims)
        for accepted in ([(True, 224)], [(3, "x")], [(3, 224), "anything"], None):
            double.input_dims = accepted
        double.input_dims = [(1,)]
        rejected = [
            ([[3, 224, 224]], "input_dims first element is not a tuple, got: [[3, 224, 224]]"),
            ((), "input_dims is an list of an empty tuple."),
            ([()], "input_dims is an list of an empty tuple."),
            ([("3", 224)], "input_dims must be a list of tuples of ints, representing the "
                           "inputs shapes, got: [('3', 224)]"),
            ([(3.0,)], None), ([(None,)], None), ([(np.int64(3),)], None),
            (((3, 224, 224), (10,)), "input_dims must be a list of tuples of ints, "
                                     "representing the inputs shapes, got: "
                                     "[((3, 224, 224), (10,))]"),
            ("abc", "input_dims must be a list"), ({"a": 1}, "input_dims must be a list"),
            ([], "input_dims is an empty list."), (0, "input_dims must be a list"),
        ]
        for value, message in rejected:
            with self.subTest(value=value):
                with self.assertRaises(AssertionError) as caught:
                    double.input_dims = value
                if message:
                    self.assertEqual(str(caught.exception), message)
                self.assertEqual(double.input_dims, [(1,)])

    def test_static_batch_size_is_stored_unchecked(self):
        double = self.make()
        for value in (0, -1, "N", None, 8):
            double.static_batch_size = value
            self.assertEqual(double.static_batch_size, value)

    def test_is_batch_size_static(self):
        class Shapes(list):
            pass

        cases = [([[8, 3, 224, 224]], 8), ([(8, 3, 224, 224)], 8), ([8, 3, 224, 224], 8),
                 ([[-1, 3]], False), ([[0, 3]], False), ([["N", 3]], False),
                 ([[None, 3]], False), ([None, 3], False), ((8, 3), False), (None, False),
                 (Shapes([8, 3]), False), (["N"], False)]
        for dims, expected in cases:
            with self.subTest(dims=dims):
                self.assertIs(BaseInferencer._is_batch_size_static(dims), expected)
        self.assertIs(BaseInferencer._is_batch_size_static([True, 3]), True)
        for dims in ([], [[]]):
            with self.assertRaises(IndexError):
                BaseInferencer._is_batch_size_static(dims)


class TestMetadataAndExampleInputs(CheckpointFixture):
    def test_base_hooks_are_empty_and_properties_cache(self):
        double = self.make(DescribedInferencer, input_dims=(1,))
        self.assertIsNot(BaseInferencer._get_inputs_metadata(double),
                         BaseInferencer._get_inputs_metadata(double))
        self.assertEqual(BaseInferencer.get_framework_specific_metadata(double), {})
        first = double.inputs_metadata
        self.assertIs(double.inputs_metadata, first)
        self.assertEqual(double.outputs_metadata, [])
        self.assertEqual(double.hook_calls.count("inputs"), 1)
        self.assertEqual(double.hook_calls.count("outputs"), 1)

    def test_example_inputs_from_metadata(self):
        records = [TensorMetadata(name="a", datatype=np.int64, shape=("s", 3)),
                   TensorMetadata(name="b", datatype=np.float16, shape=(-1, 5, 5))]
        for batch, rows in ((None, 1), (0, 1), (2, 2)):
            with self.subTest(batch=batch):
                double = self.make(DescribedInferencer, inputs_metadata=records,
                                   model_batch=batch, input_dims=(1,))
                a, b = double.example_inputs
                self.assertEqual((a.shape, a.dtype), ((rows, 3), np.int64))
                self.assertEqual((b.shape, b.dtype), ((rows, 5, 5), np.float16))
                self.assertTrue((b == b[0]).all())
        # A dimension the model leaves open needs dimensions from the caller.
        symbolic = [TensorMetadata(name="a", datatype=np.float32, shape=(1, "s", 224))]
        with self.assertRaisesRegex(InvalidInputDimensions,
                                    r"^Input 'a' has the open dimension 's' in its dimensions "
                                    r"\('s', 224\).*via 'input_dims' argument\.$"):
            self.make(DescribedInferencer, inputs_metadata=symbolic).example_inputs
        given = self.make(DescribedInferencer, inputs_metadata=symbolic, input_dims=[(7, 224)])
        (batch,) = given.example_inputs
        self.assertEqual((batch.shape, batch.dtype), ((1, 7, 224), np.float32))

    def test_example_inputs_fallback_and_its_errors(self):
        double = self.make(DescribedInferencer, input_dims=(3, 4), model_dtype=[np.float32],
                           model_batch=4)
        (batch,) = double.example_inputs
        self.assertEqual((batch.shape, batch.dtype), ((4, 3, 4), np.float32))
        double = self.make(DescribedInferencer)
        double.hook_calls.clear()
        with self.assertRaisesRegex(AssertionError, "^Input dimensions were not supplied during "
                                                    "initialization and could not be inferred$"):
            double.example_inputs
        self.assertEqual(double.hook_calls, ["inputs", "batch", "dtype"])
        double = self.make(input_dims=(3,), inference_dtype=np.float32)
        with self.assertRaisesRegex(AssertionError, r"^Input data types were not supplied "
                                                    r"during initialization and could not be "
                                                    r"inferred\.$"):
            double.example_inputs


class TestLegend(CheckpointFixture):
    def test_base_legend(self):
        double = self.make(input_dims=(1,))
        legend = double.legend
        self.assertEqual(list(legend), ["model_path", "model_inputs", "model_outputs",
                                        "inference_hardware", "framework"])
        self.assertEqual(legend["model_path"], self.checkpoint)
        self.assertEqual((legend["model_inputs"], legend["model_outputs"]), ([], []))
        self.assertIs(legend["inference_hardware"], InferenceHardware.CPU)
        self.assertEqual(legend["framework"], {"type": "onnx", "version": np.__version__})
        legend.clear()
        self.assertEqual(len(double.legend), 5)

    def test_unimplemented_metadata_becomes_none_with_a_warning(self):
        record = TensorMetadata(name="a", datatype=np.float32, shape=(1,))
        for inputs, outputs, hooks in ((NotImplementedError(), [], ["inputs"]),
                                       ([record], NotImplementedError(), ["inputs", "outputs"])):
            double = self.make(DescribedInferencer, input_dims=(1,), inputs_metadata=inputs,
                               outputs_metadata=outputs)
            double.hook_calls.clear()
            with logged() as logs:
                legend = double.legend
            self.assertEqual(double.hook_calls, hooks)
            self.assertEqual((legend["model_inputs"], legend["model_outputs"]), (None, None))
            self.assertEqual(logs, ["WARNING:Legend will not include "
                                           "inputs/outputs metadata (DescribedInferencer model)."])
        double = self.make(DescribedInferencer, input_dims=(1,), inputs_metadata=ValueError("x"))
        with self.assertRaises(ValueError):
            double.legend

    def test_framework_specific_metadata_is_merged(self):
        class Specific(NumpyInferencer):
            extra = None

            def get_framework_specific_metadata(self):
                return self.extra

        double = self.make(Specific, input_dims=(1,))
        for empty in ({}, None):
            double.extra = empty
            self.assertEqual(len(double.legend), 5)
        double.extra = {"engine": "e", "model_path": "replaced", "z": 1}
        legend = double.legend
        self.assertEqual(list(legend), ["model_path", "model_inputs", "model_outputs",
                                        "inference_hardware", "framework", "engine", "z"])
        self.assertEqual(legend["model_path"], "replaced")
        double.extra = [("pair", 2)]
        self.assertEqual(double.legend["pair"], 2)

    def test_failing_version_fails_the_legend_and_print(self):
        class NoVersion(NumpyInferencer):
            @property
            def framework_version(self):
                raise RuntimeError("no version")

        double = self.make(NoVersion, input_dims=(1,))
        out = io.StringIO()
        with redirect_stdout(out), self.assertRaisesRegex(RuntimeError, "no version"):
            double._print_legend()
        self.assertEqual(out.getvalue(), "")
        double = self.make(input_dims=(1,))
        with redirect_stdout(out):
            self.assertIsNone(double._print_legend())
        self.assertTrue(out.getvalue().startswith("{ 'framework': {"))
        self.assertTrue(out.getvalue().endswith("'model_path': '" + self.checkpoint + "'}\n"))


class TestPredictionEntryPoints(CheckpointFixture):
    def test_call_forwards_to_predict(self):
        sentinel = [np.ones(1)]

        class Fixed(NumpyInferencer):
            def predict(self, x=None, **kwargs):
                self.calls.append(dict(kwargs, x=x))
                return sentinel

        double = self.make(Fixed, input_dims=(1,))
        self.assertIs(double("input", flag=3), sentinel)
        self.assertEqual(double.calls, [{"x": "input", "flag": 3}])
        for args, kwargs in (((), {}), ((), {"flag": 1}), ((1, 2), {})):
            with self.assertRaises(TypeError):
                double(*args, **kwargs)
        self.assertEqual(len(double.calls), 1)

    def test_optional_operations_fail_with_fixed_errors(self):
        double = self.make(input_dims=(1,))
        for args in ((), (1,)):
            with self.assertRaises(NotImplementedError) as caught:
                double.predict_async(*args)
            self.assertEqual(str(caught.exception),
                             "Asynchronous prediction is not supported for this model's framework")
        with self.assertRaises(OrvaneError) as caught:
            double._forward_pass(np.ones(1))
        self.assertIs(type(caught.exception), ForwardPassNotImplemented)
        self.assertEqual(str(caught.exception), "")
        with self.assertRaisesRegex(NotImplementedError,
                                    "^get_layers_profile_dataframe is not implemented for "
                                    "NumpyInferencer$"):
            double.get_bottlenecks()

    def test_timer_follows_the_hardware(self):
        double = self.make(input_dims=(1,))
        first, second = double._get_timer(), double._get_timer()
        self.assertIsInstance(first, CPUTimer)
        self.assertIsNot(first, second)
        first.start()
        self.assertGreaterEqual(first.stop(), 0.0)
        double._inference_hardware = "tpu"
        with self.assertRaises(InvalidInferenceHardware) as caught:
            double._get_timer()
        self.assertEqual(caught.exception.args, ("tpu",))

    def test_timed_predict(self):
        double = self.make(input_dims=(1,))
        outputs, elapsed = double.timed_predict(np.ones(2))
        self.assertEqual(double.calls[-1]["x"].tolist(), [1.0, 1.0])
        self.assertEqual(outputs[0].tolist(), [3.0, 3.0])
        self.assertIsInstance(elapsed, float)
        self.assertGreaterEqual(elapsed, 0.0)


class FakeGPUtil:
    gpus = [types.SimpleNamespace(memoryUsed=100.0, memoryTotal=800.0, memoryFree=700.0),
            types.SimpleNamespace(memoryUsed=5.0, memoryTotal=9.0, memoryFree=4.0)]

    @classmethod
    def getGPUs(cls):
        return cls.gpus

    @staticmethod
    def get_memory(gpu, attr="used"):
        return GPUtilWrapper.get_memory(gpu, attr)


class MissingLibrary:
    @staticmethod
    def getGPUs():
        raise NameError("name 'GPUtil' is not defined")

    @staticmethod
    def get_memory(attr="used"):
        raise NameError("name 'jtop' is not defined")


class FakeJetson:
    @staticmethod
    def get_memory(attr="used"):
        return {"used": 2048.0 / 1024.0}[attr] if attr == "used" else jtopWrapper.ATTR_MAP[attr]


class TestMemoryAndModelSize(CheckpointFixture):
    def test_cpu_has_no_figure(self):
        double = self.make(input_dims=(1,))
        self.assertIsNone(double._system_startpoint_memory_used)
        with logged() as logs:
            for attribute in ("used", "total", "nonsense"):
                self.assertIsNone(double._get_memory(attribute))
        self.assertEqual(logs, [])
        with logged() as logs:
            self.assertIsNone(double._get_memory(warn=True))
        self.assertEqual(logs, ["WARNING:CPU memory profiling is not currently "
                                       "not supported"])

    def test_gpu_readings(self):
        gpu = dict(inference_hardware=InferenceHardware.GPU, input_dims=(1,))
        with mock.patch.object(base_module, "GPUtil", FakeGPUtil):
            double = self.make(**gpu)
            self.assertEqual(double._system_startpoint_memory_used, 100.0)
            self.assertEqual(double._get_memory("total"), 800.0)
            self.assertEqual(double._get_memory("free"), 700.0)
        with mock.patch.object(FakeGPUtil, "gpus", []), \
                mock.patch.object(base_module, "GPUtil", FakeGPUtil), \
                mock.patch.object(base_module, "jtop", FakeJetson):
            self.assertEqual(double._get_memory(), 2.0)
        with mock.patch.object(base_module, "GPUtil", MissingLibrary), \
                mock.patch.object(base_module, "jtop", MissingLibrary):
            with self.assertRaises(EnvironmentError) as caught:
                double._get_memory()
            self.assertEqual(str(caught.exception),
                             "Cannot get GPU memory size because jtop could not be imported.")
            self.assertIsInstance(caught.exception.__context__, NameError)
            self.assertIsNone(caught.exception.__cause__)
            with self.assertRaises(EnvironmentError):
                self.make(**gpu)

    def test_gpu_readings_through_the_real_readers(self):
        # On a Jetson board the probe finds the board's GPU, while GPUtil
        # lists none, so the memory readers fall back to the board's RAM
        # figures. On an ordinary GPU machine they read GPUtil's first GPU.
        code = """
            import orvane
            from product_tests.support.doubles import NumpyInferencer
            d = NumpyInferencer("x", inference_hardware="gpu", input_dims=(1,))
            print(orvane.GPU_PRESENT, d._system_startpoint_memory_used, d._get_memory("total"))
            """
        jetson = run_python(code, stand_ins=True,
                            env={**JETSON_BOARD, "ORVANE_STANDIN_GPU_COUNT": "0",
                                 "ORVANE_STANDIN_JTOP_RAM_USE": "4096",
                                 "ORVANE_STANDIN_JTOP_RAM_TOT": "2097152"},
                            keep_import_lines=True).stdout
        self.assertTrue(jetson.startswith("Jetson stats: {\n"), jetson)
        self.assertEqual(jetson.splitlines()[-1], "True 4.0 2048.0")
        gpu = run_python(code, stand_ins=True,
                         env={**GPU_MACHINE, "ORVANE_STANDIN_GPU_USED_MB": "812"}).stdout
        self.assertEqual(gpu.splitlines(), ["True 812.0 8192.0"])

    def test_model_size(self):
        double = self.make(input_dims=(1,))
        with mock.patch.object(NumpyInferencer, "_get_model_size",
                               wraps=double._get_model_size) as size:
            self.assertEqual(double._model_memory_size, 1.0)
            os.remove(self.checkpoint)
            self.assertEqual(double._model_memory_size, 1.0)
            self.assertEqual(size.call_count, 1)
        # A checkpoint directory counts the files inside it.
        folder = os.path.join(self.folder, "saved_model")
        os.makedirs(os.path.join(folder, "variables"))
        for name, size_bytes in (("saved_model.pb", 262144), ("variables/data", 262144)):
            with open(os.path.join(folder, name), "wb") as out:
                out.write(b"\0" * size_bytes)
        self.assertEqual(NumpyInferencer(folder, input_dims=(1,))._get_model_size(), 0.5)
        with self.assertRaises(FileNotFoundError):
            double._get_model_size()
        double._checkpoint_file = object()
        with self.assertRaises(TypeError):
            double._get_model_size()

    def test_bottlenecks_pick_the_slowest_layers(self):
        import pandas as pd

        class Profiled(NumpyInferencer):
            def get_layers_profile_dataframe(self):
                return pd.DataFrame({"Layer Name": ["L1", "L2", "L3", "L4", "L5"],
                                     "ms": [1, 5, 3, 5, 2]})

        double = self.make(Profiled, input_dims=(1,))
        self.assertEqual(list(double.get_bottlenecks(3)["Layer Name"]), ["L2", "L4", "L3"])
        self.assertEqual(list(double.get_bottlenecks(num_layers=20)["Layer Name"]),
                         ["L2", "L4", "L3", "L5", "L1"])


if __name__ == "__main__":
    unittest.main()
