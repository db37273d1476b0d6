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
# One pytest process, in this order: everything else, then the framework unit
# suites, then the end-to-end suite, which benchmarks for the duration the unit
# suites shortened (60 s otherwise) and so must follow them in the same process.
ordered=()
for dir in tests/*/; do
  dir="${dir%/}"
  case "$dir" in tests/unit_tests | tests/e2e_tests) ;; *) ordered+=("$dir") ;; esac
done
.venv/bin/python -m pytest "${ordered[@]}" tests/unit_tests tests/e2e_tests -q "$@"
