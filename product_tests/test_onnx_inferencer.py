"""The ONNX Runtime back-end: import guard, session, queries, prediction, layer profile."""
from product_tests.support.requires import requires

requires("onnx", "onnxruntime")

import contextlib
import io
import json
import logging
import os
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest
from unittest import mock

import numpy as np
import onnxruntime

from orvane.common.enums.framework_type import FrameworkType
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import (FailedToLoadCheckpointError, InvalidInferenceHardware,
                                      ModelFrameworkNotLoadedError, ModelFrameworkRuntimeError,
                                      ModelValueError, OrvaneError)
from orvane.frameworks import onnx_inferencer
from orvane.frameworks.onnx_inferencer import OnnxInferencer
from tests.test_utils.model_writers import onnx as onnx_models
from tests.test_utils.child_python import run_python

LOGGER = "orvane.frameworks.onnx_inferencer"
TYPE_HELPER = "onnxruntime.transformers.io_binding_helper"


class ModelFolder(unittest.TestCase):
    """Writes the test models into one temporary folder per test class."""

    @classmethod
    def setUpClass(cls):
        cls._folder = tempfile.TemporaryDirectory()
        cls.folder = cls._folder.name

    @classmethod
    def tearDownClass(cls):
        cls._folder.cleanup()

    def profiling_options(self) -> onnxruntime.SessionOptions:
        """Session options that keep profiling traces in the test folder."""
        options = onnxruntime.SessionOptions()
        options.profile_file_prefix = os.path.join(self.folder, "profile")
        return options


class TestImportGuard(unittest.TestCase):
    """Runs in child processes: each case needs a fresh interpreter."""

    # A finder that decides the fate of every import of onnxruntime and cupy:
    # RUNTIME lists what successive onnxruntime attempts do, CUPY whether it imports.
    CHILD = textwrap.dedent("""
        import importlib.abc, importlib.util, json, sys
        RUNTIME, CUPY = sys.argv[1].split(","), sys.argv[2]
        attempts = []

        class EmptyModule(importlib.abc.Loader):
            def create_module(self, module_spec):
                return None

            def exec_module(self, module):
                pass

        class Gate(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path, target=None):
                if name == "cupy":
                    attempts.append("cupy")
                    if CUPY == "absent":
                        raise ModuleNotFoundError("No module named 'cupy'", name="cupy")
                    return importlib.util.spec_from_loader("cupy", EmptyModule())
                if name == "onnxruntime":
                    fate = RUNTIME.pop(0) if RUNTIME else "ok"
                    attempts.append(fate)
                    if fate == "import":
                        raise ImportError("runtime attempt %d failed" % len(attempts))
                    if fate == "runtime":
                        raise RuntimeError("broken runtime package")
                return None

        sys.meta_path.insert(0, Gate())
        import orvane
        result = {"after_root": "onnxruntime" in sys.modules}
        try:
            import orvane.frameworks.onnx_inferencer as module
            result.update(ok=True, cp=hasattr(module, "cp"),
                          rt=module.onnx_rt is sys.modules["onnxruntime"],
                          invalid=module.InvalidArgument.__name__)
        except Exception as error:
            result.update(ok=False, error=type(error).__name__, text=str(error),
                          left="orvane.frameworks.onnx_inferencer" in sys.modules,
                          context=str(error.__context__),
                          context_of_context=str(getattr(error.__context__, "__context__", "")))
            import orvane.frameworks.onnx_inferencer as module
            result["retried"] = module.onnx_rt is sys.modules["onnxruntime"]
        result["attempts"] = attempts
        print(json.dumps(result))
    """)

    def run_child(self, runtime: str, cupy: str) -> dict:
        done = subprocess.run([sys.executable, "-c", self.CHILD, runtime, cupy],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout.strip().splitlines()[-1])

    def test_runtime_importable_and_not_imported_by_the_package(self):
        result = self.run_child("ok", "absent")
        self.assertFalse(result["after_root"])
        self.assertEqual((result["ok"], result["cp"], result["rt"], result["invalid"]),
                         (True, False, True, "InvalidArgument"))
        self.assertEqual(result["attempts"], ["ok"])

    def test_retry_after_cupy_succeeds(self):
        result = self.run_child("import", "present")
        self.assertEqual((result["ok"], result["cp"], result["rt"]), (True, True, True))
        self.assertEqual(result["attempts"], ["import", "cupy", "ok"])

    def test_failures_give_plugin_dependency_error_and_a_later_import_retries(self):
        prefix = "Failed to import plugin library. Is the needed subpackage installed? Error: "
        cases = [
            # (runtime attempts, cupy, last text, context, its context)
            ("import", "absent", "No module named 'cupy'", "No module named 'cupy'",
             "runtime attempt 1 failed"),
            ("import,import", "present", "runtime attempt 3 failed", "runtime attempt 3 failed",
             "runtime attempt 1 failed"),
        ]
        for runtime, cupy, last, context, first in cases:
            with self.subTest(runtime=runtime, cupy=cupy):
                result = self.run_child(runtime, cupy)
                self.assertEqual(result["error"], "PluginDependencyError")
                self.assertEqual(result["text"], prefix + last)
                self.assertEqual((result["context"], result["context_of_context"]),
                                 (context, first))
                self.assertFalse(result["left"])
                self.assertTrue(result["retried"])

    def test_other_errors_pass_unchanged_without_cupy(self):
        result = self.run_child("runtime", "present")
        self.assertEqual((result["error"], result["text"]), ("RuntimeError",
                                                             "broken runtime package"))
        self.assertNotIn("cupy", result["attempts"])


