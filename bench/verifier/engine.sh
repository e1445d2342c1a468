#!/usr/bin/env bash
# The engine against openssl on a large attached CAdES file, extracted into a folder.
#   bench/verifier/engine.sh BUILD-DIR [WORK-DIR] [MB] [ROUNDS]
# Prints, over alternating runs, median and range of the wall seconds and peak RSS (KiB) of each
# side, after checking in every round that both extracted the same bytes, those of the document.
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
mb=${3:-200}
rounds=${4:-5}
driver=$build/testing/verifier/ostrel_driver
here=$(cd "$(dirname "$0")" && pwd)
cd "$work"
cat > ext.cnf <<'CNF'
[ca_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[signer_ext]
basicConstraints=CA:FALSE
keyUsage=critical,nonRepudiation
authorityKeyIdentifier=keyid
CNF
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -subj "/CN=Bench Root" \
    -days 30 -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Bench Signer" \
    2>/dev/null
openssl x509 -req -in signer.csr -CA root.pem -CAkey root.key -set_serial 7 -days 30 \
    -extfile ext.cnf -extensions signer_ext -out signer.pem 2>/dev/null
head -c "$((mb * 1024 * 1024))" /dev/urandom > doc.bin
openssl cms -sign -cades -binary -nodetach -md sha256 -in doc.bin -signer signer.pem \
    -inkey signer.key -outform DER -out doc.p7m
mkdir -p state out
source "$here/../pairs.sh"
q() { printf '%q ' "$@"; }
# Both must have extracted the signed document itself.
"$driver" root.pem state doc.p7m out > /dev/null
cmp -s out/doc doc.bin || { echo "ours: extracted bytes differ"; exit 1; }
compare_pairs "$rounds" "ostrel_driver" "$(q "$driver" root.pem state doc.p7m out) > /dev/null" \
    "openssl cms -verify" \
    "$(q openssl cms -verify -binary -inform DER -in doc.p7m -CAfile root.pem -purpose any \
        -out out/openssl.bin) 2> /dev/null" out/doc out/openssl.bin
