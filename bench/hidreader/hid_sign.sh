#!/usr/bin/env bash
# 20 pkcs11-tool runs signing with the card's DS key (--login --sign -m SHA256-RSA-PKCS, each
# signature verified by openssl against the card's certificate) through libnexahipki and the
# emulated token reader, beside the same runs through libnexapki and pcscd + vsmartcard-vpcd; the
# CNS card model (its DS PIN the user PIN) behind both. Rounds alternate; the checks are compared before the ratio is
# printed, with the APDUs per run and the time per APDU (build with -DNEXA_BENCH=ON, Release).
# "login" in place of "sign" measures --login -O instead.
#   bench/hidreader/hid_sign.sh [build-dir] [rounds] [sign|login]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
rounds=${2:-5}
op=${3:-sign}
bench="$build/bench/winscard/bench_hid_p11"
export LD_LIBRARY_PATH="$build/testing/hid/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
range() { sort -g | awk 'NR==1{lo=$1} {hi=$1} END {print lo "-" hi}'; }

ours="" peer=""
for _ in $(seq "$rounds"); do
    ours+="$("$bench" ours 20 "$op")"$'\n'
    peer+="$("$bench" peer 20 "$op")"$'\n'
done
if [ "$(printf '%s' "$ours" | awk 'NF{print $6}' | sort -u)" != "ok" ] ||
   [ "$(printf '%s' "$peer" | awk 'NF{print $6}' | sort -u)" != "ok" ]; then
    echo "a signature did not verify" >&2
    exit 1
fi
for side in ours peer; do
    rows=${!side}
    echo "$(printf '%s' "$rows" | awk 'NF{print $1; exit}'): ms per run median" \
         "$(printf '%s' "$rows" | awk 'NF{print $2}' | median)" \
         "(range $(printf '%s' "$rows" | awk 'NF{print $2}' | range)), APDUs per run" \
         "$(printf '%s' "$rows" | awk 'NF{print $3}' | median), us per APDU" \
         "$(printf '%s' "$rows" | awk 'NF{print $4}' | median)"
done
a=$(printf '%s' "$ours" | awk 'NF{print $2}' | median)
b=$(printf '%s' "$peer" | awk 'NF{print $2}' | median)
awk -v a="$a" -v b="$b" 'BEGIN {printf "time ratio (ours / peer) %.2f (goal 1.0 or less)\n", a / b}'
