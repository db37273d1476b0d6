"""TorchInferenceEngine: dtype tables, construction and release, loading and
device placement with its error mapping, prediction, input discovery and
model size. Models are module classes and objects, or whatever a test
subclass's loading hook returns."""
from product_tests.support.requires import requires

requires("torch")

import unittest
from typing import Callable
from unittest import mock

import numpy as np
import torch
from torch import nn

from orvane.common.enums.framework_type import FrameworkType
from orvane.common.enums.inference_hardware import InferenceHardware
from orvane.common.exceptions import (FailedToLoadCheckpointError, ModelFrameworkRuntimeError,
                                      ModelValueError, OrvaneError)
from orvane.frameworks.engines import torch_inference_engine as engine_module
from orvane.frameworks.engines.torch_inference_engine import TorchInferenceEngine
from tests.test_utils.model_writers import torch as models

LOAD_FAILED = "Torch raised an error while loading the model: "
CPU = InferenceHardware.CPU


class HookEngine(TorchInferenceEngine):
    """A back-end whose checkpoint is a loader function: its hook calls the
    loader with the engine's device and returns what the loader returns."""

    def load_torch_model(self, checkpoint_file: Callable[[str], nn.Module]) -> nn.Module:
        return checkpoint_file(self.device)


def engine(checkpoint, hardware=CPU, **kwargs) -> HookEngine:
    return HookEngine(checkpoint, hardware, **kwargs)


class Recorder(nn.Module):
    """Keeps what its forward pass received and what it returned."""

    def __init__(self, result: Callable = lambda *args, **kwargs: args[0] if args else None):
        super().__init__()
        self.result = result
        self.calls = []
        self.grad_enabled = []

    def forward(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.grad_enabled.append(torch.is_grad_enabled())
        self.returned = self.result(*args, **kwargs)
        return self.returned


class TestDtypeTables(unittest.TestCase):
    NAMES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "float32", "float64",
             "complex64", "complex128"]

    def test_tables_pair_the_eleven_types_both_ways(self):
        forward = engine_module.numpy_to_torch_dtype_dict
        inverse = engine_module.torch_to_numpy_dtype_dict
        numpy_keys = [np.bool_] + [getattr(np, name) for name in self.NAMES[1:]]
        self.assertEqual(list(forward), numpy_keys)
        self.assertEqual(list(forward.values()), [getattr(torch, name) for name in self.NAMES])
        self.assertEqual(list(inverse), list(forward.values()))
        for torch_type, numpy_type in inverse.items():
            self.assertIs(forward[numpy_type], torch_type)
        # Arrays of booleans carry numpy's bool_ as their type.
        self.assertIs(inverse[torch.bool], np.array([True]).dtype.type)
        with self.assertRaises(KeyError):
            inverse[torch.bfloat16]


class TestDeclaration(unittest.TestCase):
    def test_only_the_loading_hook_is_abstract(self):
        self.assertEqual(TorchInferenceEngine.__abstractmethods__, {"load_torch_model"})
        with self.assertRaisesRegex(TypeError, "load_torch_model"):
            TorchInferenceEngine(models.TinyNet, CPU)
        self.assertEqual(TorchInferenceEngine.__bases__[1].__name__, "ABC")

    def test_identity_of_a_subclass_that_only_defines_the_hook(self):
        backend = engine(lambda device: models.TinyNet())
        self.assertIs(backend.framework_type, FrameworkType.PYTORCH)
        self.assertEqual(backend.framework_version, torch.__version__)
        with mock.patch.object(torch, "__version__", "0.0.1"):
            self.assertEqual(backend.framework_version, "0.0.1")
        with self.assertRaises(AttributeError):
            backend.framework_type = FrameworkType.ONNX

    def test_engine_hook_raises_not_implemented_mapped_at_load(self):
        class Deferring(TorchInferenceEngine):
            def load_torch_model(self, checkpoint_file):
                return super().load_torch_model(checkpoint_file)

        with self.assertRaises(ModelFrameworkRuntimeError) as caught:
            Deferring("model.pt", CPU)
        self.assertEqual(str(caught.exception), LOAD_FAILED)
        self.assertIsInstance(caught.exception.__cause__, NotImplementedError)


