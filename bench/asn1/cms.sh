#!/usr/bin/env bash
# Benchmark of the envelope decoders beside their peer: one 300 MB document signed by openssl cms
# attached in DER (-binary -nodetach) and in the streamed BER form (-stream), each decoded in place
# by ours (asn1_cms_bench) and parsed by openssl cms -cmsout -noout -inform DER; and the same
# document as RFC 5544 time-stamped data stamped by openssl ts (built by asn1/tests/tsd_fixtures.py)
# in DER and with the content as indefinite 1 MiB segments, beside openssl asn1parse -noout:
# whole-run time and peak memory of both, three rounds each.
#   bench/asn1/cms.sh <build-dir made with -DNEXA_BENCH=ON> [work folder] [document MB]
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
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
openssl req -x509 -newkey rsa:2048 -nodes -keyout tsa.key -subj "/C=IT/O=Bench/CN=TSA" \
    -days 3650 -addext extendedKeyUsage=critical,timeStamping -out tsa.pem 2>/dev/null
echo 0100 > tsaserial
printf '[tsa]\ndefault_tsa = own\n[own]\nserial = %s\nsigner_cert = %s\nsigner_key = %s\n%s\n' \
    "$work/tsaserial" "$work/tsa.pem" "$work/tsa.key" \
    "signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.7
digests = sha256" > tsa.cnf
/usr/bin/python3 "$here/../../asn1/tests/tsd_fixtures.py" large "$work/tsa.cnf" \
    document.bin time-stamped.der time-stamped-segmented.der
rm document.bin

measure() {
    local label=$1
    shift
    /usr/bin/time -f "$label: %e s, peak %M KB" "$@" 2>&1 >/dev/null | tail -n 1
}

for form in attached streamed time-stamped time-stamped-segmented; do
    echo "== $form, $(stat -c %s $form.der) bytes ($(( $(stat -c %s $form.der) / 1024 )) KB)"
    "$bench" $form.der
    for round in 1 2 3; do
        measure "ours decodeInPlace, round $round" "$bench" $form.der
        case $form in
        time-stamped*)
            measure "openssl asn1parse -noout, round $round" \
                openssl asn1parse -inform DER -noout -in $form.der ;;
        *)
            measure "openssl cms -cmsout -noout, round $round" \
                openssl cms -cmsout -noout -inform DER -in $form.der ;;
        esac
    done
done
