#!/usr/bin/env bash
# Installs the Debian packages that dorv needs to build, test and run, skipping those already
# present. Safe to run again; needs root only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  nlohmann-json3-dev libfmt-dev libssl-dev uuid-dev libgtest-dev
  python3 python-is-python3 python3-nbformat
  libsimdjson-dev
  clang-19 libclang-rt-19-dev
  strace
)

# Node.js runs the client library tests; a node installed some other way is used as it is.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=sudo
  else
    echo "error: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
