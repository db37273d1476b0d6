#!/usr/bin/env bash
# Configures and builds the extension with the binding mechanism's test
# fixtures and the native GoogleTest suite into the folder given first, against
# the .venv's Python and pybind11; further arguments go to the configure step.
# Shared by test.sh (warnings as errors) and dev.sh (the inner loop).
#
#   bash scripts/build_extension.sh BUILD_DIR [CMAKE_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="$1"
shift
PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B "$build_dir" -G Ninja -DORVANE_NATIVE_TESTS=ON -DORVANE_TEST_FIXTURES=ON \
  -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" "$@" >/dev/null
cmake --build "$build_dir"
