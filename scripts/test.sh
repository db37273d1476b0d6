#!/usr/bin/env bash
# Runs every test, after setting the machine up when requirements or sources
# changed (scripts/setup.sh): a test build of the extension (with the binding
# mechanism's own fixtures, warnings as errors) and of the native core's
# GoogleTest suite (ctest), then the Python suites (pytest) against that build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

PATH="$PWD/.venv/bin:$PATH"
bash scripts/build_extension.sh build/test -DORVANE_WARNINGS_AS_ERRORS=ON
(cd build/test && ctest --output-on-failure)

# Log files go to a throw-away home, not the user's, removed when the run ends; a home
# given as ORVANE_TEST_HOME is used and kept.
if [ -n "${ORVANE_TEST_HOME:-}" ]; then
  export HOME="$ORVANE_TEST_HOME"
else
  throwaway_home="$(mktemp -d)"
  trap 'rm -rf "$throwaway_home"' EXIT
  export HOME="$throwaway_home"
fi
PYTHONPATH="$PWD/build/test" .venv/bin/python -m pytest tests product_tests -q "$@"
