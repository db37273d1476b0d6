"""Shared pieces of the benchmark tool's tests: the tool's folder on the search
path (its modules import one another by bare name), a parser front end, a
small OpenVINO checkpoint that loads in well under a second, and a runner for
the tool as a program."""
import os
import subprocess
import sys
import tempfile
from argparse import Namespace
from typing import Optional, Sequence

from tests.test_utils.child_python import ROOT, STAND_INS

TOOL_FOLDER = os.path.join(ROOT, "tests", "orvane_tool")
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

    from tests.test_utils.model_writers.onnx import _value_info, save_model
    from tests.test_utils.model_writers.openvino import write_ir, write_pickle
    with tempfile.TemporaryDirectory() as scratch:
        shape = ["batch", 3, 4]
        graph = helper.make_graph([helper.make_node("Relu", ["input"], ["output"])], "relu",
                                  [_value_info("input", TensorProto.FLOAT, shape)],
                                  [_value_info("output", TensorProto.FLOAT, shape)])
        xml_path = write_ir(save_model(graph, scratch, "relu.onnx"), scratch, name)
        return write_pickle(xml_path, os.path.join(folder, name + ".pkl"))


def run_tool(*args: str, cwd: str, timeout: float = 300, chat_record: Optional[str] = None,
             product: Optional[str] = None) -> subprocess.CompletedProcess:
    """Runs the tool as a program, the way a person does, from `cwd`; with
    `chat_record`, against the chat stand-in recording to that file; with
    `product`, against the stand-in product in that folder."""
    return subprocess.run(tool_command(*args), cwd=cwd,
                          env=tool_environment(cwd, chat_record, product),
                          capture_output=True, text=True, timeout=timeout)


def tool_command(*args: str) -> list:
    return [sys.executable, ENTRY, *args]


def tool_environment(home: str, chat_record: Optional[str] = None,
                     product: Optional[str] = None) -> dict:
    """The tool's environment; stand-ins named here come first on the search path."""
    env = dict(os.environ, HOME=home)
    first = [path for path in (STAND_INS if chat_record else None, product) if path]
    if first:
        env["PYTHONPATH"] = os.pathsep.join(
            [*first, *filter(None, env.get("PYTHONPATH", "").split(os.pathsep))])
    if chat_record:
        env["ORVANE_STANDIN_CHAT_RECORD"] = chat_record
    return env


def write_stand_in_product(folder, load_seconds: float = 0) -> str:
    """A stand-in `orvane` package in `folder` for the tool's children: each
    load takes `load_seconds`, each benchmark returns a fixed record at once.
    Returns the folder to put first on the search path."""
    package = os.path.join(str(folder), "orvane")
    os.makedirs(package, exist_ok=True)
    with open(os.path.join(package, "__init__.py"), "w") as stream:
        stream.write(f"""import time
from types import SimpleNamespace

__version__ = "3.10.0"


class _Record(dict):
    def dict(self):
        return self


class _Loaded:
    _LoadedModel__inferencer = SimpleNamespace(
        _inference_hardware=SimpleNamespace(value="cpu"))

    def benchmark(self, batch_size, repetitions=None):
        return _Record(batch_size=batch_size, batch_inf_time=2.0, throughput=500.0 * batch_size)


def load(model_path, framework_type=None, input_dims=None):
    time.sleep({load_seconds!r})
    return _Loaded()
""")
    return str(folder)


RESULT_COLUMNS = ["Model", "Framework", "Orvane Version", "Batch Size", "Batch Inf Time",
                  "Throughput", "Sample Inf Time"]


def write_results(path, rows: Sequence[Sequence]) -> str:
    """A results table of the columns in RESULT_COLUMNS, one tuple per row."""
    import pandas as pd
    pd.DataFrame(list(rows), columns=RESULT_COLUMNS).to_csv(path, index=False)
    return str(path)


def chat_stand_in(monkeypatch, record_path) -> None:
    """Makes the chat and storage stand-in importable in this process alone
    (the GPU stand-ins beside it stay off the search path)."""
    import importlib.util
    monkeypatch.setenv("ORVANE_STANDIN_CHAT_RECORD", str(record_path))
    root = os.path.join(STAND_INS, "ardel_infra")
    for name, path, package in [
            ("ardel_infra", os.path.join(root, "__init__.py"), True),
            ("ardel_infra.data_connection",
             os.path.join(root, "data_connection", "__init__.py"), True),
            ("ardel_infra.data_connection.slack_manager",
             os.path.join(root, "data_connection", "slack_manager.py"), False),
            ("ardel_infra.data_connection.s3_connector",
             os.path.join(root, "data_connection", "s3_connector.py"), False)]:
        spec = importlib.util.spec_from_file_location(
            name, path, submodule_search_locations=[os.path.dirname(path)] if package else None)
        module = importlib.util.module_from_spec(spec)
        monkeypatch.setitem(sys.modules, name, module)
        spec.loader.exec_module(module)


def recorded_messages(record_path) -> list:
    import json
    with open(record_path) as record:
        return [json.loads(line) for line in record]
