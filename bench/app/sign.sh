#!/usr/bin/env bash
# "Firma" of one large file from the document window (app_driver sign: open, sign on softhsm2,
# reopen and verify) against openssl cms -sign with the key file plus openssl cms -verify of its
# output.
#   bench/app/sign.sh BUILD-DIR [WORK-DIR] [MB] [RUNS]
# BUILD-DIR needs the app_driver and ostrel_driver targets (configure with NEXA_TESTS=ON). Prints,
# for alternating runs, the wall seconds and peak KB of each side; checks both envelopes verify and
# hold the file, and that the reopened window reads "Firma CAdES OK".
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
mb=${3:-100}
runs=${4:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$work"
cd "$work"
source "$here/signing/common.sh"
setup_token
mkdir -p data config tmp
head -c "$((mb * 1024 * 1024))" /dev/urandom > doc.bin
export NEXA_DATA_DIR=$work/data XDG_CONFIG_HOME=$work/config TMPDIR=$work/tmp
export NEXA_PKCS11_MODULE=$module QT_QPA_PLATFORM=offscreen

# As a user's would be, the signer's certificate is issued by a CA, and that CA is in the data
# folder's trusted list, put there by the engine's own import (which verifies an envelope with it).
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/C=IT/O=Bench/CN=Bench CA" \
    -addext keyUsage=critical,keyCertSign,cRLSign -addext basicConstraints=critical,CA:true \
    -days 3650 -out ca.pem 2>/dev/null
openssl x509 -x509toreq -in signer.pem -signkey signer.key -out signer.csr 2>/dev/null
printf 'keyUsage=critical,nonRepudiation,keyEncipherment\n' > signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
    -extfile signer.ext -out signer.pem 2>/dev/null
openssl x509 -in signer.pem -outform DER -out signer.der
pkcs11-tool --module $module --login --pin 1234 --delete-object --type cert --id 51 > /dev/null
pkcs11-tool --module $module --login --pin 1234 --write-object signer.der --type cert \
    --id 51 > /dev/null
echo seme > trust-seed.txt
openssl cms -sign -cades -binary -nodetach -md sha256 -in trust-seed.txt -signer signer.pem \
    -inkey signer.key -outform DER -out trust-seed.p7m
"$build/testing/verifier/ostrel_driver" ca.pem "$NEXA_DATA_DIR" trust-seed.p7m > trust.out
if [ ! -s "$NEXA_DATA_DIR/caCertsList" ] || grep -q '<status>KO' "$NEXA_DATA_DIR/output.xml" ||
    ! grep -q '<status>OK' "$NEXA_DATA_DIR/output.xml"; then
    echo "the CA was not installed as trusted" >&2
    exit 1
fi
rm "$NEXA_DATA_DIR/output.xml"

ours() {
    rm -rf out && mkdir out
    echo pin=1234 | /usr/bin/time -f "%e %M" -o ours.time "$build/app/tests/app_driver" sign \
        doc.bin out > ours.out 2> ours.err
    cat ours.time
}

peer() {
    local sign verify
    sign=$(measure openssl cms -sign -binary -nodetach -md sha256 -in doc.bin -signer signer.pem \
        -inkey signer.key -outform DER -out peer.p7m)
    verify=$(measure openssl cms -verify -binary -noverify -inform DER -in peer.p7m -out peer.out)
    echo "$sign $verify" | awk '{ printf "%.2f %d\n", $1 + $3, $2 }'
}

check() {
    # The reopened window's verdict: signature and chain both good.
    if ! grep -q '^firmaValida=Verifica Firma: Firma CAdES OK' ours.out; then
        echo "reopened verdict is not OK:" >&2
        grep '^firmaValida=\|^alert=' ours.out >&2 || true
        return 1
    fi
    for envelope in out/doc.bin.p7m peer.p7m; do
        openssl cms -verify -binary -inform DER -in "$envelope" -CAfile ca.pem \
            -out content 2>/dev/null
        cmp -s content doc.bin
    done
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$runs"); do
    read -r o om <<< "$(ours)"
    read -r p pm <<< "$(peer)"
    check
    echo "run $run: ours ${o}s ${om}KB peer ${p}s (cms -sign peak ${pm}KB)" \
        "ratio $(echo "scale=2; $o / $p" | bc)"
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
