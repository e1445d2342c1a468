#!/usr/bin/env bash
# tdes_cbc over 16 MiB beside OpenSSL's EVP des-ede3-cbc (build with -DNEXA_BENCH=ON, Release).
#   bench/tokend/des3.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"${1:-$top/build-bench}/bench/tokend/bench_tdes"