class TestConstruction(unittest.TestCase):
    def test_input_count_comes_from_the_input_dims_argument(self):
        model = models.MixedPrecision([torch.float32] * 3)
        for input_dims, count in [(None, 1), ([(3,), (4,)], 2), ((3, 4, 5), 1)]:
            with self.subTest(input_dims=input_dims):
                self.assertEqual(engine(model, input_dims=input_dims)._num_inputs, count)

    def test_keywords_beyond_the_five_are_refused_before_loading(self):
        loader = mock.Mock()
        for keyword in ("inference_dtype", "profiling"):
            with self.subTest(keyword=keyword), self.assertRaises(TypeError):
                engine(loader, **{keyword: None})
        loader.assert_not_called()
        with self.assertRaises(TypeError):
            HookEngine(models.TinyNet)  # the hardware has no default here

    def test_load_check_names_the_first_missing_component(self):
        class Unloaded(HookEngine):
            def _load_model(self):
                pass

        with self.assertRaisesRegex(FailedToLoadCheckpointError,
                                    "^The device did not initialize successfully.$"):
            Unloaded(models.TinyNet, CPU)
        # An empty Sequential has length 0, so it fails the model check.
        with self.assertRaisesRegex(FailedToLoadCheckpointError,
                                    r"^The model did not initialize/eval successfully.$"):
            engine(nn.Sequential())

    def test_release_drops_device_and_model_and_can_repeat(self):
        backend = engine(models.TinyNet)
        backend._dispose_all_resources()
        self.assertFalse(hasattr(backend, "device") or hasattr(backend, "model"))
        self.assertEqual(backend._num_inputs, 1)
        backend._dispose_all_resources()
        with self.assertRaises(AttributeError):
            backend.predict(np.zeros((1, 4), np.float32))


class TestLoading(unittest.TestCase):
    def test_module_class_and_object(self):
        backend = engine(models.TinyNet)
        self.assertIsInstance(backend.model, models.TinyNet)
        self.assertFalse(backend.model.training)
        model = models.TinyNet()
        backend = engine(model)
        self.assertIs(backend.model, model)
        self.assertFalse(model.training)
        self.assertEqual(backend.device, "cpu")

    def test_hook_gets_the_checkpoint_for_anything_else_with_the_device_set(self):
        seen = []

        class NotAModule:
            def __new__(cls, device):
                seen.append(device)
                return models.TinyNet()

        backend = engine(NotAModule)
        self.assertEqual(seen, ["cpu"])
        self.assertIsInstance(backend.model, models.TinyNet)

    def test_device_follows_the_hardware(self):
        for hardware in (InferenceHardware.CPU, "cpu", "GPU", "tpu"):
            with self.subTest(hardware=hardware):
                self.assertEqual(engine(models.TinyNet, hardware).device, "cpu")
        # No CUDA here: the device is "cuda" and torch's refusal to move the
        # model is mapped like any load failure. (No GPU memory to read either.)
        for hardware in (InferenceHardware.GPU, "gpu"):
            with self.subTest(hardware=hardware), \
                    mock.patch.object(HookEngine, "_get_memory", return_value=None):
                with self.assertRaises(ModelFrameworkRuntimeError) as caught:
                    engine(models.TinyNet, hardware)
                self.assertIsInstance(caught.exception.__cause__, RuntimeError)
                self.assertTrue(str(caught.exception).startswith(LOAD_FAILED))

    def test_failures_are_mapped_to_package_errors_with_the_cause(self):
        def raising(error):
            def loader(device):
                raise error
            return loader

        cases = [
            (raising(RuntimeError("bad archive")), ModelFrameworkRuntimeError,
             LOAD_FAILED + "bad archive", RuntimeError),
            (raising(ValueError("bad value")), ModelValueError, LOAD_FAILED + "bad value",
             ValueError),
            (raising(ModelValueError("inner")), OrvaneError, "", ModelValueError),
            (lambda device: None, OrvaneError, "", AttributeError),
            (models.NeedsWidth, OrvaneError, "", TypeError),
        ]
        for checkpoint, error, text, cause in cases:
            with self.subTest(error=error, cause=cause):
                with self.assertRaises(error) as caught:
                    engine(checkpoint)
                self.assertIs(type(caught.exception), error)
                self.assertEqual(str(caught.exception), text)
                self.assertIs(type(caught.exception.__cause__), cause)

    def test_interrupts_pass_unchanged(self):
        def interrupted(device):
            raise KeyboardInterrupt

        with self.assertRaises(KeyboardInterrupt):
            engine(interrupted)

    def test_set_device_moves_the_model_and_keeps_its_mode(self):
        backend = engine(models.TinyNet)
        with mock.patch.object(backend.model, "to") as move:
            backend.set_device("meta")
        self.assertEqual(backend.device, "meta")
        move.assert_called_once_with("meta")
        backend.set_device("cpu")
        self.assertFalse(backend.model.training)
        self.assertEqual(backend.model.linear.weight.device.type, "cpu")


