#!/usr/bin/env bash
# Crypto device benchmarks on softhsm2, beside their peers:
# - SHA-256 of 256 MiB loaded into a SecureBuffer and digested through softhsm2, whole process,
#   against openssl dgst -sha256 on the same file, five alternating pairs after the digests are
#   compared;
# - verifyWithPublicKeyInfo of 2048-bit RSA signatures against the same C_CreateObject,
#   C_VerifyInit, C_Verify, C_DestroyObject sequence called on softhsm2 directly, with ours on
#   softhsm2 and on the built-in token.
#   bench/toolkit/crypto_device.sh <build-dir made with -DNEXA_BENCH=ON> [work folder]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bin=$build/bench/toolkit
cd "$work"

mkdir -p tokens
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work" > softhsm2.conf
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 1234 > /dev/null

echo "== preparing 256 MiB of content"
head -c $((256 * 1024 * 1024)) /dev/urandom > content
cat content > /dev/null

TIMEFORMAT='%R'
echo "== SHA-256 of 256 MiB: toolkit_device_bench digest (whole process on softhsm2) and openssl dgst"
ours=$("$bin/toolkit_device_bench" digest content | tail -n 1 | cut -d' ' -f1)
peer=$(openssl dgst -sha256 -r content | cut -d' ' -f1)
[ "$ours" = "$peer" ] || { echo "digests differ: $ours $peer" >&2; exit 1; }
echo "digests agree: $ours"
# Five pairs, ours then openssl's in each; wall-clock seconds, median and range.
rm -f ours.times peer.times
for _ in 1 2 3 4 5; do
    { time "$bin/toolkit_device_bench" digest content > /dev/null; } 2>> ours.times
    { time openssl dgst -sha256 content > /dev/null; } 2>> peer.times
done
sort -n ours.times > ours.sorted
sort -n peer.times > peer.sorted
paste ours.sorted peer.sorted | awk '{ o[NR] = $1; p[NR] = $2 } END {
    printf "ours %.3f s [%.3f-%.3f], openssl %.3f s [%.3f-%.3f], ratio %.2f\n",
        o[3], o[1], o[5], p[3], p[1], p[5], o[3] / p[3] }'
echo "(the built-in token's figure, same job: bench/toolkit/whole_file.sh)"

echo "== verifyWithPublicKeyInfo against the direct softhsm2 sequence, 2048-bit RSA"
"$bin/toolkit_device_bench" verify 2000
echo "== the same on the built-in token (the verification engine's), softhsm2 direct beside"
"$bin/toolkit_device_bench" verify-builtin 2000
