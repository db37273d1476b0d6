#!/usr/bin/env bash
# The main job end to end: writes a small ONNX model, loads it through
# orvane.load (framework detected), prints its legend, predicts once and prints
# the results of a short benchmark. Uses the package installed in .venv
# (bash scripts/setup.sh); set PYTHONPATH=build/dev to use a dev build instead.
set -euo pipefail
cd "$(dirname "$0")/.."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
.venv/bin/python - "$work" <<'PY'
import sys
from pprint import pprint

import numpy as np

import orvane
from tests.product_tests.onnx_models import write_fixed_batch_model

model_path = write_fixed_batch_model(sys.argv[1], batch=4, dims=(3, 32, 32))
model = orvane.load(model_path)
print(model)
pprint(model.legend)
outputs = model.predict(np.random.rand(4, 3, 32, 32).astype(np.float32))
print("prediction shapes:", [output.shape for output in outputs])
print(model.benchmark(batch_size=4, duration_sec=2, warmup_calls=10))
PY
