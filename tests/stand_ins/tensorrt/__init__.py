"""Test-only stand-in for the GPU inference-engine runtime's Python package,
written for this project's engine runner; it runs engines of the small format
of `stand_in_engines` on the pycuda.driver stand-in.

An engine here is a list of bindings (name, input or output, element type,
declared shape with -1 for dynamic dimensions), optimisation profiles (min,
opt and max shape of every dynamic input), layer names and, for each output,
how it is computed from the inputs with numpy: "identity" (a copy of one
input), "scale" (one input times a factor), "sum" (the sum of all inputs),
"valid_conv" (a 3 x 3 box filter without border over the last two axes of one
input) or "function" (a Python function "module:name" called with the list of
inputs). An output has the shape of the input it is computed from (the first
input for "sum"; two less on each of the last two axes for "valid_conv"), but
a "function" output has its declared shape.

`execute_async_v2` checks that every binding of the active profile is a live
device allocation large enough for its current shape, then queues the
computation on the stream whose handle it is given; the computation reports
one time per layer to an attached profiler. Deserialisation failures and, on
request, execution failures are reported through the runtime's logger, as the
real runtime does, never raised.

Configuration (read at each use):
ORVANE_STANDIN_TRT_VERSION     the package's __version__ (default 8.6.1)
ORVANE_STANDIN_TRT_PLUGINS     1/0: whether plugin set-up works (default 1; at 0
                               init_libnvinfer_plugins raises OSError)
ORVANE_STANDIN_GPU_NAME        the device engines must be built for (default "Stand-in GPU")
ORVANE_STANDIN_TRT_EXECUTE     how executions from ORVANE_STANDIN_TRT_FAIL_FROM on end:
                               "ok" (default), "false" (execute_async_v2 returns False and
                               queues nothing) or "error" (an ERROR is logged and the work runs)
ORVANE_STANDIN_TRT_FAIL_FROM   index of the first execution of the process that fails (default 0)

An engine described with "fail_on_negative" reports an ERROR for every
execution whose inputs hold a negative value, on the enqueueing thread, as the
real runtime reports a failed execution; the work is still queued.
"""
import enum
import importlib
import json
import os

import numpy as np
import pycuda.driver as _cuda
import stand_in_knobs as _knobs

_knobs.fail_import_if_broken("tensorrt")

__version__ = os.environ.get("ORVANE_STANDIN_TRT_VERSION", "8.6.1")

# Engine files start with this line; "ptrt+" is what framework detection looks for.
ENGINE_MAGIC = b"ptrt+orvane-stand-in-engine\n"

_executions = 0


class DataType(enum.Enum):
    FLOAT = "float32"
    HALF = "float16"
    INT8 = "int8"
    INT32 = "int32"
    BOOL = "bool"

    @property
    def itemsize(self):
        return np.dtype(self.value).itemsize


_NUMPY_TYPES = {DataType.FLOAT: np.float32, DataType.HALF: np.float16, DataType.INT8: np.int8,
                DataType.INT32: np.int32, DataType.BOOL: np.bool_}

def nptype(trt_type):
    """The numpy scalar type of an element type."""
    try:
        return _NUMPY_TYPES[trt_type]
    except KeyError:
        raise TypeError(f"Could not resolve TensorRT datatype to an equivalent numpy datatype: "
                        f"{trt_type!r}") from None


def volume(iterable):
    """The number of elements of a shape."""
    count = 1
    for dimension in iterable:
        count *= dimension
    return count


class Dims(tuple):
    """A shape as the runtime reports it."""


class Logger:
    class Severity(enum.IntEnum):
        INTERNAL_ERROR = 0
        ERROR = 1
        WARNING = 2
        INFO = 3
        VERBOSE = 4

    INTERNAL_ERROR = Severity.INTERNAL_ERROR
    ERROR = Severity.ERROR
    WARNING = Severity.WARNING
    INFO = Severity.INFO
    VERBOSE = Severity.VERBOSE

    def __init__(self, min_severity=Severity.WARNING):
        self.min_severity = min_severity

    def log(self, severity, msg):
        # The native logger writes to the process's standard-error descriptor.
        if severity <= self.min_severity:
            os.write(2, f"[stand-in TRT] [{Logger.Severity(severity).name}] {msg}\n".encode())


class ILogger:
    """Interface of a logger written in Python; subclasses override `log`."""

    def __init__(self):
        self._interface_ready = True

    def log(self, severity, msg):
        raise NotImplementedError

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


class IProfiler:
    """Interface of a layer profiler written in Python."""

    def __init__(self):
        self._interface_ready = True

    def report_layer_time(self, layer_name, ms):
        raise NotImplementedError


