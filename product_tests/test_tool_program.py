"""The benchmark tool run as a program, the way a person runs it, on real
models through the product."""
from product_tests.support.requires import requires

requires("pandas")

import tempfile
from pathlib import Path

import pandas as pd
import pytest

import orvane

from product_tests.test_tool_benchmarker import COLUMNS
from product_tests.support.tool_support import (recorded_messages, run_tool,
                                                write_relu_checkpoint, write_results,
                                                write_stand_in_product)


@pytest.fixture(scope="module")
def models():
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        write_relu_checkpoint(name, "relu")
        (folder / "junk.pkl").write_bytes(b"not a checkpoint" * 64)
        yield folder


def test_benchmark_appends_one_row_per_batch_size_on_every_run(models, tmp_path):
    arguments = ["benchmark", "--model_file", str(models / "relu.pkl"), "--infer_framework",
                 "--batch_sizes", "1", "4", "--repetitions", "20",
                 "--csv_path", "out.csv", "--log_path", "out.log"]
    for _ in range(2):
        finished = run_tool(*arguments, cwd=str(tmp_path))
        assert finished.returncode == 0, finished.stderr
    table = pd.read_csv(tmp_path / "out.csv", dtype=str)
    assert list(table.columns) == COLUMNS
    assert list(table["Batch Size"]) == ["1", "4", "1", "4"]
    assert set(table["Framework"]) == {"openvino"} and set(table["Repetitions"]) == {"20"}
    assert set(table["Orvane Version"]) == {orvane.__version__}
    assert (tmp_path / "out.log").read_text().count("- SUCCESS -") == 4
    progress = finished.stderr.splitlines()
    assert progress[0] == "[1/2] relu.pkl batch 1 framework openvino: started"
    assert progress[3].startswith("[2/2] relu.pkl batch 4 framework openvino: SUCCESS (1 row)")


def test_sweep_goes_on_past_a_model_that_fails_to_load(models, tmp_path):
    finished = run_tool("benchmark", "-d", str(models), "-i", "--batch_sizes", "1",
                        "--repetitions", "5", "--csv_path", "out.csv", "--log_path", "out.log",
                        cwd=str(tmp_path))
    assert finished.returncode == 0, finished.stderr
    log = (tmp_path / "out.log").read_text()
    assert log.count("- SUCCESS -") == 1 and log.count("- ERROR -") == 1
    assert "Failed to load the model with arguments: " in log
    assert list(pd.read_csv(tmp_path / "out.csv")["Model"]) == ["relu.pkl"]
    assert "junk.pkl batch 1 framework openvino: FAILED (exit status 1)" in finished.stderr


def test_model_missing_from_the_metadata_is_reported_and_skipped(models, tmp_path):
    (tmp_path / "meta.json").write_text('{"other": {"framework": "onnx"}}')
    finished = run_tool("benchmark", "-p", str(models / "relu.pkl"), "--metadata_file",
                        "meta.json", "--batch_sizes", "1", "--log_path", "out.log",
                        "--csv_path", "out.csv", cwd=str(tmp_path))
    assert finished.returncode == 0, finished.stderr
    error = f"Could not get metadata or framework for:\t{models / 'relu.pkl'}"
    assert (tmp_path / "out.log").read_text() == f"\nERROR: {error}\n"
    assert not (tmp_path / "out.csv").exists()
    assert "relu.pkl batch 1 framework detected: ERROR: Could not get metadata" in finished.stderr


def test_errors_leave_the_program_with_a_non_zero_status(tmp_path):
    finished = run_tool("benchmark", "-p", "m.onnx", "--metadata_file", "absent.json",
                        "--batch_sizes", "1", "--log_path", "out.log", cwd=str(tmp_path))
    assert finished.returncode != 0
    assert "Could not find provided model metadata file: absent.json" in finished.stderr
    assert not (tmp_path / "out.log").exists()
    assert run_tool(cwd=str(tmp_path)).returncode == 2


@pytest.mark.parametrize("log_path", ["/dev/null", "/dev/stdout"])
def test_a_device_serves_as_the_log_and_rows_are_counted_from_the_table(tmp_path, log_path):
    (tmp_path / "net.onnx").write_text("")
    finished = run_tool("benchmark", "-p", "net.onnx", "-f", "onnx", "--batch_sizes", "2",
                        "--csv_path", "out.csv", "--log_path", log_path, cwd=str(tmp_path),
                        product=write_stand_in_product(tmp_path / "product"))
    assert finished.returncode == 0, finished.stderr
    assert "net.onnx batch 2 framework onnx: SUCCESS (1 row)" in finished.stderr
    assert list(pd.read_csv(tmp_path / "out.csv")["Throughput"]) == [1000.0]


def test_a_bad_count_stops_the_tool_before_any_child(tmp_path):
    finished = run_tool("benchmark", "-p", "net.onnx", "-f", "onnx", "--batch_sizes", "1",
                        "--repetitions", "0", "--log_path", "out.log", cwd=str(tmp_path))
    assert finished.returncode == 2
    assert "--repetitions: '0' is not above zero" in finished.stderr
    assert "started" not in finished.stderr and not (tmp_path / "out.log").exists()


@pytest.mark.parametrize("throughput, verdict", [(70.0, "FAILED"), (90.0, "PASSED")])
def test_regression_plot_and_chat_report_chain_through_their_files(tmp_path, throughput,
                                                                     verdict):
    write_results(tmp_path / "results.csv",
                  [("a.onnx", "onnx", "3.9.0", 1, 1.0, 100.0, 1.0),
                   ("a.onnx", "onnx", "3.10.0", 1, 1.0, throughput, 1.0)])
    regression = run_tool("regression", "--csv_path", "results.csv", "--metrics", "Throughput",
                          "--results_json", "summary.json", cwd=str(tmp_path))
    assert regression.returncode == 0, regression.stderr
    assert f"---------- {verdict} REGRESSION ----------" in regression.stdout
    plot = run_tool("plot", "--csv_path", "results.csv", "--x_axis", "Orvane Version",
                    "--y_axes", "Throughput", "--output_path", "plots", cwd=str(tmp_path))
    assert plot.returncode == 0, plot.stderr
    chat = run_tool("slack", "--plot_paths", "plots___Throughput.html", "--regression_json",
                    "summary.json", "--package_name", "orvane", "--channel", "perf",
                    cwd=str(tmp_path), chat_record=str(tmp_path / "chat.jsonl"))
    assert chat.returncode == 0, chat.stderr
    results, _, link = recorded_messages(tmp_path / "chat.jsonl")
    metrics = results["blocks"][5]["text"]["text"]
    assert metrics.endswith(":x:" if verdict == "FAILED" else ":white_check_mark:")
    if verdict == "FAILED":
        failures = results["blocks"][7]["text"]["text"]
        assert "Batch Size" in failures.splitlines()[3] and "|            1 |" in failures
    assert link["blocks"][0]["text"]["text"].endswith("plots___Throughput.html"
                                                      "?expires=259200&amp;signed=1|Throughput>")
