#!/usr/bin/env bash
# The engine's session-object searches, create/destroy memory and SHA-256 digest rate beside
# softhsm2, in the same run, alternating the two with medians and ranges (build with
# -DNEXA_BENCH=ON, Release). libnexapki runs its compiled program over the tests' fake slot
# driver (pkcs11/lua/tests/fake_slots.lua).
#   bench/pkcs11/p11engine.sh [build-dir] [rounds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build-bench}
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" > "$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf NEXA_TRACE_DIR=/nonexistent/nexa-trace
softhsm2-util --init-token --free --label bench --so-pin 123456 --pin 654321 > /dev/null
ours() {
    BENCH_PIN=48151623 P11_MAINLUA=$top/pkcs11/lua/tests/fake_slots.lua P11_LUAC=$build/pkcs11/p11lua.luac \
        "$build/bench/pkcs11/bench_p11" "$@"
}
theirs() {
    BENCH_PIN=654321 "$build/bench/pkcs11/bench_p11" "$@"
}
# Each measure alternates the two run by run, the order swapped every round; each side's runs are
# folded into medians and ranges.
for what in "objects 200" "digest 256"; do
    read -r mode amount <<< "$what"
    for ((i = 0; i < rounds; ++i)); do
        for side in $( ((i % 2)) && echo theirs ours || echo ours theirs); do
            if [ $side = ours ]; then
                ours "$mode" "$build/pkcs11/libnexapki.so" "$amount" > "$work/$mode.ours.$i"
            else
                theirs "$mode" /usr/lib/softhsm/libsofthsm2.so "$amount" > "$work/$mode.theirs.$i"
            fi
        done
    done
    if [ "$mode" = digest ] &&
       [ "$(grep -ho 'SHA-256 [0-9a-f]*' "$work"/digest.* | sort -u | wc -l)" != 1 ]; then
        echo "the digests differ" >&2
        exit 1
    fi
    echo "== $mode: median [range] of $rounds alternating runs"
    /usr/bin/python3 "$top/bench/median_lines.py" "$work/$mode.ours".*
    /usr/bin/python3 "$top/bench/median_lines.py" "$work/$mode.theirs".*
done
