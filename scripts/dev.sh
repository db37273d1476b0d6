#!/usr/bin/env bash
# Fast inner loop for developers: incremental build of the extension (with
# the binding mechanism's test fixtures) into build/dev, the native suite,
# and the Python tests against that build (arguments go to pytest).
set -euo pipefail
cd "$(dirname "$0")/.."

PATH="$PWD/.venv/bin:$PATH"
bash scripts/build_extension.sh build/dev
# A passing native suite shows its summary; a failing one all of its output.
if ! native=$(cd build/dev && ctest --output-on-failure 2>&1); then
  echo "$native"
  exit 1
fi
echo "$native" | tail -3
bash scripts/run_pytest.sh build/dev "$@"
