#!/usr/bin/env bash
# SHA-512 and SHA-384 through the built-in token against openssl speed, alternating in the same run.
#   scripts/build.sh build-bench -DNEXA_BENCH=ON -DNEXA_TESTS=OFF
#   bench/primitives/sha512_speed.sh build-bench
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"${1:-$top/build-bench}/bench/primitives/sha512_speed_bench"
