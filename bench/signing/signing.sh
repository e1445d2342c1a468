#!/usr/bin/env bash
# Signing benchmarks beside their peer, ours and the peer's runs alternating (the order swapped
# every round), five rounds, medians and ranges:
# - an attached CAdES envelope of a 256 MiB document by a 2048-bit key on softhsm2 (cvSignFile,
#   login included) against openssl cms -sign -binary -nodetach -md sha256 -nosmimecap with the
#   same key as PEM: wall time and peak memory of the whole run; both envelopes are verified by
#   openssl cms -verify and their content compared with the document before the ratios are printed;
# - cvDigest SHA-256 of the same file against openssl dgst -sha256: medians and ranges of the
#   wall time, the digests compared every round.
#   bench/signing/signing.sh <build-dir made with -DNEXA_BENCH=ON> [work folder] [document MiB]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
megabytes=${3:-256}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bench=$build/bench/signing/signing_bench
here=$(cd "$(dirname "$0")" && pwd)
cd "$work"
. "$here/common.sh"
. "$here/../pairs.sh"
setup_token

echo "== preparing $megabytes MiB of content"
head -c "$((megabytes * 1024 * 1024))" /dev/urandom > document.bin
cat document.bin > /dev/null

verified() {
    openssl cms -verify -binary -inform DER -in "$1" -CAfile signer.pem -out content.out \
        2>/dev/null && cmp -s content.out document.bin
    rm -f content.out
}

echo "== attached signing: seconds, peak KB"
for round in 1 2 3 4 5; do
    # New files for both: replacing a large file costs a flush on some file systems.
    rm -f ours.p7m theirs.p7m
    # The order is swapped every round.
    for side in $( ((round % 2)) && echo ours theirs || echo theirs ours); do
        if [ $side = ours ]; then
            ours=$(measure "$bench" sign $module 1234 51 document.bin ours.p7m)
        else
            theirs=$(measure openssl cms -sign -binary -nodetach -md sha256 -nosmimecap \
                -in document.bin -signer signer.pem -inkey signer.key -outform DER -out theirs.p7m)
        fi
    done
    verified ours.p7m || { echo "our envelope does not verify"; exit 1; }
    verified theirs.p7m || { echo "openssl's envelope does not verify"; exit 1; }
    read -r ourTime ourPeak <<< "$ours"
    read -r theirTime theirPeak <<< "$theirs"
    echo "$ourTime $ourPeak $theirTime $theirPeak" >> signing.figures
    awk -v r="$round" -v a="$ourTime" -v b="$ourPeak" -v c="$theirTime" -v d="$theirPeak" \
        'BEGIN { printf "round %d: ours %.2f s %d KB, openssl cms %.2f s %d KB: time %.3fx, peak %.3fx\n", r, a, b, c, d, a / c, b / d }'
done
column() { median_range signing.figures "$1"; }
echo "median (range) of 5 rounds, both envelopes verified every round:"
echo "  ours $(column 1) s, $(column 2) KB; openssl cms $(column 3) s, $(column 4) KB"
read -r ourMedian _ <<< "$(column 1)"
read -r theirMedian _ <<< "$(column 3)"
awk -v a="$ourMedian" -v b="$theirMedian" 'BEGIN { printf "  time, ratio of medians: %.3fx\n", a / b }'
rm -f signing.figures

echo "== SHA-256 digest of the same file (cvDigest beside openssl dgst)"
compare_pairs 5 "cvDigest" "$(q "$bench" digest document.bin)" \
    "openssl dgst -sha256" "$(q openssl dgst -sha256 -r document.bin) | cut -d' ' -f1"
