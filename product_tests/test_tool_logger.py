"""The benchmark tool's records: SUCCESS and ERROR blocks of the text log and
rows of the results table, which is never lost to a failed or killed rewrite."""
from product_tests.support.requires import requires

requires("pandas")

import os
import signal
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pandas as pd
import pytest

from product_tests.support.tool_support import TOOL_FOLDER

from orvane_tool_logger import ToolLogger  # noqa: E402  (bare name, as the tool imports it)

CLOSING = "-" * 51 + "\n\n\n\n"


@pytest.fixture
def paths(tmp_path):
    return str(tmp_path / "log.txt"), str(tmp_path / "results.csv")


def read(path):
    with open(path) as stream:
        return stream.read()


def test_success_block_writes_each_value_in_its_text_form(paths):
    log_path, csv_path = paths
    with open(log_path, "w") as stream:
        stream.write("earlier\n")
    row = {"Batch Size": 16, "Throughput": 1e-05, "Whole": 16.0, "Include Io": True,
           "Memory": None, "A name of exactly thirty chars": "v", "Model": "m.onnx"}
    logger = ToolLogger(log_path, csv_path)
    logger.log_benchmark_success(row)
    assert read(log_path) == (
        "earlier\n--------------------- SUCCESS ---------------------\n\n"
        "--- Batch Size                    16\n"
        "--- Throughput                    1e-05\n"
        "--- Whole                         16.0\n"
        "--- Include Io                    True\n"
        "--- Memory                        None\n"
        "--- A name of exactly thirty charsv\n"
        "--- Model                         m.onnx\n" + CLOSING)
    assert read(csv_path) == ("Batch Size,Throughput,Whole,Include Io,Memory,"
                              "A name of exactly thirty chars,Model\n"
                              "16,1e-05,16.0,True,,v,m.onnx\n")


def test_error_lines_are_buffered_and_every_error_block_repeats_them(paths):
    log_path, csv_path = paths
    logger = ToolLogger(log_path, csv_path)
    logger.add_error_to_logging_buffer("x")
    logger.add_error_to_logging_buffer("two\nlines")
    assert logger._error_buffer == ["x", "two\nlines"]
    child = SimpleNamespace(stdout="out", stderr="")
    logger.log_benchmark_error(child)
    logger.log_benchmark_error(child)
    block = ("--------------------- ERROR ---------------------\n\n"
             "Encountered Error: \nx\nEncountered Error: \ntwo\nlines\n"
             "\nSTDOUT: \nout\n\nSTDERR: \n\n\n" + CLOSING)
    assert read(log_path) == "\nERROR: x\n\nERROR: two\nlines\n" + block + block
    assert not os.path.exists(csv_path)


def test_unflushed_error_line_reaches_the_file_when_the_logger_goes(paths):
    logger = ToolLogger(*paths)
    logger.add_error_to_logging_buffer("x")
    del logger
    assert read(paths[0]) == "\nERROR: x\n"


def test_rows_append_with_new_columns_sorted_and_texts_kept_as_typed(paths):
    log_path, csv_path = paths
    with open(csv_path, "w") as stream:
        stream.write("Model,Orvane Version,Batch Size\na.onnx,3.10,1\n")
    logger = ToolLogger(log_path, csv_path)
    logger.log_benchmark_success({"Model": "b.onnx", "Zeta": 2, "Alpha": "x",
                                  "Orvane Version": "3.9.0", "Batch Size": 8})
    logger.log_benchmark_success({"Model": "c, \"quoted\"", "Orvane Version": "3.10"})
    assert read(csv_path) == ("Model,Orvane Version,Batch Size,Alpha,Zeta\n"
                              "a.onnx,3.10,1.0,,\n"
                              "b.onnx,3.9.0,8.0,x,2.0\n"
                              "\"c, \"\"quoted\"\"\",3.10,,,\n")
    table = logger.results_dataframe()
    assert list(table["Orvane Version"]) == ["3.10", "3.9.0", "3.10"]
    assert ToolLogger(log_path, str(paths[1]) + ".missing").results_dataframe() is None


