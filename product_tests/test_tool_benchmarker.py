"""The benchmark sub-command: the parent's sweep over model files and batch
sizes, the child's command line, and the child's run that loads, benchmarks
and records one model."""
import json
import os
import re
import subprocess
import sys
import types
from types import SimpleNamespace

import pytest

from orvane.common.data_classes.inferencer_benchmark_result import ModelBenchmarks
from orvane.common.enums.inference_hardware import InferenceHardware
from product_tests.support.tool_support import parse

from orvane_tool_benchmarker import ToolBenchmarker  # noqa: E402
from orvane_tool_results_table import RESULT_COLUMNS  # noqa: E402

COLUMNS = list(RESULT_COLUMNS)


def make_driver(tmp_path, *argv, main_path="tool/main"):
    parsed = parse(["benchmark", "--log_path", str(tmp_path / "log.txt"),
                    "--csv_path", str(tmp_path / "results.csv"), *argv])
    return ToolBenchmarker(parsed, main_path)


def write_json(path, content):
    path.write_text(json.dumps(content))
    return str(path)


class FakeProduct(types.ModuleType):
    """Stands in for the product inside a child run: records each load and
    benchmark and returns real benchmark records."""

    def __init__(self):
        super().__init__("orvane")
        self.__version__ = "3.10"
        self.calls = []

    def load(self, **kwargs):
        self.calls.append(("load", kwargs))
        product = self

        class Loaded:
            _LoadedModel__inferencer = SimpleNamespace(_inference_hardware=InferenceHardware.CPU)

            def benchmark(self, batch_size, **kwargs):
                product.calls.append(("benchmark", batch_size, kwargs))
                return ModelBenchmarks(batch_size=batch_size, throughput=2.5,
                                       framework_type="onnx", inference_hardware="cpu")
        return Loaded()


@pytest.fixture
def product(monkeypatch):
    fake = FakeProduct()
    monkeypatch.setitem(sys.modules, "orvane", fake)
    return fake


METADATA = {"resnet50": {"framework": "onnx", "batch_size": 4, "input_dims": [[3, 8, 8]]},
            "detected": {"framework": "", "input_dims": []},
            "raw": {"batch_size": None}}


@pytest.mark.parametrize("model, options, calls, error", [
    # The entry's framework, batch size and input dimensions (shapes as tuples).
    ("/m/resnet50.onnx", ["--batch_sizes", "1"],
     [("load", {"model_path": "/m/resnet50.onnx", "framework_type": "onnx",
                "input_dims": [(3, 8, 8)]}), ("benchmark", 4, {})], None),
    # Empty members fall back: the product detects the framework.
    ("/m/detected.onnx", ["--batch_sizes", "08", "--repetitions", "20"],
     [("load", {"model_path": "/m/detected.onnx", "framework_type": None}),
      ("benchmark", 8, {"repetitions": 20})], None),
    ("/m/mobilenet.onnx", ["--batch_sizes", "1"], [],
     "Could not get metadata or framework for:\t/m/mobilenet.onnx"),
])
def test_child_run_with_a_metadata_file(tmp_path, product, model, options, calls, error):
    metadata = write_json(tmp_path / "meta.json", METADATA)
    driver = make_driver(tmp_path, "--is_a_child_process", "--metadata_file", metadata,
                         "--model_file", model, *options)
    driver.execute()
    assert product.calls == calls
    assert driver.logger._error_buffer == ([error] if error else [])


@pytest.mark.parametrize("options, calls, error", [
    (["-i", "--model_file", "net.onnx"],
     [("load", {"model_path": "net.onnx", "framework_type": "onnx"}), ("benchmark", 2, {})],
     None),
    (["-i", "--model_file", "net.bin"], [], "Failed to infer framework type from path: net.bin"),
])
def test_child_run_with_an_inferred_or_given_framework(tmp_path, product, options, calls, error):
    driver = make_driver(tmp_path, "--is_a_child_process", "--batch_sizes", "2", *options)
    driver.execute()
    assert product.calls == calls
    assert driver.logger._error_buffer == ([error] if error else [])


