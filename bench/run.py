"""Runs every side-by-side benchmark and prints a table of ratios.

    .venv/bin/python bench/run.py [--quick] [--only GROUP ...]

A ratio is the subject's time over the baseline's (below 1: the subject is
faster), the median over alternating trials with the lowest and highest trial
as its spread. Results are also written to bench/results/<time>.json.
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import os
import platform
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_coreml  # noqa: E402
import bench_files  # noqa: E402
import bench_openvino_concurrency  # noqa: E402
import bench_runtime  # noqa: E402
import bench_tensorrt  # noqa: E402
import bench_tensorflow  # noqa: E402
import bench_tflite  # noqa: E402
import bench_torch  # noqa: E402
from harness import format_table  # noqa: E402

GROUPS = {
    "predict": bench_runtime.prediction,
    "benchmark_loop": bench_runtime.benchmark_loop,
    "detection": bench_files.detection,
    "encryption": bench_files.encryption,
    "archives": bench_files.archives,
    "import": bench_runtime.import_time,
    "zero_copy": bench_runtime.zero_copy,
    "tensorrt": bench_tensorrt.tensorrt,
    "tflite": bench_tflite.prediction,
    "tensorflow": bench_tensorflow.prediction,
    "openvino_threads": bench_openvino_concurrency.concurrency,
    "torch_predict": bench_torch.prediction,
    "coreml_predict": bench_coreml.prediction,
}


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            cpu = next(line.split(":", 1)[1].strip() for line in info
                       if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{cpu}, {os.cpu_count()} cores, Python {platform.python_version()}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="skip the 1 GB detection file")
    parser.add_argument("--only", nargs="+", choices=sorted(GROUPS), help="run these groups")
    args = parser.parse_args()
    os.environ.setdefault("HOME", "/tmp")

    rows = []
    for name in args.only or GROUPS:
        print(f"running {name}...", file=sys.stderr, flush=True)
        rows.extend(GROUPS[name](args.quick))
    table = format_table(rows)
    print(f"machine: {machine()}\n")
    print(table)

    results = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
    os.makedirs(results, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    with open(os.path.join(results, f"{stamp}.json"), "w") as out:
        json.dump({"machine": machine(), "time": stamp,
                   "rows": [dataclasses.asdict(row) for row in rows]}, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
