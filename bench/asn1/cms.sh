#!/usr/bin/env bash
# Benchmark of the envelope decoders beside their peer: one 300 MB document signed by openssl cms
# attached in DER (-binary -nodetach) and in the streamed BER form (-stream), each decoded in place
# by ours (asn1_cms_bench) and parsed by openssl cms -cmsout -noout -inform DER: whole-run time and
# peak memory of both, three rounds each.
#   bench/asn1/cms.sh <build-dir made with -DNEXA_BENCH=ON> [work folder] [document MB]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
megabytes=${3:-300}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bench=$build/bench/asn1/asn1_cms_bench
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -subj "/C=IT/O=Bench/CN=Firmatario" \
    -days 3650 -out signer.pem 2>/dev/null
head -c "$((megabytes * 1024 * 1024))" /dev/urandom > document.bin
openssl cms -sign -binary -nodetach -in document.bin -signer signer.pem -inkey signer.key \
    -outform DER -out attached.der
openssl cms -sign -binary -nodetach -stream -in document.bin -signer signer.pem \
    -inkey signer.key -outform DER -out streamed.der
rm document.bin

measure() {
    local label=$1
    shift
    /usr/bin/time -f "$label: %e s, peak %M KB" "$@" 2>&1 >/dev/null | tail -n 1
}

for form in attached streamed; do
    echo "== $form, $(stat -c %s $form.der) bytes ($(( $(stat -c %s $form.der) / 1024 )) KB)"
    "$bench" $form.der
    for round in 1 2 3; do
        measure "ours decodeInPlace, round $round" "$bench" $form.der
        measure "openssl cms -cmsout -noout, round $round" \
            openssl cms -cmsout -noout -inform DER -in $form.der
    done
done
