#!/usr/bin/env bash
# Digest and triple-DES throughput of the software token against openssl speed, in the same run.
#   scripts/build.sh build-bench -DNEXA_BENCH=ON -DNEXA_TESTS=OFF
#   bench/softtoken/run.sh build-bench
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$top/build-bench}
exec "$dir/bench/softtoken/softtoken_bench"