@contextlib.contextmanager
def logged_messages(level: int = logging.INFO):
    """The back-end's log messages at `level` or above. Each construction
    reconfigures its logger, so records are taken where loggers hand them on."""
    messages = []
    original = logging.Logger.handle

    def handle(logger, record):
        if logger.name == LOGGER and record.levelno >= level:
            messages.append(record.getMessage())
        return original(logger, record)

    with mock.patch.object(logging.Logger, "handle", handle):
        yield messages


def without_memory_readers():
    """Stands in for the GPU memory readers that these machines lack."""
    return mock.patch.object(OnnxInferencer, "_get_memory", return_value=None)


class TestSession(ModelFolder):
    def test_identity_model_round_trip_and_fetched_settings(self):
        model = OnnxInferencer(onnx_models.write_identity_model(self.folder),
                               inference_hardware="cpu")
        batch = np.random.rand(2, 3, 224, 224).astype(np.float32)
        outputs = model.predict(batch)
        self.assertEqual(len(outputs), 1)
        np.testing.assert_array_equal(outputs[0], batch)
        self.assertEqual(model.input_dims, [(3, 224, 224)])
        self.assertIsNone(model.static_batch_size)
        self.assertEqual(model.inference_dtype, [np.float32])
        self.assertEqual(model._onnxruntime_session_providers, ["CPUExecutionProvider"])
        self.assertEqual(model.framework_type, FrameworkType.ONNX)
        self.assertEqual(model.framework_type, "onnx")
        self.assertEqual(model.framework_version, onnxruntime.__version__)

        fixed = OnnxInferencer(onnx_models.write_fixed_batch_model(self.folder, batch=8),
                               inference_hardware=InferenceHardware.CPU)
        self.assertEqual(fixed.static_batch_size, 8)
        self.assertEqual(fixed.input_dims, [(3, 16, 16)])

    def test_session_options_own_or_callers(self):
        path = onnx_models.write_identity_model(self.folder)
        model = OnnxInferencer(path, inference_hardware="cpu")
        self.assertIsInstance(model.sess_options, onnxruntime.SessionOptions)
        self.assertEqual(model.sess_options.graph_optimization_level,
                         onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL)
        self.assertFalse(model.sess_options.enable_profiling)

        options = self.profiling_options()
        options.inter_op_num_threads = 3
        options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
        options.execution_mode = onnxruntime.ExecutionMode.ORT_PARALLEL
        with logged_messages(logging.WARNING) as warnings:
            model = OnnxInferencer(path, inference_hardware="cpu", profiling=True,
                                   session_options=options)
        self.assertIs(model.sess_options, options)
        self.assertEqual(options.inter_op_num_threads, 3)
        self.assertEqual(options.graph_optimization_level,
                         onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL)
        self.assertEqual(options.intra_op_num_threads, onnx_inferencer.NUM_OF_CPUS)
        self.assertEqual(options.execution_mode, onnxruntime.ExecutionMode.ORT_SEQUENTIAL)
        self.assertTrue(options.enable_profiling)
        self.assertTrue(options.use_deterministic_compute)
        self.assertEqual(warnings, ['You have specified "profiling=True" thus runtime latency '
                                    'will be affected! Please do not use this engine for '
                                    'benchmarks.'])
        model.predict(np.zeros((1, 3, 224, 224), np.float32))

    def test_bad_checkpoints_and_hardware(self):
        no_gpu = "Failed to load onnxruntime model on the GPU - CUDAExecutionProvider not available"
        cases = [
            ("missing file", os.path.join(self.folder, "missing.onnx"), "cpu",
             FailedToLoadCheckpointError, "", onnxruntime.capi.onnxruntime_pybind11_state.NoSuchFile),
            ("garbage bytes", onnx_models.write_garbage_file(self.folder), "cpu",
             FailedToLoadCheckpointError, "",
             onnxruntime.capi.onnxruntime_pybind11_state.InvalidProtobuf),
            ("no inputs", onnx_models.write_no_input_model(self.folder), "cpu",
             FailedToLoadCheckpointError, "Failed to initialize / infer the ONNX input name", None),
            ("upper-case hardware text", onnx_models.write_identity_model(self.folder), "CPU",
             FailedToLoadCheckpointError, "", InvalidInferenceHardware),
            ("gpu without a gpu", onnx_models.write_identity_model(self.folder), "gpu",
             FailedToLoadCheckpointError, "", InvalidInferenceHardware),
        ]
        for label, path, hardware, error, text, cause in cases:
            with self.subTest(label), without_memory_readers():
                with self.assertRaises(error) as caught:
                    OnnxInferencer(path, inference_hardware=hardware)
                self.assertEqual(str(caught.exception), text)
                if cause is None:
                    self.assertIsNone(caught.exception.__cause__)
                else:
                    self.assertIsInstance(caught.exception.__cause__, cause)
        with without_memory_readers(), logged_messages(logging.ERROR) as errors, \
                self.assertRaises(FailedToLoadCheckpointError) as caught:
            OnnxInferencer(onnx_models.write_identity_model(self.folder), inference_hardware="gpu")
        self.assertEqual(str(caught.exception.__cause__), no_gpu)
        self.assertEqual(errors, [no_gpu])
        with self.assertRaises(FailedToLoadCheckpointError) as caught:
            OnnxInferencer(onnx_models.write_identity_model(self.folder), inference_hardware="CPU")
        self.assertEqual(str(caught.exception.__cause__),
                         "Couldn't find an onnxruntime execution provider for inference "
                         "hardware CPU")

    def test_session_errors_are_mapped_with_cause(self):
        invalid = onnxruntime.capi.onnxruntime_pybind11_state.InvalidArgument
        cases = [
            (RuntimeError("boom"), ModelFrameworkRuntimeError, "Framework runtime error: boom"),
            (invalid("bad"), ModelValueError, "Invalid argument for ONNX model: bad"),
            (ValueError("odd"), ModelValueError, "Invalid argument for ONNX model: odd"),
            (KeyError("k"), FailedToLoadCheckpointError, ""),
        ]
        path = onnx_models.write_identity_model(self.folder)
        for raised, error, text in cases:
            with self.subTest(error=error.__name__, raised=type(raised).__name__):
                with mock.patch.object(onnxruntime, "InferenceSession", side_effect=raised), \
                        self.assertRaises(error) as caught:
                    OnnxInferencer(path, inference_hardware="cpu")
                self.assertEqual(str(caught.exception), text)
                self.assertIs(caught.exception.__cause__, raised)
        with mock.patch.object(onnxruntime, "InferenceSession", side_effect=KeyboardInterrupt), \
                self.assertRaises(KeyboardInterrupt):
            OnnxInferencer(path, inference_hardware="cpu")

    def test_providers_follow_the_gpu_probe(self):
        path = onnx_models.write_identity_model(self.folder)
        with mock.patch.object(onnx_inferencer, "GPU_PRESENT", True):
            with logged_messages() as messages:
                model = OnnxInferencer(path, inference_hardware="cpu")
            self.assertIn("Orvane utilizing the CPU although a GPU is available.", messages)
            self.assertEqual(model._onnxruntime_session_providers, ["CPUExecutionProvider"])
            # A runtime that offers CUDA gets the CUDA provider and untouched options.
            created = []
            real_session = onnxruntime.InferenceSession

            def session(path, sess_options, providers):
                created.append((sess_options.intra_op_num_threads, providers))
                return real_session(path, sess_options=sess_options,
                                    providers=["CPUExecutionProvider"])

            with mock.patch.object(onnxruntime, "get_available_providers",
                                   return_value=["CUDAExecutionProvider", "CPUExecutionProvider"]), \
                    mock.patch.object(onnx_inferencer.onnx_rt, "InferenceSession",
                                      side_effect=session), without_memory_readers():
                model = OnnxInferencer(path, inference_hardware="gpu", input_dims=[(3, 224, 224)])
            self.assertEqual(model._onnxruntime_session_providers, ["CUDAExecutionProvider"])
            self.assertEqual(created, [(0, ["CUDAExecutionProvider"])])

    def test_build_check(self):
        model = OnnxInferencer(onnx_models.write_identity_model(self.folder),
                               inference_hardware="cpu")
        check = model._OnnxInferencer__warn_if_runtime_compiled_for_wrong_hardware
        self.assertIn("Make sure the onnxruntime was compiled for inference hardware.",
                      check.__doc__)
        missing = ("Attempting to run inference on ONNX model, but the onnxruntime module is "
                   "not loaded. Please reinstall onnxrutime")
        for hardware, suffix in [("cpu", ""), ("gpu", "-gpu")]:
            with self.subTest(hardware=hardware), mock.patch.dict(sys.modules):
                del sys.modules["onnxruntime"]
                with self.assertRaises(ModelFrameworkNotLoadedError) as caught:
                    check(hardware)
                self.assertEqual(str(caught.exception), missing + suffix)
        with mock.patch.dict(sys.modules, {"onnxruntime": types.ModuleType("onnxruntime")}), \
                self.assertRaises(ModelFrameworkRuntimeError) as caught:
            check("cpu")
        self.assertIsNone(caught.exception.__cause__)
        self.assertIn("installation seems to be broken", str(caught.exception))
        for hardware, device, line in [
                ("cpu", "GPU", "Onnxruntime compiled for GPU although the target hardware is a CPU."),
                ("gpu", "CPU", "Onnxruntime compiled for CPU although the target hardware is a GPU.")]:
            with self.subTest(device=device), \
                    mock.patch.object(onnxruntime, "get_device", return_value=device), \
                    self.assertLogs(LOGGER, "INFO") as logs:
                check(hardware)
            self.assertEqual([r.getMessage() for r in logs.records], [line])

    def test_dispose_is_repeatable_and_ends_prediction(self):
        model = OnnxInferencer(onnx_models.write_identity_model(self.folder),
                               inference_hardware="cpu")
        model._dispose_all_resources()
        model._dispose_all_resources()
        for name in ["sess", "sess_options", "inputs_specifications", "inputs_count"]:
            self.assertFalse(hasattr(model, name), name)
        self.assertEqual(len(model.outputs_specifications), 1)
        with self.assertRaises(AttributeError):
            model.predict(np.zeros((1, 3, 224, 224), np.float32))

    def test_unknown_keyword_is_refused(self):
        with self.assertRaises(TypeError):
            OnnxInferencer(onnx_models.write_identity_model(self.folder), inference_hardware="cpu",
                           device=0)


