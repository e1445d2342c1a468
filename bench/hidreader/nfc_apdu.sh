#!/usr/bin/env bash
# 2,000 APDUs (GET CHALLENGE 8 and READ BINARY 250, alternating) through NFCReader and the
# emulated PN533-class controller beside python3-pyscard through pcscd + vsmartcard-vpcd, the
# same card emulator and answers behind both (rounds alternate; the last responses are compared
# before the ratio is printed); then a 10 s status loop at 100 ms on an active ISO-DEP card and on
# a MIFARE tag, counting the controller's commands (build with -DNEXA_BENCH=ON, Release).
#   bench/hidreader/nfc_apdu.sh [build-dir] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
rounds=${2:-5}
nfc="$build/bench/hidreader/bench_nfc_apdu"
peer="$build/bench/hidreader/bench_token_apdu"
export LD_LIBRARY_PATH="$build/testing/hid/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
range() { sort -g | awk 'NR==1{lo=$1} {hi=$1} END {print lo "-" hi}'; }

ours="" theirs=""
for _ in $(seq "$rounds"); do
    ours+="$("$nfc" ours 2000)"$'\n'
    theirs+="$("$peer" pyscard 2000)"$'\n'
done
lastOurs=$(printf '%s' "$ours" | awk 'NF{print $5}' | sort -u)
lastTheirs=$(printf '%s' "$theirs" | awk 'NF{print $5}' | sort -u)
if [ "$lastOurs" != "$lastTheirs" ]; then
    echo "responses differ: $lastOurs / $lastTheirs" >&2
    exit 1
fi
a=$(printf '%s' "$ours" | awk 'NF{print $2}' | median)
b=$(printf '%s' "$theirs" | awk 'NF{print $2}' | median)
echo "nfcreader: median $a APDUs/s (range $(printf '%s' "$ours" | awk 'NF{print $2}' | range))"
echo "pyscard:   median $b APDUs/s (range $(printf '%s' "$theirs" | awk 'NF{print $2}' | range))"
awk -v a="$a" -v b="$b" 'BEGIN {printf "ratio %.2f\n", a / b}'
"$nfc" status
