"""The demo's results step (scripts/demo_results.py), run as the demo runs it:
the count of failed runs, and where their ERROR blocks are only when there
are some to look at."""
import os
import subprocess
import sys

import pytest

# Puts the benchmark tool's folder on the search path, as the results step does.
import product_tests.support.tool_support  # noqa: F401
from tests.test_utils.child_python import ROOT

from orvane_tool_logger import ERROR_HEADER, SUCCESS_HEADER  # noqa: E402

SCRIPT = os.path.join(ROOT, "scripts", "demo_results.py")


def run_results_step(tmp_path, log_text: str) -> str:
    import pandas as pd
    csv_path, log_path = tmp_path / "results.csv", tmp_path / "benchmark_log.txt"
    # Two rounds of one model and batch size, as the demo's sweep leaves them.
    pd.DataFrame({"Model": ["demo_onnx"] * 2, "Framework": ["onnx"] * 2, "Batch Size": [1, 1],
                  "Inference Hardware": ["cpu"] * 2, "Orvane Version": ["3.10.0"] * 2,
                  "Batch Inf Time": [1.0, 3.0], "Throughput": [1000.0, 333.0]}
                 ).to_csv(csv_path, index=False)
    log_path.write_text(log_text)
    done = subprocess.run([sys.executable, SCRIPT, str(csv_path), str(log_path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("errors, last_line", [
    (0, "0 run(s) failed"),
    (2, "2 run(s) failed; their ERROR blocks are in {log}"),
])
def test_failure_line_names_the_log_only_when_runs_failed(tmp_path, errors, last_line):
    log_text = SUCCESS_HEADER + "Model: demo_onnx\n" + (ERROR_HEADER + "Traceback\n") * errors
    printed = run_results_step(tmp_path, log_text)
    assert "demo_onnx" in printed  # the table still comes first
    assert printed.splitlines()[-1] == last_line.format(log=tmp_path / "benchmark_log.txt")
