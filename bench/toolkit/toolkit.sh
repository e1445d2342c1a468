#!/usr/bin/env bash
# Toolkit benchmarks beside their peers:
# - joining the content of a 200 MB streamed CMS signature (openssl cms -sign -stream) against
#   openssl cms -verify -noverify on the same file, with our peak memory against the file size;
# - Base64 encoding and decoding of 100 MB against coreutils base64, whole-file and streamed;
# - Time::decode of 1,000,000 mixed DER times against d2i_ASN1_TIME + ASN1_TIME_to_tm + timegm;
# - BigInteger's lenient INTEGER reading and writing against OpenSSL's d2i/i2d path;
# - the 2048-bit RSA private-key operation and key generation against OpenSSL's.
#   bench/toolkit/toolkit.sh <build-dir made with -DNEXA_BENCH=ON> [work folder]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bin=$build/bench/toolkit
TIMEFORMAT='%R s'
cd "$work"

echo "== preparing 200 MiB of content and its streamed signature"
head -c $((200 * 1024 * 1024)) /dev/urandom > content
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem \
    -out cert.pem -subj /CN=bench -days 1 2>/dev/null
openssl cms -sign -stream -binary -outform DER -in content -signer cert.pem -inkey key.pem \
    -out signed.der
ls -l signed.der

echo "== join (ours): whole run"
time "$bin/toolkit_join_bench" signed.der content
echo "== openssl cms -verify -noverify -binary -out /dev/null"
time openssl cms -verify -noverify -binary -inform DER -in signed.der -out /dev/null 2>/dev/null

echo "== preparing 100 MiB for Base64"
head -c $((100 * 1024 * 1024)) content > plain
base64 plain > plain.b64
for mode in encode encode-stream; do
    echo "== $mode (ours)"
    time "$bin/toolkit_base64_bench" $mode plain /dev/null
done
echo "== encode (coreutils base64)"
time base64 plain > /dev/null
for mode in decode decode-stream; do
    echo "== $mode (ours, of coreutils' wrapped text)"
    time "$bin/toolkit_base64_bench" $mode plain.b64 /dev/null
done
echo "== decode (coreutils base64 -d)"
time base64 -d plain.b64 > /dev/null

echo "== checking our results"
for mode in decode decode-stream; do
    "$bin/toolkit_base64_bench" $mode plain.b64 ours.bin
    cmp ours.bin plain
done
for mode in encode encode-stream; do
    "$bin/toolkit_base64_bench" $mode plain ours.b64
    base64 -d ours.b64 | cmp - plain
done
echo "all results agree"

echo "== decoding 1,000,000 mixed DER times (Time::decode against OpenSSL on the same bytes)"
"$bin/toolkit_time_decode_bench" 1000000
echo "== INTEGER reading and writing: BigInteger against OpenSSL's d2i/i2d path"
"$bin/toolkit_bigint_bench"
echo "== 2048-bit RSA: private-key operation and key generation against OpenSSL"
"$bin/toolkit_rsa_bench"