class TestQueries(ModelFolder):
    def test_metadata_and_queries_of_each_model(self):
        five = OnnxInferencer(onnx_models.write_five_input_model(self.folder, width=8),
                              inference_hardware="cpu")
        self.assertEqual(five.input_dims, [(8,)] * 5)
        self.assertEqual(five.fetch_model_input_dtype(), [np.float32] * 5)
        self.assertEqual([m.name for m in five._get_inputs_metadata()],
                         onnx_models.FIVE_INPUT_NAMES)
        self.assertEqual([(m.name, m.shape) for m in five._get_outputs_metadata()],
                         [("out_main", ("batch_size", 8)), ("out_side", ("batch_size", 8))])

        mixed = OnnxInferencer(onnx_models.write_mixed_dtype_model(self.folder),
                               inference_hardware="cpu")
        # Compared as dtypes: the runtime's own type helper, when importable, says int64.
        expected = [np.dtype(t) for t in (np.longlong, np.float16, np.uint8, np.float64)]
        self.assertEqual([np.dtype(t) for t in mixed.inference_dtype], expected)
        self.assertEqual([np.dtype(m.datatype) for m in mixed.outputs_metadata], expected)
        feed = [np.arange(4, dtype=dtype).reshape(1, 4) for dtype in mixed.inference_dtype]
        for given, got in zip(feed, mixed.predict(feed)):
            np.testing.assert_array_equal(given, got)

    def test_unnamed_dimensions(self):
        model = OnnxInferencer(onnx_models.write_unnamed_dimension_model(self.folder),
                               inference_hardware="cpu")
        self.assertEqual(model.input_dims, [(3, None)])
        self.assertIsNone(model.static_batch_size)
        self.assertEqual(model._get_dimensions_from_graph(), [[None, 3, None]])
        for records in (model.inputs_metadata, model.outputs_metadata):
            self.assertEqual(records[0].shape, ("batch_size", 3, "dynamic"))
        self.assertIsNotNone(model.legend)

        batch_only = OnnxInferencer(
            onnx_models.write_unnamed_dimension_model(self.folder, shape=[None, 3, 4]),
            inference_hardware="cpu")
        example, = batch_only.example_inputs
        self.assertEqual((example.shape, example.dtype), ((1, 3, 4), np.float32))
        self.assertEqual(batch_only.predict(example)[0].shape, (1, 3, 4))

    def test_scalar_first_input_has_no_batch_size(self):
        model = OnnxInferencer(onnx_models.write_scalar_input_model(self.folder),
                               inference_hardware="cpu")
        self.assertIsNone(model.static_batch_size)
        self.assertEqual(model.input_dims, [()])
        self.assertEqual(model.predict(np.array(2.0, np.float32))[0], -2.0)

    def test_dimension_read_failure_is_logged_and_gives_none(self):
        model = OnnxInferencer(onnx_models.write_identity_model(self.folder),
                               inference_hardware="cpu")

        class Broken:
            @property
            def shape(self):
                raise ValueError("no shape")

        model.inputs_specifications = [Broken()]
        for query in (model.fetch_model_input_dimensions, model.fetch_model_batch_size):
            with self.subTest(query=query.__name__), self.assertLogs(LOGGER, "WARNING") as logs:
                self.assertIsNone(query())
            self.assertEqual([r.getMessage() for r in logs.records],
                             ["unable to get dimensions from graph): no shape"])

    def test_type_mapping_routes(self):
        model = OnnxInferencer(onnx_models.write_identity_model(self.folder),
                               inference_hardware="cpu")
        convert = model._get_ort_type_to_numpy_type
        with mock.patch.dict(sys.modules, {TYPE_HELPER: None}):
            for text, expected in [("tensor(float)", np.float32), ("tensor(int64)", np.longlong),
                                   ("tensor(uint8)", np.uint8), ("tensor(int32)", np.int32),
                                   ("tensor(float16)", np.float16),
                                   ("tensor(double)", np.float64), ("tensor(string)", np.object_),
                                   ("seq(tensor(float))", np.object_)]:
                self.assertIs(convert(text), expected)
            with self.assertRaises(KeyError) as caught:
                convert("tensor(nonsense)")
            self.assertEqual(caught.exception.args, ("tensor(nonsense)",))
            self.assertIsInstance(caught.exception.__context__, ImportError)

        sentinel = object()
        helper = types.ModuleType(TYPE_HELPER)
        helper.TypeHelper = types.SimpleNamespace(ort_type_to_numpy_type=lambda text: sentinel)
        with mock.patch.dict(sys.modules, {TYPE_HELPER: helper}):
            self.assertIs(convert("tensor(float)"), sentinel)
        helper.TypeHelper = types.SimpleNamespace()
        with mock.patch.dict(sys.modules, {TYPE_HELPER: helper}), \
                self.assertRaises(AttributeError):
            convert("tensor(float)")
        del helper.TypeHelper
        with mock.patch.dict(sys.modules, {TYPE_HELPER: helper}):
            self.assertIs(convert("tensor(uint8)"), np.uint8)

    def test_loading_and_describing_a_model_leaves_torch_unimported(self):
        # The runtime's own type helper imports torch when it is installed:
        # seconds and hundreds of MiB on every first load.
        path = onnx_models.write_mixed_dtype_model(self.folder)
        done = run_python(f"""
            import sys
            import orvane
            model = orvane.load({path!r}, inference_hardware="cpu")
            described = model.legend, model.example_inputs
            print(described[1][0].dtype, "torch" in sys.modules)
        """)
        self.assertEqual(done.stdout.split()[-2:], ["int64", "False"])

    def test_every_element_type_the_runtime_loads_has_a_numpy_type(self):
        # Each element type of the format, as the input of an Identity model
        # and of a Cast to float; whatever the runtime loads must load here.
        from onnx import TensorProto, helper
        loaded = []
        for name, elem_type in TensorProto.DataType.items():
            if elem_type == TensorProto.UNDEFINED:
                continue
            for op, attributes, out_type in (("Identity", {}, elem_type),
                                             ("Cast", {"to": TensorProto.FLOAT}, TensorProto.FLOAT)):
                graph = helper.make_graph(
                    [helper.make_node(op, ["x"], ["y"], **attributes)], "g",
                    [helper.make_tensor_value_info("x", elem_type, ["n", 2])],
                    [helper.make_tensor_value_info("y", out_type, ["n", 2])])
                model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)])
                model.ir_version = 10
                try:
                    onnxruntime.InferenceSession(model.SerializeToString(),
                                                 providers=["CPUExecutionProvider"])
                except Exception:  # noqa: BLE001 - a type this runtime cannot load
                    continue
                path = os.path.join(self.folder, f"type_{name}_{op}.onnx")
                with open(path, "wb") as out:
                    out.write(model.SerializeToString())
                with self.subTest(name, op=op):
                    inferencer = OnnxInferencer(path, inference_hardware="cpu")
                    datatypes = [m.datatype for m in inferencer.inputs_metadata + inferencer.outputs_metadata]
                    self.assertNotIn(None, datatypes)
                    loaded.append(name)
                break
        self.assertIn("STRING", loaded)
        self.assertIn("BFLOAT16", loaded)

    def test_a_model_with_string_inputs_loads_and_predicts(self):
        from onnx import TensorProto, helper
        graph = helper.make_graph(
            [helper.make_node("Identity", ["text"], ["same"])], "strings",
            [helper.make_tensor_value_info("text", TensorProto.STRING, ["n"])],
            [helper.make_tensor_value_info("same", TensorProto.STRING, ["n"])])
        path = onnx_models.save_model(graph, self.folder, "strings.onnx")
        model = OnnxInferencer(path, inference_hardware="cpu")
        self.assertEqual(model.fetch_model_input_dtype(), [np.object_])
        self.assertIs(model.inputs_metadata[0].datatype, np.object_)
        words = np.array(["one", "two words"], dtype=object)
        self.assertEqual(model.predict(words)[0].tolist(), ["one", "two words"])


