#!/usr/bin/env bash
# Configures and builds everything into build/ (programs in build/bin/).
# JUV_BUILD_DIR, BUILD_TYPE and JUV_TARGETS pick another tree, configuration
# and targets (the run command builds its own optimised tree this way);
# JUV_SANITIZE=address,undefined or thread builds a sanitized tree with the
# test build's settings, e.g.
#   JUV_BUILD_DIR=build-tsan JUV_SANITIZE=thread ./scripts/build.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${JUV_BUILD_DIR:-$root/build}"
# A clone in another folder reuses this machine's compile cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The Debug (test) tree trusts the test key of tests/fixtures/safemode for
# safe-mode verdicts, and fails on any warning (JUV_WERROR=OFF lifts that);
# other trees (the shipped build) trust no key, unless JUV_SAFE_KEYS names some.
type="${BUILD_TYPE:-Debug}"
werror=OFF
keys=""
release_key=""
media_pins=""
agent_pins=""
if [ "$type" = Debug ]; then
  werror="${JUV_WERROR:-ON}"
  keys="$(<"$root/tests/fixtures/safemode/test_keys.txt")"
  # Its release signatures are the test key's, so tests can sign artifacts.
  release_key="$root/tests/fixtures/release/test_key.pem"
  # and its media tool pins are the stand-ins' of tests/fixtures/media.
  media_pins="$(<"$root/tests/fixtures/media/pins.txt")"
  # So are its OpenCode and pi release pins (tests/fixtures/agents).
  agent_pins="$(<"$root/tests/fixtures/agents/pins.txt")"
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DJUV_WERROR="$werror" \
  -DJUV_SAFE_KEYS="${JUV_SAFE_KEYS-$keys}" -DJUV_RELEASE_KEY_FILE="${JUV_RELEASE_KEY_FILE-$release_key}" \
  -DJUV_MEDIA_PINS="${JUV_MEDIA_PINS-$media_pins}" -DJUV_AGENT_PINS="${JUV_AGENT_PINS-$agent_pins}" \
  -DJUV_SANITIZE="${JUV_SANITIZE:-}" >/dev/null
# JUV_JOBS caps parallel compiles (several builds at once share one machine).
targets=()
for t in ${JUV_TARGETS:-}; do
  case "$t" in --target) ;; *) targets+=(--target "$t") ;; esac
done
cmake --build "$dir" -j "${JUV_JOBS:-$(nproc)}" "${targets[@]}"
