"""The benchmark sub-command: a parent that runs one child process per model
file and batch size, strictly one after another, and the child's run, which
loads one model through the product, benchmarks it and logs the results row.

Only the child's run imports the product package; the parent never loads a
framework.
"""
import os
import signal
from argparse import Namespace
from datetime import datetime
import subprocess
import sys
import json
import time
from typing import Any, Dict, List, Optional

from orvane_tool_child_lifetime import SweepEnded, child_ends_with_this_process, ending_signals
from orvane_tool_logger import ToolLogger, check_results_table
from orvane_tool_parser import ToolParser
from orvane_tool_results_table import (BENCHMARK_DATE, FRAMEWORK, INFERENCE_HARDWARE, MODEL,
                                       ORVANE_VERSION, REPETITIONS)

DEFAULT_REPETITIONS_TEXT = "ORVANE DEFAULT"
BENCHMARK_DATE_FORMAT = "%d/%m/%Y %H:%M:%S"
METADATA_ERROR = "Could not get metadata or framework for:\t"
INFER_FRAMEWORK_ERROR = "Failed to infer framework type from path: "
# Starts each line by which a child tells its parent why it logged no row; the
# text log need not be readable back (/dev/null, /dev/stdout).
CHILD_ERROR_MARKER = "orvane_tool child error: "


def _model_key(model_path: str) -> str:
    """The metadata key of a model file: its name without folders and last extension."""
    return os.path.splitext(os.path.basename(model_path))[0]


def _as_shape_tuples(input_dims: List[Any]) -> List[Any]:
    """JSON gives shapes as lists; the product takes each shape as a tuple."""
    return [tuple(shape) if isinstance(shape, list) else shape for shape in input_dims]


def _option(flag: str, value: str) -> List[str]:
    """One option of the child's command line. A value that begins with "-"
    is joined to its flag, or the child's parser would take it for an option."""
    return [f"{flag}={value}"] if value.startswith("-") else [flag, value]


def _shortened(text: str, limit: int = 160) -> str:
    return text if len(text) <= limit else text[:limit - 3] + "..."


def _progress(text: str) -> None:
    """One progress line for the person watching a sweep."""
    print(text, file=sys.stderr, flush=True)