def _checked_interface(obj, interface):
    if not getattr(obj, "_interface_ready", False):
        raise TypeError(f"{type(obj).__name__}: {interface}.__init__ was not called")


def _report(logger, severity, msg):
    if isinstance(logger, ILogger):
        _checked_interface(logger, "ILogger")
    logger.log(severity, msg)


def init_libnvinfer_plugins(logger, namespace):
    if not _knobs.flag("ORVANE_STANDIN_TRT_PLUGINS", True):
        raise OSError("stand-in runtime: the plugin library could not be loaded")
    return True


class _PluginRegistry:
    plugin_creator_list = ()


def get_plugin_registry():
    return _PluginRegistry()


class Runtime:
    def __init__(self, logger):
        if not isinstance(logger, (Logger, ILogger)):
            raise TypeError("Runtime(): incompatible logger argument")
        self._logger = logger

    def deserialize_cuda_engine(self, serialized_engine):
        if not isinstance(serialized_engine, (bytes, bytearray, memoryview)):
            raise TypeError("deserialize_cuda_engine(): incompatible function arguments")
        data = bytes(serialized_engine)
        try:
            if not data.startswith(ENGINE_MAGIC):
                raise ValueError("no engine header")
            description = json.loads(data[len(ENGINE_MAGIC):].decode())
        except ValueError:
            _report(self._logger, Logger.ERROR, "stand-in runtime: the engine data cannot be read")
            _report(self._logger, Logger.ERROR, "stand-in runtime: no engine was deserialized")
            return None
        built_with = description.get("trt_version", "")
        if built_with.split(".")[:2] != __version__.split(".")[:2]:
            _report(self._logger, Logger.ERROR,
                    f"stand-in runtime: the engine's version tag does not match (built with "
                    f"{built_with}, this runtime is {__version__})")
            return None
        device = os.environ.get("ORVANE_STANDIN_GPU_NAME", "Stand-in GPU")
        if description.get("device") != device:
            _report(self._logger, Logger.ERROR,
                    f"stand-in runtime: the engine was built for an incompatible device "
                    f"({description.get('device')}; this device is {device})")
            return None
        return ICudaEngine(description, self._logger)


class ICudaEngine:
    def __init__(self, description, logger):
        self._logger = logger
        self._bindings = description["bindings"]
        self._profiles = description["profiles"]
        self._per_profile = len(self._bindings)
        self.name = description["name"]
        self.max_batch_size = description.get("max_batch_size", 1)
        self.device_memory_size = description.get("device_memory_size", 0)
        self.num_optimization_profiles = len(self._profiles)
        self.num_bindings = self._per_profile * self.num_optimization_profiles
        self._layers = description["layers"]
        self._fail_on_negative = description.get("fail_on_negative", False)
        self.num_layers = len(self._layers)

    def _binding(self, index):
        if not 0 <= index < self.num_bindings:
            raise IndexError(f"binding index {index} out of range")
        return self._bindings[index % self._per_profile]

    def binding_is_input(self, index):
        return self._binding(index)["is_input"]

    def get_binding_name(self, index):
        name = self._binding(index)["name"]
        profile = index // self._per_profile
        return name if profile == 0 else f"{name} [profile {profile}]"

    def get_binding_dtype(self, index):
        return DataType[self._binding(index)["dtype"]]

    def get_binding_shape(self, index):
        return Dims(self._binding(index)["shape"])

    def get_profile_shape(self, profile_index, binding):
        if not 0 <= profile_index < self.num_optimization_profiles:
            raise IndexError(f"profile {profile_index} out of range")
        shapes = self._profiles[profile_index].get(str(binding % self._per_profile))
        if shapes is None:
            raise RuntimeError(f"binding {binding} has no profile shapes")
        return [Dims(shape) for shape in shapes]

    def create_execution_context(self):
        return IExecutionContext(self)