def test_child_run_logs_one_row_of_24_columns_per_model_instance(tmp_path, product):
    driver = make_driver(tmp_path, "--is_a_child_process", "-f", "onnx", "--model_file",
                         "/m/net.onnx", "--batch_sizes", "2", "--models_per_process", "3")
    driver.execute()
    assert [call[0] for call in product.calls] == ["load", "benchmark"] * 3
    rows = driver.logger.results_dataframe()
    assert list(rows.columns) == COLUMNS
    assert len(rows) == 3
    row = rows.iloc[0]
    assert (row["Batch Size"], row["Throughput"], row["Model"], row["Framework"]) == \
        (2, 2.5, "net.onnx", "onnx")
    assert (row["Repetitions"], row["Orvane Version"], row["Inference Hardware"]) == \
        ("ORVANE DEFAULT", "3.10", "CPU")
    assert re.fullmatch(r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d", row["Benchmark Date"])
    assert open(tmp_path / "log.txt").read().count("SUCCESS") == 3


@pytest.mark.parametrize("options, middle", [
    (["-i", "--repetitions", "10"], ["--infer_framework", "--repetitions", "10"]),
    (["-f", "onnx"], ["--framework", "onnx"]),
    (["--metadata_file", "m.json"], ["--metadata_file", "m.json"]),
    # Values that look like options travel joined to their flag.
    (["-f=-x"], ["--framework=-x"]),
])
def test_child_command_line_parses_back_to_the_parents_settings(tmp_path, monkeypatch,
                                                               options, middle):
    (tmp_path / "m.json").write_text("{}")
    monkeypatch.chdir(tmp_path)
    driver = make_driver(tmp_path, "-d", "models", "--batch_sizes", "1", *options)
    command = driver._ToolBenchmarker__command_parameters(batch_size="08", model_file="-a.onnx")
    assert command == [sys.executable, os.path.abspath("tool/main"), "benchmark",
                       "--is_a_child_process", *middle, "--model_file=-a.onnx",
                       "--batch_sizes", "08", "--log_path", str(tmp_path / "log.txt"),
                       "--csv_path", str(tmp_path / "results.csv"), "--models_per_process", "1"]
    child = vars(parse(command[2:]))
    parent = vars(driver._passed_args)
    assert child == {**parent, "is_child_process": True, "model_dir": None,
                     "model_file": "-a.onnx", "batch_sizes": ["08"]}


def test_parent_runs_children_in_turn_and_logs_each_failure(tmp_path, monkeypatch, capsys):
    models = tmp_path / "models"
    models.mkdir()
    for name in ("a.onnx", "b.onnx", "meta.json"):
        (models / name).write_text("{}")
    outcomes = iter([0, 1, -9, 0])
    commands = []

    def spawn(command):
        commands.append(command)
        return subprocess.CompletedProcess(command, next(outcomes), f"out{len(commands)}",
                                           f"err{len(commands)}")

    monkeypatch.setattr(ToolBenchmarker, "_ToolBenchmarker__spawn_synchronous_child_proc",
                        staticmethod(spawn))
    make_driver(tmp_path, "-d", str(models), "--metadata_file", str(models / "meta.json"),
                "--batch_sizes", "1", "8").execute()
    runs = [(c[c.index("--model_file") + 1], c[c.index("--batch_sizes") + 1]) for c in commands]
    listed = [name for name in os.listdir(models) if name != "meta.json"]
    assert runs == [(str(models / name), size) for name in listed for size in ("1", "8")]
    log = open(tmp_path / "log.txt").read()
    assert log.count("--------------------- ERROR") == 2
    assert "STDOUT: \nout2\n\nSTDERR: \nerr2\n" in log and "\nerr3\n" in log
    progress = capsys.readouterr().err.splitlines()
    assert len(progress) == 8
    assert progress[0] == f"[1/4] {listed[0]} batch 1 framework detected: started"
    assert re.fullmatch(rf"\[2/4\] {listed[0]} batch 8 framework detected: "
                        r"FAILED \(exit status 1\) in \d+\.\d s: err2", progress[3])
    assert "FAILED (exit status -9)" in progress[5]


def test_bad_setups_stop_before_any_child(tmp_path, monkeypatch):
    monkeypatch.setattr(ToolBenchmarker, "_ToolBenchmarker__spawn_synchronous_child_proc",
                        staticmethod(lambda command: pytest.fail("a child was started")))
    missing = str(tmp_path / "absent.json")
    with pytest.raises(FileNotFoundError,
                       match="Could not find provided model metadata file: " + missing):
        make_driver(tmp_path, "-p", "m.onnx", "--metadata_file", missing, "--batch_sizes", "1")
    assert not (tmp_path / "log.txt").exists()
    (tmp_path / "broken.json").write_text("{")
    with pytest.raises(json.JSONDecodeError):
        make_driver(tmp_path, "-p", "m.onnx", "--metadata_file", str(tmp_path / "broken.json"),
                    "--batch_sizes", "1")
    (tmp_path / "net.json").write_text("{}")
    driver = make_driver(tmp_path, "-p", "/elsewhere/net.json",
                         "--metadata_file", str(tmp_path / "net.json"), "--batch_sizes", "1")
    with pytest.raises(ValueError, match="Metadata and model file must be different!"):
        driver.execute()
    (tmp_path / "empty").mkdir()
    make_driver(tmp_path, "-d", str(tmp_path / "empty"), "-i", "--batch_sizes", "1").execute()
    assert (tmp_path / "log.txt").read_text() == ""


@pytest.mark.parametrize("table, error", [
    # A row that a child could not add would be lost after its benchmark ran.
    ("Model,Throughput\na.onnx,1.0\nb.onnx,2.0,extra\n", "results.csv cannot be read"),
    ("", "results.csv cannot be read"),
    (None, "cannot be written in its folder"),
])
def test_a_table_that_cannot_take_rows_stops_the_sweep_before_any_child(tmp_path, monkeypatch,
                                                                        table, error):
    monkeypatch.setattr(ToolBenchmarker, "_ToolBenchmarker__spawn_synchronous_child_proc",
                        staticmethod(lambda command: pytest.fail("a child was started")))
    csv_path = tmp_path / "results.csv"
    if table is None:
        csv_path = tmp_path / "absent" / "results.csv"
    else:
        csv_path.write_text(table)
    parsed = parse(["benchmark", "-p", "m.onnx", "-i", "--batch_sizes", "1",
                    "--log_path", str(tmp_path / "log.txt"), "--csv_path", str(csv_path)])
    with pytest.raises(Exception, match=error):
        ToolBenchmarker(parsed, "main").execute()
    if table is not None:
        assert csv_path.read_text() == table