class RecordingSession:
    """Stands in for the inference session: keeps what `run` was handed."""

    def __init__(self):
        self.calls = []

    def run(self, output_names, feed):
        self.calls.append((output_names, feed))
        return ["result"]


class TestPredict(ModelFolder):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.model = OnnxInferencer(onnx_models.write_five_input_model(cls.folder, width=4),
                                   inference_hardware="cpu")

    def inputs(self, count=5):
        return [np.full((2, 4), i, np.float32) for i in range(count)]

    def test_real_session_outputs_in_order(self):
        inputs = self.inputs()
        by_list = self.model.predict(inputs)
        by_name = self.model.predict(**dict(zip(reversed(onnx_models.FIVE_INPUT_NAMES),
                                                reversed(inputs))))
        self.assertEqual(len(by_list), 2)
        for first, second in zip(by_list, by_name):
            np.testing.assert_array_equal(first, second)
        np.testing.assert_array_equal(by_list[1], inputs[3] + inputs[4])
        np.testing.assert_array_equal(self.model(inputs)[1], by_list[1])

    def test_feed_routes_hold_the_callers_objects(self):
        names = onnx_models.FIVE_INPUT_NAMES
        inputs = self.inputs(6)
        single = np.zeros((1, 4), np.float32)
        pair = (inputs[0], inputs[1])
        routes = [
            ("list", lambda m: m.predict(inputs[:5]), dict(zip(names, inputs))),
            ("longer list", lambda m: m.predict(x=inputs), dict(zip(names, inputs))),
            ("one array", lambda m: m.predict(single), {names[0]: single}),
            ("tuple", lambda m: m.predict(pair), {names[0]: pair}),
            ("zero", lambda m: m.predict(0), {names[0]: 0}),
            ("keywords", lambda m: m.predict(None, in_2=single, other=1),
             {"in_2": single, "other": 1}),
            ("nothing", lambda m: m.predict(), {}),
        ]
        for label, call, feed in routes:
            with self.subTest(label):
                recorder = RecordingSession()
                with mock.patch.object(self.model, "sess", recorder):
                    self.assertEqual(call(self.model), ["result"])
                (output_names, given), = recorder.calls
                self.assertIsNone(output_names)
                self.assertEqual(list(given), list(feed))
                for name, value in feed.items():
                    self.assertIs(given[name], value)

    def test_refused_calls_do_not_run(self):
        message = ("Please specify explicitly: either use 'x' argument OR pass keyword arguments "
                   "for multiple inputs.")
        single = np.zeros((1, 4), np.float32)
        cases = [
            (lambda m: m.predict(single, in_1=single), ValueError),
            (lambda m: m.predict(x=single, telemetry_dict={}), ValueError),
            (lambda m: m.predict(self.inputs(4)), IndexError),
            (lambda m: m.predict([]), IndexError),
        ]
        for call, error in cases:
            recorder = RecordingSession()
            with self.subTest(error=error.__name__), \
                    mock.patch.object(self.model, "sess", recorder), self.assertRaises(error) as caught:
                call(self.model)
            self.assertEqual(recorder.calls, [])
            if error is ValueError:
                self.assertEqual(str(caught.exception), message)

    def test_runtime_errors_reach_the_caller_unchanged(self):
        wrong = [
            [i.astype(np.float64) for i in self.inputs()],
            [np.zeros((1, 1, 1, 1, 1, 1, 1), np.float32)] * 5,
            [self.inputs()[0]],
        ]
        for inputs in wrong:
            feed = dict(zip(onnx_models.FIVE_INPUT_NAMES, inputs))
            with self.subTest(shapes=[i.shape for i in inputs]):
                with self.assertRaises(Exception) as direct:
                    self.model.sess.run(None, feed)
                with self.assertRaises(Exception) as caught:
                    self.model.predict(**feed)
                self.assertNotIsInstance(caught.exception, OrvaneError)
                self.assertIs(type(caught.exception), type(direct.exception))
                self.assertEqual(str(caught.exception), str(direct.exception))

    def test_asynchronous_prediction_is_not_offered(self):
        with self.assertRaises(NotImplementedError):
            self.model.predict_async(self.inputs())


