#!/usr/bin/env bash
# The service classes beside their peers, ours and the peer's runs alternating, five rounds each:
# - padesUtilities::signPadesFile of a PDF of 50 MiB (softhsm2's 2048-bit key, not marked)
#   against pdfsig -add-signature (adbe.pkcs7.detached: it adds no ETSI form) with an NSS
#   database holding the same key: wall seconds, once pdfsig finds both outputs "Signature is
#   Valid." and "Total document signed";
# - CssmLayer::digest of 100 MiB against openssl dgst -sha1: wall seconds (to the millisecond)
#   and peak KB, once both digests are found equal to sha1sum's.
# Each round prints both figures and their ratio; the medians and ranges follow.
#   bench/signing/services.sh <build-dir made with -DNEXA_BENCH=ON> [work folder] [PDF MiB]
set -euo pipefail
build=$(cd "$1" && pwd)
given=${2:-}
work=${2:-$(mktemp -d)}
megabytes=${3:-50}
here=$(cd "$(dirname "$0")" && pwd)
bench=$build/bench/signing/services_bench
cd "$work"
trap 'status=$?; [ -n "$given" ] || rm -rf "$work"; exit $status' EXIT
. "$here/common.sh"
setup_token
export TMPDIR=$PWD

echo "== preparing a PDF of $megabytes MiB, 100 MiB of data and the NSS database"
/usr/bin/python3 "$here/../../testing/pdf/make_fixtures.py" big "$megabytes" big.pdf
head -c $((100 * 1024 * 1024)) /dev/urandom > data.bin
rm -rf nss && mkdir nss
certutil -N -d sql:nss --empty-password < /dev/null
openssl pkcs12 -export -inkey signer.key -in signer.pem -name bench -passout pass:bench \
    -out signer.p12
pk12util -i signer.p12 -d sql:nss -W bench < /dev/null > /dev/null

valid() {
    local report
    report=$(pdfsig -nssdir sql:nss "$1" 2>&1) || true
    grep -q "Signature is Valid." <<< "$report" && grep -q "Total document signed" <<< "$report" ||
        { echo "$1 does not verify: $report"; exit 1; }
}

# Wall seconds of a run, to the millisecond.
wall() {
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}

# Median and range of the numbers on standard input.
summary() {
    sort -n | awk '{ v[NR] = $1 } END { printf "median %.3f, range %.3f-%.3f", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

echo "== PAdES signing: seconds"
: > pades.ours; : > pades.theirs; : > pades.ratio
for round in 1 2 3 4 5; do
    rm -f ours.pdf theirs.pdf
    ours=$(echo 1234 | measure "$bench" pades $module big.pdf ours.pdf | cut -d' ' -f1)
    theirs=$(measure pdfsig big.pdf theirs.pdf -add-signature -nssdir sql:nss -nick bench \
        | cut -d' ' -f1)
    valid ours.pdf
    valid theirs.pdf
    echo "$ours" >> pades.ours; echo "$theirs" >> pades.theirs
    awk -v r="$round" -v a="$ours" -v b="$theirs" \
        'BEGIN { printf "round %d: signPadesFile %.2f s, pdfsig %.2f s: time %.3fx\n", r, a, b, a / b; print a / b >> "pades.ratio" }'
done
echo "signPadesFile: $(summary < pades.ours) s; pdfsig: $(summary < pades.theirs) s; ratio: $(summary < pades.ratio)"

echo "== SHA-1 of 100 MiB: seconds, peak KB"
expected=$(sha1sum data.bin | cut -d' ' -f1)
: > digest.ratio
for round in 1 2 3 4 5; do
    [ "$("$bench" digest data.bin)" = "$expected" ] || { echo "our digest differs"; exit 1; }
    [ "$(openssl dgst -sha1 -r data.bin | cut -d' ' -f1)" = "$expected" ] ||
        { echo "openssl's digest differs"; exit 1; }
    ourTime=$(wall "$bench" digest data.bin)
    theirTime=$(wall openssl dgst -sha1 data.bin)
    ourPeak=$(measure "$bench" digest data.bin | cut -d' ' -f2)
    theirPeak=$(measure openssl dgst -sha1 data.bin | cut -d' ' -f2)
    awk -v r="$round" -v a="$ourTime" -v b="$ourPeak" -v c="$theirTime" -v d="$theirPeak" \
        'BEGIN { printf "round %d: digest %.3f s %d KB, openssl dgst %.3f s %d KB: throughput %.3fx\n", r, a, b, c, d, (a > 0 ? c / a : 1); print (a > 0 ? c / a : 1) >> "digest.ratio" }'
done
echo "digest throughput against openssl: $(summary < digest.ratio)"
