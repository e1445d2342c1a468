#!/usr/bin/env bash
# SefiraX's folder batch ("Firma" to the result window) over softhsm2 against a shell loop of
# openssl cms -sign with the key file over the same files; then, with "card", the same batch on the
# card model of testing/pcsc in a private pcscd through libnexapki (bench/app/card_lab).
#   bench/app/batch.sh BUILD-DIR [WORK-DIR] [FILES] [MB] [card]
# Prints, for alternating runs, wall seconds of each side and SefiraX's resident set after file 10
# and after the last file; checks that every envelope of both sides verifies and holds its file.
# The card runs print the wall seconds, the card model's own time (the sum of its logged time per
# command) and the APDUs per file; each envelope verifies (the card's certificates are its own).
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
count=${3:-100}
mb=${4:-1}
card=${5:-}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work"
cd "$work"
source "$here/signing/common.sh"
setup_token
mkdir -p src data config tmp
for i in $(seq -w 1 "$count"); do
    head -c "$((mb * 1024 * 1024))" /dev/urandom > "src/f$i.bin"
done
export NEXA_DATA_DIR=$work/data XDG_CONFIG_HOME=$work/config TMPDIR=$work/tmp
export NEXA_PKCS11_MODULE=$module QT_QPA_PLATFORM=offscreen

ours() {
    rm -rf dest && mkdir dest
    local start end
    start=$(date +%s.%N)
    echo pin=1234 | "$build/app/SefiraX" --print-verdict --batch-folder src \
        --batch-destination dest > ours.out 2> ours.err
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

peer() {
    rm -rf peer && mkdir peer
    local start end
    start=$(date +%s.%N)
    for f in src/*; do
        openssl cms -sign -binary -nodetach -md sha256 -nosmimecap -in "$f" -signer signer.pem \
            -inkey signer.key -outform DER -out "peer/$(basename "$f").p7m"
    done
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

check() {
    local n=0
    for f in src/*; do
        for side in dest peer; do
            openssl cms -verify -binary -inform DER -in "$side/$(basename "$f").p7m" \
                -CAfile signer.pem -out content 2>/dev/null
            cmp -s content "$f"
        done
        n=$((n + 1))
    done
    [ "$n" = "$count" ] && [ "$(grep -c '^ok=' ours.out)" = "$count" ]
}

for run in 1 2 3 4 5; do
    o=$(ours)
    p=$(peer)
    check
    rss10=$(grep '^progress=' ours.out | sed -n 11p | sed 's/.*rss=//')
    rssN=$(grep '^progress=' ours.out | tail -n 1 | sed 's/.*rss=//')
    echo "run $run: sefirax ${o}s peer ${p}s ratio $(echo "scale=2; $o / $p" | bc)" \
        "rss10 ${rss10}KiB rssLast ${rssN}KiB"
done

[ "$card" = card ] || exit 0

card_run() {
    rm -rf cdest cardlog && mkdir cdest
    local start end
    start=$(date +%s.%N)
    echo pin=12345678 | NEXA_PKCS11_MODULE="$build/pkcs11/libnexapki.so" \
        "$build/bench/app/bench_app_card_lab" cardlog 12345678 "$build/app/SefiraX" \
        --print-verdict --batch-folder src --batch-destination cdest > card.out 2> card.err
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}

card_check() {
    local n=0
    for f in src/*; do
        openssl cms -verify -binary -noverify -inform DER -in "cdest/$(basename "$f").p7m" \
            -out content 2>/dev/null
        cmp -s content "$f"
        n=$((n + 1))
    done
    [ "$n" = "$count" ] && [ "$(grep -c '^ok=' card.out)" = "$count" ]
}

for run in 1 2 3 4 5; do
    w=$(card_run)
    card_check
    own=$(awk '{ s += $1 } END { printf "%.2f", s / 1e6 }' cardlog/times)
    apdus=$(wc -l < cardlog/apdus)
    echo "card run $run: sefirax ${w}s, card model's own ${own}s, APDUs $apdus" \
        "($(echo "scale=1; $apdus / $count" | bc) per file)"
done
