#!/usr/bin/env bash
# The token's digests, the verification engine's cycle, signing, the store cycle of token objects
# and the login cycle of a disk token through the PKCS#11 function list, beside softhsm2 (a token
# of its own in a temporary folder, file store) and OpenSSL in the same run.
#   scripts/build.sh build-bench -DNEXA_BENCH=ON -DNEXA_TESTS=OFF
#   bench/softtoken/softtoken_p11.sh [build-dir] [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build-bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A fresh softhsm2 token for a run.
softhsm_token() {
    mkdir "$work/tokens$1"
    printf 'directories.tokendir = %s/tokens%s\nobjectstore.backend = file\n' "$work" "$1" \
        > "$work/hsm.conf"
    export SOFTHSM2_CONF=$work/hsm.conf
    softhsm2-util --init-token --free --label bench --so-pin 123456 --pin 654321 > /dev/null
}
# The two alternate run by run (each on a fresh token of its own); each side's runs are folded
# into medians and ranges.
rounds=${2:-5}
for round in $(seq 1 "$rounds"); do
    for side in $( ((round % 2)) && echo ours softhsm2 || echo softhsm2 ours); do
        if [ $side = ours ]; then
            PKCS11SLOT=$work/disk$round "$build/bench/softtoken/softtoken_p11_bench" \
                "$build/testing/softtoken/libsofttoken_p11.so" > "$work/ours.$round"
        else
            softhsm_token "$round"
            "$build/bench/softtoken/softtoken_p11_bench" /usr/lib/softhsm/libsofthsm2.so 654321 \
                > "$work/softhsm2.$round"
        fi
    done
done
for side in ours softhsm2; do
    echo "== $side: median [range] of $rounds alternating runs"
    /usr/bin/python3 "$top/bench/median_lines.py" "$work/$side".*
done
