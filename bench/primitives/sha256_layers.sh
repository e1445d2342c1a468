#!/usr/bin/env bash
# SHA-256 of the module's interface and of the PDF library against openssl speed, in the same run.
#   scripts/build.sh build-bench -DNEXA_BENCH=ON -DNEXA_TESTS=OFF
#   bench/primitives/sha256_layers.sh build-bench
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"${1:-$top/build-bench}/bench/primitives/sha256_layers_bench"
