#!/usr/bin/env bash
# Installs the product and a requirement set into a fresh virtual environment and
# runs the end-to-end suite there (run_tests_in_venv.py).
#
# Usage:
#   venv_test_runner.sh --venv-dir DIR --requirements-path FILE
#                       [--gpu-present] [--dont-install-orvane] [--reinstall-requirements]
#
#   DIR    an existing environment with pip (the installation check creates it)
#   FILE   a requirement file; a relative path is taken from this script's folder
#          (requirements/...). A line that names `orvane` (with or without extras)
#          stands for the product's wheel.
#   --dont-install-orvane     install the requirement set alone (it names the product
#                             itself); otherwise product and set go in one pip call
#   --reinstall-requirements  install the product first, then force-reinstall the set
#                             over it
#   --gpu-present             the machine has a GPU
#
# Exit status:
#   0    installed, and every end-to-end check passed in the environment
#   1    an end-to-end check failed or erred, or a step failed otherwise
#   2    bad arguments or a missing requirement file
#   3    the requirement set conflicts with the product's own requirements (pip's
#        resolver found no solution)
#   4    a pip call exceeded its time limit
#   5    the product's wheel could not be built
#   100  --reinstall-requirements on a GPU machine: reinstalling a set over the product
#        would replace packages its GPU stack was installed against, so the script
#        refuses the scenario there
#
# The product's wheel is built once per source state and reused by every later call:
# from this checkout (pyproject.toml two folders up) with the interpreter
# ORVANE_BUILD_PYTHON (default python3), cached under ORVANE_WHEEL_CACHE (default
# ~/.cache/orvane/install-check-wheels). ORVANE_WHEEL names a ready wheel instead.
#
# Only the product and the requirement set are installed into the environment. The
# suites also need the frameworks (gigabytes each); they are reached from the
# building interpreter's site-packages, put behind the environment's own packages, so
# whatever the environment installed wins.
#
# Time limits: ORVANE_PIP_TIME_LIMIT seconds per pip call (default 600),
# ORVANE_WHEEL_BUILD_TIME_LIMIT for the wheel build (default 1800). The end-to-end
# benchmarks run ORVANE_INSTALL_CHECK_BENCHMARK_SECONDS each (default 5).
set -uo pipefail
# The product under test comes from the environment alone.
unset PYTHONPATH PYTHONHOME

script_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "$script_dir/../.." && pwd)"

usage() {
  echo "venv_test_runner.sh: $1" >&2
  echo "usage: venv_test_runner.sh --venv-dir DIR --requirements-path FILE" \
    "[--gpu-present] [--dont-install-orvane] [--reinstall-requirements]" >&2
  exit 2
}

venv_dir="" requirements="" gpu_present=0 dont_install_orvane=0 reinstall_requirements=0
while [ $# -gt 0 ]; do
  case "$1" in
    --venv-dir) [ $# -ge 2 ] || usage "--venv-dir needs a value"; venv_dir="$2"; shift 2 ;;
    --requirements-path) [ $# -ge 2 ] || usage "--requirements-path needs a value"; requirements="$2"; shift 2 ;;
    --gpu-present) gpu_present=1; shift ;;
    --dont-install-orvane) dont_install_orvane=1; shift ;;
    --reinstall-requirements) reinstall_requirements=1; shift ;;
    *) usage "unknown argument: $1" ;;
  esac
