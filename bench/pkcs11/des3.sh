#!/usr/bin/env bash
# Triple-DES speed beside OpenSSL's EVP des-ede3-ecb (build with -DNEXA_BENCH=ON, Release).
#   bench/pkcs11/des3.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"${1:-$top/build-bench}/bench/pkcs11/bench_des3"
