"""The benchmark tool's command line: sub-commands, options, defaults, usage
errors and the model-suffix table."""
import pytest

from product_tests.support.tool_support import ToolParser, parse

BENCHMARK_DEFAULTS = dict(
    subcommand="benchmark", model_file="m.onnx", model_dir=None, infer_framework=True,
    framework=None, metadata_file=None, is_child_process=False, batch_sizes=["1", "8"],
    repetitions=None, log_path="/tmp/orvane_benchmarking_logfile.txt",
    csv_path="/tmp/orvane_benchmarking_results.csv", models_per_process=1)
PLOT_REQUIRED = ["plot", "--csv_path", "r.csv", "--x_axis", "Model", "--y_axes", "Throughput"]


@pytest.mark.parametrize("argv, changes", [
    ([], {}),
    (["--is_a_child_process"], {"is_child_process": True}),
    (["-o", "x.txt", "--csv_path", "y.csv"], {"log_path": "x.txt", "csv_path": "y.csv"}),
    (["--repetitions", "10", "--models_per_process", "2"],
     {"repetitions": "10", "models_per_process": 2}),
    # Unambiguous prefixes stand for the whole option name.
    (["--batch_size", "08"], {"batch_sizes": ["08"]}),
])
def test_benchmark_options_parse_to_texts_except_models_per_process(argv, changes):
    parsed = parse(["benchmark", "-p", "m.onnx", "-i", "--batch_sizes", "1", "8", *argv])
    assert vars(parsed) == {**BENCHMARK_DEFAULTS, **changes}


def test_other_subcommands_parse_their_options_and_defaults():
    plot = parse(PLOT_REQUIRED)
    assert vars(plot) == dict(subcommand="plot", csv_path="r.csv", output_path=None,
                              show_plot=False, interactive=True, x_axis="Model",
                              y_axes=["Throughput"], plot_type="bar", framework=None,
                              batch_size=None)
    assert parse(PLOT_REQUIRED + ["--interactive", "--batch_size", "16"]).batch_size == "16"
    regression = parse(["regression", "--csv_path", "r.csv",
                        "--metrics", "Throughput", "Batch Inf Time"])
    assert regression.metrics == ["Throughput", "Batch Inf Time"]
    assert regression.results_json is None
    slack = parse(["slack", "--plot_paths", "a.html", "b.html", "--regression_json", "r.json",
                   "--package_name", "orvane"])
    assert (slack.channel, slack.plot_paths) == (None, ["a.html", "b.html"])


@pytest.mark.parametrize("argv, named", [
    ([], "subcommand"),
    (["bench"], "choose from"),
    (["benchmark", "-i", "--batch_sizes", "1"], "--model_file/-p --model_dir/-d"),
    (["benchmark", "-p", "m", "-d", "d", "-i", "--batch_sizes", "1"], "not allowed with"),
    (["benchmark", "-p", "m", "--batch_sizes", "1"], "--infer_framework/-i --framework/-f"),
    (["benchmark", "-p", "m", "-i", "-f", "onnx", "--batch_sizes", "1"], "not allowed with"),
    (["benchmark", "-p", "m", "-i"], "--batch_sizes"),
    (["benchmark", "-p", "m", "-i", "--batch_sizes"], "--batch_sizes"),
    (["benchmark", "-p", "m", "-i", "--batch_sizes", "1", "--models_per_process", "two"],
     "'two' is not a whole number"),
    # Counts below one would run nothing, or the default, and record it as asked.
    (["benchmark", "-p", "m", "-i", "--batch_sizes", "1", "--repetitions", "0"],
     "argument --repetitions: '0' is not above zero"),
    (["benchmark", "-p", "m", "-i", "--batch_sizes", "1", "--repetitions=-3"],
     "argument --repetitions: '-3' is not above zero"),
    (["benchmark", "-p", "m", "-i", "--batch_sizes", "1", "0"],
     "argument --batch_sizes: '0' is not above zero"),
    (["benchmark", "-p", "m", "-i", "--batch_sizes", "a"], "'a' is not a whole number"),
    (["benchmark", "-p", "m", "-i", "--batch_sizes", "1", "--models_per_process", "0"],
     "argument --models_per_process: '0' is not above zero"),
    (["benchmark", "-p", "m", "-i", "--batch_sizes", "1", "--metrics", "x"], "--metrics"),
    (["benchmark", "--model", "m", "-i", "--batch_sizes", "1"], "ambiguous option"),
    (["regression", "--metrics", "Throughput"], "--csv_path"),
    (PLOT_REQUIRED + ["-f", "onnx"], "-f"),
    (["slack", "--plot_paths", "--regression_json", "r", "--package_name", "p"],
     "--plot_paths"),
])
def test_usage_errors_exit_with_status_2_naming_the_problem(argv, named, capsys):
    with pytest.raises(SystemExit) as exit_info:
        parse(argv)
    assert exit_info.value.code == 2
    assert named in capsys.readouterr().err


@pytest.mark.parametrize("path, framework", [
    ("resnet.onnx", "onnx"), ("frozen.pb", "tf1"), ("saved.zip", "tf2"), ("engine.trt", "trt"),
    ("weights.pth", "torchscript"), ("model.h5", "keras"), ("/a.b/net.pkl", "openvino"),
    ("model.tar.gz", None), ("model.ONNX", None), ("resnet", None),
    ("models.old/resnet", None), ("model.", None),
])
def test_framework_from_the_last_suffix_of_the_path(path, framework):
    if framework is None:
        with pytest.raises(ValueError):
            ToolParser.infer_framework_from_model(path)
    else:
        assert ToolParser.infer_framework_from_model(path) == framework
