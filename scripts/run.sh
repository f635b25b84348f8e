#!/usr/bin/env bash
# Builds the host and runs it (web UI on http://127.0.0.1:8765); flags are passed on.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "$root/build/bin/juv" "$@"