class TestPrediction(unittest.TestCase):
    def test_arrays_reach_the_module_and_come_back_without_copies(self):
        recorder = Recorder(lambda x: x * 2)
        backend = engine(recorder, input_dims=[(1,)])
        x = np.arange(8, dtype=np.float32).reshape(2, 4)
        outputs = backend.predict(x)
        (received,), kwargs = recorder.calls[0]
        self.assertEqual(kwargs, {})
        self.assertEqual(received.data_ptr(), x.ctypes.data)
        self.assertIsInstance(outputs, list)
        self.assertEqual(len(outputs), 1)
        np.testing.assert_array_equal(outputs[0], x * 2)
        self.assertEqual(outputs[0].ctypes.data, recorder.returned.data_ptr())

    def test_equals_calling_the_module_and_records_no_gradients(self):
        model = models.seeded(models.TinyNet)
        backend = engine(model)
        x = np.random.default_rng(0).random((3, 4), np.float32)
        with torch.no_grad():
            expected = model(torch.from_numpy(x)).numpy()
        (output,) = backend(x)
        np.testing.assert_allclose(output, expected, rtol=1e-6)
        self.assertTrue(torch.is_grad_enabled())

        recorder = Recorder(lambda x: x)
        engine(recorder, input_dims=[(1,)]).predict(torch.ones(2, requires_grad=True))
        self.assertEqual(recorder.grad_enabled, [False])

    def test_input_forms(self):
        a, b = np.ones((1, 4), np.float32), np.zeros((1, 3), np.float32)
        tensor = torch.full((1, 3), 5.0)
        cases = [
            ("list of arrays", dict(x=[a, b]), 2),
            ("array and tensor", dict(x=[a, tensor]), 2),
            ("one tensor", dict(x=tensor), 1),
        ]
        for name, arguments, count in cases:
            with self.subTest(name):
                recorder = Recorder()
                engine(recorder, input_dims=[(1,)]).predict(**arguments)
                args, kwargs = recorder.calls[0]
                self.assertEqual((len(args), kwargs), (count, {}))
                self.assertTrue(all(isinstance(arg, torch.Tensor) for arg in args))
        # Keyword inputs reach the module as they are, even arrays.
        recorder = Recorder(lambda **kwargs: kwargs["left"])
        outputs = engine(recorder, input_dims=[(1,)]).predict(left=tensor, right=a)
        self.assertIs(recorder.calls[0][1]["right"], a)
        self.assertIs(recorder.calls[0][1]["left"], tensor)
        np.testing.assert_array_equal(outputs[0], tensor.numpy())
        # Several positional inputs of a real module.
        model = models.seeded(models.TwoInputs)
        with torch.no_grad():
            expected = model(torch.from_numpy(a), torch.from_numpy(b)).numpy()
        np.testing.assert_allclose(engine(model).predict([a, b])[0], expected, rtol=1e-6)

    def test_argument_errors(self):
        backend = engine(Recorder(), input_dims=[(1,)])
        x = np.ones((1, 4), np.float32)
        cases = [
            (dict(x=x, y=x), ValueError, "^Please specify explicitly: either use 'x' argument "
                                         r"OR pass keyword arguments for multiple inputs\.$"),
            (dict(x=x, telemetry_dict={}), ValueError, "either use 'x'"),
            ({}, ValueError, '^Please specify the keyword arguments or "x" for inference$'),
            (dict(x=None), ValueError, "keyword arguments or \"x\""),
            (dict(x=[]), IndexError, ""),
            (dict(x=(x, x)), AttributeError, "'tuple' object has no attribute 'to'"),
            (dict(x=[x, "text"]), TypeError, "input 1 is of type str"),
            (dict(x=[x, [x]]), TypeError, "input 1 is of type list"),
        ]
        for arguments, error, pattern in cases:
            with self.subTest(arguments=list(arguments)), self.assertRaisesRegex(error, pattern):
                backend.predict(**arguments)
        self.assertEqual(backend.model.calls, [])
        with self.assertRaises(TypeError):
            backend.predict(x, x=x)

    def test_output_forms(self):
        t = torch.arange(3.0)
        cases = [
            ("tuple", lambda x: (t, t + 1), [[0, 1, 2], [1, 2, 3]]),
            ("nested", lambda x: (t, [t, (t * 2,)]), [[0, 1, 2], [[0, 1, 2], [[0, 2, 4]]]]),
            ("empty", lambda x: (), []),
            ("parameter", lambda x: nn.Parameter(t.clone()), [[0, 1, 2]]),
        ]
        x = np.zeros(1, np.float32)
        for name, result, expected in cases:
            with self.subTest(name):
                outputs = engine(Recorder(result), input_dims=[(1,)]).predict(x)
                self.assertEqual(_as_lists(outputs), expected)
        with self.assertRaisesRegex(AttributeError, "detach"):
            engine(Recorder(lambda x: {"out": t}), input_dims=[(1,)]).predict(x)
        model = models.seeded(models.NestedOutputs)
        first, (second, third) = engine(model).predict(np.ones((1, 4), np.float32))
        np.testing.assert_allclose(second, first + 1, rtol=1e-6)
        np.testing.assert_allclose(third, first * 2, rtol=1e-6)

    def test_errors_of_the_forward_pass_reach_the_caller_unchanged(self):
        error = RuntimeError("forward failed")

        def failing(x):
            raise error

        backend = engine(Recorder(failing), input_dims=[(1,)])
        with self.assertRaises(RuntimeError) as caught:
            backend.predict(np.zeros(1, np.float32))
        self.assertIs(caught.exception, error)
        self.assertTrue(torch.is_grad_enabled())
        backend.model.result = lambda x: x
        self.assertEqual(len(backend.predict(np.zeros(1, np.float32))), 1)


