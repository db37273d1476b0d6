"""The regression sub-command: compares the newest product version in the
results table with the latest earlier release, metric by metric, prints a
FAILED report or a PASSED line and can write a one-line JSON summary."""
import json
import os
import sys
from argparse import Namespace
from typing import List, Optional

import pandas as pd
from tabulate import tabulate

from orvane_tool_logger import read_results_table

KEY_COLUMN = "Model_Framework"
KEY_SEPARATOR = "_SEPARATOR_"
OCCURRENCE_COLUMN = "Occurrence"
PASSED_LINE = "---------- PASSED REGRESSION ----------"
FAILED_BANNER = "---------- FAILED REGRESSION ----------"
REPORT_CLOSING = "-" * 39


class ToolRegressor:
    """Detects metrics in which models got worse than in the previous release."""

    # Metric heading: [allowed degradation as a fraction, whether larger is better].
    INTERESTING_METRICS_DICT = {
        "Batch Inf Time": [0.2, False],
        "Throughput": [0.2, True],
        "Sample Inf Time": [0.2, False],
    }
    NEW_VERSION_KEY = "NewVersion"
    PREVIOUS_VERSION_KEY = "PreviousVersion"
    FAILED_METRICS_KEY = "FailedMetrics"
    ALL_METRICS_KEY = "AllMetrics"
    FAILED_MODELS_DF_KEY = "FailedModelsDF"

    def __init__(self, parsed_args: Namespace) -> None:
        self._csv_path = parsed_args.csv_path
        self._metrics = parsed_args.metrics
        if not os.path.exists(self._csv_path):
            raise FileNotFoundError("Passed DataFrame path does not exist: " + self._csv_path)
        self.df = read_results_table(self._csv_path)
        self._initialize_compared_versions()
        self._regressed_models = pd.DataFrame()
        self._results_json_path = parsed_args.results_json
        known = list(self.INTERESTING_METRICS_DICT)
        for metric in self._metrics:
            if metric not in self.INTERESTING_METRICS_DICT:
                raise ValueError(f"Unexpected metric: {metric}. Known metrics: {known}")

    def regressions_in_metric(self, metric: str, allowed_degradation: float,
                              increase_is_good: bool) -> bool:
        """Appends the models that regressed in `metric` to the regressed-models
        table; true when there was at least one."""
        table = self.df.copy()
        table[KEY_COLUMN] = (table["Model"].fillna("").astype(str) + KEY_SEPARATOR
                             + table["Framework"].fillna("").astype(str))
        current = self.__version_values(table, self._current_version, metric)
        previous = self.__version_values(table, self._previous_version, metric)
        relative_diffs = (current - previous) / previous
        if increase_is_good:
            regressed = relative_diffs < -1 * allowed_degradation
        else:
            regressed = relative_diffs > allowed_degradation
        if not regressed.any():
            return False
        keys = relative_diffs[regressed].index.get_level_values(KEY_COLUMN)
        split_keys = [key.split(KEY_SEPARATOR, 1) for key in keys]
        block = pd.DataFrame({
            "Rel. Change": relative_diffs[regressed].to_numpy(dtype=float),
            "Model": [parts[0] for parts in split_keys],
            "Framework": [parts[1] for parts in split_keys],
            "Metric": metric,
        })
        self._regressed_models = block if self._regressed_models.empty else pd.concat(
            [self._regressed_models, block], ignore_index=True)
        return True

    @staticmethod
    def __version_values(table: pd.DataFrame, version: Optional[str], metric: str) -> pd.Series:
        """The metric's values of one version, keyed by model and framework.
        Rows that share a key (several batch sizes, repeated runs) pair up with
        the other version's rows of that key in table order."""
        rows = table.loc[table["Orvane Version"] == version, [KEY_COLUMN, metric]]
        rows[OCCURRENCE_COLUMN] = rows.groupby(KEY_COLUMN).cumcount()
        return rows.set_index([KEY_COLUMN, OCCURRENCE_COLUMN])[metric].astype(float)

    def metrics_with_regression_from_previous_version(self) -> List[str]:
        """Tests every requested metric; returns those that regressed, in order."""
        regressed_metrics = []
        for metric in self._metrics:
            allowed_degradation, increase_is_good = self.INTERESTING_METRICS_DICT[metric]
            if self.regressions_in_metric(metric, allowed_degradation, increase_is_good):
                direction = "decrease" if increase_is_good else "increase"
                print(f"Found extreme {direction} in: {metric}. "
                      f"Allowed degradation: {allowed_degradation}.")
                regressed_metrics.append(metric)
        return regressed_metrics

    def execute(self) -> None:
        """Runs the check, writes the summary file, prints the verdict; a PASSED
        verdict ends the process with status 0."""
        failed_metrics = self.metrics_with_regression_from_previous_version()
        self._export_regression_data_to_json(failed_metrics)
        if not failed_metrics:
            print(PASSED_LINE)
            sys.exit(0)
        lines = ["", FAILED_BANNER, "", "Compared Versions:",
                 f"\tCurrent:  {self._current_version}", f"\tPrevious: {self._previous_version}",
                 "", "Failed Metrics:"]
        lines += [f"\t{number}.{metric}" for number, metric in enumerate(failed_metrics, 1)]
        failed_models = self._regressed_models.to_string(index=False, justify="left",
                                                         col_space=30)
        lines += ["", "Failed Models:", " " + failed_models, "", REPORT_CLOSING, ""]
        print("\n".join(lines))

    def _initialize_compared_versions(self) -> None:
        versions = list(pd.unique(self.df["Orvane Version"].dropna()))
        self._current_version = versions[-1]
        self._previous_version = self._latest_release_version(versions_list=versions[:-1])

    @staticmethod
    def _latest_release_version(versions_list: List[str]) -> Optional[str]:
        """The last entry that is no pre-release (no "rc", no "b" in its text)."""
        for version in reversed(versions_list):
            if "rc" not in version and "b" not in version:
                return version
        return None

    def _export_regression_data_to_json(self, failed_metrics: List[str]) -> None:
        if self._results_json_path is None:
            return
        summary = {
            self.NEW_VERSION_KEY: self._current_version,
            self.PREVIOUS_VERSION_KEY: self._previous_version,
            self.FAILED_METRICS_KEY: failed_metrics,
            self.ALL_METRICS_KEY: self._metrics,
            self.FAILED_MODELS_DF_KEY: tabulate(self._regressed_models, headers="keys",
                                                tablefmt="psql", showindex=False),
        }
        with open(self._results_json_path, "w") as results_json:
            results_json.write(json.dumps(summary))
