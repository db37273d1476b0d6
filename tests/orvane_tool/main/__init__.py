"""Entry of the benchmark tool: parses the command line and runs the chosen
sub-command. Run this folder as a program: ``python tests/orvane_tool/main ...``.
"""
import os
import sys

# The tool's modules import one another by bare name, with the tool's folder
# as their search root.
_TOOL_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _TOOL_FOLDER not in sys.path:
    sys.path.insert(0, _TOOL_FOLDER)

from orvane_tool_regressor import ToolRegressor  # noqa: E402
from orvane_tool_parser import ToolParser  # noqa: E402
from orvane_tool_benchmarker import ToolBenchmarker  # noqa: E402
from orvane_tool_plotter import ToolPlotter  # noqa: E402
from orvane_tool_slacker import ToolSlacker  # noqa: E402

# What every child run starts: this folder, run as a program like the parent.
ENTRY_PATH = os.path.dirname(__file__)


def main() -> None:
    """Parses the command line, builds the sub-command's executor and runs it."""
    parsed_args = ToolParser().parsed_user_args()
    if parsed_args.subcommand == ToolParser.BENCHMARK_SUBCOMMAND:
        benchmarker_executor = ToolBenchmarker(parsed_args, ENTRY_PATH)
        benchmarker_executor.execute()
    elif parsed_args.subcommand == ToolParser.REGRESSION_SUBCOMMAND:
        regression_executor = ToolRegressor(parsed_args)
        regression_executor.execute()
    elif parsed_args.subcommand == ToolParser.PLOTTING_SUBCOMMAND:
        plotting_executor = ToolPlotter(parsed_args)
        plotting_executor.execute()
    elif parsed_args.subcommand == ToolParser.SLACK_SUBCOMMAND:
        slack_executor = ToolSlacker(parsed_args)
        slack_executor.execute()
