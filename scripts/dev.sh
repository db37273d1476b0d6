#!/usr/bin/env bash
# Fast inner loop for developers: incremental build of the extension into
# build/dev and the Python tests against it (arguments go to pytest).
set -euo pipefail
cd "$(dirname "$0")/.."

PATH="$PWD/.venv/bin:$PATH"
if [ ! -f build/dev/build.ninja ]; then
  cmake -S . -B build/dev -G Ninja -DORVANE_NATIVE_TESTS=ON \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
fi
cmake --build build/dev
(cd build/dev && ctest --output-on-failure | tail -3)
export HOME="${ORVANE_TEST_HOME:-$(mktemp -d)}"
PYTHONPATH="$PWD/build/dev" .venv/bin/python -m pytest tests -q "$@"
