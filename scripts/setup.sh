#!/usr/bin/env bash
# Sets up a fresh machine: system packages, the .venv with pinned Python
# dependencies, and the package built and installed into it. Returns at once
# when a previous setup of the same requirements and sources finished
# (stamp in build/setup.stamp); ORVANE_SKIP_SETUP=1 skips it altogether (for
# runs against a development build).
set -euo pipefail
cd "$(dirname "$0")/.."

[ -z "${ORVANE_SKIP_SETUP:-}" ] || exit 0
STAMP=build/setup.stamp
stamp="$( (find requirements src cmake -type f -print0 | sort -z | xargs -0 sha256sum
           sha256sum pyproject.toml CMakeLists.txt scripts/setup.sh) | sha256sum | cut -d' ' -f1)"
if [ -x .venv/bin/python ] && [ "$(cat "$STAMP" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

APT_PACKAGES=(build-essential libgtest-dev clang-format libssl-dev libarchive-dev)
missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/pip install -q --disable-pip-version-check -r requirements/dev.txt
.venv/bin/pip install -q --disable-pip-version-check --no-build-isolation .
mkdir -p build && echo "$stamp" > "$STAMP"
