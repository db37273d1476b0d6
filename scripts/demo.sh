#!/usr/bin/env bash
# The main job: writes a small model of every framework that runs here, then
# benchmarks each through the benchmark tool at the batch sizes it accepts
# (1 and 4; 1 for a model with a fixed batch), in three rounds of one child
# process per model and batch size with progress on the terminal, and prints
# the results table.
# Models whose back-end fails end in ERROR blocks of the log; the sweep goes
# on. Then it checks this run for regressions against the previous demo run on
# this machine (kept in the output folder; a first run has nothing to compare
# with yet) and draws the results as offline HTML plots.
# Everything lands in demo_output/ (ORVANE_DEMO_OUT overrides). Sets the
# machine up first when needed (scripts/setup.sh); for a development build run
# ORVANE_SKIP_SETUP=1 PYTHONPATH=build/dev bash scripts/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

out="${ORVANE_DEMO_OUT:-$PWD/demo_output}"
previous="$(mktemp)"
trap 'rm -f "$previous"' EXIT
have_previous=0
if [ -f "$out/results.csv" ]; then
  cp "$out/results.csv" "$previous"
  have_previous=1
fi
rm -rf "$out"
mkdir -p "$out"
if [ "$have_previous" = 1 ]; then
  cp "$previous" "$out/previous_results.csv"
fi
export PYTHONWARNINGS=ignore TF_CPP_MIN_LOG_LEVEL=3
python=.venv/bin/python
tool=(tests/orvane_tool/main)

echo "== Writing one small model per framework into $out/models"
"$python" scripts/demo_models.py "$out/models" 2>/dev/null

# The sweep runs in three rounds, one child per model and batch size each, and
# the regression check counts each model and batch size by the median of its
# three rounds: a burst of load from other work, or a child that happens to run
# slow (where the operating system placed a framework's threads), moves one
# round of three, not the figure compared with the previous demo run. Each
# round times 1000 calls, so that a model taking microseconds per call is not
# timed over a millisecond.
benchmark() {
  local folder="$1"
  shift
  "$python" "${tool[@]}" benchmark --model_dir "$folder" \
    --metadata_file "$folder/metadata.json" --batch_sizes "$@" --repetitions 1000 \
    --csv_path "$out/results.csv" --log_path "$out/benchmark_log.txt"
}
for round in 1 2 3; do
  echo "== Round $round of 3: every model at batch sizes 1 and 4 (1 only for a fixed batch)"
  benchmark "$out/models/any_batch" 1 4
  benchmark "$out/models/batch_1" 1
done

echo "== Results"
"$python" scripts/demo_results.py "$out/results.csv" "$out/benchmark_log.txt"

echo "== Regression check: this run against the previous demo run on this machine"
"$python" scripts/demo_history.py "$out/previous_results.csv" "$out/results.csv" \
  "$out/history.csv"
if [ -f "$out/history.csv" ]; then
  "$python" "${tool[@]}" regression --csv_path "$out/history.csv" \
    --metrics Throughput "Batch Inf Time" --results_json "$out/regression.json"
  echo "regression summary: $out/regression.json"
  # Both runs measured the same models on this machine: with nothing changed
  # in between, what the check flags is how far this machine's timings wander.
  if "$python" -c 'import json, sys; sys.exit(not json.load(open(sys.argv[1]))["FailedMetrics"])' \
    "$out/regression.json"; then
    echo "Both runs measured the same models on this machine; unless orvane or a framework"
    echo "changed in between, the change above is timing noise (see docs/demo.md)."
  fi
fi

if [ -f "$out/results.csv" ]; then
  echo "== Plots"
  mkdir -p "$out/plots"
  "$python" "${tool[@]}" plot --csv_path "$out/results.csv" --x_axis "Batch Size" \
    --y_axes Throughput "Batch Inf Time" --output_path "$out/plots/demo"
  for plot in "$out"/plots/*.html; do echo "plot: $plot"; done
fi
