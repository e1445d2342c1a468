#!/usr/bin/env bash
# 1,000 load cycles (dlopen, C_Initialize, C_GetInfo, C_GetSlotList, C_Finalize, dlclose) of
# libnexapki (its embedded program) beside softhsm2 with one token, in the same run (build with
# -DNEXA_BENCH=ON, Release).
#   bench/pkcs11/p11cycle.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" > "$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf NEXA_TRACE_DIR=/nonexistent/nexa-trace
unset P11_MAINLUA
softhsm2-util --init-token --free --label bench --so-pin 123456 --pin 654321 > /dev/null
"$build/bench/pkcs11/bench_p11" cycle "$build/pkcs11/libnexapki.so" 1000
"$build/bench/pkcs11/bench_p11" cycle /usr/lib/softhsm/libsofthsm2.so 1000
