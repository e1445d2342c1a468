#!/usr/bin/env bash
# Benchmark of OCSP response decoding and signature checking beside libcrypto: a response made by
# openssl ocsp -index ... -respout (no server) for one certificate, signed by the CA with a
# 2048-bit key and carrying its certificate, decoded by OCSPResponse and BasicOCSPResponse against
# d2i_OCSP_RESPONSE and OCSP_response_get1_basic, then also verified (the built-in token) against
# OCSP_basic_verify with the signer given, rounds alternating in one program.
#   bench/asn1/ocsp.sh <build-dir made with -DNEXA_BENCH=ON> [work folder]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
if [ -z "$work" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
cd "$work"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/C=IT/O=Bench/CN=Bench CA" \
    -days 3650 -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout user.key -subj "/C=IT/O=Bench/CN=Utente" \
    -out user.csr 2>/dev/null
openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 0x1001 -days 365 \
    -out user.pem 2>/dev/null
printf 'V\t351231235959Z\t\t1001\tunknown\t/C=IT/O=Bench/CN=Utente\n' > index.txt
openssl ocsp -issuer ca.pem -cert user.pem -reqout request.der 2>/dev/null
openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin request.der \
    -respout response.der 2>/dev/null
"$build/bench/asn1/asn1_ocsp_bench" response.der ca.pem
