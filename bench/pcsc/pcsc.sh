#!/usr/bin/env bash
# Transmits a second of the pcsc library (a Lua loop) beside python3-pyscard's loop, both sending
# a 5-byte command that the card answers with 256 bytes and 9000, through one private pcscd with
# the vpcd reader and the card emulator; runs alternate (build with -DNEXA_BENCH=ON, Release).
#   bench/pcsc/pcsc.sh [build-dir] [transmits] [pairs of runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
NEXA_TRACE_DIR=/nonexistent/nexa-trace "$build/bench/pcsc/bench_pcsc" "${2:-10000}" "${3:-5}"
