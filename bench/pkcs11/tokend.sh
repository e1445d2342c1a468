#!/usr/bin/env bash
# The token-daemon interface (testing/tc-host) beside the module's PKCS#11 face on the card model
# in a private pcscd: TC_Initialize + TC_GetItems against pkcs11-tool -O, then 200 TC_Sign with
# the CNS key against 200 C_Sign in a python3-pykcs11 session (build with -DNEXA_BENCH=ON,
# Release; needs root or unprivileged user namespaces for unshare).
#   bench/pkcs11/tokend.sh [build-dir] [signatures] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
"$build/bench/pkcs11/bench_tokend" "$build/testing/tc-host/tc-host" "$build/pkcs11/libnexapki.so" \
  "${2:-200}" "${3:-5}"