class ToolBenchmarker:
    """Runs the benchmark sub-command, as the parent or as one child run."""

    def __init__(self, parsed_args: Namespace, main_path: str) -> None:
        self._passed_args = parsed_args
        self._script_path = os.path.abspath(main_path)
        self._is_child_process = parsed_args.is_child_process
        self._infer_framework = parsed_args.infer_framework
        self._batch_sizes = parsed_args.batch_sizes
        self._repetitions = parsed_args.repetitions
        self._iterate_dir = parsed_args.model_dir is not None
        self._framework = parsed_args.framework
        self._benchmarking_path = (parsed_args.model_dir if self._iterate_dir
                                   else parsed_args.model_file)
        self._models_per_process = parsed_args.models_per_process
        self._metadata_file = parsed_args.metadata_file
        self._models_metadata = None
        self._initialize_model_metadata()
        self.logger = ToolLogger(parsed_args.log_path, parsed_args.csv_path)

    def execute(self) -> None:
        """In a child, benchmarks its one model; in the parent, runs every child in turn."""
        if self._is_child_process:
            self.__benchmark_model_and_log_results()
            return
        if self._iterate_dir:
            runs = []
            for entry in os.listdir(self._benchmarking_path):
                for batch_size in self._batch_sizes:
                    if self._metadata_file and os.path.basename(self._metadata_file) == entry:
                        continue
                    runs.append((os.path.join(self._benchmarking_path, entry), batch_size))
        else:
            if self._metadata_file and (os.path.basename(self._metadata_file)
                                        == os.path.basename(self._benchmarking_path)):
                raise ValueError("Metadata and model file must be different!")
            runs = [(self._benchmarking_path, batch_size) for batch_size in self._batch_sizes]
        if runs:
            # Found now, not after each benchmark has run only to lose its row.
            check_results_table(self.logger.csv_path)
        running = None
        try:
            with ending_signals():
                for number, (model_file, batch_size) in enumerate(runs, start=1):
                    running = f"{os.path.basename(model_file)} at batch {batch_size}"
                    self.__run_child(f"[{number}/{len(runs)}]", model_file, batch_size)
        except (KeyboardInterrupt, SweepEnded) as ended:
            signum = ended.signum if isinstance(ended, SweepEnded) else signal.SIGINT
            moment = f"while {running} was running" if running else "before its first run"
            _progress(f"Benchmark sweep interrupted ({signal.Signals(signum).name}) {moment}; "
                      f"the rows written before stay in {self.logger.csv_path}")
            sys.exit(128 + signum)

    def __run_child(self, position: str, model_file: str, batch_size: str) -> None:
        """Runs one child to its end, reports it and logs it when it failed."""
        label = (f"{position} {os.path.basename(model_file)} batch {batch_size} "
                 f"framework {self.__framework_label(model_file)}")
        _progress(f"{label}: started")
        rows_before = self.__table_rows()
        started = time.monotonic()
        command = self.__command_parameters(batch_size=batch_size, model_file=model_file)
        spawn_result = ToolBenchmarker.__spawn_synchronous_child_proc(command=command)
        elapsed = time.monotonic() - started
        detail = ""
        if spawn_result.returncode != 0:
            self.logger.log_benchmark_error(spawn_result)
            outcome = f"FAILED (exit status {spawn_result.returncode})"
            last_error_line = next((line.strip() for line in
                                    reversed(spawn_result.stderr.splitlines()) if line.strip()),
                                   "")
            if last_error_line:
                detail = ": " + _shortened(last_error_line)
        else:
            outcome = self.__child_outcome(spawn_result, rows_before)
        _progress(f"{label}: {outcome} in {elapsed:.1f} s{detail}")

    def __framework_label(self, model_file: str) -> str:
        """What the progress line names as the child's framework."""
        if self._infer_framework:
            try:
                return ToolParser.infer_framework_from_model(model_file)
            except ValueError:
                return "unknown suffix"
        if self._models_metadata:
            entry = self._models_metadata.get(_model_key(model_file)) \
                if isinstance(self._models_metadata, dict) else None
            framework = entry.get("framework") if isinstance(entry, dict) else None
            return framework or "detected"
        return self._framework or "detected"

    def __table_rows(self) -> int:
        table = self.logger.results_dataframe()
        return 0 if table is None else len(table)

    def __child_outcome(self, spawn_result: subprocess.CompletedProcess, rows_before: int
                        ) -> str:
        """A child that exited normally either added rows to the table or told
        why it added none."""
        errors = [line[len(CHILD_ERROR_MARKER):] for line in spawn_result.stderr.splitlines()
                  if line.startswith(CHILD_ERROR_MARKER)]
        if errors:
            return "ERROR: " + errors[0].replace("\t", " ")
        rows = self.__table_rows() - rows_before
        return f"SUCCESS ({rows} row{'s' if rows != 1 else ''})"

    def __report_error(self, error: str) -> None:
        """Logs why this child adds no row, and tells its parent."""
        self.logger.add_error_to_logging_buffer(error)
        print(CHILD_ERROR_MARKER + error, file=sys.stderr, flush=True)

    def __benchmark_model_and_log_results(self) -> None:
        dimensions = None
        batch_size = int(self._batch_sizes[0])
        if self._models_metadata:
            try:
                model_metadata = self._models_metadata[_model_key(self._benchmarking_path)]
                framework = model_metadata.get("framework") or self._framework
            except KeyError:
                self.__report_error(METADATA_ERROR + self._benchmarking_path)
                return None
            dimensions = model_metadata.get("input_dims")
            if "batch_size" in model_metadata:
                batch_size = model_metadata["batch_size"]
        elif self._infer_framework:
            try:
                framework = ToolParser.infer_framework_from_model(self._benchmarking_path)
            except ValueError:
                self.__report_error(INFER_FRAMEWORK_ERROR + self._benchmarking_path)
                return None
        else:
            framework = self._framework

        import orvane

        models_dict = {}
        for model_index in range(self._models_per_process):
            if dimensions:
                loaded_model = orvane.load(model_path=self._benchmarking_path,
                                           framework_type=framework,
                                           input_dims=_as_shape_tuples(dimensions))
            else:
                loaded_model = orvane.load(model_path=self._benchmarking_path,
                                           framework_type=framework)
            if self._repetitions is None:
                benchmark_results = loaded_model.benchmark(batch_size)
            else:
                benchmark_results = loaded_model.benchmark(
                    batch_size, repetitions=int(self._repetitions))
            models_dict[model_index] = loaded_model
            hardware = loaded_model._LoadedModel__inferencer._inference_hardware.value.upper()
            result_dict = self.__prep_results_for_logging(
                benchmark_results, framework, orvane.__version__, hardware)
            self.logger.log_benchmark_success(result_dict)
        return None

    def __prep_results_for_logging(self, benchmark_results, framework: Optional[str],
                                   orvane_version: str, inference_hardware: str
                                   ) -> Dict[str, Any]:
        result_dict = {}
        for name, value in benchmark_results.dict().items():
            result_dict[name.replace("_", " ").title()] = value
        result_dict[MODEL] = os.path.basename(self._benchmarking_path)
        result_dict[FRAMEWORK] = framework
        result_dict[REPETITIONS] = (str(self._repetitions) if self._repetitions is not None
                                    else DEFAULT_REPETITIONS_TEXT)
        result_dict[ORVANE_VERSION] = orvane_version
        result_dict[BENCHMARK_DATE] = datetime.now().strftime(BENCHMARK_DATE_FORMAT)
        result_dict[INFERENCE_HARDWARE] = inference_hardware
        return result_dict

    def __command_parameters(self, batch_size: str, model_file: str) -> List[str]:
        command = [sys.executable, self._script_path, ToolParser.BENCHMARK_SUBCOMMAND,
                   ToolParser.CHILD_PROCESS_FLAG]
        if self._infer_framework:
            command.append("--infer_framework")
        elif self._framework:
            command += _option("--framework", self._framework)
        if self._metadata_file:
            command += _option("--metadata_file", self._metadata_file)
        if self._repetitions:
            command += _option("--repetitions", self._repetitions)
        command += _option("--model_file", model_file)
        command += _option("--batch_sizes", batch_size)
        command += _option("--log_path", self.logger.log_path)
        command += _option("--csv_path", self.logger.csv_path)
        command += _option("--models_per_process", str(self._models_per_process))
        return command

    @classmethod
    def __spawn_synchronous_child_proc(cls, command: List[str]) -> subprocess.CompletedProcess:
        return subprocess.run(command, capture_output=True, text=True,
                              preexec_fn=child_ends_with_this_process())

    def _initialize_model_metadata(self) -> None:
        """Reads the metadata file, when one was given, into `_models_metadata`."""
        if not self._metadata_file:
            self._models_metadata = None
            return
        if not os.path.exists(self._metadata_file):
            raise FileNotFoundError(
                "Could not find provided model metadata file: " + self._metadata_file)
        with open(self._metadata_file, "r") as metadata:
            self._models_metadata = json.load(metadata)
