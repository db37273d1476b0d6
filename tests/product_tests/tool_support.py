"""Shared pieces of the benchmark tool's tests: the tool's folder on the search
path (its modules import one another by bare name), a parser front end, a
small OpenVINO checkpoint that loads in well under a second, and a runner for
the tool as a program."""
import os
import subprocess
import sys
import tempfile
from argparse import Namespace
from typing import Sequence

TOOL_FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "orvane_tool")
ENTRY = os.path.join(TOOL_FOLDER, "main")
if TOOL_FOLDER not in sys.path:
    sys.path.insert(0, TOOL_FOLDER)

from orvane_tool_parser import ToolParser  # noqa: E402


def parse(argv: Sequence[str]) -> Namespace:
    """The namespace the tool's parser makes of `argv` (no program name)."""
    return ToolParser()._arg_parser.parse_args(list(argv))


def write_relu_checkpoint(folder: str, name: str = "relu") -> str:
    """A pickled OpenVINO checkpoint of a Relu over inputs of shape (batch, 3, 4),
    any batch size; returns its path, `name` + ".pkl"."""
    from onnx import TensorProto, helper

    from tests.product_tests.onnx_models import _value_info, save_model
    from tests.product_tests.openvino_models import write_ir, write_pickle
    with tempfile.TemporaryDirectory() as scratch:
        shape = ["batch", 3, 4]
        graph = helper.make_graph([helper.make_node("Relu", ["input"], ["output"])], "relu",
                                  [_value_info("input", TensorProto.FLOAT, shape)],
                                  [_value_info("output", TensorProto.FLOAT, shape)])
        xml_path = write_ir(save_model(graph, scratch, "relu.onnx"), scratch, name)
        return write_pickle(xml_path, os.path.join(folder, name + ".pkl"))


def run_tool(*args: str, cwd: str, timeout: float = 300) -> subprocess.CompletedProcess:
    """Runs the tool as a program, the way a person does, from `cwd`."""
    env = dict(os.environ, HOME=cwd)
    return subprocess.run([sys.executable, ENTRY, *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)
