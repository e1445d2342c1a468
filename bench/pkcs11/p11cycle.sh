#!/usr/bin/env bash
# 1,000 load cycles (dlopen, C_Initialize, C_GetInfo, C_GetSlotList, C_Finalize, dlclose) of
# libnexapki (its embedded program) beside softhsm2 with one token, in the same run (build with
# -DNEXA_BENCH=ON, Release). libnexapki is timed twice: as shipped, linked with -z nodelete, so
# that it stays mapped after its first dlclose, and as the bench build without it
# (libnexapki-unloadable.so), whose every cycle maps, relocates and unmaps it again. The three
# alternate run by run over 5 rounds; the two libnexapki builds must answer alike.
#   bench/pkcs11/p11cycle.sh [build-dir] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" > "$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf NEXA_TRACE_DIR=/nonexistent/nexa-trace
unset P11_MAINLUA
softhsm2-util --init-token --free --label bench --so-pin 123456 --pin 654321 > /dev/null

names=(nodelete unloaded softhsm2)
modules=("$build/pkcs11/libnexapki.so" "$build/pkcs11/libnexapki-unloadable.so"
         /usr/lib/softhsm/libsofthsm2.so)
labels=("libnexapki as shipped (-z nodelete: stays mapped, no real unload)"
        "libnexapki without -z nodelete (real unload at every dlclose)"
        "softhsm2")
for round in $(seq 1 "$rounds"); do
    for leg in 0 1 2; do
        i=$(( (leg + round) % 3 ))
        "$build/bench/pkcs11/bench_p11" cycle "${modules[$i]}" 1000 > "$work/out"
        sed 's/^/  /' "$work/out"
        awk '/us\/cycle/ { print $2 }' "$work/out" >> "$work/${names[$i]}.times"
        sed -n 's/.*answers: //p' "$work/out" >> "$work/${names[$i]}.answers"
        sed -n 's/^  \(stays mapped\|unloaded\) after dlclose.*/\1/p' "$work/out" \
            >> "$work/${names[$i]}.mapped"
    done
done

# The two builds of libnexapki must have given the same answers, and each its own kind of unload.
if [ "$(sort -u "$work/nodelete.answers")" != "$(sort -u "$work/unloaded.answers")" ] ||
   [ "$(sort -u "$work/nodelete.answers" | wc -l)" != 1 ]; then
    echo "the two libnexapki builds answered differently" >&2
    exit 1
fi
if [ "$(sort -u "$work/nodelete.mapped")" != "stays mapped" ] ||
   [ "$(sort -u "$work/unloaded.mapped")" != "unloaded" ]; then
    echo "a libnexapki build did not unload as expected" >&2
    exit 1
fi

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "== us per load cycle, median (range) over $rounds alternating rounds of 1,000 cycles"
for i in 0 1 2; do
    f=$work/${names[$i]}.times
    printf '%-68s %8.1f (%.1f-%.1f)\n' "${labels[$i]}" "$(median "$f")" \
        "$(sort -n "$f" | head -n 1)" "$(sort -n "$f" | tail -n 1)"
done
soft=$(median "$work/softhsm2.times")
for i in 0 1; do
    awk -v a="$(median "$work/${names[$i]}.times")" -v b="$soft" -v l="${labels[$i]}" \
        'BEGIN { printf "%s / softhsm2: %.2fx\n", l, a / b }'
done
