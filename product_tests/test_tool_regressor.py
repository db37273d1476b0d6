"""The regression sub-command: which versions are compared, which models
regressed in which metric, the verdict and the summary file."""
import json

import pytest

from product_tests.support.tool_support import parse, write_results

from orvane_tool_regressor import ToolRegressor  # noqa: E402

METRICS = ["Throughput", "Batch Inf Time"]


def regressor(tmp_path, rows, metrics=METRICS, results_json=None):
    argv = ["regression", "--csv_path", write_results(tmp_path / "r.csv", rows),
            "--metrics", *metrics]
    if results_json:
        argv += ["--results_json", str(results_json)]
    return ToolRegressor(parse(argv))


def rows_of_versions(*versions):
    return [("m.onnx", "onnx", version, 1, 1.0, 100.0, 1.0) for version in versions]


@pytest.mark.parametrize("versions, current, previous", [
    (["3.0.0", "3.1.0rc1", "3.1.0"], "3.1.0", "3.0.0"),
    (["3.0.0", "3.1.0b2", "3.1.0rc1"], "3.1.0rc1", "3.0.0"),
    (["3.2.0", "3.0.0", "3.3.0"], "3.3.0", "3.0.0"),
    (["2.9.0", "3.0.0", "2.9.1"], "2.9.1", "3.0.0"),
    (["3.0.0", "3.0.0", "3.1.0", "3.0.0"], "3.1.0", "3.0.0"),
    (["3.1.0rc1", "3.1.0rc2", "3.1.0"], "3.1.0", None),
    (["3.0.0"], "3.0.0", None),
    # Versions are texts: 3.10 is not 3.1.
    (["3.1", "3.10"], "3.10", "3.1"),
])
def test_current_version_and_latest_earlier_release_follow_table_order(
        tmp_path, versions, current, previous):
    checker = regressor(tmp_path, rows_of_versions(*versions))
    assert (checker._current_version, checker._previous_version) == (current, previous)


def test_bad_inputs_fail_in_the_constructor(tmp_path):
    missing = str(tmp_path / "absent.csv")
    with pytest.raises(FileNotFoundError, match="Passed DataFrame path does not exist: "):
        ToolRegressor(parse(["regression", "--csv_path", missing, "--metrics", "Latency"]))
    with pytest.raises(ValueError) as error:
        regressor(tmp_path, rows_of_versions("3.0.0"), metrics=["Throughput", "Latency"])
    assert str(error.value) == ("Unexpected metric: Latency. Known metrics: "
                                "['Batch Inf Time', 'Throughput', 'Sample Inf Time']")
    with pytest.raises(ValueError, match="Unexpected metric: throughput"):
        regressor(tmp_path, rows_of_versions("3.0.0"), metrics=["throughput"])
    with pytest.raises(IndexError, match="list index out of range"):
        regressor(tmp_path, [])


def detect(tmp_path, previous_rows, current_rows, metrics=METRICS):
    rows = [(m, f, "3.0.0", *values) for m, f, *values in previous_rows] + \
           [(m, f, "3.1.0", *values) for m, f, *values in current_rows]
    checker = regressor(tmp_path, rows, metrics)
    failed = checker.metrics_with_regression_from_previous_version()
    return failed, checker._regressed_models.to_dict("records")


def test_regressions_beyond_the_allowed_degradation_are_found(tmp_path, capsys):
    # Columns: model, framework, batch size, batch time, throughput, sample time.
    previous = [("a.onnx", "onnx", 1, 10.0, 100.0, 10.0),
                ("b.pkl", "openvino", 1, 10.0, 100.0, 10.0),
                ("gone.onnx", "onnx", 1, 1.0, 1.0, 1.0), ("zero.onnx", "onnx", 1, 0.0, 0.0, 0.0)]
    current = [("a.onnx", "onnx", 1, 12.0, 70.0, 10.0),
               ("b.pkl", "openvino", 1, 13.0, 80.0, 10.0),
               ("new.onnx", "onnx", 1, 99.0, 0.01, 9.0), ("zero.onnx", "onnx", 1, 5.0, 0.0, 0.0)]
    failed, regressed = detect(tmp_path, previous, current)
    assert failed == ["Throughput", "Batch Inf Time"]
    # Throughput: a fell by 30 %, b by exactly the allowed 20 %. Batch time: b rose by 30 %,
    # a by exactly 20 %, and a zero previous time gives an infinite change.
    assert regressed == [
        {"Rel. Change": pytest.approx(-0.3), "Model": "a.onnx", "Framework": "onnx",
         "Metric": "Throughput"},
        {"Rel. Change": pytest.approx(0.3), "Model": "b.pkl", "Framework": "openvino",
         "Metric": "Batch Inf Time"},
        {"Rel. Change": float("inf"), "Model": "zero.onnx", "Framework": "onnx",
         "Metric": "Batch Inf Time"}]
    assert capsys.readouterr().out == (
        "Found extreme decrease in: Throughput. Allowed degradation: 0.2.\n"
        "Found extreme increase in: Batch Inf Time. Allowed degradation: 0.2.\n")


