#!/usr/bin/env bash
# 2,000 APDUs (GET CHALLENGE 8 and READ BINARY 250, alternating) through HKeyReader and the
# emulated HID reader chip beside python3-pyscard through pcscd + vsmartcard-vpcd, the same card
# emulator behind both; then the bridge's per-command cost on an instant device beside pcscd's
# per-APDU round trip with an instant vpcd card. Rounds alternate; the last responses are
# compared before any ratio is printed (build with -DNEXA_BENCH=ON, Release).
#   bench/hidreader/token_apdu.sh [build-dir] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
rounds=${2:-5}
bench="$build/bench/hidreader/bench_token_apdu"
export LD_LIBRARY_PATH="$build/testing/hid/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
range() { sort -g | awk 'NR==1{lo=$1} {hi=$1} END {print lo "-" hi}'; }

run_pair() {  # what-ours what-peer count
    local ours="" peer=""
    for _ in $(seq "$rounds"); do
        ours+="$("$bench" "$1" "$3")"$'\n'
        peer+="$("$bench" "$2" "$3")"$'\n'
    done
    local lastOurs lastPeer
    lastOurs=$(printf '%s' "$ours" | awk 'NF{print $5}' | sort -u)
    lastPeer=$(printf '%s' "$peer" | awk 'NF{print $5}' | sort -u)
    if [ "$lastOurs" != "$lastPeer" ]; then
        echo "responses differ: $lastOurs / $lastPeer" >&2
        exit 1
    fi
    local a b
    a=$(printf '%s' "$ours" | awk 'NF{print $2}' | median)
    b=$(printf '%s' "$peer" | awk 'NF{print $2}' | median)
    echo "$1: median $a/s (range $(printf '%s' "$ours" | awk 'NF{print $2}' | range)), us each $(printf '%s' "$ours" | awk 'NF{print $3}' | median)"
    echo "$2: median $b/s (range $(printf '%s' "$peer" | awk 'NF{print $2}' | range)), us each $(printf '%s' "$peer" | awk 'NF{print $3}' | median)"
    awk -v a="$a" -v b="$b" 'BEGIN {printf "ratio %.2f\n", a / b}'
}

run_pair ours pyscard 2000
run_pair overhead pcscd 20000
