"""The plot sub-command: column and framework checks, filters, and one
self-contained HTML chart per metric."""
from product_tests.support.requires import requires

requires("pandas", "plotly")

import pandas as pd
import pytest

from product_tests.support.tool_support import parse, write_results

from orvane_tool_plotter import ToolPlotter  # noqa: E402

ROWS = [("a.onnx", "onnx", "3.9.0", 1, 1.5, 660.0, 1.5),
        ("a.onnx", "onnx", "3.9.0", 8, 4.0, 2000.0, 0.5),
        ("b.pkl", "openvino", "3.9.0", 1, 2.5, 400.0, 2.5)]


def plotter(tmp_path, *options, csv=None):
    csv = csv or write_results(tmp_path / "results.csv", ROWS)
    return ToolPlotter(parse(["plot", "--csv_path", csv, "--x_axis", "Batch Size", *options]))


def test_one_offline_html_chart_per_metric_named_after_it(tmp_path, monkeypatch):
    monkeypatch.setattr(pd.options.plotting, "backend", "matplotlib")
    stem = str(tmp_path / "run")
    plotter(tmp_path, "--y_axes", "Throughput", "Batch Inf Time",
            "--output_path", stem).execute()
    assert pd.options.plotting.backend == "plotly"
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "results.csv", "run___Batch_Inf_Time.html", "run___Throughput.html"]
    page = (tmp_path / "run___Throughput.html").read_text()
    # plotly's own script is inside the page; nothing is fetched when it opens.
    assert "<script src=" not in page
    assert "plotly.js v" in page and "Plotly.newPlot" in page
    assert "a.onnx" in page and "b.pkl" in page
    # Bars of one batch size stand side by side, not stacked into one.
    assert '"barmode":"group"' in page and '"text":"Throughput by Batch Size"' in page


@pytest.mark.parametrize("options, shown, hidden", [
    (["--framework", "onnx"], "a.onnx", "b.pkl"),
    (["--batch_size", "8", "--framework", ""], "a.onnx", "b.pkl"),
    (["--batch_size", "0"], "b.pkl", None),
])
def test_framework_and_batch_size_filters(tmp_path, options, shown, hidden):
    plotter(tmp_path, "--y_axes", "Throughput", "--output_path", str(tmp_path / "p"),
            *options).execute()
    page = (tmp_path / "p___Throughput.html").read_text()
    assert shown in page
    if hidden:
        assert hidden not in page


@pytest.mark.parametrize("options, error, message", [
    (["--y_axes", "Throughput", "--batch_size", "x"], ValueError, "invalid literal"),
    (["--y_axes", "Latency", "--x_axis", "Speed"], ValueError,
     'Metric "Speed" is not a column in the provided CSV'),
    (["--y_axes", "Throughput", "Latency", "Memory"], ValueError,
     'Metric "Latency" is not a column in the provided CSV'),
    (["--y_axes", "Throughput", "--framework", "ONNX"], ValueError,
     'Framework "ONNX" is not a valid framework. Expecting one of: '
     "['onnx' 'openvino']"),
])
def test_bad_requests_fail_before_anything_is_drawn(tmp_path, options, error, message):
    with pytest.raises(error) as raised:
        plotter(tmp_path, *options, "--output_path", str(tmp_path / "p"))
    assert message in str(raised.value)
    assert [p.name for p in tmp_path.iterdir()] == ["results.csv"]


def test_missing_table_is_named(tmp_path):
    missing = str(tmp_path / "absent.csv")
    with pytest.raises(ValueError, match=r"Provided csv \(.*absent.csv\) does not exist!"):
        plotter(tmp_path, "--y_axes", "Throughput", csv=missing)
