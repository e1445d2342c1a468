#!/usr/bin/env bash
# "Firma" of one large file from the document window (app_driver sign: open, sign on softhsm2,
# reopen and verify) against openssl cms -sign with the key file plus openssl cms -verify of its
# output.
#   bench/app/sign.sh BUILD-DIR [WORK-DIR] [MB] [RUNS]
# BUILD-DIR needs the app_driver target (configure with NEXA_TESTS=ON). Prints, for alternating
# runs, the wall seconds and peak KB of each side; checks both envelopes verify and hold the file.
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
    # The reopened window's verdict (the bench's self-signed signer is no trusted authority, so it
    # reads "Non Valida" for the chain; the signature itself is judged by the peer below).
    grep -q '^firmaValida=Verifica Firma: Firma CAdES' ours.out
    for envelope in out/doc.bin.p7m peer.p7m; do
        openssl cms -verify -binary -inform DER -in "$envelope" -CAfile signer.pem \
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
