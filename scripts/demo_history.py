"""Puts the demo's previous run and this run into one table for the
regression check, labelled as two versions, so that the check compares runs
of this machine with each other.

    python scripts/demo_history.py PREVIOUS_CSV CURRENT_CSV HISTORY_CSV

Writes HISTORY_CSV only when both runs left a results table; otherwise says
why there is nothing to compare.
"""
import os
import sys

import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests", "orvane_tool"))

from orvane_tool_results_table import ORVANE_VERSION, read_results_table  # noqa: E402

# The check compares the version that appears last with the latest earlier
# release, a version without "rc" or "b" in it: these labels qualify.
PREVIOUS_LABEL = "previous demo run"
CURRENT_LABEL = "this demo run"


def main(previous_path: str, current_path: str, history_path: str) -> None:
    if not os.path.exists(previous_path):
        print("No earlier demo run here to compare with yet; the next run compares "
              "against this one.")
        return
    if not os.path.exists(current_path):
        print("No run succeeded this time; nothing to compare.")
        return
    tables = []
    for path, label in ((previous_path, PREVIOUS_LABEL), (current_path, CURRENT_LABEL)):
        table = read_results_table(path)
        table[ORVANE_VERSION] = label
        tables.append(table)
    pd.concat(tables, ignore_index=True).to_csv(history_path, index=False)


if __name__ == "__main__":
    main(*sys.argv[1:])
