"""The results table of the benchmark tool: its columns, which of them hold
texts, which are metrics and which way each metric improves, and its reader.

The benchmark child writes the table, the regression check, the plots and the
demo read it; they all take the column names from here.
"""
from typing import Dict, Tuple

import pandas as pd

# Columns the product's benchmark record gives, in its field order.
BATCH_SIZE = "Batch Size"
BATCH_INF_TIME = "Batch Inf Time"
THROUGHPUT = "Throughput"
SAMPLE_INF_TIME = "Sample Inf Time"
FRAMEWORK_TYPE = "Framework Type"
FRAMEWORK_VERSION = "Framework Version"
INFERENCE_HARDWARE = "Inference Hardware"
ORVANE_VERSION = "Orvane Version"
DATE = "Date"
RECORD_COLUMNS: Tuple[str, ...] = (
    BATCH_SIZE, BATCH_INF_TIME, "Batch Inf Time Variance", "System Startpoint Memory Used",
    "Model Memory Used", "Post Inference Memory Used", "Total Memory Size", THROUGHPUT,
    SAMPLE_INF_TIME, "Include Io", FRAMEWORK_TYPE, FRAMEWORK_VERSION, INFERENCE_HARDWARE,
    ORVANE_VERSION, DATE, "Ctime", "H To D Mean", "D To H Mean", "H To D Variance",
    "D To H Variance")

# Columns the tool adds after the record's.
MODEL = "Model"
FRAMEWORK = "Framework"
REPETITIONS = "Repetitions"
BENCHMARK_DATE = "Benchmark Date"
TOOL_COLUMNS: Tuple[str, ...] = (MODEL, FRAMEWORK, REPETITIONS, BENCHMARK_DATE)

RESULT_COLUMNS: Tuple[str, ...] = RECORD_COLUMNS + TOOL_COLUMNS

# Columns that hold texts even when every cell looks like a number: a version
# "3.10" read as a number would come back as 3.1 and compare equal to "3.1".
TEXT_COLUMNS: Tuple[str, ...] = (FRAMEWORK_TYPE, FRAMEWORK_VERSION, INFERENCE_HARDWARE,
                                 ORVANE_VERSION, DATE, *TOOL_COLUMNS)

# The metrics a regression check knows, and whether a larger value is better.
INCREASE_IS_GOOD: Dict[str, bool] = {
    BATCH_INF_TIME: False,
    THROUGHPUT: True,
    SAMPLE_INF_TIME: False,
}

# One benchmark result is the same measurement as another when these agree.
RUN_KEY_COLUMNS: Tuple[str, ...] = (MODEL, FRAMEWORK, BATCH_SIZE)


def read_results_table(csv_path: str) -> pd.DataFrame:
    """Reads the results table, keeping its text columns as texts."""
    return pd.read_csv(csv_path, dtype={column: str for column in TEXT_COLUMNS})
