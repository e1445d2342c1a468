#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs the
# whole test suite in parallel, showing the output of every failing test; the whole suite ends with
# a smoke run of the fuzz targets (scripts/fuzz.sh smoke).
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -L toolkit
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install.sh"
"$top/scripts/format.sh" --check
dir=$top/build-asan
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNEXA_SANITIZE=ON
cmake --build "$dir" --parallel "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --parallel "$(nproc)" --output-on-failure --timeout 900 "$@"
# The whole suite also runs every fuzz target a few seconds over its seeds (NEXA_FUZZ_SMOKE=0 skips).
if [[ $# -eq 0 && ${NEXA_FUZZ_SMOKE:-1} != 0 ]]; then
    "$top/scripts/fuzz.sh" smoke
fi
