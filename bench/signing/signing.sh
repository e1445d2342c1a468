#!/usr/bin/env bash
# Signing benchmarks beside their peer, ours and the peer's runs alternating, five rounds:
# - an attached CAdES envelope of a 256 MiB document by a 2048-bit key on softhsm2 (cvSignFile,
#   login included) against openssl cms -sign -binary -nodetach -md sha256 -nosmimecap with the
#   same key as PEM: wall time and peak memory of the whole run; both envelopes are verified by
#   openssl cms -verify and their content compared with the document before the ratios are printed;
# - cvDigest SHA-256 of the same file against openssl dgst -sha256: throughput, once both digests
#   are found equal.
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
    ours=$(measure "$bench" sign $module 1234 51 document.bin ours.p7m)
    theirs=$(measure openssl cms -sign -binary -nodetach -md sha256 -nosmimecap -in document.bin \
        -signer signer.pem -inkey signer.key -outform DER -out theirs.p7m)
    verified ours.p7m || { echo "our envelope does not verify"; exit 1; }
    verified theirs.p7m || { echo "openssl's envelope does not verify"; exit 1; }
    read -r ourTime ourPeak <<< "$ours"
    read -r theirTime theirPeak <<< "$theirs"
    awk -v r="$round" -v a="$ourTime" -v b="$ourPeak" -v c="$theirTime" -v d="$theirPeak" \
        'BEGIN { printf "round %d: ours %.2f s %d KB, openssl cms %.2f s %d KB: time %.3fx, peak %.3fx\n", r, a, b, c, d, a / c, b / d }'
done

echo "== SHA-256 digest: seconds"
for round in 1 2 3 4 5; do
    TIMEFORMAT='%R'
    ourTime=$( { time "$bench" digest document.bin > ours.sha256; } 2>&1 )
    theirTime=$( { time openssl dgst -sha256 -r document.bin > theirs.sha256; } 2>&1 )
    [ "$(cut -d' ' -f1 theirs.sha256)" = "$(cat ours.sha256)" ] || { echo "digests differ"; exit 1; }
    awk -v r="$round" -v a="$ourTime" -v b="$theirTime" -v m="$megabytes" \
        'BEGIN { printf "round %d: cvDigest %.3f s (%.0f MiB/s), openssl dgst %.3f s (%.0f MiB/s): throughput %.3fx\n", r, a, m / a, b, m / b, b / a }'
done
