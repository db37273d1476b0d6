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
         "Batch Size": 1, "Metric": "Throughput"},
        {"Rel. Change": pytest.approx(0.3), "Model": "b.pkl", "Framework": "openvino",
         "Batch Size": 1, "Metric": "Batch Inf Time"},
        {"Rel. Change": float("inf"), "Model": "zero.onnx", "Framework": "onnx",
         "Batch Size": 1, "Metric": "Batch Inf Time"}]
    assert capsys.readouterr().out == (
        "Found extreme decrease in: Throughput. Allowed degradation: 0.2.\n"
        "Found extreme increase in: Batch Inf Time. Allowed degradation: 0.2.\n")


BATCHES = [("a.onnx", "onnx", 1, 1.0, 100.0, 1.0), ("a.onnx", "onnx", 8, 4.0, 2000.0, 0.5),
           ("b.pkl", "openvino", 1, 2.0, 500.0, 2.0), ("b.pkl", "openvino", 8, 9.0, 900.0, 1.1)]


@pytest.mark.parametrize("current, regressed, unpaired", [
    # The same numbers in another batch order are no regression.
    ([BATCHES[1], BATCHES[0], BATCHES[3], BATCHES[2]], [], []),
    # A run missing (a failed child) shifts nothing; it is named as left out.
    (BATCHES[1:], [], ["a.onnx (onnx, batch 1): only in 3.0.0"]),
    # Repeated runs of one key count by their median: one disturbed run does not decide.
    (BATCHES + [("b.pkl", "openvino", 8, 9.0, 900.0, 1.1),
                ("b.pkl", "openvino", 8, 9.0, 100.0, 1.1)], [], []),
    # A 30 % drop at one batch size is found there, with that batch size.
    (BATCHES[:3] + [("b.pkl", "openvino", 8, 9.0, 630.0, 1.1), ("c.onnx", "onnx", 2, 1, 1, 1)],
     [{"Rel. Change": pytest.approx(-0.3), "Model": "b.pkl", "Framework": "openvino",
       "Batch Size": 8, "Metric": "Throughput"}], ["c.onnx (onnx, batch 2): only in 3.1.0"]),
])
def test_runs_pair_up_by_model_framework_and_batch_size(tmp_path, current, regressed, unpaired):
    failed, found = detect(tmp_path, BATCHES, current, metrics=["Throughput"])
    assert (failed, found) == (["Throughput"] if regressed else [], regressed)
    rows = [(m, f, "3.0.0", *values) for m, f, *values in BATCHES] + \
           [(m, f, "3.1.0", *values) for m, f, *values in current]
    assert regressor(tmp_path, rows).unpaired_runs() == unpaired


def test_a_missing_metric_column_is_named(tmp_path):
    import pandas as pd
    pd.DataFrame({"Model": ["a"], "Framework": ["onnx"], "Orvane Version": ["3.0.0"],
                  "Batch Size": [1]}).to_csv(tmp_path / "r.csv", index=False)
    with pytest.raises(ValueError, match='has no column "Sample Inf Time"'):
        ToolRegressor(parse(["regression", "--csv_path", str(tmp_path / "r.csv"),
                             "--metrics", "Sample Inf Time"]))


def test_failed_verdict_prints_the_report_and_writes_the_summary(tmp_path, capsys):
    summary = tmp_path / "summary.json"
    summary.write_text("old content that must go")
    rows = [("a.onnx", "onnx", "3.0.0", 1, 1.0, 100.0, 1.0),
            ("a.onnx", "onnx", "3.0.0", 4, 1.0, 400.0, 1.0),
            ("a.onnx", "onnx", "3.1.0", 4, 1.0, 280.0, 1.0)]
    regressor(tmp_path, rows, metrics=["Batch Inf Time", "Throughput"],
              results_json=summary).execute()
    out = capsys.readouterr().out
    left_out = ("Left out of the comparison (no run of the same model, framework and batch "
                "size in the other version):\n\ta.onnx (onnx, batch 1): only in 3.0.0\n")
    assert out.startswith(left_out)
    out = out[len(left_out):]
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
        "FailedModelsDF": "+---------------+---------+-------------+--------------+------------+\n"
                          "|   Rel. Change | Model   | Framework   |   Batch Size | Metric     |\n"
                          "|---------------+---------+-------------+--------------+------------|\n"
                          "|          -0.3 | a.onnx  | onnx        |            4 | Throughput |\n"
                          "+---------------+---------+-------------+--------------+------------+"}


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
