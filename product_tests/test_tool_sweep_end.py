"""Ending the benchmark tool mid-sweep: whatever ends it, the running child
ends with it, and Ctrl-C reports where the sweep stopped."""
import os
import signal
import subprocess
import sys
import time

import pytest

from product_tests.support.tool_support import (tool_command, tool_environment,
                                                write_stand_in_product)

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="reads child processes from /proc")


def children(pid: int) -> list:
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(child) for child in listing.read().split()]
    except FileNotFoundError:
        return []


def running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_for(condition, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


@pytest.fixture
def sweep(tmp_path):
    """The tool, started on a model whose load never ends in time, once its
    child is running; yields (tool process, child pid)."""
    product = write_stand_in_product(tmp_path / "product", load_seconds=600)
    (tmp_path / "net.onnx").write_text("")
    (tmp_path / "results.csv").write_text("Model\nkept.onnx\n")
    tool = subprocess.Popen(
        tool_command("benchmark", "-p", "net.onnx", "-f", "onnx", "--batch_sizes", "1", "8",
                     "--csv_path", "results.csv", "--log_path", "log.txt"),
        cwd=tmp_path, env=tool_environment(str(tmp_path), product=product),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        # Ctrl-C as in a terminal, also when the suite runs as a background
        # job, which starts with SIGINT ignored (an ignored signal survives exec).
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert tool.stderr.readline().endswith("net.onnx batch 1 framework onnx: started\n")
        assert wait_for(lambda: children(tool.pid), 30)
        child = children(tool.pid)[0]
        yield tool, child
    finally:
        for pid in [tool.pid, *children(tool.pid)]:
            if running(pid):
                os.kill(pid, signal.SIGKILL)
        tool.wait()
    assert (tmp_path / "results.csv").read_text() == "Model\nkept.onnx\n"


@pytest.mark.parametrize("signum, status", [
    (signal.SIGTERM, 128 + signal.SIGTERM), (signal.SIGHUP, 128 + signal.SIGHUP),
    # Nothing in the tool runs after this one; only the kernel can end the child.
    (signal.SIGKILL, -signal.SIGKILL),
])
def test_the_running_child_ends_with_the_tool(sweep, signum, status):
    tool, child = sweep
    tool.send_signal(signum)
    assert tool.wait(timeout=30) == status
    assert wait_for(lambda: not running(child), 5), "the child outlived the tool"


def test_ctrl_c_reports_the_running_model_in_one_line(sweep):
    tool, child = sweep
    tool.send_signal(signal.SIGINT)
    assert tool.wait(timeout=30) == 130
    assert tool.stderr.read() == ("Benchmark sweep interrupted (SIGINT) while net.onnx at "
                                  "batch 1 was running; the rows written before stay in "
                                  "results.csv\n")
    assert wait_for(lambda: not running(child), 5)
