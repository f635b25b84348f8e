#!/usr/bin/env bash
# Puts every build and test dependency on a fresh Debian 12 machine.
# Safe to run again: it installs only what is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache mold git
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libssl-dev
  libre2-dev libutf8proc-dev libsqlite3-dev libvterm-dev libgtest-dev libgmock-dev libseccomp-dev
  libarchive-dev
  python3 curl openssl
  clang libclang-rt-14-dev clang-format
  chromium fonts-dejavu-core fonts-jetbrains-mono
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: cài ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js and npm fetch the web UI's browser libraries at build time.
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q nodejs npm
fi
