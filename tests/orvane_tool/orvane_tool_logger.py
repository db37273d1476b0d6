"""Records of a benchmark run: the text log for people and the results table (CSV)."""
import contextlib
import os
import stat
import tempfile
from typing import Any, Mapping, Optional, Tuple

import pandas as pd

from orvane_tool_results_table import read_results_table

SUCCESS_HEADER = "--------------------- SUCCESS ---------------------\n\n"
ERROR_HEADER = "--------------------- ERROR ---------------------\n\n"
BLOCK_CLOSING = "---------------------------------------------------\n\n\n\n"
COLUMN_NAME_WIDTH = 30


def _new_file_mode() -> int:
    """The permission bits an ordinary new file gets under the current umask."""
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def _refuse_planted_link(path: str, what: str) -> None:
    """A symbolic link in a folder that anyone may write to (the default paths
    live in /tmp) could have been planted by another user to make this tool
    overwrite a file of their choosing; elsewhere a link is the owner's own."""
    if os.path.islink(path) and _in_world_writable_folder(path):
        raise PermissionError(
            f"Refusing the {what} {path}: it is a symbolic link in a folder that anyone "
            "may write to")


def _in_world_writable_folder(path: str) -> bool:
    folder = os.path.dirname(os.path.abspath(path))
    try:
        return bool(os.stat(folder).st_mode & stat.S_IWOTH)
    except OSError:
        return False


def _table_file(csv_path: str) -> str:
    """The file that holds the table: the target when `csv_path` is a link,
    so a rewrite updates the linked table and leaves the link in place."""
    _refuse_planted_link(csv_path, "results table")
    return os.path.realpath(csv_path)


def _temporary_neighbour(table_file: str) -> Tuple[int, str]:
    """A new hidden file beside `table_file`: open descriptor and path."""
    return tempfile.mkstemp(dir=os.path.dirname(table_file),
                            prefix="." + os.path.basename(table_file) + ".", suffix=".tmp")


def write_table_atomically(table: pd.DataFrame, csv_path: str) -> None:
    """Writes `table` to a neighbouring temporary file and renames it over
    `csv_path`, so a failure or a kill midway leaves the stored table whole."""
    csv_path = _table_file(csv_path)
    mode = stat.S_IMODE(os.stat(csv_path).st_mode) if os.path.isfile(csv_path) \
        else _new_file_mode()
    fd, temporary_path = _temporary_neighbour(csv_path)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as handle:
            table.to_csv(handle, index=False, lineterminator="\n")
            handle.flush()
            os.fsync(handle.fileno())
        os.chmod(temporary_path, mode)
        os.replace(temporary_path, csv_path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary_path)
        raise


def check_results_table(csv_path: str) -> None:
    """Fails when a row could not be added to the table at `csv_path`: a table
    that cannot be read, or a folder where its rewrite cannot be written.
    Checked once before a sweep, so no benchmark runs only to lose its row."""
    table_file = _table_file(csv_path)
    if os.path.exists(table_file):
        try:
            read_results_table(table_file)
        except (OSError, ValueError) as error:
            raise ValueError(f"The results table {csv_path} cannot be read: {error}") from error
    try:
        fd, probe = _temporary_neighbour(table_file)
    except OSError as error:
        raise OSError(error.errno, "The results table cannot be written in its folder",
                      os.path.dirname(table_file)) from error
    os.close(fd)
    os.unlink(probe)


def _open_for_appending(path: str):
    """Opens a text file for appending (a character device such as /dev/null
    or /dev/stdout too); a link that may have been planted is refused."""
    _refuse_planted_link(path, "log")
    flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT
    if _in_world_writable_folder(path):
        flags |= os.O_NOFOLLOW  # no link slipped in after the check either
    fd = os.open(path, flags, 0o666)
    try:
        return os.fdopen(fd, "a")
    except BaseException:
        os.close(fd)
        raise


class ToolLogger:
    """Appends SUCCESS and ERROR blocks to the text log and rows to the results table."""

    def __init__(self, logfile_path: str, csvfile_path: str) -> None:
        self.log_path = logfile_path
        self.logfile_fp = _open_for_appending(logfile_path)
        self.csv_path = csvfile_path
        self._error_buffer = []

    def __del__(self) -> None:
        logfile_fp = self.__dict__.get("logfile_fp")
        if logfile_fp is not None:
            logfile_fp.close()

    def log_benchmark_success(self, results: Mapping[str, Any]) -> None:
        """Writes a SUCCESS block for the results row, then appends it to the table."""
        self.__log_success_to_logfile(results)
        self.__log_results_to_csv(results)

    def add_error_to_logging_buffer(self, error_string: str) -> None:
        """Writes an ERROR line (flushed with the next block) and keeps the text."""
        self.logfile_fp.write(f"\nERROR: {error_string}\n")
        self._error_buffer.append(error_string)

    def __log_success_to_logfile(self, benchmark_results: Mapping[str, Any]) -> None:
        lines = [SUCCESS_HEADER]
        lines += [f"--- {key:<{COLUMN_NAME_WIDTH}}{value}\n"
                  for key, value in benchmark_results.items()]
        lines.append(BLOCK_CLOSING)
        self.logfile_fp.write("".join(lines))
        self.logfile_fp.flush()

    def __log_results_to_csv(self, benchmark_results: Mapping[str, Any]) -> None:
        row = pd.DataFrame([dict(benchmark_results)])
        if os.path.exists(self.csv_path):
            table = read_results_table(self.csv_path)
            # Columns the table lacks follow its own, in sorted order.
            columns = [*table.columns,
                       *sorted(name for name in row.columns if name not in table.columns)]
            table = pd.concat([table, row], ignore_index=True)[columns]
        else:
            table = row
        write_table_atomically(table, self.csv_path)

    def log_benchmark_error(self, spawn_result) -> None:
        """Writes an ERROR block with a failed child's captured output streams."""
        parts = [ERROR_HEADER]
        parts += [f"Encountered Error: \n{error}\n" for error in self._error_buffer]
        parts.append(f"\nSTDOUT: \n{spawn_result.stdout}\n\n")
        parts.append(f"STDERR: \n{spawn_result.stderr}\n\n")
        parts.append(BLOCK_CLOSING)
        self.logfile_fp.write("".join(parts))
        self.logfile_fp.flush()

    def results_dataframe(self) -> Optional[pd.DataFrame]:
        """The results table, or None when nothing exists at the table path."""
        if not os.path.exists(self.csv_path):
            return None
        return read_results_table(self.csv_path)
