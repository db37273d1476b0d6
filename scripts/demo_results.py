"""Prints the demo's results table, how many of its runs failed and, when any
did, where their ERROR blocks are.

    python scripts/demo_results.py RESULTS_CSV LOG

Several rows of one model, framework and batch size (the demo's rounds)
are shown as one, by their median, as the regression check counts them.
"""
import os
import sys

from tabulate import tabulate

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "orvane_tool"))

from orvane_tool_logger import ERROR_HEADER  # noqa: E402
from orvane_tool_results_table import (BATCH_INF_TIME, INFERENCE_HARDWARE,  # noqa: E402
                                       ORVANE_VERSION, RUN_KEY_COLUMNS, THROUGHPUT,
                                       read_results_table)


def main(csv_path: str, log_path: str) -> None:
    if os.path.exists(csv_path):
        table = read_results_table(csv_path)
        shown = table.groupby([*RUN_KEY_COLUMNS, INFERENCE_HARDWARE, ORVANE_VERSION],
                              sort=False, as_index=False)[[BATCH_INF_TIME, THROUGHPUT]].median()
        print(tabulate(shown, headers="keys", tablefmt="psql", showindex=False,
                       floatfmt=".4g"))
    else:
        print("No run succeeded.")
    with open(log_path) as log:
        failures = log.read().count(ERROR_HEADER)
    summary = f"{failures} run(s) failed"
    if failures:
        summary += f"; their ERROR blocks are in {log_path}"
    print(summary)


if __name__ == "__main__":
    main(*sys.argv[1:])
