#!/usr/bin/env bash
# Checks the tree's own rules before the tests: formatting, the include rule
# of the server's feature areas, and platform code kept in platform/.
# JUV_CHECK_ALL=1 checks the formatting of every file instead of the changed ones.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
fail=0

# 1. A feature area of the web server includes only the server core, its own
#    area and lower packages (the package-wide tables, tables.h and
#    guarded_client.h, are one): never another area, nor the assembly's
#    headers. Tests may build the whole server to test their feature in it.
for dir in internal/server/features/*/; do
  [ -d "$dir" ] || continue
  area="$(basename "$dir")"
  while IFS= read -r hit; do
    inc="$(printf '%s' "$hit" | sed -E 's/.*#include "([^"]+)".*/\1/')"
    case "$inc" in
      internal/server/core/*|internal/server/tables.h|internal/server/guarded_client.h) ;;
      internal/server/features/"$area"/*) ;;
      internal/server/features/*|internal/server/*.h)
        echo "check: $hit — a feature area may include only server/core and its own area"
        fail=1 ;;
    esac
  done < <(grep -rn '#include "internal/server/' "$dir" --include='*.cpp' --include='*.h' \
             --exclude='*_test.cpp' --exclude='*_test.h' --exclude='*_testutil.h' || true)
done
# The server core knows no feature.
if hits="$(grep -rn '#include "internal/server/\(features/\|[a-z_]*\.h\)' internal/server/core --include='*.cpp' --include='*.h' |
             grep -v '#include "internal/server/\(core/\|tables\.h\|guarded_client\.h\)' || true)" && [ -n "$hits" ]; then
  printf 'check: %s — the server core includes no feature or assembly header\n' "$hits"
  fail=1
fi

# 2. Operating-system branches live in platform/ only.
if hits="$(git grep -nE '^\s*#\s*(if|ifdef|ifndef|elif).*__linux__' -- ':!platform/' || true)" && [ -n "$hits" ]; then
  printf 'check: %s — OS branches belong in platform/\n' "$hits"
  fail=1
fi

# 3. Formatting (clang-format, .clang-format at the root) of the files changed
#    against JUV_CHECK_BASE (default: main's merge base when origin/main is
#    another commit), and of uncommitted changes; JUV_CHECK_ALL=1 checks
#    every file.
if command -v clang-format >/dev/null 2>&1; then
  base="${JUV_CHECK_BASE:-}"
  if [ -z "$base" ] && git rev-parse -q --verify origin/main >/dev/null; then
    base="$(git merge-base HEAD origin/main 2>/dev/null || true)"
  fi
  if [ "${JUV_CHECK_ALL:-}" = 1 ]; then
    files="$(git ls-files '*.cpp' '*.h')"
  else
    files="$( ( [ -n "$base" ] && git diff --name-only "$base" -- '*.cpp' '*.h'; git diff --name-only HEAD -- '*.cpp' '*.h') | sort -u)"
  fi
  # One clang-format per core; each prints the files it would change.
  bad="$(printf '%s\n' $files | xargs -r -P "$(nproc)" -n 20 sh -c '
    for f; do [ -f "$f" ] || continue
      clang-format --style=file "$f" | cmp -s - "$f" || echo "$f"; done' sh)"
  for f in $bad; do
    echo "check: $f is not formatted (clang-format -i $f)"
    fail=1
  done
else
  echo "check: clang-format is missing (scripts/install-deps.sh installs it)"
  fail=1
fi

if [ "$fail" -ne 0 ]; then
  echo "check: failed"
  exit 1
fi
echo "check: ok"
