#!/usr/bin/env bash
# C_GetSessionInfo call rate of libnexapki (every call enters its Lua program; a program with one
# slot and sessions) beside softhsm2 with one token, no trace folder, in the same run (build with
# -DNEXA_BENCH=ON, Release), alternating run by run over 5 rounds, medians and ranges.
#   bench/pkcs11/p11call.sh [build-dir] [rounds]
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

# The two alternate run by run; both sessions must report the same state and flags.
rounds=${2:-5}
ours() {
    P11_MAINLUA=$here/session_program.lua "$build/bench/pkcs11/bench_p11" call "$build/pkcs11/libnexapki.so" 1000000
}
theirs() {
    "$build/bench/pkcs11/bench_p11" call /usr/lib/softhsm/libsofthsm2.so 1000000
}
for round in $(seq 1 "$rounds"); do
    for side in $( ((round % 2)) && echo ours theirs || echo theirs ours); do
        $side > "$work/out"
        sed 's/^/  /' "$work/out"
        awk '/calls\/s/ { print $2 }' "$work/out" >> "$work/$side.rates"
        grep 'session state' "$work/out" >> "$work/$side.answers"
    done
done
if [ "$(sort -u "$work/ours.answers")" != "$(sort -u "$work/theirs.answers")" ]; then
    echo "the sessions answered C_GetSessionInfo differently" >&2
    exit 1
fi
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "== C_GetSessionInfo calls/s, median (range) over $rounds alternating rounds; same answers"
for side in ours theirs; do
    printf '%-10s %10.0f (%.0f-%.0f)\n' "$([ $side = ours ] && echo libnexapki || echo softhsm2)" \
        "$(median "$work/$side.rates")" "$(sort -n "$work/$side.rates" | head -n 1)" \
        "$(sort -n "$work/$side.rates" | tail -n 1)"
done
awk -v a="$(median "$work/ours.rates")" -v b="$(median "$work/theirs.rates")" \
    'BEGIN { printf "libnexapki / softhsm2 call rate: %.2fx\n", a / b }'
