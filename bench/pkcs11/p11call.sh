#!/usr/bin/env bash
# C_GetSessionInfo call rate of libnexapki (every call enters its Lua program; a program with one
# slot and sessions) beside softhsm2 with one token, no trace folder, in the same run (build with
# -DNEXA_BENCH=ON, Release).
#   bench/pkcs11/p11call.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" > "$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf NEXA_TRACE_DIR=/nonexistent/nexa-trace
softhsm2-util --init-token --free --label bench --so-pin 123456 --pin 654321 > /dev/null
P11_MAINLUA=$here/session_program.lua "$build/bench/pkcs11/bench_p11" call "$build/pkcs11/libnexapki.so" 1000000
"$build/bench/pkcs11/bench_p11" call /usr/lib/softhsm/libsofthsm2.so 1000000
