#!/usr/bin/env bash
# Benchmarks of the PKI types beside their peer:
# - decoding and re-encoding CRLs of 50,000 and 300,000 entries made by openssl ca -gencrl (once
#   without entry extensions, once with a reason code on every entry), against
#   openssl crl -inform DER -noout on the same file: whole-run time and peak memory of both, and
#   our time per entry at 300k against 50k;
# - checking the signature of the 300,000-entry CRL as the verification engine does it (the file in
#   a SecureBuffer on the built-in token, decodeWithTbsDigest, verifySignature with the CA's key),
#   against openssl crl -inform DER -CAfile ca.pem -noout.
#   bench/asn1/asn1.sh <build-dir made with -DNEXA_BENCH=ON> [work folder]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
bench=$build/bench/asn1/asn1_crl_bench
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/C=IT/O=Bench/CN=Bench CA" \
    -days 3650 -out ca.pem 2>/dev/null
cat > ca.cnf <<CONF
[ca]
default_ca = own
[own]
dir = $work
database = \$dir/index.txt
certificate = \$dir/ca.pem
private_key = \$dir/ca.key
crlnumber = \$dir/crlnumber
default_md = sha256
default_crl_days = 30
[crl_ext]
authorityKeyIdentifier = keyid:always
CONF

# An index of n revoked serials, optionally each with a reason, then its CRL in DER.
make_crl() {
    local n=$1 reason=$2 out=$3
    awk -v n="$n" -v reason="$reason" 'BEGIN {
        for (i = 0; i < n; i++)
            printf "R\t351231235959Z\t240301120000Z%s\t%016X\tunknown\t/CN=entry\n", reason, 4096 + i
    }' > index.txt
    echo 1000 > crlnumber
    openssl ca -batch -gencrl -config ca.cnf -crlexts crl_ext -out crl.pem 2>/dev/null
    openssl crl -in crl.pem -outform DER -out "$out"
}

measure() {
    local label=$1
    shift
    /usr/bin/time -f "$label: %e s, peak %M KB" "$@" 2>&1 >/dev/null | tail -n 1
}

for kind in plain reasons; do
    reason=""
    [ $kind = reasons ] && reason=",keyCompromise"
    for n in 50000 300000; do
        make_crl $n "$reason" crl-$kind-$n.der
        echo "== $n entries ($kind), $(stat -c %s crl-$kind-$n.der) bytes"
        "$bench" crl-$kind-$n.der
        for round in 1 2 3; do
            measure "ours, round $round" "$bench" crl-$kind-$n.der
            measure "openssl crl -noout, round $round" \
                openssl crl -inform DER -in crl-$kind-$n.der -noout
        done
        if [ $n = 300000 ]; then
            echo "== signature of the $n-entry CRL ($kind)"
            "$bench" crl-$kind-$n.der ca.pem
            for round in 1 2 3; do
                measure "ours, round $round" "$bench" crl-$kind-$n.der ca.pem
                measure "openssl crl -CAfile -noout, round $round" \
                    openssl crl -inform DER -in crl-$kind-$n.der -CAfile ca.pem -noout
            done
        fi
    done
done
