#!/usr/bin/env bash
# Trace-log writing speed beside openssl enc on the same text, alternating run by run, outputs
# compared byte for byte (build with -DNEXA_BENCH=ON, Release).
#   bench/pkcs11/tracelog.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"${1:-$top/build-bench}/bench/pkcs11/bench_tracelog"