def test_unreadable_table_fails_after_the_success_block_and_stays_as_it_was(paths):
    log_path, csv_path = paths
    open(csv_path, "w").close()
    logger = ToolLogger(log_path, csv_path)
    with pytest.raises(pd.errors.EmptyDataError):
        logger.log_benchmark_success({"Model": "m"})
    assert read(log_path).endswith("--- Model                         m\n" + CLOSING)
    assert read(csv_path) == ""


def test_failed_rewrite_keeps_the_table_and_leaves_no_temporary_file(paths, monkeypatch):
    log_path, csv_path = paths
    ToolLogger(log_path, csv_path).log_benchmark_success({"Model": "a"})
    before = read(csv_path)

    def fail_midway(self, handle, **kwargs):
        handle.write("Model\npartial")
        raise OSError("disk full")

    monkeypatch.setattr(pd.DataFrame, "to_csv", fail_midway)
    with pytest.raises(OSError, match="disk full"):
        ToolLogger(log_path, csv_path).log_benchmark_success({"Model": "b"})
    assert read(csv_path) == before
    assert sorted(os.listdir(os.path.dirname(csv_path))) == ["log.txt", "results.csv"]


def test_killing_the_process_mid_rewrite_leaves_the_previous_table(paths):
    log_path, csv_path = paths
    ToolLogger(log_path, csv_path).log_benchmark_success({"Model": "a", "Throughput": 1.5})
    before = read(csv_path)
    # The child's table writer stops halfway through the new content and
    # waits to be killed.
    child_code = textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {TOOL_FOLDER!r})
        import pandas as pd
        from orvane_tool_logger import ToolLogger

        def write_half(self, handle, **kwargs):
            handle.write("Model,Throughput\\na,1.5\\nb,")
            handle.flush()
            print("writing", flush=True)
            time.sleep(60)

        pd.DataFrame.to_csv = write_half
        ToolLogger({log_path!r}, {csv_path!r}).log_benchmark_success({{"Model": "b"}})
    """)
    child = subprocess.Popen([sys.executable, "-c", child_code], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "writing\n"
        assert read(csv_path) == before
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert read(csv_path) == before
    assert ToolLogger(log_path, csv_path).results_dataframe()["Model"].tolist() == ["a"]


@pytest.fixture
def shared_folder(tmp_path):
    """A folder anyone may write to, as /tmp is."""
    folder = tmp_path / "shared"
    folder.mkdir()
    folder.chmod(0o1777)
    return folder


def test_links_are_followed_and_keep_pointing_at_their_files(tmp_path):
    (tmp_path / "kept").mkdir()
    log_target, table_target = tmp_path / "kept" / "log.txt", tmp_path / "kept" / "results.csv"
    log_target.write_text("earlier\n")
    os.symlink(log_target, tmp_path / "log.txt")
    os.symlink(table_target, tmp_path / "results.csv")
    logger = ToolLogger(str(tmp_path / "log.txt"), str(tmp_path / "results.csv"))
    logger.log_benchmark_success({"Model": "a"})
    logger.log_benchmark_success({"Model": "b"})
    assert os.path.islink(tmp_path / "results.csv") and os.path.islink(tmp_path / "log.txt")
    assert read(table_target) == "Model\na\nb\n"
    assert read(log_target).startswith("earlier\n--------------------- SUCCESS")
    assert sorted(os.listdir(tmp_path / "kept")) == ["log.txt", "results.csv"]


@pytest.mark.parametrize("linked", ["log", "results table"])
def test_a_link_anyone_could_have_planted_is_refused(tmp_path, shared_folder, linked):
    target = tmp_path / "elsewhere"
    target.write_text("keep")
    log_path, csv_path = str(shared_folder / "log.txt"), str(shared_folder / "results.csv")
    os.symlink(target, log_path if linked == "log" else csv_path)
    with pytest.raises(PermissionError, match=f"Refusing the {linked} "):
        ToolLogger(log_path, csv_path).log_benchmark_success({"Model": "a"})
    assert target.read_text() == "keep"

