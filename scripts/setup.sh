#!/usr/bin/env bash
# Sets up a fresh machine: system packages, the .venv with pinned Python
# dependencies, and the package built and installed into it.
set -euo pipefail
cd "$(dirname "$0")/.."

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
