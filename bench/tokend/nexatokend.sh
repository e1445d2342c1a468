#!/usr/bin/env bash
# 200 AUTH-key signatures after one PIN through NEXATOKEND (libnexapki.so as its tc.so) and the
# kit's client, beside python3-pykcs11's C_Sign loop over the same module in one logged-in
# session, on the card model in a private pcscd; then the daemon's RSS after 10 and 1,000
# signatures (build with -DNEXA_BENCH=ON, Release; needs root or unprivileged user namespaces).
#   bench/tokend/nexatokend.sh [build-dir] [signatures] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
"$build/bench/tokend/bench_nexatokend" "$build/pkcs11/libnexapki.so" "${2:-200}" "${3:-5}"
