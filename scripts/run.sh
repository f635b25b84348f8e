#!/usr/bin/env bash
# Builds the host and runs it (web UI on http://127.0.0.1:8765); flags are passed on.
# It builds an optimised tree of its own, build-run/, with only the programs it
# runs (the tests keep their Debug tree in build/). JUV_BIN_DIR names a folder
# of programs built already and skips the build.
# Unless JUV_SERVER_URL names a cloud already, the local stand-in juv-cloud is
# started on 127.0.0.1 (port 8766, or a free one when that is taken) for the
# host to sign in to and keep its projects in, and stopped when the host ends.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
bin="${JUV_BIN_DIR:-}"
if [[ -z "$bin" ]]; then
  JUV_BUILD_DIR="$root/build-run" BUILD_TYPE=RelWithDebInfo JUV_TARGETS="juv juv-cloud" "$root/scripts/build.sh"
  bin="$root/build-run/bin"
fi

if [[ -n "${JUV_SERVER_URL:-}" ]]; then
  exec "$bin/juv" "$@"
fi

out="$(mktemp "${TMPDIR:-/tmp}/juv-cloud.XXXXXX")"
"$bin/juv-cloud" --port "${JUV_CLOUD_PORT:-8766}" >"$out" &
cloud_pid=$!
stop_cloud() {
  kill "$cloud_pid" 2>/dev/null || true
  wait "$cloud_pid" 2>/dev/null || true
  rm -f "$out"
}
trap stop_cloud EXIT

port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^JUV_CLOUD_PORT \([0-9]*\)$/\1/p' "$out")"
  [[ -n "$port" ]] && break
  kill -0 "$cloud_pid" 2>/dev/null || { echo "juv-cloud không khởi động được" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$port" ]] || { echo "juv-cloud không báo cổng" >&2; exit 1; }
# It answers once a connection is taken.
for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
echo "juv-cloud: http://127.0.0.1:$port"
export JUV_SERVER_URL="http://127.0.0.1:$port"

# The host runs as a child (not exec) so that the trap stops juv-cloud after it;
# a stop signal is passed on to the host.
"$bin/juv" "$@" <&0 &
host_pid=$!
trap 'kill -TERM "$host_pid" 2>/dev/null || true' INT TERM
status=0
while :; do
  wait "$host_pid" && status=0 || status=$?
  kill -0 "$host_pid" 2>/dev/null || break
done
exit "$status"
