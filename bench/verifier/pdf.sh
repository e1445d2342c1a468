#!/usr/bin/env bash
# The engine against pdfsig on a large PDF with one ETSI.CAdES.detached signature.
#   bench/verifier/pdf.sh BUILD-DIR [WORK-DIR] [MB]
# Runs both sides alternately (RUNS pairs, 7 by default), checks that both found the signature
# valid, and prints each side's median and range of wall seconds and peak RSS (KiB).
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-$(mktemp -d)}
mb=${3:-50}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
driver=$build/testing/verifier/ostrel_driver
source "$source_dir/bench/verifier/summary.sh"
cd "$work"
make_signer
mkdir -p nss state
certutil -N -d sql:nss --empty-password
certutil -A -d sql:nss -n root -t "CT,C,C" -i root.pem
# A one-page PDF whose page content is MB megabytes of random bytes, then signed.
/usr/bin/python3 - "$mb" <<'PY'
import os, sys
big = os.urandom(int(sys.argv[1]) * 1000 * 1000)
objects = [
    b'<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] /SigFlags 3 >> >>',
    b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R] /Contents 5 0 R >>',
    b'<< /FT /Sig /T (Signature1) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R >>',
    b'<< /Length %d >>\nstream\n' % len(big) + big + b'\nendstream',
]
data = b'%PDF-1.7\n'
offsets = []
for i, body in enumerate(objects, 1):
    offsets.append(len(data))
    data += b'%d 0 obj\n' % i + body + b'\nendobj\n'
xref = len(data)
data += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
data += b''.join(b'%010d 00000 n \n' % o for o in offsets)
data += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objects) + 1, xref)
open('base.pdf', 'wb').write(data)
PY
/usr/bin/python3 "$source_dir/verifier/tests/pdf_signer.py" sign base.pdf doc.pdf signer.pem \
    signer.key ETSI.CAdES.detached
rm -f base.pdf
runs=${RUNS:-7}
: > ours.txt
: > peer.txt
for ((pair = 1; pair <= runs; pair++)); do
    /usr/bin/time -o time.txt -f "%e %M" "$driver" root.pem state doc.pdf > /dev/null
    cat time.txt >> ours.txt
    grep -q "<status>OK</status>" state/output.xml || { echo "ours: not OK"; exit 1; }
    /usr/bin/time -o time.txt -f "%e %M" pdfsig -nssdir sql:nss -no-ocsp doc.pdf \
        > pdfsig.txt 2>&1
    cat time.txt >> peer.txt
    grep -q "Signature is Valid." pdfsig.txt || { echo "pdfsig: not valid"; exit 1; }
done
file_kib=$(($(stat -c %s doc.pdf) / 1024))
echo "both judge the signature valid; $runs alternating runs, file $file_kib KiB"
summary ours ours.txt "$file_kib"
summary pdfsig peer.txt "$file_kib"
