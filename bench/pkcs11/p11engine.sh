#!/usr/bin/env bash
# The engine's session-object searches, create/destroy memory and SHA-256 digest rate beside
# softhsm2, in the same run, alternating the two (build with -DNEXA_BENCH=ON, Release). libnexapki
# runs its compiled program over the tests' fake slot driver (pkcs11/lua/tests/fake_slots.lua).
#   bench/pkcs11/p11engine.sh [build-dir] [rounds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build-bench}
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" > "$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf NEXA_TRACE_DIR=/nonexistent/nexa-trace
softhsm2-util --init-token --free --label bench --so-pin 123456 --pin 654321 > /dev/null
ours() {
    BENCH_PIN=1234 P11_MAINLUA=$top/pkcs11/lua/tests/fake_slots.lua P11_LUAC=$build/pkcs11/p11lua.luac \
        "$build/bench/pkcs11/bench_p11" "$@"
}
for ((i = 0; i < rounds; ++i)); do
    ours objects "$build/pkcs11/libnexapki.so" 200
    BENCH_PIN=654321 "$build/bench/pkcs11/bench_p11" objects /usr/lib/softhsm/libsofthsm2.so 200
done
for ((i = 0; i < rounds; ++i)); do
    ours digest "$build/pkcs11/libnexapki.so" 256
    BENCH_PIN=654321 "$build/bench/pkcs11/bench_p11" digest /usr/lib/softhsm/libsofthsm2.so 256
done
