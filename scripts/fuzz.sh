#!/usr/bin/env bash
# The libFuzzer targets of tests/fuzz, in their own clang tree build-fuzz/.
#   scripts/fuzz.sh                 configure and build every target
#   scripts/fuzz.sh NAME SECONDS    build one target and run it that long
#                                   (extra arguments go to libFuzzer)
# New inputs are kept in build-fuzz/fuzz/work/NAME/corpus, crashes in
# build-fuzz/fuzz/work/NAME/artifacts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# A clone in another folder reuses this machine's compile cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
tree="$root/build-fuzz"
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DJUV_FUZZ=ON >/dev/null
jobs="${JUV_JOBS:-$(nproc)}"
if [ $# -eq 0 ]; then
  exec cmake --build "$tree" -j "$jobs"
fi
name="$1"
seconds="${2:-60}"
shift $(($# < 2 ? $# : 2))
cmake --build "$tree" -j "$jobs" --target "fuzz_$name"
work="$tree/fuzz/work/$name"
mkdir -p "$work/corpus" "$work/artifacts"
cd "$work"
exec "$tree/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" \
  "$work/corpus" "$root/tests/fuzz/corpus/$name"
