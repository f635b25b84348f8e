#!/usr/bin/env bash
# Builds everything and runs every test (unit and end-to-end).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
# The fuzz targets (clang tree build-fuzz/): each runs 20 s from its corpus.
"$root/scripts/fuzz.sh"
cd "$root/build-fuzz"
ctest --output-on-failure -j "$(nproc)" -L fuzz
