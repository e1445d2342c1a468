#!/usr/bin/env bash
# Applies the house style (.clang-format) to every tracked C and C++ source file.
#   scripts/format.sh            rewrite the files in place
#   scripts/format.sh --check    change nothing; fail and list the files that differ
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
formatter=$(command -v clang-format-14 || command -v clang-format)

# Tracked sources only: build trees, generated code and fuzz corpora are never tracked as such.
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' ':!:fuzz/*/corpus/*')
[ ${#files[@]} -gt 0 ] || exit 0

if [ "${1:-}" = --check ]; then
    if ! "$formatter" --dry-run -Werror "${files[@]}" 2>/tmp/format-check.$$; then
        echo "Not in the house style (run scripts/format.sh):" >&2
        grep -oE '^[^:]+:[0-9]+:[0-9]+: error' /tmp/format-check.$$ | cut -d: -f1 | sort -u >&2
        rm -f /tmp/format-check.$$
        exit 1
    fi
    rm -f /tmp/format-check.$$
else
    "$formatter" -i "${files[@]}"
fi
