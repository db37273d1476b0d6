#!/usr/bin/env bash
# Runs the Python suites (pytest) against the extension built into the folder
# given first; further arguments go to pytest. Shared by test.sh and dev.sh.
# Log files go to a throw-away home, not the user's, removed when the run
# ends; a home given as ORVANE_TEST_HOME is used and kept.
#
#   bash scripts/run_pytest.sh BUILD_DIR [PYTEST_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="$1"
shift
if [ -n "${ORVANE_TEST_HOME:-}" ]; then
  export HOME="$ORVANE_TEST_HOME"
else
  throwaway_home="$(mktemp -d)"
  trap 'rm -rf "$throwaway_home"' EXIT
  export HOME="$throwaway_home"
fi
PYTHONPATH="$PWD/$build_dir" .venv/bin/python -m pytest tests product_tests -q "$@"
