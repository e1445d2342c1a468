#!/usr/bin/env bash
# sm_encode + sm_decode of 200-byte APDUs beside the same wrapping over OpenSSL's EVP,
# alternating rounds, outputs compared first (build with -DNEXA_BENCH=ON, Release).
#   bench/pkcs11/sm.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"${1:-$top/build-bench}/bench/pkcs11/bench_sm"
