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

bash scripts/run_pytest.sh build/test "$@"
