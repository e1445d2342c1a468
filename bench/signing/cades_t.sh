#!/usr/bin/env bash
# CAdES-T and enveloped files beside their peers, ours and the peer's runs alternating (the order
# swapped every round), five rounds, medians and ranges:
# - a CAdES-T envelope of a 100 MiB document (sign with softhsm2's 2048-bit key, request to the
#   time-stamp stand-in of testing/tsa over HTTP on 127.0.0.1, cvMakeMarkT) against openssl cms
#   -sign -binary -nodetach -cades -md sha256 with the same key as PEM, then openssl ts -query and
#   ts -reply (the stand-in's authority) on the same file: wall time of the whole, and peak memory
#   of ours against openssl cms -sign's; our envelope is verified by openssl cms -verify, its
#   content compared with the document and its token checked by openssl ts -verify, openssl's
#   envelope and reply verified likewise, before the ratios are printed;
# - cvDecodeSC of an openssl cms -encrypt -des3 envelope of the document against openssl cms
#   -decrypt: wall time and peak memory, the outputs compared every round and with the document.
#   bench/signing/cades_t.sh <build-dir made with -DNEXA_BENCH=ON> [work folder] [document MiB]
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
megabytes=${3:-100}
here=$(cd "$(dirname "$0")" && pwd)
standin=$here/../../testing/tsa/tsa_standin.py
if [ -z "$work" ]; then
    work=$(mktemp -d)
fi
bench=$build/bench/signing/signing_bench
cd "$work"
. "$here/common.sh"
. "$here/../pairs.sh"
setup_token

mkdir -p tsa
/usr/bin/python3 "$standin" setup "$PWD/tsa"
printf 'bench\nsegreta\n' > tsa/credentials
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 "$standin" serve "$port" "$PWD/tsa" &
server=$!
given=${2:-}
# The stand-in goes with the script, and a work folder of our own with it; the status stays ours.
trap 'status=$?; kill $server 2>/dev/null; wait $server 2>/dev/null || true; [ -n "$given" ] || rm -rf "$work"; exit $status' EXIT
export NEXA_TSA_URL=http://127.0.0.1:$port/cdie/DtsService
until /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null; do
    sleep 0.1
done

echo "== preparing $megabytes MiB of content"
head -c "$((megabytes * 1024 * 1024))" /dev/urandom > document.bin
cat document.bin > /dev/null

# openssl's CAdES-T: the signature, then a query and a reply of the stand-in's authority.
theirs() {
    openssl cms -sign -binary -nodetach -cades -md sha256 -in document.bin -signer signer.pem \
        -inkey signer.key -outform DER -out theirs.p7m
    openssl ts -query -data document.bin -sha256 -cert -no_nonce -out theirs.tsq 2>/dev/null
    openssl ts -reply -config tsa/tsa.cnf -queryfile theirs.tsq -inkey tsa/tsa.key \
        -signer tsa/tsa.pem -out theirs.tsr 2>/dev/null
}

checked() {
    openssl cms -verify -binary -inform DER -in ours.p7m -CAfile signer.pem -out content.out \
        2>/dev/null && cmp -s content.out document.bin || { echo "our envelope does not verify"; exit 1; }
    /usr/bin/python3 - <<'PY' || { echo "our token does not verify"; exit 1; }
import hashlib, subprocess
from asn1crypto import cms
signer = cms.ContentInfo.load(open('ours.p7m', 'rb').read())['content']['signer_infos'][0]
tokens = [a['values'][0].dump() for a in signer['unsigned_attrs']
          if a['type'].dotted == '1.2.840.113549.1.9.16.2.14']
assert len(tokens) == 1
open('ours.token', 'wb').write(tokens[0])
subprocess.run(['openssl', 'ts', '-verify', '-token_in', '-in', 'ours.token', '-digest',
                hashlib.sha256(signer['signature'].native).hexdigest(), '-CAfile',
                'tsa/tsa-ca.pem', '-untrusted', 'tsa/tsa.pem'], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
PY
    openssl cms -verify -binary -inform DER -in theirs.p7m -CAfile signer.pem -out content.out \
        2>/dev/null && cmp -s content.out document.bin || { echo "openssl's envelope does not verify"; exit 1; }
    openssl ts -verify -queryfile theirs.tsq -in theirs.tsr -CAfile tsa/tsa-ca.pem \
        -untrusted tsa/tsa.pem > /dev/null 2>&1 || { echo "openssl's reply does not verify"; exit 1; }
    rm -f content.out
}

echo "== CAdES-T: seconds (ours: sign + request + mark; openssl: cms -sign + ts -query + ts -reply), peak KB (ours; openssl cms -sign)"
for round in 1 2 3 4 5; do
    rm -f ours.p7m theirs.p7m
    # The order is swapped every round.
    for side in $( ((round % 2)) && echo ours theirs || echo theirs ours); do
        if [ $side = ours ]; then
            ours=$( { /usr/bin/time -f "%e %M" "$bench" cadest $module 1234 51 document.bin \
                ours.p7m < tsa/credentials > /dev/null; } 2>&1 | tail -n 1)
        else
            TIMEFORMAT='%R'
            theirTime=$( { time theirs; } 2>&1 | tail -n 1)
        fi
    done
    theirPeak=$(measure openssl cms -sign -binary -nodetach -cades -md sha256 -in document.bin \
        -signer signer.pem -inkey signer.key -outform DER -out theirs.p7m | cut -d' ' -f2)
    checked
    read -r ourTime ourPeak <<< "$ours"
    echo "$ourTime $ourPeak $theirTime $theirPeak" >> cades_t.figures
    awk -v r="$round" -v a="$ourTime" -v b="$ourPeak" -v c="$theirTime" -v d="$theirPeak" \
        'BEGIN { printf "round %d: ours %.2f s %d KB, openssl %.2f s, cms -sign %d KB: time %.3fx, peak %.3fx\n", r, a, b, c, d, a / c, b / d }'
done
column() { median_range cades_t.figures "$1"; }
echo "median (range) of 5 rounds, both envelopes and tokens verified every round:"
echo "  ours $(column 1) s, $(column 2) KB; openssl $(column 3) s, cms -sign $(column 4) KB"
read -r ourMedian _ <<< "$(column 1)"
read -r theirMedian _ <<< "$(column 3)"
awk -v a="$ourMedian" -v b="$theirMedian" 'BEGIN { printf "  time, ratio of medians: %.3fx\n", a / b }'
rm -f cades_t.figures

echo "== opening a DES-EDE3-CBC envelope"
openssl cms -encrypt -binary -des3 -outform DER -in document.bin -out document.p7e signer.pem
compare_pairs 5 "cvDecodeSC" "$(q "$bench" decrypt $module 1234 51 document.p7e ours.out) > /dev/null" \
    "openssl cms -decrypt" "$(q openssl cms -decrypt -binary -inform DER -in document.p7e \
        -recip signer.pem -inkey signer.key -out theirs.out)" ours.out theirs.out
cmp -s ours.out document.bin || { echo "the outputs are not the document"; exit 1; }
