#!/usr/bin/env bash
# 2048-bit bignum.powmod beside mbedtls_mpi_exp_mod called directly, alternating rounds,
# outputs compared first (build with -DNEXA_BENCH=ON, Release).
#   bench/pkcs11/bignum.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"${1:-$top/build-bench}/bench/pkcs11/bench_bignum"
