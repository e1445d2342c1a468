#!/usr/bin/env bash
# Configures and builds the system.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
# The default is a Release build in build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$dir" --parallel "$(nproc)"