def _as_lists(value):
    if isinstance(value, (list, tuple)):
        return [_as_lists(item) for item in value]
    return value.tolist()


class TestInputDiscovery(unittest.TestCase):
    def test_discovered_from_the_first_parameters(self):
        conv = nn.Sequential(nn.Conv2d(3, 64, 7), nn.ReLU())
        backend = engine(conv)
        self.assertEqual(backend.input_dims, [(64, 3, 7, 7)])
        self.assertIs(type(backend.input_dims[0]), tuple)
        self.assertEqual(backend.inference_dtype, [np.float32])
        self.assertIs(backend.fetch_model_input_dimensions(), backend.input_dims)
        self.assertEqual(backend.example_inputs[0].shape, (1, 64, 3, 7, 7))

    def test_given_dimensions_and_the_first_parameters_types(self):
        dims = [(2, 3), (4,), (5,)]
        backend = engine(models.MixedPrecision(), input_dims=dims)
        self.assertEqual(backend.inference_dtype, [np.float16, np.float16, np.float32])
        self.assertIs(backend.fetch_model_input_dimensions(), backend.input_dims)
        self.assertEqual([a.dtype for a in backend.example_inputs],
                         [np.float16, np.float16, np.float32])

    def test_fewer_parameters_than_inputs(self):
        backend = engine(models.MixedPrecision([torch.float32]), input_dims=[(1,), (2,)])
        self.assertEqual(backend.fetch_model_input_dtype(), [np.float32])
        backend._input_dims = None
        with self.assertRaises(StopIteration):
            backend.fetch_model_input_dimensions()

    def test_model_without_parameters(self):
        with self.assertRaises(StopIteration):
            engine(models.NoParameters)
        backend = engine(models.NoParameters, input_dims=[(3,)])
        self.assertEqual(backend.inference_dtype, [])
        with self.assertRaisesRegex(AssertionError, "Input data types were not supplied"):
            backend.example_inputs

    def test_untranslatable_type_anywhere_fails_construction(self):
        with self.assertRaises(KeyError):
            engine(models.MixedPrecision([torch.float32, torch.bfloat16]))

    def test_model_parameter_shapes_keep_every_dimension(self):
        bias_first = nn.Module()
        bias_first.bias = nn.Parameter(torch.zeros(64))
        bias_first.scale = nn.Parameter(torch.tensor(1.0))
        backend = engine(bias_first, input_dims=[(1,), (1,)])
        backend._input_dims = None
        self.assertEqual(backend.fetch_model_input_dimensions(), [(64,), ()])


class TestModelSize(unittest.TestCase):
    def test_parameters_and_buffers_in_mebibytes(self):
        one_mib = nn.Module()
        one_mib.weight = nn.Parameter(torch.zeros(262144))
        mixed = nn.Module()
        mixed.weight = nn.Parameter(torch.zeros(131072))
        mixed.register_buffer("stats", torch.zeros(131072, dtype=torch.float64))
        for model, size in [(models.NoParameters(), 0.0), (one_mib, 1.0), (mixed, 1.5)]:
            with self.subTest(size=size):
                backend = engine(model, input_dims=[(1,)])
                self.assertEqual(backend._get_model_size(), size)
                self.assertIs(type(backend._get_model_size()), float)


if __name__ == "__main__":
    unittest.main()
