#!/usr/bin/env bash
# Plain APDUs of the national services card layer (CnsSmartcard:transmit) beside opensc-tool
# sending the same list, start-up left out (1 and N APDUs timed), and a 2000-byte certificate read
# under secure messaging in APDUs per second; one private pcscd, the vpcd reader and the card
# model serve both; runs alternate (build with -DNEXA_BENCH=ON, Release).
#   bench/pkcs11/card_apdu.sh [build-dir] [APDUs] [pairs of runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
NEXA_TRACE_DIR=/nonexistent/nexa-trace "$build/bench/pkcs11/bench_card_apdu" "${2:-2000}" "${3:-5}"
