"""Command line of the benchmark tool: the four sub-commands and their options."""
import argparse


def _positive_count_text(text: str) -> str:
    """Checks that an option's value counts something (a whole number above
    zero) and keeps it as typed: the child receives it exactly so."""
    _positive_count(text)
    return text


def _positive_count(text: str) -> int:
    """An option's value as a whole number above zero; a usage error otherwise."""
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not above zero")
    return value


class ToolParser:
    """Builds the tool's command-line parser and maps model suffixes to frameworks."""

    BENCHMARK_SUBCOMMAND = "benchmark"
    REGRESSION_SUBCOMMAND = "regression"
    PLOTTING_SUBCOMMAND = "plot"
    SLACK_SUBCOMMAND = "slack"
    CHILD_PROCESS_FLAG = "--is_a_child_process"
    DEFAULT_LOGFILE_PATH = "/tmp/orvane_benchmarking_logfile.txt"
    DEFAULT_CSV_PATH = "/tmp/orvane_benchmarking_results.csv"
    SUFFIX_TO_FRAMEWORK_TRANS = {
        "onnx": "onnx",
        "pb": "tf1",
        "zip": "tf2",
        "trt": "trt",
        "pth": "torchscript",
        "h5": "keras",
        "pkl": "openvino",
    }
    INPUT_DIMENSIONS_INDICATOR = "inputdims"

    def __init__(self) -> None:
        self._arg_parser = argparse.ArgumentParser()
        subparsers = self._arg_parser.add_subparsers(
            required=True, dest="subcommand", title="subcommands",
            description="valid subcommands", help="additional subcommand help")
        for name, set_up in ((self.BENCHMARK_SUBCOMMAND, self._set_up_benchmarking_args),
                             (self.REGRESSION_SUBCOMMAND, self._set_up_regressor_args),
                             (self.PLOTTING_SUBCOMMAND, self._set_up_plotting_args),
                             (self.SLACK_SUBCOMMAND, self._set_up_slack_args)):
            set_up(subparsers.add_parser(name))

    def parsed_user_args(self) -> argparse.Namespace:
        """Parses this process's command line; a usage error exits with status 2."""
        return self._arg_parser.parse_args()

    @staticmethod
    def _set_up_benchmarking_args(subparser: argparse.ArgumentParser) -> None:
        """Adds the options of the benchmark sub-command."""
        model_dir_or_file_group = subparser.add_mutually_exclusive_group(required=True)
        model_dir_or_file_group.add_argument("--model_file", "-p", default=None)
        model_dir_or_file_group.add_argument("--model_dir", "-d", default=None)
        framework_group = subparser.add_mutually_exclusive_group(required=True)
        framework_group.add_argument("--infer_framework", "-i", action="store_true", default=False)
        framework_group.add_argument("--framework", "-f", default=None)
        framework_group.add_argument("--metadata_file", default=None)
        subparser.add_argument(ToolParser.CHILD_PROCESS_FLAG, dest="is_child_process",
                               action="store_true", default=False, required=False)
        subparser.add_argument("--batch_sizes", nargs="+", required=True,
                               type=_positive_count_text)
        subparser.add_argument("--repetitions", default=None, required=False,
                               type=_positive_count_text)
        subparser.add_argument("--log_path", "-o", default=ToolParser.DEFAULT_LOGFILE_PATH,
                               required=False)
        subparser.add_argument("--csv_path", default=ToolParser.DEFAULT_CSV_PATH, required=False)
        subparser.add_argument("--models_per_process", default=1, required=False,
                               type=_positive_count)

    @staticmethod
    def _set_up_regressor_args(subparser: argparse.ArgumentParser) -> None:
        """Adds the options of the regression sub-command."""
        subparser.add_argument("--csv_path", required=True,
                               help="Path of Pandas-Created CSV containing pertinent data")
        subparser.add_argument("--metrics", nargs="+", required=True,
                               help="Metrics to run regressions on (headings from the CSV)")
        subparser.add_argument("--results_json", required=False)

    @staticmethod
    def _set_up_plotting_args(subparser: argparse.ArgumentParser) -> None:
        """Adds the options of the plot sub-command."""
        subparser.add_argument("--csv_path", required=True,
                               help="Path of Pandas-Created CSV containing pertinent data")
        subparser.add_argument("--output_path", required=False)
        subparser.add_argument("--show_plot", action="store_true", default=False)
        # Charts are always interactive HTML pages; the flag is accepted for
        # command lines that spell it out.
        subparser.add_argument("--interactive", action="store_true", default=True)
        subparser.add_argument("--x_axis", required=True)
        subparser.add_argument("--y_axes", nargs="+", required=True)
        subparser.add_argument("--plot_type", default="bar", required=False)
        subparser.add_argument("--framework", required=False)
        subparser.add_argument("--batch_size", required=False)

    @staticmethod
    def _set_up_slack_args(subparser: argparse.ArgumentParser) -> None:
        """Adds the options of the slack sub-command."""
        subparser.add_argument("--channel", required=False)
        subparser.add_argument("--plot_paths", nargs="+", required=True)
        subparser.add_argument("--regression_json", required=True)
        subparser.add_argument("--package_name", required=True)

    @staticmethod
    def infer_framework_from_model(model_path: str) -> str:
        """The framework text for the path's last suffix; ValueError when unknown."""
        suffix = model_path.split(".")[-1]
        if suffix not in ToolParser.SUFFIX_TO_FRAMEWORK_TRANS:
            raise ValueError()
        return ToolParser.SUFFIX_TO_FRAMEWORK_TRANS[suffix]
