#!/usr/bin/env bash
# Crypto device benchmarks on softhsm2, beside their peers:
# - SecureBuffer::digest (SHA-256) of 256 MiB through softhsm2 against openssl dgst -sha256 on the
#   same file (best of three runs each), with our peak memory beyond the content;
# - verifyWithPublicKeyInfo of 2048-bit RSA signatures against the same C_CreateObject,
#   C_VerifyInit, C_Verify, C_DestroyObject sequence called on softhsm2 directly.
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
# The best wall-clock time of three runs of a command, in seconds.
best() {
    for _ in 1 2 3; do
        { time "$@" > /dev/null; } 2>&1
    done | sort -n | head -n 1
}

echo "== openssl dgst -sha256 (best of 3, whole run)"
t=$(best openssl dgst -sha256 content)
awk -v t="$t" 'BEGIN { printf "%.3f s, %.0f MiB/s\n", t, 256 / t }'
openssl dgst -sha256 -r content
echo "== SecureBuffer::digest through softhsm2 (three runs)"
for _ in 1 2 3; do
    "$bin/toolkit_device_bench" digest content
done

echo "== verifyWithPublicKeyInfo against the direct softhsm2 sequence, 2048-bit RSA"
"$bin/toolkit_device_bench" verify 2000
