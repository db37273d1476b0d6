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
# Log files go to a throw-away home, not the user's, removed when the run ends; a home
# given as ORVANE_TEST_HOME is used and kept.
if [ -n "${ORVANE_TEST_HOME:-}" ]; then
  export HOME="$ORVANE_TEST_HOME"
else
  throwaway_home="$(mktemp -d)"
  trap 'rm -rf "$throwaway_home"' EXIT
  export HOME="$throwaway_home"
fi
PYTHONPATH="$PWD/build/dev" .venv/bin/python -m pytest tests product_tests -q "$@"