class IExecutionContext:
    def __init__(self, engine):
        self.engine = engine
        self.active_optimization_profile = 0
        self.profiler = None
        self._input_shapes = {}

    def set_optimization_profile_async(self, profile_index, stream_handle):
        _cuda.stream_from_handle(stream_handle)
        if not 0 <= profile_index < self.engine.num_optimization_profiles:
            return False
        self.active_optimization_profile = profile_index
        return True

    def _local(self, index):
        per_profile = self.engine._per_profile
        if index // per_profile != self.active_optimization_profile:
            raise IndexError(f"binding {index} is not in the active optimisation profile")
        return index % per_profile

    def set_binding_shape(self, index, shape):
        local = self._local(index)
        binding = self.engine._bindings[local]
        shape = tuple(int(d) for d in shape)
        declared = binding["shape"]
        if not binding["is_input"] or len(shape) != len(declared):
            return False
        limits = self.engine._profiles[self.active_optimization_profile].get(str(local))
        for i, (want, got) in enumerate(zip(declared, shape)):
            if want >= 0 and want != got:
                return False
            if want < 0 and not limits[0][i] <= got <= limits[2][i]:
                return False
        self._input_shapes[local] = shape
        return True

    def _input_shape(self, local):
        return self._input_shapes.get(local, tuple(self.engine._bindings[local]["shape"]))

    def _source_of(self, binding):
        inputs = [i for i, b in enumerate(self.engine._bindings) if b["is_input"]]
        return binding.get("input", 0) if binding["op"] != "sum" else 0, inputs

    def get_binding_shape(self, index):
        local = self._local(index)
        binding = self.engine._bindings[local]
        if binding["is_input"]:
            return Dims(self._input_shape(local))
        if binding["op"] == "function":
            return Dims(binding["shape"])
        source, inputs = self._source_of(binding)
        shape = self._input_shape(inputs[source])
        if binding["op"] == "valid_conv":
            shape = shape[:-2] + tuple(d - 2 if d >= 0 else d for d in shape[-2:])
        return Dims(shape)

    @property
    def all_binding_shapes_specified(self):
        return all(all(d >= 0 for d in self.get_binding_shape(i)) for i in self._active_indices())

    def _active_indices(self):
        per_profile = self.engine._per_profile
        start = self.active_optimization_profile * per_profile
        return range(start, start + per_profile)

    def execute_async_v2(self, bindings, stream_handle):
        global _executions
        stream = _cuda.stream_from_handle(stream_handle)
        indices = self._active_indices()
        bindings = [int(b) for b in bindings]
        if len(bindings) < indices.stop:
            raise ValueError(f"execute_async_v2: {len(bindings)} bindings given, the engine "
                             f"needs {indices.stop}")
        views = {}
        for index in indices:
            local = index % self.engine._per_profile
            binding = self.engine._bindings[local]
            shape = tuple(self.get_binding_shape(index))
            nbytes = volume(shape) * DataType[binding["dtype"]].itemsize
            # Raises LogicError for an address that is no live allocation or too small.
            views[local] = (_cuda.device_view(bindings[index], nbytes, "execute_async_v2"), shape,
                            nptype(DataType[binding["dtype"]]))
        execution, _executions = _executions, _executions + 1
        failure = "ok"
        if execution >= _knobs.integer("ORVANE_STANDIN_TRT_FAIL_FROM", 0):
            failure = os.environ.get("ORVANE_STANDIN_TRT_EXECUTE", "ok")
        if failure == "false":
            return False
        if failure == "error":
            _report(self.engine._logger, Logger.ERROR,
                    "stand-in runtime: error while executing the engine (configured failure)")
        if self.engine._fail_on_negative and any(
                (np.frombuffer(view, dtype=dtype) < 0).any()
                for local, (view, _, dtype) in views.items()
                if self.engine._bindings[local]["is_input"]):
            _report(self.engine._logger, Logger.ERROR,
                    "stand-in runtime: error while executing the engine (negative input)")
        stream._enqueue(lambda: self._compute(views))
        return True

    def _compute(self, views):
        bindings = self.engine._bindings
        inputs = [np.frombuffer(views[i][0], dtype=views[i][2]).reshape(views[i][1])
                  for i, b in enumerate(bindings) if b["is_input"]]
        for local, binding in enumerate(bindings):
            if binding["is_input"]:
                continue
            view, shape, dtype = views[local]
            if binding["op"] == "sum":
                value = sum(x.astype(np.float64) for x in inputs)
            elif binding["op"] == "valid_conv":
                x = inputs[binding.get("input", 0)].astype(np.float64)
                height, width = x.shape[-2] - 2, x.shape[-1] - 2
                value = sum(x[..., i:i + height, j:j + width] for i in range(3) for j in range(3))
            elif binding["op"] == "function":
                module, name = binding["function"].split(":")
                value = getattr(importlib.import_module(module), name)(inputs)
            elif binding["op"] == "scale":
                value = inputs[binding.get("input", 0)].astype(np.float64) * binding["factor"]
            else:
                value = inputs[binding.get("input", 0)]
            np.frombuffer(view, dtype=dtype).reshape(shape)[...] = np.asarray(value).astype(dtype)
        if self.profiler is not None:
            _checked_interface(self.profiler, "IProfiler")
            for position, layer in enumerate(self.engine._layers):
                self.profiler.report_layer_time(layer, 0.01 * (position + 1))