def test_rows_sharing_model_and_framework_pair_up_in_table_order(tmp_path):
    # Two batch sizes per model: only the second one's throughput fell.
    previous = [("a_SEPARATOR_x.onnx", "onnx", 1, 1.0, 100.0, 1.0),
                ("a_SEPARATOR_x.onnx", "onnx", 8, 1.0, 800.0, 1.0)]
    current = [("a_SEPARATOR_x.onnx", "onnx", 1, 1.0, 100.0, 1.0),
               ("a_SEPARATOR_x.onnx", "onnx", 8, 1.0, 400.0, 1.0)]
    failed, regressed = detect(tmp_path, previous, current, metrics=["Throughput"])
    assert failed == ["Throughput"]
    assert regressed == [{"Rel. Change": -0.5, "Model": "a",
                          "Framework": "x.onnx_SEPARATOR_onnx", "Metric": "Throughput"}]


def test_failed_verdict_prints_the_report_and_writes_the_summary(tmp_path, capsys):
    summary = tmp_path / "summary.json"
    summary.write_text("old content that must go")
    rows = [("a.onnx", "onnx", "3.0.0", 1, 1.0, 100.0, 1.0),
            ("a.onnx", "onnx", "3.1.0", 1, 1.0, 70.0, 1.0)]
    regressor(tmp_path, rows, metrics=["Batch Inf Time", "Throughput"],
              results_json=summary).execute()
    out = capsys.readouterr().out
    assert out.startswith("Found extreme decrease in: Throughput. Allowed degradation: 0.2.\n"
                          "\n---------- FAILED REGRESSION ----------\n\nCompared Versions:\n"
                          "\tCurrent:  3.1.0\n\tPrevious: 3.0.0\n\nFailed Metrics:\n"
                          "\t1.Throughput\n\nFailed Models:\n  Rel. Change")
    assert "a.onnx" in out and out.endswith("\n\n" + "-" * 39 + "\n\n")
    text = summary.read_text()
    assert "\n" not in text
    assert json.loads(text) == {
        "NewVersion": "3.1.0", "PreviousVersion": "3.0.0", "FailedMetrics": ["Throughput"],
        "AllMetrics": ["Batch Inf Time", "Throughput"],
        "FailedModelsDF": "+---------------+---------+-------------+------------+\n"
                          "|   Rel. Change | Model   | Framework   | Metric     |\n"
                          "|---------------+---------+-------------+------------|\n"
                          "|          -0.3 | a.onnx  | onnx        | Throughput |\n"
                          "+---------------+---------+-------------+------------+"}


@pytest.mark.parametrize("rows, previous", [
    ([("a.onnx", "onnx", "3.0.0", 1, 1.0, 100.0, 1.0),
      ("a.onnx", "onnx", "3.1.0", 1, 1.0, 90.0, 1.0)], "3.0.0"),
    # No earlier release: nothing to compare with, so nothing regressed.
    ([("a.onnx", "onnx", "3.1.0rc1", 1, 1.0, 100.0, 1.0),
      ("a.onnx", "onnx", "3.1.0", 1, 9.0, 10.0, 9.0)], None),
])
def test_passed_verdict_writes_the_summary_and_ends_the_process(tmp_path, capsys, rows,
                                                                previous):
    summary = tmp_path / "summary.json"
    with pytest.raises(SystemExit) as exit_info:
        regressor(tmp_path, rows, results_json=summary).execute()
    assert exit_info.value.code == 0
    assert capsys.readouterr().out == "---------- PASSED REGRESSION ----------\n"
    written = json.loads(summary.read_text())
    assert (written["PreviousVersion"], written["FailedMetrics"]) == (previous, [])
