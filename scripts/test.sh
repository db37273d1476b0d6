#!/usr/bin/env bash
# Runs every test: the native core's GoogleTest suite (ctest), then the Python
# suites (pytest) against the package installed in .venv, after setting the
# machine up when requirements or sources changed (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/native -G Ninja -DORVANE_PYTHON_MODULE=OFF -DORVANE_NATIVE_TESTS=ON >/dev/null
cmake --build build/native
(cd build/native && ctest --output-on-failure)

# Log files go to a throw-away home, not the user's.
export HOME="${ORVANE_TEST_HOME:-$(mktemp -d)}"
.venv/bin/python -m pytest tests -q "$@"