class TestBenchmark(ModelFolder):
    def test_benchmark_record(self):
        model = OnnxInferencer(onnx_models.write_identity_model(self.folder, dims=(3, 32, 32)),
                               inference_hardware="cpu")
        record = model.benchmark(8, repetitions=50, warmup_calls=5)
        self.assertEqual(record.batch_size, 8)
        self.assertAlmostEqual(record.throughput, 8000 / record.batch_inf_time)
        self.assertEqual(record.framework_type, "onnx")
        self.assertEqual(record.framework_version, onnxruntime.__version__)


class TestLayerProfile(ModelFolder):
    def test_profile_table_and_bottlenecks(self):
        model = OnnxInferencer(onnx_models.write_five_input_model(self.folder),
                               inference_hardware="cpu", profiling=True,
                               session_options=self.profiling_options())
        first_session = model.sess
        table = model.get_layers_profile_dataframe()
        self.assertIsNot(model.sess, first_session)
        self.assertEqual(list(table.columns), ["Layer Name", "ms", "Percentage"])
        self.assertGreaterEqual(len(table), 25)
        self.assertAlmostEqual(table["Percentage"].sum(), 100, delta=0.5)
        self.assertEqual(table["ms"].dtype, np.float64)
        self.assertTrue(all(isinstance(name, str) for name in table["Layer Name"]))
        self.assertTrue(table["Percentage"].is_monotonic_decreasing)
        self.assertEqual(table["Layer Name"].is_unique, True)

        bottlenecks = model.get_bottlenecks(22)
        self.assertEqual(len(bottlenecks), 22)
        self.assertEqual(list(bottlenecks.columns), ["Layer Name", "ms", "Percentage"])
        self.assertTrue(bottlenecks["ms"].is_monotonic_decreasing)
        self.assertLessEqual(len(model.get_bottlenecks()), 10)
        self.assertIn("most time-consuming layers", OnnxInferencer.get_bottlenecks.__doc__)

    def test_fixed_batch_profile_uses_the_models_batch(self):
        model = OnnxInferencer(onnx_models.write_fixed_batch_model(self.folder, batch=8),
                               inference_hardware="cpu", profiling=True,
                               session_options=self.profiling_options())
        with self.assertLogs(LOGGER, "INFO") as logs:
            model.get_layers_profile_dataframe()
        lines = [r.getMessage() for r in logs.records]
        self.assertIn("Profiling using ONNXRuntime with batch size 8", lines)
        self.assertLess(lines.index("Running warmup benchmark before profiling"),
                        lines.index("Reloading the model for profiling..."))

    def test_trace_is_read_back_per_layer(self):
        trace = [
            {"cat": "Session", "name": "model_run", "dur": 900},
            {"cat": "Node", "name": "b_conv", "dur": 300, "extra": 1},
            {"cat": "Node", "name": "a_relu", "dur": 0},
            {"cat": "Node", "name": "c_add", "dur": 100},
            {"cat": "Node", "name": "b_conv", "dur": 600},
        ]
        path = os.path.join(self.folder, "trace.json")
        with open(path, "w") as file:
            json.dump(trace, file)
        model = OnnxInferencer(onnx_models.write_identity_model(self.folder),
                               inference_hardware="cpu", profiling=True,
                               session_options=self.profiling_options())
        trace_path = [path]

        class Traced:
            def end_profiling(self):
                return trace_path[0]

        def reload():
            model.sess = Traced()

        model.benchmark = lambda **kwargs: None
        model._load_model = reload
        model._assert_loaded_successfully = lambda: None
        table = model.get_layers_profile_dataframe()
        self.assertEqual(table["Layer Name"].tolist(), ["b_conv", "c_add", "a_relu"])
        self.assertEqual(table.index.tolist(), [1, 2, 0])
        np.testing.assert_allclose(table["ms"].tolist(), [0.9, 0.1, 0.0])
        np.testing.assert_allclose(table["Percentage"].tolist(), [90.0, 10.0, 0.0])
        self.assertEqual(model.get_bottlenecks(2).index.tolist(), [1, 2])
        self.assertEqual(model.get_bottlenecks(99).index.tolist(), [1, 2, 0])

        trace_path[0] = ""
        with self.assertRaisesRegex(RuntimeError, "Benchmark was already done on this session"):
            model.get_layers_profile_dataframe()

    def test_profiling_off_or_pandas_missing(self):
        plain = OnnxInferencer(onnx_models.write_identity_model(self.folder),
                               inference_hardware="cpu")
        message = ("Please initialize the ONNXInferencer with profiling=True in order to use "
                   "profiling features.")
        for operation in (plain.get_layers_profile_dataframe, plain.get_bottlenecks):
            with self.subTest(operation.__name__), mock.patch.dict(sys.modules, {"pandas": None}), \
                    self.assertRaises(AssertionError) as caught:
                operation()
            self.assertEqual(str(caught.exception), message)

        model = OnnxInferencer(onnx_models.write_identity_model(self.folder),
                               inference_hardware="cpu", profiling=True,
                               session_options=self.profiling_options())
        session = model.sess
        for operation in (model.get_layers_profile_dataframe, model.get_bottlenecks):
            printed = io.StringIO()
            with self.subTest(operation.__name__), mock.patch.dict(sys.modules, {"pandas": None}), \
                    contextlib.redirect_stdout(printed):
                self.assertIsNone(operation())
            self.assertEqual(printed.getvalue(), "Pandas is required in order to use profiling\n")
        self.assertIs(model.sess, session)


if __name__ == "__main__":
    unittest.main()
