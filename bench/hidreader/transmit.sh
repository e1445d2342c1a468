#!/usr/bin/env bash
# 10,000 SCardTransmit (5-byte command, 258-byte answer) through libnexahipki's built-in PC/SC
# layer and the emulated token reader chip, beside pcsc-lite's libpcsclite.so.1 through pcscd +
# vsmartcard-vpcd; the same card emulator behind both. Rounds alternate; the last responses are
# compared before the ratio is printed (build with -DNEXA_BENCH=ON, Release).
# Then the layer's own cost per command on an instant device beside pcscd's round trip.
#   bench/hidreader/transmit.sh [build-dir] [rounds] [count]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
rounds=${2:-5}
count=${3:-10000}
bench="$build/bench/winscard/bench_hid_transmit"
export LD_LIBRARY_PATH="$build/testing/hid/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
range() { sort -g | awk 'NR==1{lo=$1} {hi=$1} END {print lo "-" hi}'; }

ours="" peer=""
for _ in $(seq "$rounds"); do
    ours+="$("$bench" ours "$count")"$'\n'
    peer+="$("$bench" pcscd "$count")"$'\n'
done
if [ "$(printf '%s' "$ours" | awk 'NF{print $5}' | sort -u)" != \
     "$(printf '%s' "$peer" | awk 'NF{print $5}' | sort -u)" ]; then
    echo "responses differ" >&2
    exit 1
fi
for side in ours peer; do
    rows=${!side}
    echo "$(printf '%s' "$rows" | awk 'NF{print $1; exit}'): median $(printf '%s' "$rows" | awk 'NF{print $2}' | median)/s" \
         "(range $(printf '%s' "$rows" | awk 'NF{print $2}' | range)), us each $(printf '%s' "$rows" | awk 'NF{print $3}' | median)"
done
a=$(printf '%s' "$ours" | awk 'NF{print $2}' | median)
b=$(printf '%s' "$peer" | awk 'NF{print $2}' | median)
awk -v a="$a" -v b="$b" 'BEGIN {printf "ratio %.2f (goal 1.0 or more)\n", a / b}'

# The layer's own cost: an instant in-process device beside pcscd's round trip with an instant
# vpcd card (both answer 9000 to a 5-byte command).
overhead="$build/bench/winscard/bench_hid_overhead"
peerbench="$build/bench/hidreader/bench_token_apdu"
ours="" peer=""
for _ in $(seq "$rounds"); do
    ours+="$("$overhead" 200000)"$'\n'
    peer+="$("$peerbench" pcscd 20000)"$'\n'
done
if [ "$(printf '%s' "$ours" | awk 'NF{print $5}' | sort -u)" != \
     "$(printf '%s' "$peer" | awk 'NF{print $5}' | sort -u)" ]; then
    echo "responses differ" >&2
    exit 1
fi
for side in ours peer; do
    rows=${!side}
    echo "$(printf '%s' "$rows" | awk 'NF{print $1; exit}'): us each median $(printf '%s' "$rows" | awk 'NF{print $3}' | median)" \
         "(range $(printf '%s' "$rows" | awk 'NF{print $3}' | range))"
done
a=$(printf '%s' "$ours" | awk 'NF{print $3}' | median)
b=$(printf '%s' "$peer" | awk 'NF{print $3}' | median)
awk -v a="$a" -v b="$b" 'BEGIN {printf "per-command cost ratio (peer / ours) %.1f\n", b / a}'
