#!/usr/bin/env bash
# Digest, triple-DES and RSA speed of the software token against openssl speed, in the same run.
#   scripts/build.sh build-bench -DNEXA_BENCH=ON -DNEXA_TESTS=OFF
#   bench/softtoken/run.sh build-bench
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$top/build-bench}
"$dir/bench/softtoken/softtoken_bench"
"$dir/bench/softtoken/softtoken_rsa_bench"
