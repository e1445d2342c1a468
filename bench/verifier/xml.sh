#!/usr/bin/env bash
# The engine against xmlsec1 on a large XML signature: a 20 MB document of 200,000 elements,
# signed by xmlsec1 with an enveloped reference, a #Id reference to a 5 MB element and one to
# its KeyInfo.
#   bench/verifier/xml.sh BUILD-DIR [WORK-DIR] [ELEMENTS]
# Runs `ostrel_driver` and `xmlsec1 --verify --trusted-pem` alternately (RUNS pairs, 7 by
# default), checks that both accept the signature, and prints each side's median and range of
# wall seconds and peak RSS (KiB).
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
elements=${3:-200000}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
driver=$build/testing/verifier/ostrel_driver
source "$source_dir/bench/verifier/summary.sh"
cd "$work"
make_signer
mkdir -p state
/usr/bin/python3 - "$elements" > doc.tmpl <<'PY'
import sys
n = int(sys.argv[1])
ds = 'http://www.w3.org/2000/09/xmldsig#'
c14n = 'http://www.w3.org/TR/2001/REC-xml-c14n-20010315'
sha256 = 'http://www.w3.org/2001/04/xmlenc#sha256'
out = sys.stdout
out.write('<?xml version="1.0" encoding="UTF-8"?>\n<doc>\n')
for i in range(n):
    out.write('<item n="%d">valore %08d della voce, testo di riempimento lungo</item>\n' % (i, i))
out.write('<big Id="big">' + 'x' * (5 * 1000 * 1000) + '</big>\n')
reference = ('<ds:Reference URI="%s">%s<ds:DigestMethod Algorithm="' + sha256 +
             '"/><ds:DigestValue/></ds:Reference>')
transforms = ('<ds:Transforms><ds:Transform Algorithm="' + ds + 'enveloped-signature"/>'
              '</ds:Transforms>')
out.write('<ds:Signature xmlns:ds="' + ds + '"><ds:SignedInfo><ds:CanonicalizationMethod '
          'Algorithm="' + c14n + '"/><ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/'
          'xmldsig-more#rsa-sha256"/>' + reference % ('', transforms) +
          reference % ('#big', '') + reference % ('#ki', '') +
          '</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo Id="ki"><ds:X509Data>'
          '<ds:X509Certificate/></ds:X509Data></ds:KeyInfo></ds:Signature>\n</doc>\n')
PY
ids=(--id-attr:Id big --id-attr:Id KeyInfo)
xmlsec1 --sign --privkey-pem signer.key,signer.pem "${ids[@]}" --output doc.xml doc.tmpl
rm -f doc.tmpl
runs=${RUNS:-7}
: > ours.txt
: > peer.txt
for ((pair = 1; pair <= runs; pair++)); do
    /usr/bin/time -o time.txt -f "%e %M" "$driver" root.pem state doc.xml > /dev/null
    cat time.txt >> ours.txt
    grep -q "<status>OK</status>" state/output.xml || { echo "ours: not OK"; exit 1; }
    /usr/bin/time -o time.txt -f "%e %M" xmlsec1 --verify --trusted-pem root.pem "${ids[@]}" \
        doc.xml > xmlsec.txt 2>&1 || { cat xmlsec.txt; echo "xmlsec1: not valid"; exit 1; }
    cat time.txt >> peer.txt
done
file_kib=$(($(stat -c %s doc.xml) / 1024))
echo "both accept the signature; $runs alternating runs, file $file_kib KiB"
summary ours ours.txt "$file_kib"
summary xmlsec1 peer.txt "$file_kib"
