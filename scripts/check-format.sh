#!/usr/bin/env bash
# Fails when one of our C++ files differs from the layout in .clang-format. The version is pinned:
# another major version lays some constructs out differently, and the check must agree everywhere.
# With --fix it rewrites the files instead.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$fmt" >/dev/null; then
  echo "check-format: $fmt not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find orm internal cmd bench fuzz -name '*.cpp' -o -name '*.h')
fi
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 "$fmt" -i
  exit 0
fi
out=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 32 "$fmt" --dry-run --Werror 2>&1) && exit 0
grep 'error:' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/check-format: differs: /' >&2
echo "check-format: files differ from .clang-format; run scripts/check-format.sh --fix" >&2
exit 1
