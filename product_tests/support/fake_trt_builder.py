"""A recording fake of the TensorRT builder and ONNX parser for the conversion script's tests.

`install()` puts it into `sys.modules` as `tensorrt`. The fake parser reads the
ONNX file with the `onnx` package (a file it cannot read fails to parse with
two recorded errors) and declares the graph inputs on the network. A built
engine serialises to JSON describing everything the build was given: the
network flags, the profile shapes per input, the builder flags and settings,
and the order in which the scoped objects were released.
"""
import json
import sys
import types
from enum import IntEnum

import onnx


def install(builds_engine: bool = True, builder_lacks_settings: bool = False) -> types.ModuleType:
    """Installs a fresh fake as `tensorrt` and returns it."""
    released = []

    class Scoped:
        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            released.append(type(self).__name__)
            return False

    class Logger:
        INFO = "INFO"

        def __init__(self, severity):
            self.severity = severity

    class NetworkDefinitionCreationFlag(IntEnum):
        EXPLICIT_BATCH = 0

    class BuilderFlag(IntEnum):
        FP16 = 1

    class NetworkInput:
        def __init__(self, name, shape):
            self.name, self.shape = name, shape

    class Network(Scoped):
        def __init__(self, flags):
            self.flags, self.inputs = flags, []

        @property
        def num_inputs(self):
            return len(self.inputs)

        def get_input(self, index):
            return self.inputs[index]

    class Profile:
        def __init__(self):
            self.shapes = {}

        def set_shape(self, name, min, opt, max):
            self.shapes[name] = {"min": list(min), "opt": list(opt), "max": list(max)}

    class Config(Scoped):
        def __init__(self):
            self.flags, self.profiles, self.max_workspace_size = [], [], None

        def set_flag(self, flag):
            self.flags.append(BuilderFlag(flag).name)

        def add_optimization_profile(self, profile):
            self.profiles.append(profile)

    class Engine:
        def __init__(self, record):
            self.record = record

        def serialize(self):
            return bytearray(json.dumps(dict(self.record, released=released)).encode())

    class Builder(Scoped):
        def __init__(self, logger):
            object.__setattr__(self, "settings", {"logger_severity": logger.severity})

        def __setattr__(self, name, value):
            if builder_lacks_settings and name in ("fp16_mode", "max_workspace_size"):
                raise AttributeError(f"'Builder' object has no attribute '{name}'")
            self.settings[name] = value

        def create_network(self, flags):
            return Network(flags)

        def create_builder_config(self):
            return Config()

        def create_optimization_profile(self):
            return Profile()

        def build_engine(self, network, config):
            if not builds_engine:
                return None
            return Engine({"network_flags": network.flags,
                           "inputs": {i.name: list(i.shape) for i in network.inputs},
                           "profiles": [p.shapes for p in config.profiles],
                           "config_flags": config.flags,
                           "config_workspace": config.max_workspace_size,
                           "builder": self.settings})

    class OnnxParser(Scoped):
        def __init__(self, network, logger):
            self.network, self.errors = network, []

        def parse(self, model_bytes):
            try:
                model = onnx.load_from_string(bytes(model_bytes))
            except Exception as err:
                self.errors = [f"In node -1: could not read the model: {type(err).__name__}",
                               "Assertion failed: model is not an ONNX model"]
                return False
            for graph_input in model.graph.input:
                dims = [d.dim_value if d.HasField("dim_value") else -1
                        for d in graph_input.type.tensor_type.shape.dim]
                self.network.inputs.append(NetworkInput(graph_input.name, tuple(dims)))
            return True

        @property
        def num_errors(self):
            return len(self.errors)

        def get_error(self, index):
            return self.errors[index]

    module = types.ModuleType("tensorrt")
    module.__version__ = "8.6.1"
    for value in (Logger, NetworkDefinitionCreationFlag, BuilderFlag, Builder, OnnxParser):
        setattr(module, value.__name__, value)
    sys.modules["tensorrt"] = module
    return module
