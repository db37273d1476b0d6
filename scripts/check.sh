#!/usr/bin/env bash
# Static and native checks that need no Python build: formatting of every C++
# file (clang-format, the repository's .clang-format), the binding spellings
# retired in favour of the shared helpers, and the native core's
# GoogleTest suite built with warnings as errors and run once under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

PATH="$PWD/.venv/bin:$PATH"
mapfile -t sources < <(find src -name '*.cpp' -o -name '*.hpp' | sort)
clang-format --dry-run --Werror "${sources[@]}"

# One way per binding concern: outside src/binding, built-ins come from
# builtin(), built-in exceptions are raised with raise_builtin, a module
# reads its own globals through its PythonModule, and the fast paths reach
# the interpreter through fast_calls.hpp (dictionary get and set, vector
# calls, attributes, a class's own member unless replaced). The retired
# spellings:
retired='PyErr_Set|PyErr_Format|import_attr\("builtins"|module_::import\("builtins"\)'
retired+='|throw (py|pybind11)::[a-z_]+_(error|iteration)\b|import_attr\(kModule'
retired+='|module_::import\(kModule\)'
retired+='|_PyType_Lookup|_PyObject_GetDictPtr|PyDict_GetItemWithError|PyObject_Vectorcall'
retired+='|steal\(PyObject_GetAttr|py::print'
if grep -rnE "$retired" src --include='*.cpp' --include='*.hpp' | grep -v '^src/binding/'; then
  echo "check.sh: retired binding spellings above; see docs/architecture.md, Shared binding helpers" >&2
  exit 1
fi

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_PYTHON_MODULE=OFF \
  -DORVANE_NATIVE_TESTS=ON -DORVANE_SANITIZE=ON -DORVANE_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build/sanitize
(cd build/sanitize &&
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure)
