#!/usr/bin/env bash
# Toolkit benchmarks beside their peers:
# - joining the content of a 200 MB streamed CMS signature (openssl cms -sign -stream) against
#   openssl cms -verify -noverify on the same file, with our peak memory against the file size;
# - Base64 encoding and decoding of 100 MB against coreutils base64, whole-file and streamed;
# - Time::decode of 1,000,000 mixed DER times against d2i_ASN1_TIME + ASN1_TIME_to_tm + timegm;
# - BigInteger's lenient INTEGER reading and writing against OpenSSL's d2i/i2d path;
# - the 2048-bit RSA private-key operation and key generation against OpenSSL's;
# - LZW compression of 100 MB against compress -b 12, and expansion against qpdf's LZWDecode;
# - splitting a 200 MB .m7m of two Base64 parts and decoding them against munpack, with the peak
#   memory of both.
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

echo "== preparing 100 MiB of text and of random bytes for LZW"
perl -e 'srand(7); my @w = qw(firma documento certificato marca temporale la il di per stream
    obj endobj BT ET Tf rg 0 1 12 /F1); my $s = ""; while (length($s) < 104857600) {
    $s .= $w[int(rand(@w))] . (rand() < 0.1 ? "\n" : " ") } print substr($s, 0, 104857600)' > text
head -c $((100 * 1024 * 1024)) content > random
for kind in text random; do
    echo "== LZW compression of $kind (ours)"
    time "$bin/toolkit_lzw_bench" compress $kind $kind.lzw
    echo "== compress -b 12 -c $kind"
    time compress -b 12 -c $kind > /dev/null
    echo "== LZW expansion of $kind (ours)"
    time "$bin/toolkit_lzw_bench" expand $kind.lzw $kind.back
    "$bin/toolkit_lzw_bench" pdf $kind.lzw $kind.pdf
    echo "== qpdf --show-object=3 --filtered-stream-data on the same stream"
    time qpdf --show-object=3 --filtered-stream-data $kind.pdf > $kind.qpdf
    cmp $kind.back $kind
    cmp $kind.qpdf $kind
done
echo "LZW results agree"

echo "== preparing a 200 MB .m7m of two Base64 parts"
for part in 1 2; do
    { printf '\x30\x84\x04\xaf\xff\xfa'; head -c $((75 * 1024 * 1024)) /dev/urandom; } > part$part.der
done
{
    printf 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="m7mBoundary"\n\n'
    for part in 1 2; do
        printf -- '--m7mBoundary\nContent-Type: application/octet-stream; name="part%s.out"\n' $part
        printf 'Content-Transfer-Encoding: base64\n'
        printf 'Content-Disposition: attachment; filename="part%s.out"\n\n' $part
        base64 -w 76 part$part.der
    done
    printf -- '--m7mBoundary--\n'
} > doc.m7m
ls -l doc.m7m
echo "== split and decode (ours), peak memory"
time /usr/bin/time -f "peak RSS %M KiB" "$bin/toolkit_mime_bench" doc.m7m ours1 ours2
echo "== munpack, peak memory"
mkdir -p unpacked
time /usr/bin/time -f "peak RSS %M KiB" munpack -q -C unpacked ../doc.m7m
cmp ours1 part1.der
cmp ours2 part2.der
cmp unpacked/part1.out part1.der
cmp unpacked/part2.out part2.der
echo "MIME results agree"
