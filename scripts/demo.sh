#!/usr/bin/env bash
# The main job: writes a small model of every framework that runs here, then
# benchmarks each at batch sizes 1 and 4 through the benchmark tool (one child
# process per model and batch size, progress on the terminal) and prints the
# results table. Models whose back-end fails end in ERROR blocks of the log;
# the sweep goes on. Then it checks this run for regressions against a stored
# table of the same models benchmarked by an earlier release
# (scripts/demo_baseline.csv) and draws the results as offline HTML plots.
# Everything lands in demo_output/ (ORVANE_DEMO_OUT overrides). Sets the machine up first when needed (scripts/setup.sh); for a
# development build run ORVANE_SKIP_SETUP=1 PYTHONPATH=build/dev bash scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

out="${ORVANE_DEMO_OUT:-$PWD/demo_output}"
rm -rf "$out"
mkdir -p "$out"
export PYTHONWARNINGS=ignore TF_CPP_MIN_LOG_LEVEL=3
python=.venv/bin/python
tool=(tests/orvane_tool/main)

echo "== Writing one small model per framework into $out/models"
"$python" scripts/demo_models.py "$out/models" 2>/dev/null

echo "== Benchmarking every model at batch sizes 1 and 4"
"$python" "${tool[@]}" benchmark --model_dir "$out/models" \
  --metadata_file "$out/models/metadata.json" --batch_sizes 1 4 --repetitions 50 \
  --csv_path "$out/results.csv" --log_path "$out/benchmark_log.txt"

echo "== Results"
"$python" - "$out/results.csv" "$out/benchmark_log.txt" <<'PY'
import os
import sys

import pandas as pd
from tabulate import tabulate

csv_path, log_path = sys.argv[1:]
if os.path.exists(csv_path):
    table = pd.read_csv(csv_path, dtype={"Orvane Version": str})
    columns = ["Model", "Framework", "Batch Size", "Batch Inf Time", "Throughput",
               "Inference Hardware", "Orvane Version"]
    print(tabulate(table[columns], headers="keys", tablefmt="psql", showindex=False,
                   floatfmt=".4g"))
else:
    print("No run succeeded.")
with open(log_path) as log:
    failures = log.read().count("- ERROR -")
print(f"{failures} run(s) failed; their ERROR blocks are in {log_path}")
PY

echo "== Regression check against the earlier release's table (scripts/demo_baseline.csv)"
"$python" - scripts/demo_baseline.csv "$out/results.csv" "$out/history.csv" <<'PY'
import os
import sys

import pandas as pd

baseline, current, history = sys.argv[1:]
tables = [pd.read_csv(path, dtype={"Orvane Version": str})
          for path in (baseline, current) if os.path.exists(path)]
pd.concat(tables, ignore_index=True).to_csv(history, index=False)
PY
"$python" "${tool[@]}" regression --csv_path "$out/history.csv" \
  --metrics Throughput "Batch Inf Time" --results_json "$out/regression.json"

if [ -f "$out/results.csv" ]; then
  echo "== Plots"
  mkdir -p "$out/plots"
  "$python" "${tool[@]}" plot --csv_path "$out/results.csv" --x_axis "Batch Size" \
    --y_axes Throughput "Batch Inf Time" --plot_type line --output_path "$out/plots/demo"
  for plot in "$out"/plots/*.html; do echo "plot: $plot"; done
fi
echo "regression summary: $out/regression.json"
