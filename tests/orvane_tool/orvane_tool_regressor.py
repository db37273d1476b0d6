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

from orvane_tool_results_table import (BATCH_SIZE, FRAMEWORK, INCREASE_IS_GOOD, MODEL,
                                       ORVANE_VERSION, RUN_KEY_COLUMNS, read_results_table)

PASSED_LINE = "---------- PASSED REGRESSION ----------"
FAILED_BANNER = "---------- FAILED REGRESSION ----------"
REPORT_CLOSING = "-" * 39
CURRENT_SUFFIX = " (current)"
PREVIOUS_SUFFIX = " (previous)"


def _run_keys(rows: pd.DataFrame) -> pd.DataFrame:
    """The columns that say which measurement a row is, in a form that
    compares across versions: texts for model and framework, a whole
    number for the batch size (a column with an empty cell reads as 8.0)."""
    keys = pd.DataFrame({MODEL: rows[MODEL].fillna("").astype(str),
                         FRAMEWORK: rows[FRAMEWORK].fillna("").astype(str)}, index=rows.index)
    keys[BATCH_SIZE] = pd.to_numeric(rows[BATCH_SIZE], errors="coerce").astype("Int64")
    return keys


class ToolRegressor:
    """Detects metrics in which models got worse than in the previous release."""

    # Metric heading: [allowed degradation as a fraction, whether larger is better].
    INTERESTING_METRICS_DICT = {metric: [0.2, increase_is_good]
                                for metric, increase_is_good in INCREASE_IS_GOOD.items()}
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
        self.__require_columns([*RUN_KEY_COLUMNS, *self._metrics])

    def __require_columns(self, columns: List[str]) -> None:
        for column in columns:
            if column not in self.df.columns:
                raise ValueError(f'The results table {self._csv_path} has no column "{column}"')

    def regressions_in_metric(self, metric: str, allowed_degradation: float,
                              increase_is_good: bool) -> bool:
        """Appends the models that regressed in `metric` to the regressed-models
        table; true when there was at least one."""
        paired = self.__paired_values(metric)
        current = paired[metric + CURRENT_SUFFIX]
        previous = paired[metric + PREVIOUS_SUFFIX]
        relative_diffs = (current - previous) / previous
        if increase_is_good:
            regressed = relative_diffs < -1 * allowed_degradation
        else:
            regressed = relative_diffs > allowed_degradation
        if not regressed.any():
            return False
        block = paired.loc[regressed, list(RUN_KEY_COLUMNS)]
        block.insert(0, "Rel. Change", relative_diffs[regressed].to_numpy(dtype=float))
        block["Metric"] = metric
        block = block.reset_index(drop=True)
        self._regressed_models = block if self._regressed_models.empty else pd.concat(
            [self._regressed_models, block], ignore_index=True)
        return True

    def __version_values(self, version: Optional[str], metric: str) -> pd.DataFrame:
        """The metric of one version, one row per model, framework and batch
        size; repeated runs of one such key count by their median, which one
        disturbed run does not move."""
        rows = self.df.loc[self.df[ORVANE_VERSION] == version]
        keyed = _run_keys(rows)
        keyed[metric] = pd.to_numeric(rows[metric], errors="coerce")
        return keyed.groupby(list(RUN_KEY_COLUMNS), sort=False, dropna=False,
                             as_index=False)[metric].median()

    def __paired_values(self, metric: str) -> pd.DataFrame:
        """Each key's value in both versions, in the current version's order;
        a key measured in only one version has no partner and is left out."""
        return self.__version_values(self._current_version, metric).merge(
            self.__version_values(self._previous_version, metric), how="inner",
            on=list(RUN_KEY_COLUMNS), suffixes=(CURRENT_SUFFIX, PREVIOUS_SUFFIX))

    def unpaired_runs(self) -> List[str]:
        """The measurements of either version that the other version lacks,
        as "model (framework, batch N): only in VERSION" lines."""
        if self._previous_version is None:
            return []
        keys = {}
        for version in (self._current_version, self._previous_version):
            rows = self.df.loc[self.df[ORVANE_VERSION] == version]
            keys[version] = list(dict.fromkeys(_run_keys(rows).itertuples(index=False,
                                                                          name=None)))
        lines = []
        for version, other in ((self._current_version, self._previous_version),
                               (self._previous_version, self._current_version)):
            lines += [f"{model} ({framework}, batch {batch}): only in {version}"
                      for model, framework, batch in keys[version]
                      if (model, framework, batch) not in set(keys[other])]
        return lines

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
        unpaired = self.unpaired_runs()
        if unpaired:
            print("Left out of the comparison (no run of the same model, framework and "
                  "batch size in the other version):")
            print("\n".join("\t" + line for line in unpaired))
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