done
[ -n "$venv_dir" ] || usage "--venv-dir is required"
[ -n "$requirements" ] || usage "--requirements-path is required"
python="$venv_dir/bin/python"
[ -x "$python" ] || usage "no environment at $venv_dir (expected $python)"
case "$requirements" in
  /*) ;;
  *) requirements="$script_dir/$requirements" ;;
esac
[ -f "$requirements" ] || usage "no requirement file at $requirements"

pip_time_limit="${ORVANE_PIP_TIME_LIMIT:-600}"
build_time_limit="${ORVANE_WHEEL_BUILD_TIME_LIMIT:-1800}"
build_python="${ORVANE_BUILD_PYTHON:-python3}"
work_dir="$(mktemp -d "${TMPDIR:-/tmp}/orvane_venv_test_runner_XXXXXX")"
trap 'rm -rf "$work_dir"' EXIT

# --- the product's wheel ------------------------------------------------------------
source_digest() {
  (cd "$source_dir" && find pyproject.toml CMakeLists.txt cmake src -type f -print0 2>/dev/null \
    | LC_ALL=C sort -z | xargs -0 sha256sum) | sha256sum | cut -c1-16
}

build_wheel() {  # build_wheel DEST_DIR: builds into a scratch folder, then moves it in whole
  local dest="$1" scratch isolation=(--no-build-isolation)
  [ -f "$source_dir/pyproject.toml" ] || { echo "no product sources at $source_dir" >&2; return 1; }
  "$build_python" -c "import scikit_build_core, pybind11" 2>/dev/null || isolation=()
  scratch="$(mktemp -d "$(dirname "$dest")/.building_XXXXXX")"
  echo "Building the orvane wheel from $source_dir (once for this source state)"
  if timeout --kill-after=30 "$build_time_limit" "$build_python" -m pip wheel --no-deps \
      --disable-pip-version-check --no-input "${isolation[@]}" -w "$scratch" "$source_dir"; then
    mv "$scratch" "$dest"
  else
    rm -rf "$scratch"
    return 1
  fi
}

if [ -n "${ORVANE_WHEEL:-}" ]; then
  wheel="$ORVANE_WHEEL"
else
  cache_root="${ORVANE_WHEEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvane/install-check-wheels}"
  mkdir -p "$cache_root" || exit 5
  wheel_dir="$cache_root/$(source_digest)"
  (
    # One build at a time; a second caller waits and finds the wheel.
    flock 9
    [ -d "$wheel_dir" ] || build_wheel "$wheel_dir"
  ) 9>"$cache_root/.lock" || { echo "The orvane wheel could not be built" >&2; exit 5; }
  wheel="$(ls "$wheel_dir"/orvane-*.whl 2>/dev/null | head -n 1)"
fi
[ -f "$wheel" ] || { echo "No orvane wheel at ${wheel:-$wheel_dir}" >&2; exit 5; }

# --- installing -----------------------------------------------------------------------
# The requirement set with every line that names the product pointing at its wheel.
resolved_requirements="$work_dir/requirements.txt"
sed -E "s#^[[:space:]]*orvane[[:space:]]*(\[[^]]*\])?[[:space:]]*\$#$wheel\1#" \
  "$requirements" >"$resolved_requirements"

pip_install() {  # pip_install ARGS...: one time-limited pip call; maps its failures to statuses
  local log="$work_dir/pip.log" status
  timeout --kill-after=30 "$pip_time_limit" "$python" -m pip install --disable-pip-version-check \
    --no-input --timeout 60 "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "pip did not finish within $pip_time_limit seconds" >&2
    exit 4
  fi
  if [ "$status" -ne 0 ]; then
    if grep -q "ResolutionImpossible" "$log"; then
      echo "The requirement set conflicts with the product's requirements" >&2
      exit 3
    fi
    exit 1
  fi
}

if [ "$reinstall_requirements" -eq 1 ]; then
  [ "$dont_install_orvane" -eq 1 ] || pip_install "$wheel"
  if [ "$gpu_present" -eq 1 ]; then
    echo "Reinstalling a requirement set over the product on a GPU machine would replace" \
      "packages its GPU stack was installed against: refused" >&2
    exit 100
  fi
  pip_install --force-reinstall -r "$resolved_requirements"
elif [ "$dont_install_orvane" -eq 1 ]; then
  pip_install -r "$resolved_requirements"
else
  pip_install "$wheel" -r "$resolved_requirements"
fi

# --- running the end-to-end suite in the environment ----------------------------------
site_packages="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')" || exit 1
"$build_python" -c 'import sysconfig
paths = sysconfig.get_paths()
print(paths["purelib"])
if paths["platlib"] != paths["purelib"]:
    print(paths["platlib"])' >"$site_packages/orvane_install_check_frameworks.pth" || exit 1

# From an empty folder, so nothing in the working directory can be imported.
mkdir "$work_dir/cwd" && cd "$work_dir/cwd" || exit 1
"$python" -c 'import orvane; print("Checking the orvane installed at", orvane.__file__)' || exit 1
"$python" -c 'import runpy, sys
import orvane.frameworks.base_inferencer as base_inferencer
base_inferencer.BENCHMARK_DURATION = float(sys.argv[1])
runpy.run_path(sys.argv[2], run_name="__main__")' \
  "${ORVANE_INSTALL_CHECK_BENCHMARK_SECONDS:-5}" "$script_dir/run_tests_in_venv.py" || exit 1
